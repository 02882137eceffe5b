#include "backup_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace cw {
namespace {

std::tm Day(int year, int month, int day) {
  std::tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 23;
  t.tm_min = 59;
  return t;
}

TEST(BackupRules, ArchiveNameCarriesTheDayAsYearMonthDay) {
  const struct {
    std::tm day;
    const char16_t* expected;
  } cases[] = {
      {Day(2005, 12, 31), u"BackUp_20051231.exe"},
      {Day(2026, 1, 5), u"BackUp_20260105.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::u16string(c.expected), BackupArchiveName(c.day));
}

// The Backup button looks at four bytes, the password tab at three: a
// verifier whose only set byte among them is the fourth is a password for
// the button and none for the tab.
TEST(BackupRules, BackupPasswordCountsAsSetByItsFirstBytes) {
  const struct {
    Verifier verifier;
    bool forBackup, forTab;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, false, false},
      {{0, 0, 0, 0, 0x41, 0x42, 0x43, 0x44}, false, false},
      {{0, 0, 0, 0x30, 0, 0, 0, 0}, true, false},
      {{0, 0, 0x30, 0, 0, 0, 0, 0}, true, true},
      {{0x51, 0x5a, 0x53, 0x5d, 0x5c, 0x50, 0x0b, 0x0c}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.verifier));
    EXPECT_EQ(c.forBackup, BackupPasswordSetForBackup(c.verifier));
    EXPECT_EQ(c.forTab, BackupPasswordSetForTab(c.verifier));
  }
}

TEST(BackupRules, SourcesGoFromTheLastSelectedToTheFirstWithoutDotsAndVanishedOnes) {
  const std::vector<std::u16string> selected = {u"Y:\\a.txt", u"Y:\\Docs",    u"Y:\\Docs\\.", u"Y:\\Docs\\..",
                                                u"Y:\\gone.txt", u"Y:\\...x", u"Y:\\z.bin"};
  const std::set<std::u16string> present = {u"Y:\\a.txt", u"Y:\\Docs", u"Y:\\Docs\\.", u"Y:\\Docs\\..",
                                            u"Y:\\...x", u"Y:\\z.bin"};
  const auto sources =
      SourcesLastToFirst(selected, [&](const std::u16string& p) { return present.count(p) != 0; });
  EXPECT_EQ((std::vector<std::u16string>{u"Y:\\z.bin", u"Y:\\...x", u"Y:\\Docs", u"Y:\\a.txt"}), sources);
  EXPECT_TRUE(SourcesLastToFirst(std::vector<std::u16string>{}, [](const std::u16string&) { return true; }).empty());
}

TEST(BackupRules, BackupFolderLiesBelowTheChoiceWhichNeedsThreeCharacters) {
  const struct {
    const char16_t* chosen;
    bool acceptable;
    const char16_t* folder;
  } cases[] = {
      {u"", false, nullptr},
      {u"C:", false, nullptr},
      {u"C:\\", true, u"C:\\Cordwain"},
      {u"D:\\Backups", true, u"D:\\Backups\\Cordwain"},
      {u"D:\\Backups\\", true, u"D:\\Backups\\Cordwain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chosen, c.chosen + std::char_traits<char16_t>::length(c.chosen)));
    EXPECT_EQ(c.acceptable, AcceptableBackupChoice(c.chosen));
    if (c.folder != nullptr) {
      EXPECT_EQ(std::u16string(c.folder), BackupFolderBelow(c.chosen));
    }
  }
}

TEST(BackupRules, ComputerNameIsKeptToFifteenCharacters) {
  EXPECT_EQ(u"WORKSTATION-042", KeptComputerName(u"WORKSTATION-0421-EAST"));
  EXPECT_EQ(u"PC", KeptComputerName(u"PC"));
}

}  // namespace
}  // namespace cw
