// The file list of the file-manager window: a list-view control in report
// mode beside the folder tree. This holds the control; its columns, rows
// and commands belong to the list's own module as it grows.
#pragma once

#include <windows.h>

namespace cw {

class FileListView {
 public:
  // Creates the list-view control as child `id` of `parent` (report mode,
  // editable labels, selection always shown, shared image lists), with a
  // client edge. False when the control cannot be made.
  bool Create(HWND parent, int id);
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;  // a child of the window, destroyed with it
};

}  // namespace cw
