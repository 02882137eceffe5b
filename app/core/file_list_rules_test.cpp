#include "file_list_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace cw {
namespace {

FileItem Row(const char16_t* name, bool folder, std::uint64_t size, const char16_t* type, std::int64_t modified) {
  FileItem item;
  FillFileItem(item, u"Y:\\", {name, folder, size, modified, 0}, false);
  item.type = type;
  return item;
}

std::u16string Order(std::vector<FileItem> rows, int column, bool descending) {
  std::stable_sort(rows.begin(), rows.end(), [&](const FileItem& a, const FileItem& b) {
    return CompareFileItems(a, b, column, descending) < 0;
  });
  std::u16string names;
  for (const FileItem& r : rows) names += r.name + u' ';
  return names;
}

TEST(FileListSort, EachColumnBothWaysWithFoldersFirstAscendingAndLastDescending) {
  const std::vector<FileItem> rows = {
      Row(u"b.txt", false, 5000000000ull, u"Text", 300), Row(u"Zeta", true, 0, u"Folder", 100),
      Row(u"A.doc", false, 10, u"word", 200),            Row(u"alpha", true, 0, u"Folder", 400),
      Row(u"c.bin", false, 4294967296ull, u"Binary", 100),
  };
  struct Case {
    int column;
    bool descending;
    const char16_t* expected;
  } cases[] = {
      {0, false, u"alpha Zeta A.doc b.txt c.bin "},  {0, true, u"c.bin b.txt A.doc Zeta alpha "},
      {1, false, u"Zeta alpha A.doc c.bin b.txt "},  {1, true, u"b.txt c.bin A.doc Zeta alpha "},
      {2, false, u"Zeta alpha c.bin b.txt A.doc "},  {2, true, u"A.doc b.txt c.bin Zeta alpha "},
      {3, false, u"Zeta alpha c.bin A.doc b.txt "},  {3, true, u"b.txt A.doc c.bin alpha Zeta "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << (c.descending ? " descending" : " ascending"));
    EXPECT_EQ(std::u16string(c.expected), Order(rows, c.column, c.descending));
  }
}

TEST(FileListSort, HeaderClicksReverseTheSameColumnAndKeepTheDirectionForAnother) {
  SortState s;  // column 0, ascending
  EXPECT_TRUE(ApplySortClick(s, 0, 0, true)) << "second click on the sorted column reverses it";
  EXPECT_FALSE(ApplySortClick(s, 0, 1, true));
  // Another column: its mark is absent, the direction stays.
  s.descending = true;
  EXPECT_TRUE(ApplySortClick(s, 1, -1, true));
  EXPECT_EQ(1, s.column);
  EXPECT_FALSE(ApplySortClick(s, 1, 1, true)) << "the same column again reverses";
  // After a browse the direction is kept once, and only once.
  s.keepDirectionOnce = true;
  EXPECT_FALSE(ApplySortClick(s, 1, 0, true));
  EXPECT_FALSE(s.keepDirectionOnce);
  EXPECT_TRUE(ApplySortClick(s, 1, 0, true));
  // An empty list keeps its sort column.
  ApplySortClick(s, 3, -1, false);
  EXPECT_EQ(1, s.column);
}

TEST(FileListSort, TheSortStateIsOneForTheProcess) {
  SortState& a = SharedSortState();
  a.column = 2;
  EXPECT_EQ(&a, &SharedSortState());
  EXPECT_EQ(2, SharedSortState().column);
  a = SortState{};
}

TEST(FileListRows, FillsNameShownNameAndTitleAndSearchResultsShowThePathBelowTheDrive) {
  FileItem item;
  item.resolved = kFileItemIconResolved | kFileItemTypeResolved;
  FillFileItem(item, u"Y:\\docs", {u"report.final.txt", false, 7, 11, 12}, false);
  EXPECT_EQ(kFileItemMagic, item.magic);
  EXPECT_EQ(0u, item.resolved) << "a rewritten row looks its icon and type up again";
  EXPECT_EQ(u"Y:\\docs\\report.final.txt", item.path);
  EXPECT_EQ(u"report.final.txt", item.shownName);
  EXPECT_EQ(u"report.final", item.type);
  EXPECT_EQ(0u, item.folder);

  FillFileItem(item, u"Y:\\docs\\", {u".profile", true, 0, 1, 1}, true);
  EXPECT_EQ(u"Y:\\docs\\.profile", item.path);
  EXPECT_EQ(u"\\docs\\.profile", item.shownName);
  EXPECT_EQ(u".profile", item.type);
  EXPECT_EQ(kFileItemFolder, item.folder);
}

TEST(FileListColumns, TitlesFromTheStringOrTheEnglishOnesWhenItHasTooFewParts) {
  EXPECT_EQ((std::vector<std::u16string>{u"Name", u"Size", u"Type", u"Modified"}),
            ColumnTitles(u"Name&Size&Type&Modified&FileList"));
  EXPECT_EQ((std::vector<std::u16string>{u"N", u"S", u"T", u"M"}), ColumnTitles(u"N&S&T&M"));
  EXPECT_EQ((std::vector<std::u16string>{u"Name", u"Size", u"Type", u"Modified"}), ColumnTitles(u"Nom&Taille&Type"));
  EXPECT_EQ((std::vector<std::u16string>{u"Name", u"Size", u"Type", u"Modified"}), ColumnTitles(u""));
}

TEST(FileListNewFolder, TakesTheFirstFreeNumber) {
  std::set<std::u16string> taken;
  auto exists = [&](const std::u16string& p) { return taken.count(p) != 0; };
  EXPECT_EQ(u"Y:\\a\\Cordwain", NewFolderPath(u"Y:\\a", exists));
  taken = {u"Y:\\Cordwain", u"Y:\\Cordwain 2"};
  EXPECT_EQ(u"Y:\\Cordwain 3", NewFolderPath(u"Y:\\", exists));
  taken = {u"Y:\\Cordwain", u"Y:\\Cordwain 3"};
  EXPECT_EQ(u"Y:\\Cordwain 2", NewFolderPath(u"Y:\\", exists));
  EXPECT_EQ(u"", NewFolderPath(u"Y:\\", [](const std::u16string&) { return true; }));
}

TEST(FileListRefresh, RowIsRewrittenOnlyWhenSizeAndTimeBothChanged) {
  const FileItem row = Row(u"a", false, 100, u"a", 50);
  EXPECT_FALSE(RowNeedsRewrite(row, 100, 60)) << "same size, new time";
  EXPECT_FALSE(RowNeedsRewrite(row, 101, 50)) << "new size, same time";
  EXPECT_TRUE(RowNeedsRewrite(row, 101, 60));
}

TEST(FileListRefresh, NotificationsInTheSecondOfTheLastRefreshWaitForTheTimer) {
  EXPECT_FALSE(RefreshAtOnce(0));
  EXPECT_TRUE(RefreshAtOnce(1));
  EXPECT_TRUE(RefreshAtOnce(59));
  EXPECT_FALSE(RefreshAtOnce(120));
}

TEST(FileListRows, OnlyRecycledDirectlyInTheRootIsHidden) {
  EXPECT_TRUE(IsRootRecycled(u"Y:\\Recycled", true));
  EXPECT_TRUE(IsRootRecycled(u"Y:\\RECYCLED", true));
  EXPECT_FALSE(IsRootRecycled(u"Y:\\Recycled", false));
  EXPECT_FALSE(IsRootRecycled(u"Y:\\a\\Recycled", true));
  EXPECT_FALSE(IsRootRecycled(u"Y:\\Recycle", true));
}

TEST(FileListSort, CaseFoldingOrdersLettersRegardlessOfCase) {
  EXPECT_EQ(0, CompareNoCase(u"\u00e9t\u00e9", u"\u00c9T\u00c9"));
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_LT(CompareNoCase(u"ab", u"ABC"), 0);
}

// Type-ahead and find requests: prefix or whole text, any case, from the
// start row on, wrapping to the top only when asked.
TEST(FileListFind, FindsTheFirstRowFromTheStartByPrefixOrWholeText) {
  const std::vector<std::u16string> names = {u"Beta", u"Sub", u"a.dat", u"b.txt", u"zero.bin", u"\u00e9t\u00e9.txt"};
  const auto textOf = [&](int row) -> const std::u16string& { return names[static_cast<std::size_t>(row)]; };
  const struct {
    const char16_t* text;
    int start;
    bool partial;
    bool wrap;
    int found;
  } cases[] = {
      {u"b", 0, true, true, 0},          // the first of two
      {u"b", 1, true, true, 3},          // the next one from the start row
      {u"B", 4, true, true, 0},          // wraps to the top, any case
      {u"b", 4, true, false, -1},        // no wrap: nothing after the start
      {u"B.T", 0, true, true, 3},        // a longer prefix
      {u"\u00c9T", 0, true, true, 5},    // Latin letters fold too
      {u"sub", 0, false, true, 1},       // the whole text
      {u"su", 0, false, true, -1},       // a prefix is not the whole text
      {u"zero.bin.x", 0, true, true, -1}, // longer than the row's text
      {u"", 0, true, true, -1},
      {u"a", 99, true, false, 2},        // a start past the end starts at the top
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.found, FindRowByText(static_cast<int>(names.size()), textOf, c.text, c.start, c.partial, c.wrap))
        << "case " << i << ": start " << c.start << " partial " << c.partial << " wrap " << c.wrap;
  }
  EXPECT_EQ(-1, FindRowByText(0, textOf, u"b", 0, true, true));
}

}  // namespace
}  // namespace cw
