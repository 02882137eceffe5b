// The folder tree of the file-manager window: a tree-view control whose
// single root is the open security area's drive. This holds the control
// and its root; the folders under the root, their icons and the tree's
// commands belong to the tree's own module as it grows.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <string>

namespace cw {

class FolderTree {
 public:
  // Creates the tree-view control as child `id` of `parent` (buttons, lines,
  // lines at root, editable labels, selection always shown, track
  // selection), with a client edge. False when the control cannot be made.
  bool Create(HWND parent, int id);
  HWND hwnd() const { return hwnd_; }

  // Inserts the root of the area on `drivePath` ("Y:" or "Y:\") with
  // `displayName` as its text; the root's item, or nullptr.
  HTREEITEM ShowArea(const std::wstring& drivePath, const std::wstring& displayName);

  // Selects the deepest item along `path` that the tree holds; true when an
  // item was selected.
  bool SelectPath(const std::wstring& path);

  // The root's path ("Y:\"), empty before ShowArea.
  const std::wstring& rootPath() const { return rootPath_; }

 private:
  HWND hwnd_ = nullptr;  // a child of the window, destroyed with it
  HTREEITEM root_ = nullptr;
  std::wstring rootPath_;
};

}  // namespace cw
