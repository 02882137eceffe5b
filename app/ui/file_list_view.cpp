#include "file_list_view.h"

#include <commctrl.h>

#include "resources.h"

namespace cw {

bool FileListView::Create(HWND parent, int id) {
  const DWORD style =
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_EDITLABELS | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS;
  hwnd_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"", style, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), fw::ResourceModule(), nullptr);
  if (hwnd_ != nullptr) ::SendMessageW(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  return hwnd_ != nullptr;
}

}  // namespace cw
