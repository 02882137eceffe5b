/*
 * Reads the size of a folder's drive on timers and paints used and free space as a layered pie
 * that the mouse can tilt, turn and spin. SetFolder arms a one-shot first read, whose handler then
 * starts the 10-second repeating read. Each successful read goes through SetSpace, which redraws
 * and runs the onRead callback. The mouse handlers change tilt_ and start_ or toggle the rotation
 * timer, and every repaint rebuilds the shapes from Geometry().
 */
#include "capacity_pie.h"

#include <windowsx.h>

#include "debug_output.h"
#include "handles.h"
#include "palette.h"

namespace cw {
namespace {

// Geometry coordinates are in this 400 x 400 space; only rows 50 to 349 are stretched onto the
// control, so the pie's top and bottom margins are cut off.
constexpr int kPicture = 400;     // the off-screen picture, 400 x 400
constexpr int kShownTop = 50;     // rows 50 to 350 fill the control
constexpr int kShownRows = 300;

}  // namespace

CW_BEGIN_MESSAGE_MAP(CapacityPie, SubclassedControl)
  CW_ON_TIMER(kPieFirstReadTimer, OnFirstReadTimer)
  CW_ON_TIMER(kPieReadTimer, OnReadTimer)
  CW_ON_TIMER(kPieRotateTimer, OnRotateTimer)
  CW_ON_MESSAGE(WM_LBUTTONDOWN, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_RBUTTONDOWN, OnRightButtonDown)
  CW_ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  CW_ON_MESSAGE(WM_RBUTTONUP, OnRightButtonUp)
  CW_ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
CW_END_MESSAGE_MAP()

void CapacityPie::SetFolder(const std::wstring& folder) {
  folder_ = folder;
  // Stopping the repeating read means a new folder gets one first read after 100 ms instead of an
  // old cycle running alongside it.
  StopTimer(kPieReadTimer);
  StartTimer(kPieFirstReadTimer, 100);
}

void CapacityPie::SetSpace(std::uint64_t totalBytes, std::uint64_t freeBytes) {
  total_ = totalBytes;
  // Free is clamped to total so the unsigned usedBytes() cannot wrap: total 100 and free 120 give
  // free 100 and used 0.
  free_ = freeBytes < totalBytes ? freeBytes : totalBytes;
  read_ = true;
  // Sizes may be set before the control has a window; read_ is already true, so the first later
  // paint shows them.
  if (hwnd_ != nullptr) Redraw();
  if (onRead_) onRead_();
}

void CapacityPie::ReadDrive() {
  ULARGE_INTEGER available = {}, total = {}, free = {};
  // On failure the previous sizes and read_ stay as they were, onRead is not run, and the
  // repeating timer tries again.
  if (!::GetDiskFreeSpaceExW(folder_.c_str(), &available, &total, &free)) {
    ReportLastError(L"CapacityPie: GetDiskFreeSpaceEx");
    return;
  }
  SetSpace(total.QuadPart, free.QuadPart);
}

void CapacityPie::OnFirstReadTimer() {
  // Stopping this timer first makes it fire only once per SetFolder.
  StopTimer(kPieFirstReadTimer);
  ReadDrive();
  StartTimer(kPieReadTimer, 10000);
}

void CapacityPie::OnReadTimer() { ReadDrive(); }

void CapacityPie::OnRotateTimer() {
  start_ = PieStartAfterRotation(start_);
  Redraw();
}

PieGeometry CapacityPie::Geometry() const { return ComputePieGeometry(usedBytes(), free_, tilt_, start_); }

void CapacityPie::Paint(HDC dc, SIZE size) {
  RECT rc = {0, 0, size.cx, size.cy};
  ::FillRect(dc, &rc, ::GetSysColorBrush(COLOR_BTNFACE));
  // Until the first read only the background is shown.
  if (!read_) return;

  fw::UniqueMemoryDc picture(::CreateCompatibleDC(dc));
  fw::UniqueGdiObject bitmap(::CreateCompatibleBitmap(dc, kPicture, kPicture));
  // If GDI creation fails the control stays plain background for this paint.
  if (!picture || !bitmap) return;
  HGDIOBJ oldBitmap = ::SelectObject(picture.get(), bitmap.get());
  RECT all = {0, 0, kPicture, kPicture};
  ::FillRect(picture.get(), &all, ::GetSysColorBrush(COLOR_BTNFACE));

  const PieGeometry g = Geometry();
  fw::UniqueGdiObject tops[2] = {fw::UniqueGdiObject(::CreateSolidBrush(PieColour(kPieUsedTop))),
                                 fw::UniqueGdiObject(::CreateSolidBrush(PieColour(kPieFreeTop)))};
  fw::UniqueGdiObject sides[2] = {fw::UniqueGdiObject(::CreateSolidBrush(PieColour(kPieUsedSide))),
                                  fw::UniqueGdiObject(::CreateSolidBrush(PieColour(kPieFreeSide)))};
  HGDIOBJ oldPen = ::SelectObject(picture.get(), ::GetStockObject(NULL_PEN));
  HGDIOBJ oldBrush = ::GetCurrentObject(picture.get(), OBJ_BRUSH);
  // Layers 0 to d, each the whole pie one pixel higher than the last: the
  // sides, then the top.
  for (int layer = 0; layer <= g.depth; ++layer) {
    // Slice 0 is the used part and slice 1 the free part, matching the brush arrays.
    for (std::size_t i = 0; i < g.slices.size() && i < 2; ++i) {
      const PieSlice& s = g.slices[i];
      if (s.sweep <= 0) continue;  // the same two radials would make a whole disc
      ::SelectObject(picture.get(), (layer < g.depth ? sides[i] : tops[i]).get());
      // The slice runs clockwise from `from` to `to`; GDI draws
      // counter-clockwise from its first radial to its second.
      ::Pie(picture.get(), 0, g.ellipseTop - layer, kPicture, g.ellipseBottom - layer, s.to.x, s.to.y - layer,
            s.from.x, s.from.y - layer);
    }
  }
  // The white outline traces the top layer's rim, raised by the same depth as the top.
  fw::UniqueGdiObject white(::CreatePen(PS_SOLID, 1, RGB(255, 255, 255)));
  ::SelectObject(picture.get(), white.get());
  ::SelectObject(picture.get(), ::GetStockObject(NULL_BRUSH));
  ::Ellipse(picture.get(), 0, g.ellipseTop - g.depth, kPicture, g.ellipseBottom - g.depth);
  ::SelectObject(picture.get(), oldPen);
  ::SelectObject(picture.get(), oldBrush);

  ::SetStretchBltMode(dc, COLORONCOLOR);
  ::StretchBlt(dc, 0, 0, size.cx, size.cy, picture.get(), 0, kShownTop, kPicture, kShownRows, SRCCOPY);
  ::SelectObject(picture.get(), oldBitmap);
}

LRESULT CapacityPie::OnLeftButtonDown(WPARAM, LPARAM) {
  rotating_ = !rotating_;
  if (rotating_) {
    StartTimer(kPieRotateTimer, 50);
  } else {
    StopTimer(kPieRotateTimer);
  }
  return 0;
}

LRESULT CapacityPie::OnRightButtonDown(WPARAM, LPARAM lParam) {
  last_ = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  turning_ = true;
  ::SetCapture(hwnd_);
  return 0;
}

LRESULT CapacityPie::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  // The button flag is checked too, so a release whose up message was missed does not keep
  // turning.
  if (!turning_ || (wParam & MK_RBUTTON) == 0) return 0;
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  tilt_ = PieTiltAfterDrag(tilt_, p.y - last_.y);
  start_ = PieStartAfterDrag(start_, p.x - last_.x);
  last_ = p;
  Redraw();
  return 0;
}

LRESULT CapacityPie::OnRightButtonUp(WPARAM, LPARAM) {
  if (turning_) {
    turning_ = false;
    ::ReleaseCapture();
  }
  return 0;
}

// Losing capture to any window ends the drag; the capture is already gone, so nothing is released.
LRESULT CapacityPie::OnCaptureChanged(WPARAM, LPARAM) {
  turning_ = false;
  return 0;
}

}  // namespace cw
