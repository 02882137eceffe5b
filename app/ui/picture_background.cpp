/*
 * Holds a bitmap resource and a pattern brush made from it. Paint copies the bitmap to the
 * top-left of a DC. BrushFor shifts the brush origin so that a child control's background shows
 * the part of the picture lying under it.
 */
#include "picture_background.h"

#include <utility>

#include "resources.h"

namespace cw {

bool PictureBackground::Load(UINT bitmapId) {
  fw::UniqueGdiObject bitmap(
      ::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(bitmapId), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
  if (!bitmap) return false;
  fw::UniqueGdiObject brush(::CreatePatternBrush(static_cast<HBITMAP>(bitmap.get())));
  if (!brush) return false;
  // The members are replaced only after both the bitmap and the brush exist, so a failed Load
  // keeps the previous picture.
  bitmap_ = std::move(bitmap);
  brush_ = std::move(brush);
  return true;
}

SIZE PictureBackground::size() const {
  BITMAP bm = {};
  if (!bitmap_ || ::GetObjectW(bitmap_.get(), sizeof bm, &bm) == 0) return {0, 0};
  return {bm.bmWidth, bm.bmHeight};
}

void PictureBackground::Paint(HDC dc) const {
  if (!bitmap_) return;
  const SIZE s = size();
  fw::UniqueMemoryDc memory(::CreateCompatibleDC(dc));
  if (!memory) return;
  // The old object is put back after the copy, so the bitmap is not left selected in the memory DC
  // when it is deleted.
  HGDIOBJ old = ::SelectObject(memory.get(), bitmap_.get());
  ::BitBlt(dc, 0, 0, s.cx, s.cy, memory.get(), 0, 0, SRCCOPY);
  ::SelectObject(memory.get(), old);
}

HBRUSH PictureBackground::BrushFor(HWND owner, HDC dc, HWND control) const {
  if (!brush_) return nullptr;
  // The control's client origin in the owner's client area: the pattern
  // starts that far up and left of the control.
  POINT origin = {0, 0};
  ::MapWindowPoints(control, owner, &origin, 1);
  ::SetBrushOrgEx(dc, -origin.x, -origin.y, nullptr);
  ::SetBkMode(dc, TRANSPARENT);
  return static_cast<HBRUSH>(brush_.get());
}

}  // namespace cw
