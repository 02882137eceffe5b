#include "file_list_rules.h"

namespace cw {

namespace {

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  // Latin-1 lower-case letters except the division sign and y with diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

int Sign(std::int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int CompareNoCase(const std::u16string& a, const std::u16string& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::u16string FileTitle(const std::u16string& name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (!folder.empty() && folder.back() == u'\\') return folder + name;
  return folder + u'\\' + name;
}

void FillFileItem(FileItem& item, const std::u16string& folder, const FileEntryFacts& facts, bool searchResult) {
  item.magic = kFileItemMagic;
  item.resolved = 0;
  item.path = JoinPath(folder, facts.name);
  item.name = facts.name;
  // In search results the Name column shows where the file lies: the path
  // below the drive, beginning with its backslash.
  item.shownName = searchResult && item.path.size() > 2 && item.path[1] == u':' ? item.path.substr(2) : facts.name;
  item.type = FileTitle(facts.name);
  item.size = facts.size;
  item.folder = facts.folder ? kFileItemFolder : 0;
  item.modified = facts.modified;
  item.accessed = facts.accessed;
}

int CompareFileItems(const FileItem& a, const FileItem& b, int column, bool descending) {
  int result = 0;
  if (a.isFolder() != b.isFolder()) {
    result = a.isFolder() ? -1 : 1;
  } else {
    switch (column) {
      case 0:
        result = CompareNoCase(a.shownName, b.shownName);
        break;
      case 1:
        result = a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
        break;
      case 2:
        result = CompareNoCase(a.type, b.type);
        break;
      case 3:
        result = Sign(a.modified - b.modified);
        break;
      default:
        break;
    }
  }
  return descending ? -result : result;
}

SortState& SharedSortState() {
  static SortState state;
  return state;
}

bool ApplySortClick(SortState& state, int clicked, int markedDirection, bool hasRows) {
  if (markedDirection >= 0) state.descending = markedDirection != 0;
  if (state.keepDirectionOnce) {
    state.keepDirectionOnce = false;
  } else if (clicked == state.column) {
    state.descending = !state.descending;
  }
  if (hasRows) state.column = clicked;
  return state.descending;
}

std::vector<std::u16string> ColumnTitles(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t amp = text.find(u'&', start);
    const std::size_t end = amp == std::u16string::npos ? text.size() : amp;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (amp == std::u16string::npos) break;
    start = amp + 1;
  }
  if (parts.size() < 4) return {u"Name", u"Size", u"Type", u"Modified"};
  parts.resize(4);
  return parts;
}

std::u16string NewFolderPath(const std::u16string& folder, const std::function<bool(const std::u16string&)>& exists) {
  const std::u16string base = JoinPath(folder, u"Cordwain");
  if (!exists(base)) return base;
  for (int n = 2; n < 10000; ++n) {
    std::u16string candidate = base + u' ';
    const std::string digits = std::to_string(n);
    candidate.append(digits.begin(), digits.end());
    if (!exists(candidate)) return candidate;
  }
  return {};
}

bool RowNeedsRewrite(const FileItem& row, std::uint64_t size, std::int64_t modified) {
  return row.size != size && row.modified != modified;
}

int FindRowByText(int count, const std::function<const std::u16string&(int)>& textOf, const std::u16string& text,
                  int start, bool partial, bool wrap) {
  if (text.empty() || count <= 0) return -1;
  if (start < 0 || start >= count) start = 0;
  const auto matches = [&](int row) {
    const std::u16string& candidate = textOf(row);
    if (!partial) return CompareNoCase(candidate, text) == 0;
    return candidate.size() >= text.size() && CompareNoCase(candidate.substr(0, text.size()), text) == 0;
  };
  for (int row = start; row < count; ++row) {
    if (matches(row)) return row;
  }
  if (!wrap) return -1;
  for (int row = 0; row < start; ++row) {
    if (matches(row)) return row;
  }
  return -1;
}

bool RefreshAtOnce(std::int64_t elapsed) { return elapsed % 60 != 0; }

bool IsRootRecycled(const std::u16string& path, bool folder) {
  if (!folder || path.size() > 11) return false;
  const std::size_t slash = path.rfind(u'\\');
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  return CompareNoCase(name, u"Recycled") == 0;
}

}  // namespace cw
