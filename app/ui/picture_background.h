// A window's background picture (a bitmap resource drawn at the client
// area's top-left corner), and the brush through which the window's static
// controls and child panes show the part of the picture that lies under
// them, so that their texts stand on the picture.
#pragma once

#include <windows.h>

#include "handles.h"

namespace cw {

class PictureBackground {
 public:
  // Loads the bitmap resource; false (and nothing changed) when it cannot
  // be loaded.
  bool Load(UINT bitmapId);
  bool loaded() const { return static_cast<bool>(bitmap_); }

  // The picture's size in pixels ({0, 0} before a picture is loaded).
  SIZE size() const;

  // Draws the picture into `dc` with its top-left corner at (0, 0).
  void Paint(HDC dc) const;

  // Answers WM_CTLCOLORSTATIC and WM_CTLCOLORDLG of `owner` for `control`
  // (a child or grandchild of `owner`, or `owner` itself): transparent text
  // on a brush of the picture lined up with where the control lies. Null
  // without a picture, for the system's default.
  HBRUSH BrushFor(HWND owner, HDC dc, HWND control) const;

 private:
  fw::UniqueGdiObject bitmap_;
  fw::UniqueGdiObject brush_;
};

}  // namespace cw
