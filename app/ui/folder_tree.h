// The folder tree of the file-manager window: a tree-view control whose
// single root is the open security area. It holds folders only, filled
// lazily: a folder's children are read when it is expanded, and until then
// an empty placeholder child stands for them so that the expand button
// shows. Items carry no data; an item's path is rebuilt by walking up to the
// root. Renaming (label editing) and deleting go through RunFileOperation;
// the tree never applies an edited text itself.
//
// The parent window hands the tree's notifications to OnNotify.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

#include "drag_drop.h"
#include "file_operations.h"

namespace cw {

struct DriveEntry;

class FolderTree {
 public:
  FolderTree() = default;
  ~FolderTree();
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // Creates the tree-view control as child `id` of `parent` (buttons, lines,
  // lines at root, editable labels, selection always shown, track
  // selection), with a client edge. False when the control cannot be made.
  bool Create(HWND parent, int id);
  HWND hwnd() const { return hwnd_; }

  // Deletes all items, attaches the shell's system image list of small
  // icons and registers the tree as a drop target. False (with lastError()
  // telling why), without registering, when the shell gives no image list;
  // the tree then shows its folders without icons.
  bool Initialize();

  // Inserts the root for the area whose root folder is `rootPath` ("Y:" or
  // "Y:\"; a test may give any folder) with `displayName` as its text and
  // fills its first level. With `entry`, the root's handle, path and display
  // name are recorded there. The root's item, or nullptr.
  HTREEITEM ShowArea(const std::wstring& rootPath, const std::wstring& displayName, DriveEntry* entry = nullptr);

  // Expands the tree along `path` (a folder below or at the root) and
  // selects the deepest item found; true when an item was selected. False,
  // with nothing changed, for a path outside the area or a folder that does
  // not exist.
  bool SelectPath(const std::wstring& path);

  // The full path of `item`: the root's path joined with the item texts
  // below it ("Y:\A\B"); the root's path ends in a backslash.
  std::wstring PathOf(HTREEITEM item) const;

  // Brings the area on drive `letter` up to date after a change on disk: a
  // vanished folder's item goes with its subtree, a new folder is added to
  // its parent. The selection stays where its folder still exists.
  void RefreshDrive(wchar_t letter);

  // The tree's commands on the selected folder. Rename begins label editing
  // (never on the root); Delete deletes the folder through the shell, which
  // asks first, and removes its items once it is gone. Both false when
  // nothing was started or deleted.
  bool Rename();
  bool Delete();

  // Handles a notification of the tree (expansion, label editing, the
  // Delete key). True when handled, with the result to return in `result`.
  bool OnNotify(const NMHDR* header, LRESULT* result);

  HTREEITEM root() const { return root_; }
  HTREEITEM Selected() const;
  // The root's path ("Y:\"), empty before ShowArea.
  const std::wstring& rootPath() const { return rootPath_; }
  // Why the last image-list or icon lookup failed; kept, never shown.
  const std::wstring& lastError() const { return lastError_; }
  // Where file operations write their log lines (the activity log when
  // empty).
  void set_log(LogWriter log) { log_ = std::move(log); }

  // Files dropped on a folder item: the window's import checks and copies
  // or moves them there.
  ImportHandler onImport;
  // The tree's drop target, nullptr when it is not registered.
  IDropTarget* dropTarget() const { return dropTarget_; }

 private:
  int Fill(HTREEITEM parent, const std::wstring& path);
  HTREEITEM InsertFolder(HTREEITEM parent, const std::wstring& path, HTREEITEM after);
  void DeleteChildren(HTREEITEM item);
  void AddPlaceholder(HTREEITEM item);
  HTREEITEM InsertItem(HTREEITEM parent, HTREEITEM after, std::wstring text, int icon, int openIcon);
  void Expand(HTREEITEM item);
  void OnExpanding(HTREEITEM item, UINT action);
  bool OnEndLabelEdit(const TVITEMW& item);
  bool RemoveVanished(HTREEITEM item);
  bool AddAppeared(HTREEITEM item, const std::wstring& path);
  std::wstring TextOf(HTREEITEM item) const;
  HTREEITEM Child(HTREEITEM item) const;
  HTREEITEM Next(HTREEITEM item) const;
  void SetRedraw(bool on);
  void RevokeDropTarget();
  static LRESULT CALLBACK TreeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                   DWORD_PTR self);

  HWND hwnd_ = nullptr;  // a child of the window, destroyed with it
  HTREEITEM root_ = nullptr;
  std::wstring rootPath_;
  DriveEntry* entry_ = nullptr;
  int rootIcon_ = -1;  // looked up once, reused for every root
  int rootOpenIcon_ = -1;
  bool expanding_ = false;  // the tree's own expansions fill themselves
  std::wstring lastError_;
  LogWriter log_;
  FolderTreeDropTarget* dropTarget_ = nullptr;  // registered with the window, one reference ours
};

}  // namespace cw
