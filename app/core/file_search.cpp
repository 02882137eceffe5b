#include "file_search.h"

#include "handles.h"
#include "wide.h"

namespace cw {
namespace {

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

std::wstring WithSeparator(const std::wstring& folder) {
  return !folder.empty() && folder.back() == L'\\' ? folder : folder + L'\\';
}

// The times and size of a directory entry.
FoundFileFacts FactsOf(const WIN32_FIND_DATAW& entry) {
  FoundFileFacts facts;
  facts.size = (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
  facts.created = FileTicksToSeconds(Ticks(entry.ftCreationTime));
  facts.accessed = FileTicksToSeconds(Ticks(entry.ftLastAccessTime));
  facts.modified = FileTicksToSeconds(Ticks(entry.ftLastWriteTime));
  return facts;
}

struct Walk {
  const SearchCriteria& criteria;
  std::wstring pattern;
  std::int64_t limit;
  const FoundFileFn& found;

  // The recursive step for one folder (ending in a backslash): its own
  // matching files first, then those of each subfolder.
  int Folder(const std::wstring& folder) const {
    int count = 0;
    WIN32_FIND_DATAW entry = {};
    fw::UniqueFindHandle files(::FindFirstFileW((folder + pattern).c_str(), &entry));
    if (files) {
      do {
        if (IsDotEntry(entry.cFileName) || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (!FileMeetsCriteria(criteria, limit, FactsOf(entry))) continue;
        found(folder + entry.cFileName, entry);
        ++count;
      } while (::FindNextFileW(files.get(), &entry));
    }
    files.reset();

    fw::UniqueFindHandle folders(::FindFirstFileW((folder + L"*.*").c_str(), &entry));
    if (!folders) return count;
    do {
      if (IsDotEntry(entry.cFileName) || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
      // A junction or mount point may lead back up the tree; the walk stays
      // within the folders that really lie below the root.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
      count += Folder(folder + entry.cFileName + L'\\');
    } while (::FindNextFileW(folders.get(), &entry));
    return count;
  }
};

}  // namespace

int SearchFiles(const std::wstring& root, const SearchCriteria& criteria, const FoundFileFn& found) {
  if (!SearchPatternIsPlain(criteria.pattern) || root.empty()) return 0;
  const std::int64_t limit = criteria.dateCheck ? SearchDateLimit(criteria.date, criteria.dateDirection) : 0;
  const Walk walk{criteria, ToWide(criteria.pattern), limit, found};
  return walk.Folder(WithSeparator(root));
}

}  // namespace cw
