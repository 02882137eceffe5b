#include "settings_options.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace cw {
namespace {

GeneralSettings Settings(bool moveOnImport, bool secureDelete, bool compress, bool topmost, bool autoLock,
                         int minutes) {
  GeneralSettings s;
  s.moveOnImport = moveOnImport;
  s.secureDelete = secureDelete;
  s.compress = compress;
  s.topmost = topmost;
  s.autoLock = autoLock;
  s.minutes = minutes;
  return s;
}

::testing::AssertionResult Same(const GeneralSettings& expected, const GeneralSettings& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  const auto text = [](const GeneralSettings& s) {
    return ::testing::PrintToString(s.moveOnImport) + "/" + ::testing::PrintToString(s.secureDelete) + "/" +
           ::testing::PrintToString(s.compress) + "/" + ::testing::PrintToString(s.topmost) + " auto " +
           ::testing::PrintToString(s.autoLock) + " " + std::to_string(s.minutes) + " min";
  };
  return ::testing::AssertionFailure() << "expected " << text(expected) << ", got " << text(actual);
}

// Each bit shows in its own box; the appearance and "Write log" bits show
// nowhere on this page; stored minutes of 0 or above 100 read back as 1.
TEST(GeneralSettings, ReadsEachBitAndTheMinutes) {
  struct Case {
    std::uint8_t options, lock;
    GeneralSettings expected;
  } const cases[] = {
      {0x00, 0x00, Settings(false, false, false, false, false, 1)},
      {0x08, 0x0B, Settings(true, false, false, false, true, 5)},
      {0x10, 0xC8, Settings(false, true, false, false, false, 100)},
      {0x20, 0xCA, Settings(false, false, true, false, false, 1)},  // 101 minutes
      {0x40, 0xFF, Settings(false, false, false, true, true, 1)},   // 127 minutes
      {0x87, 0x01, Settings(false, false, false, false, true, 1)},  // 0 minutes
      {0xFF, 0x03, Settings(true, true, true, true, true, 1)},
      {0x58, 0x14, Settings(true, true, false, true, false, 10)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Same(c.expected, ReadGeneralSettings(c.options, c.lock)))
        << "options 0x" << std::hex << int{c.options} << ", lock 0x" << int{c.lock};
  }
}

// Storing sets or clears exactly the four General bits and keeps the
// appearance bits and "Write log".
TEST(GeneralSettings, StoringOptionsChangesOnlyTheFourGeneralBits) {
  struct Case {
    std::uint8_t before;
    GeneralSettings settings;
    std::uint8_t expected;
  } const cases[] = {
      {0x00, Settings(true, false, false, false, false, 1), 0x08},
      {0x00, Settings(false, true, false, false, false, 1), 0x10},
      {0x00, Settings(false, false, true, false, false, 1), 0x20},
      {0x00, Settings(false, false, false, true, false, 1), 0x40},
      {0xFF, Settings(false, false, false, false, true, 50), 0x87},
      {0x85, Settings(true, true, true, true, false, 1), 0xFD},
      {0x7A, Settings(false, true, true, false, false, 1), 0x32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, StoreGeneralOptions(c.before, c.settings)) << "before 0x" << std::hex << int{c.before};
  }
}

// The lock byte: minutes shifted left by one beside the auto-lock bit; a
// minutes value outside 1..100 is stored as its nearest limit, never wrapped
// into another delay.
TEST(GeneralSettings, LockByteHoldsTheAutoLockBitAndTheMinutes) {
  struct Case {
    bool autoLock;
    int minutes;
    std::uint8_t expected;
  } const cases[] = {
      {true, 1, 0x03},  {false, 1, 0x02},   {true, 5, 0x0B},     {false, 64, 0x80},
      {true, 100, 0xC9}, {true, 0, 0x03},   {false, -7, 0x02},   {true, 101, 0xC9},
      {false, 150, 0xC8}, {true, 999, 0xC9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, StoreLockOptions(Settings(false, false, false, false, c.autoLock, c.minutes)))
        << "auto " << c.autoLock << ", " << c.minutes << " minutes";
  }
}

TEST(GeneralSettings, TypedMinutesKeepWithinOneToAHundred) {
  struct Case {
    int typed, shown;
  } const cases[] = {{0, 1}, {-1, 1}, {1, 1}, {2, 2}, {99, 99}, {100, 100}, {101, 100}, {999, 100}};
  for (const Case& c : cases) EXPECT_EQ(c.shown, TypedMinutes(c.typed)) << c.typed;
}

// Reading any pair of bytes and storing what was read changes nothing but a
// delay that was out of range, which becomes 1 minute.
TEST(GeneralSettings, StoringWhatWasReadKeepsBothBytes) {
  for (int options = 0; options < 256; ++options) {
    for (int lock = 0; lock < 256; ++lock) {
      const GeneralSettings s = ReadGeneralSettings(static_cast<std::uint8_t>(options), static_cast<std::uint8_t>(lock));
      ASSERT_EQ(options, StoreGeneralOptions(static_cast<std::uint8_t>(options), s)) << options << " " << lock;
      const int minutes = lock >> 1;
      const int expectedLock = minutes >= 1 && minutes <= 100 ? lock : (1 << 1) | (lock & 1);
      ASSERT_EQ(expectedLock, StoreLockOptions(s)) << options << " " << lock;
    }
  }
}

TEST(WriteLogOption, IsBit0x80AndStoringKeepsTheOtherBits) {
  struct Case {
    std::uint8_t before;
    bool on;
    std::uint8_t expected;
  } const cases[] = {{0x00, true, 0x80}, {0x7F, true, 0xFF}, {0xFF, false, 0x7F}, {0x80, false, 0x00},
                     {0x49, false, 0x49}, {0xC9, true, 0xC9}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, StoreWriteLog(c.before, c.on)) << std::hex << int{c.before};
    EXPECT_EQ(c.on, WriteLogOn(c.expected));
  }
  EXPECT_FALSE(WriteLogOn(0x7F));
  EXPECT_TRUE(WriteLogOn(0x80));
}

}  // namespace
}  // namespace cw
