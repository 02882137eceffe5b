// The search walk: from a root folder, every file below it that matches the
// criteria' name pattern (by the file system's own wildcard rules, long and
// short names) and meets their date and size conditions. Folders are never
// results. The files of a folder are reported before those of its
// subfolders, in the order the file system lists them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "search_criteria.h"

namespace cw {

// Called for each file found, with its full path and its directory entry.
using FoundFileFn = std::function<void(const std::wstring& path, const WIN32_FIND_DATAW& entry)>;

// Walks `root` (with or without a trailing backslash) and its subfolders;
// returns the number of files reported through `found`. A pattern that is
// not a plain name (SearchPatternIsPlain) finds nothing.
int SearchFiles(const std::wstring& root, const SearchCriteria& criteria, const FoundFileFn& found);

}  // namespace cw
