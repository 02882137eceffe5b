// Test support: reads and sets the common controls of another process.
// Messages that carry a pointer (a list row's text, a tree item, a header
// rectangle, a date) reach a control of another process only when the
// pointer lies in that process: the structure and its text buffer are
// placed in memory allocated there, and read back after the message.
#pragma once

#include <commctrl.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace cw::testing {

// A block of memory in another process, freed with the object.
class RemoteBlock {
 public:
  RemoteBlock(HANDLE process, std::size_t size)
      : process_(process),
        size_(size),
        address_(::VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {}
  ~RemoteBlock() {
    if (address_ != nullptr) ::VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
  }
  RemoteBlock(const RemoteBlock&) = delete;
  RemoteBlock& operator=(const RemoteBlock&) = delete;

  bool valid() const { return address_ != nullptr; }
  char* at(std::size_t offset) const { return static_cast<char*>(address_) + offset; }
  LPARAM param(std::size_t offset = 0) const { return reinterpret_cast<LPARAM>(at(offset)); }
  bool Write(std::size_t offset, const void* data, std::size_t size) const {
    SIZE_T done = 0;
    return offset + size <= size_ && ::WriteProcessMemory(process_, at(offset), data, size, &done) && done == size;
  }
  bool Read(std::size_t offset, void* data, std::size_t size) const {
    SIZE_T done = 0;
    return offset + size <= size_ && ::ReadProcessMemory(process_, at(offset), data, size, &done) && done == size;
  }

 private:
  HANDLE process_;
  std::size_t size_;
  void* address_;
};

constexpr int kRemoteTextChars = 520;

// The texts of every row of list-view `list` (a control of `process`), the
// first `columns` columns of each.
inline std::vector<std::vector<std::wstring>> RemoteListRows(HANDLE process, HWND list, int columns) {
  std::vector<std::vector<std::wstring>> rows;
  RemoteBlock block(process, sizeof(LVITEMW) + kRemoteTextChars * sizeof(wchar_t));
  if (!block.valid()) return rows;
  const int count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    std::vector<std::wstring> row;
    for (int c = 0; c < columns; ++c) {
      LVITEMW item = {};
      item.iSubItem = c;
      item.pszText = reinterpret_cast<wchar_t*>(block.at(sizeof(LVITEMW)));
      item.cchTextMax = kRemoteTextChars;
      wchar_t text[kRemoteTextChars] = {};
      if (!block.Write(0, &item, sizeof item) || !block.Write(sizeof(LVITEMW), text, sizeof(wchar_t))) {
        return {};
      }
      ::SendMessageW(list, LVM_GETITEMTEXTW, i, block.param());
      block.Read(sizeof(LVITEMW), text, sizeof text);
      text[kRemoteTextChars - 1] = L'\0';
      row.emplace_back(text);
    }
    rows.push_back(row);
  }
  return rows;
}

// Selects exactly the rows `indices` of list-view `list`.
inline bool RemoteSelectRows(HANDLE process, HWND list, const std::vector<int>& indices) {
  RemoteBlock block(process, sizeof(LVITEMW));
  if (!block.valid()) return false;
  LVITEMW item = {};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = 0;
  if (!block.Write(0, &item, sizeof item)) return false;
  ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), block.param());
  for (int index : indices) {
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    if (!block.Write(0, &item, sizeof item)) return false;
    ::SendMessageW(list, LVM_SETITEMSTATE, index, block.param());
  }
  return true;
}

// The text of tree-view item `item` of tree `tree`.
inline std::wstring RemoteTreeText(HANDLE process, HWND tree, HTREEITEM item) {
  RemoteBlock block(process, sizeof(TVITEMW) + kRemoteTextChars * sizeof(wchar_t));
  if (!block.valid()) return {};
  TVITEMW tv = {};
  tv.mask = TVIF_TEXT | TVIF_HANDLE;
  tv.hItem = item;
  tv.pszText = reinterpret_cast<wchar_t*>(block.at(sizeof(TVITEMW)));
  tv.cchTextMax = kRemoteTextChars;
  wchar_t text[kRemoteTextChars] = {};
  if (!block.Write(0, &tv, sizeof tv) || !block.Write(sizeof(TVITEMW), text, sizeof(wchar_t))) return {};
  if (!::SendMessageW(tree, TVM_GETITEMW, 0, block.param())) return {};
  block.Read(sizeof(TVITEMW), text, sizeof text);
  text[kRemoteTextChars - 1] = L'\0';
  return text;
}

// The children of `parent` (nullptr: the roots) with their texts.
struct RemoteTreeItem {
  HTREEITEM item;
  std::wstring text;
};

inline std::vector<RemoteTreeItem> RemoteTreeChildren(HANDLE process, HWND tree, HTREEITEM parent) {
  std::vector<RemoteTreeItem> children;
  auto child = reinterpret_cast<HTREEITEM>(
      parent == nullptr ? ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)
                        : ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(parent)));
  for (; child != nullptr; child = reinterpret_cast<HTREEITEM>(
                               ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child)))) {
    children.push_back({child, RemoteTreeText(process, tree, child)});
  }
  return children;
}

// The place of item `index` of header `header` in the header's client area.
inline RECT RemoteHeaderItemRect(HANDLE process, HWND header, int index) {
  RECT r = {};
  RemoteBlock block(process, sizeof(RECT));
  if (block.valid() && ::SendMessageW(header, HDM_GETITEMRECT, index, block.param())) block.Read(0, &r, sizeof r);
  return r;
}

// Sets date-time picker `picker` to `day`.
inline bool RemoteSetDate(HANDLE process, HWND picker, const SYSTEMTIME& day) {
  RemoteBlock block(process, sizeof(SYSTEMTIME));
  return block.valid() && block.Write(0, &day, sizeof day) &&
         ::SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, block.param()) != 0;
}

}  // namespace cw::testing
