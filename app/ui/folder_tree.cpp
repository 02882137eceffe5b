#include "folder_tree.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "drive_table.h"
#include "folder_delete.h"
#include "handles.h"
#include "resources.h"
#include "wine_host.h"

namespace cw {
namespace {

constexpr wchar_t kNoImageList[] = L"Cannot retrieve the Handle of SystemImageList!";
constexpr wchar_t kNoFileInfo[] = L"Error Gettting SystemFileInfo!";
constexpr wchar_t kRecycled[] = L"RECYCLED";

std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() == L'\\') return folder + name;
  return folder + L"\\" + name;
}

std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsDots(const wchar_t* name) { return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0; }

bool LessNoCase(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; }

// The names of the folders directly in `folder`, sorted without regard to
// case; with `firstOnly`, at most one.
std::vector<std::wstring> SubfolderNames(const std::wstring& folder, bool firstOnly = false) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found = {};
  fw::UniqueFindHandle find(::FindFirstFileW(Join(folder, L"*.*").c_str(), &found));
  if (!find) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || IsDots(found.cFileName)) continue;
    names.emplace_back(found.cFileName);
    if (firstOnly) break;
  } while (::FindNextFileW(find.get(), &found));
  std::sort(names.begin(), names.end(), LessNoCase);
  return names;
}

bool HasSubfolder(const std::wstring& folder) { return !SubfolderNames(folder, true).empty(); }

// The system image list's small icon of `path`, closed and open; false
// (both left as they were) when the shell has none.
bool LookUpIcons(const std::wstring& path, int* icon, int* openIcon) {
  SHFILEINFOW info = {};
  if (::SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON) == 0) return false;
  *icon = info.iIcon;
  *openIcon = info.iIcon;
  if (::SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_OPENICON) !=
      0) {
    *openIcon = info.iIcon;
  }
  return true;
}

// Empties the recycle bin that `recycled` (the "Recycled" folder directly
// in `root`) holds, without asking, progress window or sound. The shell's
// function serves a real drive root on Windows; under Wine it works on the
// host's own trash whatever the root, and a root that is not a drive has no
// bin of the shell's, so there the folder's contents are deleted instead.
bool EmptyBinSilently(HWND owner, const std::wstring& root, const std::wstring& recycled) {
  if (RunningUnderWine() || root.size() != 3) return DeleteFolderContentsRaw(recycled);
  SHQUERYRBINFO bin = {};
  bin.cbSize = sizeof bin;
  if (SUCCEEDED(::SHQueryRecycleBinW(root.c_str(), &bin)) && bin.i64NumItems == 0) return true;
  return SUCCEEDED(
      ::SHEmptyRecycleBinW(owner, root.c_str(), SHERB_NOCONFIRMATION | SHERB_NOPROGRESSUI | SHERB_NOSOUND));
}

// A text that can name a folder beside the old one: not empty, no path
// separators or other characters file names cannot hold, not "." or "..".
bool IsFolderName(const std::wstring& text) {
  if (text.empty() || text == L"." || text == L"..") return false;
  return text.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

}  // namespace

bool FolderTree::Create(HWND parent, int id) {
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                      TVS_EDITLABELS | TVS_SHOWSELALWAYS | TVS_TRACKSELECT;
  hwnd_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_TREEVIEWW, L"", style, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), fw::ResourceModule(), nullptr);
  return hwnd_ != nullptr;
}

bool FolderTree::Initialize() {
  if (hwnd_ == nullptr) return false;
  ::SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  root_ = nullptr;
  // The system image list belongs to the shell: the tree only borrows it
  // (a tree-view never destroys its image lists).
  SHFILEINFOW info = {};
  const auto list = reinterpret_cast<HIMAGELIST>(
      ::SHGetFileInfoW(L"C:\\", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  if (list == nullptr) {
    lastError_ = kNoImageList;
    return false;
  }
  ::SendMessageW(hwnd_, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(list));
  if (dropTarget_ == nullptr) {
    dropTarget_ = new FolderTreeDropTarget(*this);
    dropTarget_->onImport = [this](const std::vector<std::wstring>& paths, int code, const std::wstring& folder) {
      if (onImport) onImport(paths, code, folder);
    };
    if (dropTarget_->Register()) {
      // The registration goes before the window does.
      ::SetWindowSubclass(hwnd_, TreeProc, reinterpret_cast<UINT_PTR>(this), reinterpret_cast<DWORD_PTR>(this));
    } else {
      dropTarget_->Release();
      dropTarget_ = nullptr;
    }
  }
  return true;
}

FolderTree::~FolderTree() {
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) RevokeDropTarget();
}

void FolderTree::RevokeDropTarget() {
  if (dropTarget_ == nullptr) return;
  ::RemoveWindowSubclass(hwnd_, TreeProc, reinterpret_cast<UINT_PTR>(this));
  dropTarget_->Revoke();
  dropTarget_->Release();
  dropTarget_ = nullptr;
}

LRESULT CALLBACK FolderTree::TreeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                      DWORD_PTR self) {
  if (message == WM_DESTROY) reinterpret_cast<FolderTree*>(self)->RevokeDropTarget();
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

HTREEITEM FolderTree::ShowArea(const std::wstring& rootPath, const std::wstring& displayName, DriveEntry* entry) {
  if (hwnd_ == nullptr || rootPath.size() < 2) return nullptr;
  rootPath_ = WithBackslash(rootPath);
  entry_ = entry;
  if (rootIcon_ < 0 && !LookUpIcons(rootPath_, &rootIcon_, &rootOpenIcon_)) lastError_ = kNoFileInfo;
  root_ = InsertItem(TVI_ROOT, TVI_LAST, displayName, rootIcon_, rootOpenIcon_);
  if (root_ == nullptr) return nullptr;
  if (entry_ != nullptr) {
    entry_->treeItem = reinterpret_cast<std::uintptr_t>(root_);
    entry_->path = rootPath_;
    entry_->displayName = displayName;
  }
  Fill(root_, rootPath_);
  return root_;
}

// ---------------------------------------------------------------------------
// Items

HTREEITEM FolderTree::Child(HTREEITEM item) const {
  return reinterpret_cast<HTREEITEM>(
      ::SendMessageW(hwnd_, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)));
}

HTREEITEM FolderTree::Next(HTREEITEM item) const {
  return reinterpret_cast<HTREEITEM>(
      ::SendMessageW(hwnd_, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)));
}

HTREEITEM FolderTree::Selected() const {
  if (hwnd_ == nullptr) return nullptr;
  return reinterpret_cast<HTREEITEM>(::SendMessageW(hwnd_, TVM_GETNEXTITEM, TVGN_CARET, 0));
}

std::wstring FolderTree::TextOf(HTREEITEM item) const {
  wchar_t text[MAX_PATH + 1] = {};
  TVITEMW tv = {};
  tv.mask = TVIF_TEXT;
  tv.hItem = item;
  tv.pszText = text;
  tv.cchTextMax = MAX_PATH + 1;
  ::SendMessageW(hwnd_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
  return text;
}

std::wstring FolderTree::PathOf(HTREEITEM item) const {
  if (item == nullptr || root_ == nullptr) return std::wstring();
  std::vector<std::wstring> names;
  for (HTREEITEM at = item; at != root_; at = TreeView_GetParent(hwnd_, at)) {
    if (at == nullptr) return std::wstring();  // not below the root
    names.push_back(TextOf(at));
  }
  std::wstring path = entry_ != nullptr && !entry_->path.empty() ? entry_->path : rootPath_;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path = Join(path, *name);
  return path;
}

void FolderTree::SetRedraw(bool on) { ::SendMessageW(hwnd_, WM_SETREDRAW, on ? TRUE : FALSE, 0); }

void FolderTree::DeleteChildren(HTREEITEM item) {
  for (HTREEITEM child = Child(item); child != nullptr; child = Child(item)) {
    ::SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(child));
  }
}

// An empty child that stands for a folder's contents until it is expanded.
void FolderTree::AddPlaceholder(HTREEITEM item) { InsertItem(item, TVI_LAST, std::wstring(), -1, -1); }

// An item with `text` below `parent` after `after`; without icons when
// `icon` is negative.
HTREEITEM FolderTree::InsertItem(HTREEITEM parent, HTREEITEM after, std::wstring text, int icon, int openIcon) {
  TVINSERTSTRUCTW insert = {};
  insert.hParent = parent;
  insert.hInsertAfter = after;
  insert.item.mask = TVIF_TEXT | (icon >= 0 ? TVIF_IMAGE | TVIF_SELECTEDIMAGE : 0);
  insert.item.pszText = text.data();
  insert.item.iImage = icon;
  insert.item.iSelectedImage = openIcon;
  return reinterpret_cast<HTREEITEM>(::SendMessageW(hwnd_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
}

HTREEITEM FolderTree::InsertFolder(HTREEITEM parent, const std::wstring& path, HTREEITEM after) {
  const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
  if (parent == root_ && Upper(name) == kRecycled) {
    // The shell's recycle bin at the area's root: deleted files must not
    // stay in sight there. The bin is emptied and the folder goes.
    if (EmptyBinSilently(::GetParent(hwnd_), rootPath_, path)) DeleteFolderTree(path, 1);
    return nullptr;
  }
  int icon = -1;
  int openIcon = -1;
  // A folder whose icon cannot be had is shown all the same: a missing
  // icon must not hide the user's folder.
  if (!LookUpIcons(path, &icon, &openIcon)) lastError_ = kNoFileInfo;
  return InsertItem(parent, after, name, icon, openIcon);
}

int FolderTree::Fill(HTREEITEM parent, const std::wstring& path) {
  const std::vector<std::wstring> names = SubfolderNames(path);
  SetRedraw(false);
  for (const std::wstring& name : names) {
    const std::wstring folder = Join(path, name);
    HTREEITEM item = InsertFolder(parent, folder, TVI_LAST);
    if (item != nullptr && HasSubfolder(folder)) AddPlaceholder(item);
  }
  SetRedraw(true);
  return static_cast<int>(names.size());
}

// The tree's own expansion: a folder never read is read now, one read
// before is brought up to date keeping its items (and with them the
// selection and what is open below), then the item is opened. A tree-view
// does not always notify its own expansions, so the fill does not wait
// for one.
void FolderTree::Expand(HTREEITEM item) {
  expanding_ = true;
  const HTREEITEM first = Child(item);
  const std::wstring path = PathOf(item);
  if (first == nullptr || TextOf(first).empty()) {
    DeleteChildren(item);
    Fill(item, path);
  } else {
    RemoveVanished(item);
    AddAppeared(item, path);
  }
  ::SendMessageW(hwnd_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
  expanding_ = false;
}

void FolderTree::OnExpanding(HTREEITEM item, UINT action) {
  if (expanding_) return;
  if ((action & TVE_EXPAND) != 0) {
    // Only a placeholder is replaced: the tree-view also expands the
    // parents of an item it selects or shows, and read children (the
    // item being selected among them) must stay.
    const HTREEITEM first = Child(item);
    if (first == nullptr || !TextOf(first).empty()) return;
    DeleteChildren(item);
    Fill(item, PathOf(item));
  } else if ((action & TVE_COLLAPSE) != 0) {
    DeleteChildren(item);
    AddPlaceholder(item);
  }
}

// ---------------------------------------------------------------------------
// Selecting a path

bool FolderTree::SelectPath(const std::wstring& path) {
  if (root_ == nullptr || path.size() < 2) return false;
  const std::wstring wanted = WithBackslash(Upper(path));
  const std::wstring root = Upper(rootPath_);
  if (wanted.compare(0, root.size(), root) != 0 || !IsFolder(path)) return false;

  SetRedraw(false);
  HTREEITEM item = root_;
  Expand(item);
  std::size_t from = root.size();
  while (from < wanted.size()) {
    const std::size_t end = wanted.find(L'\\', from);
    const std::wstring component = wanted.substr(from, end - from);
    from = end + 1;
    if (component.empty()) continue;
    HTREEITEM found = nullptr;
    for (HTREEITEM child = Child(item); child != nullptr; child = Next(child)) {
      if (Upper(TextOf(child)) == component) {
        found = child;
        break;
      }
    }
    if (found == nullptr) break;
    item = found;
    Expand(item);
  }
  SetRedraw(true);
  const bool selected = ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)) != FALSE;
  ::SendMessageW(hwnd_, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item));
  return selected;
}

// ---------------------------------------------------------------------------
// Refreshing after a change on disk

// Deletes, below `item`, every folder item whose folder is gone, with its
// subtree. True when the selection was among them.
bool FolderTree::RemoveVanished(HTREEITEM item) {
  bool selectionGone = false;
  const HTREEITEM selected = Selected();
  for (HTREEITEM child = Child(item); child != nullptr;) {
    const HTREEITEM next = Next(child);
    const std::wstring text = TextOf(child);
    if (!text.empty()) {
      if (!IsFolder(PathOf(child))) {
        for (HTREEITEM at = selected; at != nullptr; at = TreeView_GetParent(hwnd_, at)) {
          if (at == child) selectionGone = true;
        }
        ::SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(child));
      } else if (RemoveVanished(child)) {
        selectionGone = true;
      }
    }
    child = next;
  }
  return selectionGone;
}

// Adds, below `item` (the folder `path`), an item for every folder on disk
// that has none, in its sorted place, keeping the items there (and so what
// is expanded and selected). A folder whose children were never read only
// gets or loses its placeholder.
bool FolderTree::AddAppeared(HTREEITEM item, const std::wstring& path) {
  const HTREEITEM first = Child(item);
  const bool placeholderOnly = first != nullptr && TextOf(first).empty();
  if (placeholderOnly || (first == nullptr && item != root_)) {
    const bool has = HasSubfolder(path);
    if (first == nullptr && has) AddPlaceholder(item);
    if (placeholderOnly && !has) ::SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(first));
    return false;
  }
  bool added = false;
  for (const std::wstring& name : SubfolderNames(path)) {
    HTREEITEM before = TVI_FIRST;
    HTREEITEM match = nullptr;
    for (HTREEITEM child = Child(item); child != nullptr; child = Next(child)) {
      const std::wstring text = TextOf(child);
      const int order = _wcsicmp(text.c_str(), name.c_str());
      if (order == 0) {
        match = child;
        break;
      }
      if (order > 0) break;
      before = child;
    }
    const std::wstring folder = Join(path, name);
    if (match != nullptr) {
      AddAppeared(match, folder);
      continue;
    }
    HTREEITEM inserted = InsertFolder(item, folder, before);
    if (inserted != nullptr && HasSubfolder(folder)) AddPlaceholder(inserted);
    added = added || inserted != nullptr;
  }
  return added;
}

void FolderTree::RefreshDrive(wchar_t letter) {
  if (root_ == nullptr || std::towupper(letter) != std::towupper(rootPath_[0])) return;
  SetRedraw(false);
  const bool rootWasEmpty = Child(root_) == nullptr;
  const bool selectionGone = RemoveVanished(root_);
  AddAppeared(root_, PathOf(root_));
  SetRedraw(true);
  // The area's root is shown open: an empty root could not be opened when
  // it was selected, and the first folders that come must not stay hidden
  // behind its button.
  if (rootWasEmpty && Child(root_) != nullptr) {
    ::SendMessageW(hwnd_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root_));
  }
  // A selection whose folder went is taken by the nearest folder that
  // remains (the tree-view moved it there while deleting); select it again
  // so that the window browses it.
  if (selectionGone) {
    HTREEITEM now = Selected();
    ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_CARET, 0);
    ::SendMessageW(hwnd_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(now != nullptr ? now : root_));
  }
}

// ---------------------------------------------------------------------------
// Commands and notifications

bool FolderTree::Rename() {
  HTREEITEM item = Selected();
  if (item == nullptr || item == root_) return false;
  ::SetFocus(hwnd_);
  return ::SendMessageW(hwnd_, TVM_EDITLABELW, 0, reinterpret_cast<LPARAM>(item)) != 0;
}

bool FolderTree::Delete() {
  HTREEITEM item = Selected();
  if (item == nullptr || item == root_) return false;
  const std::wstring path = PathOf(item);
  RunFileOperation(::GetParent(hwnd_), FO_DELETE, {path}, std::wstring(), true, log_);
  // The user may have declined, or part of the folder could not go: the
  // item stays as long as the folder does.
  if (IsFolder(path)) return false;
  ::SendMessageW(hwnd_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item));
  return true;
}

bool FolderTree::OnEndLabelEdit(const TVITEMW& item) {
  if (item.pszText == nullptr) return false;  // editing was cancelled
  const std::wstring text = item.pszText;
  if (text == TextOf(item.hItem) || !IsFolderName(text)) return false;
  const std::wstring oldPath = PathOf(item.hItem);
  const std::wstring newPath = Join(PathOf(TreeView_GetParent(hwnd_, item.hItem)), text);
  // The text is the folder's only once the folder has it: a refused rename
  // (a sibling of that name, say) keeps the old text.
  if (RunFileOperation(::GetParent(hwnd_), FO_RENAME, {oldPath}, newPath, true, log_) != 0) return false;
  if (IsFolder(oldPath) && _wcsicmp(oldPath.c_str(), newPath.c_str()) != 0) return false;
  if (!IsFolder(newPath)) return false;
  std::wstring shown = text;
  TVITEMW tv = {};
  tv.mask = TVIF_TEXT;
  tv.hItem = item.hItem;
  tv.pszText = shown.data();
  ::SendMessageW(hwnd_, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&tv));
  return true;
}

bool FolderTree::OnNotify(const NMHDR* header, LRESULT* result) {
  if (hwnd_ == nullptr || header->hwndFrom != hwnd_) return false;
  *result = 0;
  switch (header->code) {
    case TVN_ITEMEXPANDINGW: {
      // The children change before the tree-view opens or closes the item:
      // it still walks them once the notification has returned.
      const auto* tv = reinterpret_cast<const NMTREEVIEWW*>(header);
      OnExpanding(tv->itemNew.hItem, tv->action);
      return true;
    }
    case TVN_BEGINLABELEDITW: {
      const auto* info = reinterpret_cast<const NMTVDISPINFOW*>(header);
      *result = info->item.hItem == root_ ? TRUE : FALSE;
      return true;
    }
    case TVN_ENDLABELEDITW:
      // FALSE: the tree-view never takes the text; OnEndLabelEdit set it
      // when the folder was renamed.
      OnEndLabelEdit(reinterpret_cast<const NMTVDISPINFOW*>(header)->item);
      return true;
    case TVN_KEYDOWN:
      if (reinterpret_cast<const NMTVKEYDOWN*>(header)->wVKey == VK_DELETE) {
        Delete();
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace cw
