// The rules of the file list that need no window: the row record, the order
// of rows under each column, the process-wide sort state and what a click on
// a column header does to it, the column titles, the name a new folder
// gets, when a row is rewritten by a refresh, and when a change notification
// refreshes at once or waits for the one-second timer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cw {

// Every row's record carries this; a record without it is not one of ours.
constexpr std::uint32_t kFileItemMagic = 1972;
// FileItem::folder of a folder row.
constexpr std::uint32_t kFileItemFolder = 0x20000000;
// FileItem::resolved bits.
constexpr std::uint32_t kFileItemIconResolved = 0x1;
constexpr std::uint32_t kFileItemTypeResolved = 0x2;

// One row of the list.
struct FileItem {
  std::uint32_t magic = kFileItemMagic;
  std::uint32_t resolved = 0;
  std::int32_t icon = 0;      // index into the system image list
  std::u16string path;        // full path
  std::u16string name;        // last path component
  std::u16string shownName;   // Name column: the name, or in search results the path below the drive
  std::u16string type;        // Type column: the title until the shell's type name is known
  std::uint64_t size = 0;
  std::uint32_t folder = 0;   // kFileItemFolder or 0
  std::int64_t modified = 0;  // seconds since 1970
  std::int64_t accessed = 0;

  bool isFolder() const { return folder != 0; }
};

// The values of a directory entry that fill a row.
struct FileEntryFacts {
  std::u16string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t accessed = 0;
};

// Fills `item` from the entry `facts` found in `folder`: path, name, shown
// name (the path without its drive "X:" in search results), size, folder
// flag, times, and the type's first text (the name without its extension).
// The resolved flags are cleared so that icon and type are looked up again.
void FillFileItem(FileItem& item, const std::u16string& folder, const FileEntryFacts& facts, bool searchResult);

// The name without its extension (the text after the last dot, when the dot
// is not the first character).
std::u16string FileTitle(const std::u16string& name);

// `folder` joined with `name`, with one backslash between them.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name);

// Case-insensitive comparison (ASCII and Latin letters folded by the
// simple upper-case rule); <0, 0, >0.
int CompareNoCase(const std::u16string& a, const std::u16string& b);

// The order of two rows under `column` (0 name, 1 size, 2 type, 3
// modified): folders before files first, then the column's values; names
// and types without regard to case, sizes as unsigned numbers. Descending
// negates the whole result, so folders then follow the files.
int CompareFileItems(const FileItem& a, const FileItem& b, int column, bool descending);

// The sort state every list of the process shares.
struct SortState {
  int column = 0;
  bool descending = false;
  bool keepDirectionOnce = false;
};
SortState& SharedSortState();

// What a click on column `clicked` (or the sort after a browse, with
// keepDirectionOnce set) does. `markedDirection` is the direction the
// header's mark on that column shows, or -1 when the column carries no mark
// (0 ascending, 1 descending). Updates `state` and returns the direction to
// sort with. With `hasRows` false the column only loses its mark and the
// state's column is left alone.
bool ApplySortClick(SortState& state, int clicked, int markedDirection, bool hasRows);

// The four column titles from the string-table text "Name&Size&Type&...",
// or the English titles when it has fewer than four parts.
std::vector<std::u16string> ColumnTitles(const std::u16string& text);

// The first free name for a new folder in `folder`: "<folder>\Cordwain",
// then "<folder>\Cordwain 2", "<folder>\Cordwain 3"...; `exists` tells
// whether a path is taken. Empty when no name up to a large bound is free.
std::u16string NewFolderPath(const std::u16string& folder, const std::function<bool(const std::u16string&)>& exists);

// A refresh rewrites a row of an entry it still finds only when both its
// size and its modified time changed.
bool RowNeedsRewrite(const FileItem& row, std::uint64_t size, std::int64_t modified);

// Whether a change notification `elapsed` whole seconds after the last
// refresh refreshes at once (true) or goes through the one-second timer.
bool RefreshAtOnce(std::int64_t elapsed);

// The row a search by text finds among `count` rows whose texts `textOf`
// gives (the list's type-ahead and find requests): the first at or after
// `start` whose text begins with `text` (`partial`) or equals it, without
// regard to case; with `wrap` the rows before `start` are searched after
// the last. -1 when none matches or `text` is empty.
int FindRowByText(int count, const std::function<const std::u16string&(int)>& textOf, const std::u16string& text,
                  int start, bool partial, bool wrap);

// The folder "Recycled" directly in a drive's root (the path at most 11
// characters), which the list never shows.
bool IsRootRecycled(const std::u16string& path, bool folder);

}  // namespace cw
