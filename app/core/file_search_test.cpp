// The search walk over a real folder tree of the prefix: the pattern finds
// files in every subfolder and never folders, the size and date conditions
// pick files by whole kilobytes and by the chosen kind of time, and the
// files of a folder come before those of its subfolders.
#include "file_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "folder_delete.h"
#include "handles.h"
#include "wide.h"

namespace cw {
namespace {

struct Found {
  std::vector<std::wstring> paths;  // relative to the root, in the order reported
  int count = 0;
};

// Seconds since 1970 of a local date and time, through the system's zone.
std::int64_t LocalMoment(WORD y, WORD m, WORD d, WORD hh, WORD mm, WORD ss) {
  SYSTEMTIME local = {y, m, 0, d, hh, mm, ss, 0};
  SYSTEMTIME universal = {};
  FILETIME utc = {};
  EXPECT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal));
  EXPECT_TRUE(::SystemTimeToFileTime(&universal, &utc));
  return FileTicksToSeconds((static_cast<std::uint64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime);
}

FILETIME AsFileTime(std::int64_t seconds) {
  const std::uint64_t ticks = SecondsToFileTicks(seconds);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"cw_search_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    DeleteFolderRaw(root_);
    ASSERT_TRUE(::CreateDirectoryW(root_.c_str(), nullptr));
  }
  void TearDown() override { DeleteFolderRaw(root_); }

  void Folder(const std::wstring& relative) { ASSERT_TRUE(::CreateDirectoryW((root_ + relative).c_str(), nullptr)); }
  // A new file of `bytes` bytes (zeros: only its size matters).
  void File(const std::wstring& relative, LONG bytes = 0) {
    fw::UniqueHandle file(
        ::CreateFileW((root_ + relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file) << relative.c_str();
    ASSERT_NE(INVALID_SET_FILE_POINTER, ::SetFilePointer(file.get(), bytes, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file.get()));
  }
  // Sets a file's creation, access and write times (seconds since 1970).
  void Times(const std::wstring& relative, std::int64_t created, std::int64_t accessed, std::int64_t written) {
    fw::UniqueHandle file(::CreateFileW((root_ + relative).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    const FILETIME c = AsFileTime(created), a = AsFileTime(accessed), w = AsFileTime(written);
    ASSERT_TRUE(::SetFileTime(file.get(), &c, &a, &w));
  }

  Found Search(const SearchCriteria& criteria, const std::wstring& from = L"") {
    Found found;
    const std::wstring start = root_ + from;
    found.count = SearchFiles(start, criteria, [&](const std::wstring& path, const WIN32_FIND_DATAW& entry) {
      // The entry is the file's own: its name ends the path.
      const std::wstring name = entry.cFileName;
      EXPECT_EQ(name, path.substr(path.size() - std::min(path.size(), name.size())));
      EXPECT_EQ(0u, entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) << path.c_str();
      EXPECT_EQ(0u, path.find(root_)) << path.c_str();
      found.paths.push_back(path.substr(root_.size()));
    });
    EXPECT_EQ(static_cast<int>(found.paths.size()), found.count);
    return found;
  }

  static std::set<std::wstring> AsSet(const Found& found) {
    return std::set<std::wstring>(found.paths.begin(), found.paths.end());
  }

  std::wstring root_;
};

std::wstring Join(const std::set<std::wstring>& names) {
  std::wstring all;
  for (const std::wstring& n : names) all += n + L" ";
  return all;
}

TEST_F(FileSearchTest, PatternFindsFilesInEverySubfolderButNeverFolders) {
  File(L"a.txt");
  File(L"b.dat");
  Folder(L"sub1");
  File(L"sub1\\c.txt");
  File(L"sub1\\D.TXT");
  Folder(L"sub1\\deeper");
  File(L"sub1\\deeper\\e.txt");
  Folder(L"match.txt");  // a folder the pattern matches
  File(L"match.txt\\f.txt");
  Folder(L"sub2");
  SearchCriteria criteria;
  criteria.pattern = u"*.txt";
  const std::set<std::wstring> expected = {L"a.txt", L"sub1\\c.txt", L"sub1\\D.TXT", L"sub1\\deeper\\e.txt",
                                           L"match.txt\\f.txt"};
  const Found found = Search(criteria);
  EXPECT_EQ(Join(expected), Join(AsSet(found)));
  EXPECT_EQ(5, found.count);

  // From a subfolder only that subtree, with or without the backslash.
  criteria.pattern = u"?.TXT";
  EXPECT_EQ(L"sub1\\D.TXT sub1\\c.txt sub1\\deeper\\e.txt ", Join(AsSet(Search(criteria, L"sub1"))));
  EXPECT_EQ(L"sub1\\D.TXT sub1\\c.txt sub1\\deeper\\e.txt ", Join(AsSet(Search(criteria, L"sub1\\"))));

  criteria.pattern = u"match*";
  EXPECT_EQ(0, Search(criteria).count);
}

TEST_F(FileSearchTest, FilesOfAFolderComeBeforeThoseOfItsSubfolders) {
  // Subfolders are created before the files beside them, so that a listing
  // in creation order would put them first.
  Folder(L"a");
  Folder(L"a\\b");
  Folder(L"z");
  File(L"a\\b\\deep1.txt");
  File(L"z\\zed.txt");
  File(L"top1.txt");
  File(L"a\\mid1.txt");
  File(L"a\\mid2.txt");
  File(L"a\\b\\deep2.txt");
  File(L"top2.txt");
  SearchCriteria criteria;
  const Found found = Search(criteria);
  ASSERT_EQ(7, found.count);
  auto folderOf = [](const std::wstring& path) {
    const size_t cut = path.rfind(L'\\');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
  };
  std::wstring order;
  for (const std::wstring& p : found.paths) order += p + L" ";
  for (size_t i = 0; i < found.paths.size(); ++i) {
    for (size_t j = i + 1; j < found.paths.size(); ++j) {
      const std::wstring earlier = folderOf(found.paths[i]);
      const std::wstring later = folderOf(found.paths[j]);
      // No file of a folder after one of its subfolders' files.
      EXPECT_FALSE(earlier.size() > later.size() && earlier.compare(0, later.size(), later) == 0) << order.c_str();
    }
  }
  // A folder's files come together: all of the root's first.
  EXPECT_EQ(L"", folderOf(found.paths[0]));
  EXPECT_EQ(L"", folderOf(found.paths[1]));
}

TEST_F(FileSearchTest, SizeConditionCountsWholeKilobytes) {
  Folder(L"deep");
  File(L"zero.bin", 0);
  File(L"k1023.bin", 1023);
  File(L"deep\\k1024.bin", 1024);
  File(L"deep\\k2048.bin", 2048);
  File(L"other.txt", 4096);  // outside the pattern
  const struct {
    SearchSizeDirection direction;
    std::uint32_t kb;
    const wchar_t* expected;
  } cases[] = {
      {SearchSizeDirection::kMoreThan, 0, L"deep\\k1024.bin deep\\k2048.bin k1023.bin zero.bin "},
      {SearchSizeDirection::kLessThan, 0, L"k1023.bin zero.bin "},
      {SearchSizeDirection::kMoreThan, 1, L"deep\\k1024.bin deep\\k2048.bin "},
      {SearchSizeDirection::kLessThan, 1, L"deep\\k1024.bin k1023.bin zero.bin "},
      {SearchSizeDirection::kMoreThan, 2, L"deep\\k2048.bin "},
      {SearchSizeDirection::kMoreThan, 3, L""},
  };
  for (const auto& c : cases) {
    SearchCriteria criteria;
    criteria.pattern = u"*.bin";
    criteria.sizeCheck = true;
    criteria.sizeDirection = c.direction;
    criteria.sizeKb = c.kb;
    EXPECT_EQ(c.expected, Join(AsSet(Search(criteria))))
        << (c.direction == SearchSizeDirection::kMoreThan ? "More than " : "Less than ") << c.kb;
  }
  // Switched off, the size is not looked at.
  SearchCriteria off;
  off.pattern = u"*.bin";
  off.sizeKb = 3;
  EXPECT_EQ(4, Search(off).count);
}

TEST_F(FileSearchTest, DateConditionTakesTheChosenDayAndKindOfTime) {
  // Written around 10 March 2026 (local), all last accessed on the 20th.
  const std::int64_t accessed = LocalMoment(2026, 3, 20, 12, 0, 0);
  const struct {
    const wchar_t* name;
    std::int64_t written;
  } files[] = {{L"before.log", LocalMoment(2026, 3, 9, 23, 59, 59)},
               {L"midnight.log", LocalMoment(2026, 3, 10, 0, 0, 0)},
               {L"late.log", LocalMoment(2026, 3, 10, 23, 59, 0)},
               {L"next.log", LocalMoment(2026, 3, 11, 0, 0, 1)}};
  Folder(L"logs");
  for (const auto& f : files) {
    const std::wstring path = std::wstring(L"logs\\") + f.name;
    File(path, 10);
    Times(path, f.written, accessed, f.written);
  }
  const struct {
    SearchDateKind kind;
    SearchDateDirection direction;
    const wchar_t* expected;
  } cases[] = {
      {SearchDateKind::kModified, SearchDateDirection::kBefore, L"logs\\before.log logs\\late.log logs\\midnight.log "},
      {SearchDateKind::kModified, SearchDateDirection::kAfter, L"logs\\late.log logs\\midnight.log logs\\next.log "},
      {SearchDateKind::kAccessed, SearchDateDirection::kBefore, L""},
      {SearchDateKind::kAccessed, SearchDateDirection::kAfter,
       L"logs\\before.log logs\\late.log logs\\midnight.log logs\\next.log "},
  };
  // Any moment of the chosen day gives the same result.
  for (const std::int64_t chosen : {LocalMoment(2026, 3, 10, 12, 34, 0), LocalMoment(2026, 3, 10, 23, 59, 59)}) {
    for (const auto& c : cases) {
      SearchCriteria criteria;
      criteria.pattern = u"*.log";
      criteria.dateCheck = true;
      criteria.dateKind = c.kind;
      criteria.dateDirection = c.direction;
      criteria.date = chosen;
      EXPECT_EQ(c.expected, Join(AsSet(Search(criteria))))
          << "kind " << static_cast<int>(c.kind) << " direction " << static_cast<int>(c.direction) << " chosen "
          << chosen;
    }
  }
}

TEST_F(FileSearchTest, PatternWithAPathFindsNothingOutsideTheTree) {
  Folder(L"inner");
  File(L"outside.txt");
  File(L"inner\\inside.txt");
  const wchar_t* patterns[] = {L"..\\*.txt", L"..\\outside.txt", L"/*", L"C:*.txt", L""};
  for (const wchar_t* pattern : patterns) {
    SearchCriteria criteria;
    criteria.pattern = ToU16(pattern);
    EXPECT_EQ(L"", Join(AsSet(Search(criteria, L"inner")))) << pattern;
  }
}

// The file system also matches a pattern against a file's short name.
TEST_F(FileSearchTest, PatternMatchesShortNamesToo) {
  Folder(L"docs");
  File(L"docs\\Quarterly Report Draft.text");
  wchar_t shortPath[MAX_PATH] = {};
  const std::wstring longPath = root_ + L"docs\\Quarterly Report Draft.text";
  ASSERT_NE(0u, ::GetShortPathNameW(longPath.c_str(), shortPath, MAX_PATH));
  const std::wstring shortName = std::wstring(shortPath).substr(std::wstring(shortPath).rfind(L'\\') + 1);
  ASSERT_NE(L"Quarterly Report Draft.text", shortName);
  SearchCriteria criteria;
  criteria.pattern = ToU16(shortName);
  EXPECT_EQ(L"docs\\Quarterly Report Draft.text ", Join(AsSet(Search(criteria)))) << shortName;
  criteria.pattern = u"*.TEX";  // the short name's extension
  EXPECT_EQ(L"docs\\Quarterly Report Draft.text ", Join(AsSet(Search(criteria))));
}

}  // namespace
}  // namespace cw
