#include "folder_tree.h"

#include <cwctype>

#include "resources.h"

namespace cw {

bool FolderTree::Create(HWND parent, int id) {
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                      TVS_EDITLABELS | TVS_SHOWSELALWAYS | TVS_TRACKSELECT;
  hwnd_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_TREEVIEWW, L"", style, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), fw::ResourceModule(), nullptr);
  return hwnd_ != nullptr;
}

HTREEITEM FolderTree::ShowArea(const std::wstring& drivePath, const std::wstring& displayName) {
  if (hwnd_ == nullptr || drivePath.size() < 2) return nullptr;
  rootPath_ = drivePath.substr(0, 2) + L"\\";
  std::wstring text = displayName;
  TVINSERTSTRUCTW insert = {};
  insert.hParent = TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = text.data();
  root_ = reinterpret_cast<HTREEITEM>(::SendMessageW(hwnd_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  return root_;
}

bool FolderTree::SelectPath(const std::wstring& path) {
  if (root_ == nullptr || path.size() < 2) return false;
  // Only the root is in the tree: a path on its drive selects it.
  if (std::towupper(path[0]) != std::towupper(rootPath_[0]) || path[1] != L':') return false;
  return ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root_)) != FALSE;
}

}  // namespace cw
