// The two-slot store: what a reader sees after interrupted writes, damaged
// slots and a wrapping sequence number.
#include "device_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace talonbz {
namespace {

using Data = std::array<std::uint8_t, kDataSize>;

Data Filled(std::uint8_t seed) {
  Data data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

// Memory standing in for the record file. It can be told to stop after a
// number of written bytes, as a device pulled out in the middle of a write;
// the bytes before that point have landed, the rest have not.
class MemoryMedium : public SlotMedium {
 public:
  bool Read(std::size_t offset, std::uint8_t* bytes, std::size_t size) override {
    if (failReads) return false;
    for (std::size_t i = 0; i < size; ++i) bytes[i] = offset + i < store.size() ? store[offset + i] : 0;
    return true;
  }
  bool Write(std::size_t offset, const std::uint8_t* bytes, std::size_t size) override {
    if (store.size() < offset + size) store.resize(offset + size, 0);
    const std::size_t landed = std::min(size, bytesBeforeCut);
    std::copy(bytes, bytes + landed, store.begin() + static_cast<std::ptrdiff_t>(offset));
    bytesBeforeCut -= landed;
    return landed == size;
  }
  bool Flush() override { return true; }

  std::vector<std::uint8_t> store;
  std::size_t bytesBeforeCut = static_cast<std::size_t>(-1);
  bool failReads = false;
};

Data ReadBack(SlotMedium& medium, ReadOutcome expected) {
  Data data{};
  data.fill(0xEE);
  EXPECT_EQ(expected, ReadNewest(medium, data.data()));
  return data;
}

TEST(DeviceSlots, FreshDeviceReadsAsNoDataWithAZeroBuffer) {
  MemoryMedium medium;
  EXPECT_EQ(Data{}, ReadBack(medium, ReadOutcome::kNoData));
}

TEST(DeviceSlots, EachWriteIsReadBackAndTheSlotsAlternate) {
  MemoryMedium medium;
  for (std::uint8_t round = 1; round <= 5; ++round) {
    ASSERT_TRUE(WriteNext(medium, Filled(round).data()));
    EXPECT_EQ(Filled(round), ReadBack(medium, ReadOutcome::kData)) << "after write " << int{round};
    std::uint32_t sequence = 0;
    const std::size_t written = (round - 1) % 2;
    ASSERT_GE(medium.store.size(), (written + 1) * kSlotSize) << "slot " << written << " never written";
    ASSERT_TRUE(DecodeSlot(medium.store.data() + written * kSlotSize, &sequence));
    EXPECT_EQ(round, sequence);
  }
  EXPECT_EQ(kStoreSize, medium.store.size());
}

// A write cut after every possible number of bytes: the reader sees the
// old data until the whole new copy (header and data; the rest of the slot
// is zero padding) has landed, then the new one, and never a mix.
TEST(DeviceSlots, WriteCutAtEveryByteLeavesThePreviousData) {
  for (const int earlierWrites : {0, 1, 2}) {
    for (std::size_t cut = 0; cut < kSlotSize; ++cut) {
      MemoryMedium medium;
      for (int i = 0; i < earlierWrites; ++i) ASSERT_TRUE(WriteNext(medium, Filled(static_cast<std::uint8_t>(10 + i)).data()));
      const bool landed = cut >= 16 + kDataSize;
      const Data before = earlierWrites == 0 ? Data{} : Filled(static_cast<std::uint8_t>(10 + earlierWrites - 1));
      medium.bytesBeforeCut = cut;
      EXPECT_FALSE(WriteNext(medium, Filled(99).data()));
      medium.bytesBeforeCut = static_cast<std::size_t>(-1);
      const bool noData = earlierWrites == 0 && !landed;
      const Data seen = ReadBack(medium, noData ? ReadOutcome::kNoData : ReadOutcome::kData);
      ASSERT_EQ(landed ? Filled(99) : before, seen)
          << "earlier writes " << earlierWrites << ", cut after " << cut << " bytes";
      // The next write after the interruption works as usual.
      ASSERT_TRUE(WriteNext(medium, Filled(55).data()));
      ASSERT_EQ(Filled(55), ReadBack(medium, ReadOutcome::kData)) << "cut after " << cut;
    }
  }
}

// One byte of a slot changed anywhere (header, data or CRC) makes that
// slot invalid: the other copy is read, or no data when it was the only one.
TEST(DeviceSlots, DamagedSlotIsNeverReadAsData) {
  for (std::size_t at = 0; at < kDataSize + 16; ++at) {
    MemoryMedium medium;
    ASSERT_TRUE(WriteNext(medium, Filled(1).data()));  // slot 0
    ASSERT_TRUE(WriteNext(medium, Filled(2).data()));  // slot 1, newest
    medium.store[kSlotSize + at] ^= 0x40;
    ASSERT_EQ(Filled(1), ReadBack(medium, ReadOutcome::kData)) << "newest slot damaged at " << at;
    medium.store[at] ^= 0x40;
    ASSERT_EQ(Data{}, ReadBack(medium, ReadOutcome::kNoData)) << "both slots damaged at " << at;
  }
}

TEST(DeviceSlots, GarbageFileReadsAsNoData) {
  MemoryMedium medium;
  medium.store.assign(kStoreSize, 0x5A);
  std::memcpy(medium.store.data(), "TBZS", 4);
  EXPECT_EQ(Data{}, ReadBack(medium, ReadOutcome::kNoData));
  // A write over garbage starts a fresh sequence.
  ASSERT_TRUE(WriteNext(medium, Filled(3).data()));
  EXPECT_EQ(Filled(3), ReadBack(medium, ReadOutcome::kData));
}

TEST(DeviceSlots, SequenceWrapKeepsTheNewestCopy) {
  struct Case {
    std::uint32_t slot0, slot1;
    std::uint8_t expectedSeed;  // seed of the slot that must win
  };
  const Case cases[] = {
      {0xFFFFFFFEu, 0xFFFFFFFFu, 2},
      {0xFFFFFFFFu, 0x00000000u, 2},  // wrapped: 0 comes after 2^32 - 1
      {0x00000000u, 0xFFFFFFFFu, 1},
      {0x7FFFFFFFu, 0x80000000u, 2},
      {5u, 4u, 1},
  };
  for (const Case& c : cases) {
    MemoryMedium medium;
    medium.store.resize(kStoreSize);
    EncodeSlot(c.slot0, Filled(1).data(), medium.store.data());
    EncodeSlot(c.slot1, Filled(2).data(), medium.store.data() + kSlotSize);
    EXPECT_EQ(Filled(c.expectedSeed), ReadBack(medium, ReadOutcome::kData)) << c.slot0 << " / " << c.slot1;
    // The next write goes over the older copy with the next number.
    ASSERT_TRUE(WriteNext(medium, Filled(7).data()));
    EXPECT_EQ(Filled(7), ReadBack(medium, ReadOutcome::kData));
    const std::size_t older = c.expectedSeed == 1 ? 1 : 0;
    std::uint32_t sequence = 0;
    ASSERT_TRUE(DecodeSlot(medium.store.data() + older * kSlotSize, &sequence));
    EXPECT_EQ((c.expectedSeed == 1 ? c.slot0 : c.slot1) + 1u, sequence);
  }
}

TEST(DeviceSlots, ReadFailureIsReportedAndNothingIsWritten) {
  MemoryMedium medium;
  ASSERT_TRUE(WriteNext(medium, Filled(4).data()));
  const std::vector<std::uint8_t> before = medium.store;
  medium.failReads = true;
  ReadBack(medium, ReadOutcome::kFailed);
  EXPECT_FALSE(WriteNext(medium, Filled(5).data()));
  EXPECT_EQ(before, medium.store);
}

}  // namespace
}  // namespace talonbz
