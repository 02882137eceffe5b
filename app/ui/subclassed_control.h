// Base of the program's drawn controls: takes over an existing child window
// (a button or static from a dialog template, or one made in code) by
// subclassing it, and runs the class's message map before the control's own
// window procedure. The control draws itself wholly: WM_PAINT and
// WM_PRINTCLIENT both come to Paint, through an off-screen bitmap, and the
// background is never erased on its own (that would flicker).
#pragma once

#include <windows.h>

#include "handles.h"
#include "window.h"

namespace cw {

class SubclassedControl : public fw::Window {
 public:
  SubclassedControl() = default;
  ~SubclassedControl() override;

  // Takes over `control`; false when it is no window or is already taken.
  bool Attach(HWND control);
  bool AttachItem(HWND dialog, int id) { return Attach(::GetDlgItem(dialog, id)); }
  // Gives the window back to its own procedure. Done by itself when the
  // window is destroyed.
  void Detach();

 protected:
  // Called once the control is taken over.
  virtual void OnAttached() {}
  // Messages the map did not take; false lets the control's own procedure
  // have them.
  virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT& /*result*/) {
    return false;
  }
  // Draws the whole control into `dc`, of the control's client size.
  virtual void Paint(HDC dc, SIZE size) = 0;
  // The control's own handling of the message being dispatched.
  LRESULT Default(UINT message, WPARAM wParam, LPARAM lParam);

  // Repaints the whole control (without erasing first).
  void Redraw() { ::InvalidateRect(hwnd_, nullptr, FALSE); }

 private:
  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnPrintClient(WPARAM, LPARAM);
  LRESULT OnEraseBackground(WPARAM, LPARAM);
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                               DWORD_PTR self);
  CW_DECLARE_MESSAGE_MAP()
};

// The program's hand cursor (cursor resource 140), or the system's when the
// resource is missing.
HCURSOR HandCursor();

// Paints a control through an off-screen bitmap of its client size:
// `draw(dc, size)` draws everything, then one copy reaches the screen.
template <typename Draw>
void PaintBuffered(HWND hwnd, HDC target, Draw draw) {
  RECT rc = {};
  ::GetClientRect(hwnd, &rc);
  const SIZE size = {rc.right - rc.left, rc.bottom - rc.top};
  if (size.cx <= 0 || size.cy <= 0) return;
  fw::UniqueMemoryDc mem(::CreateCompatibleDC(target));
  fw::UniqueGdiObject bitmap(::CreateCompatibleBitmap(target, size.cx, size.cy));
  if (!mem || !bitmap) {
    // No memory for the buffer: draw straight onto the target.
    draw(target, size);
    return;
  }
  HGDIOBJ old = ::SelectObject(mem.get(), bitmap.get());
  draw(mem.get(), size);
  ::BitBlt(target, 0, 0, size.cx, size.cy, mem.get(), 0, 0, SRCCOPY);
  ::SelectObject(mem.get(), old);
}

// Answers WM_PAINT of `hwnd` with PaintBuffered.
template <typename Draw>
LRESULT PaintWindow(HWND hwnd, Draw draw) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  if (dc != nullptr) {
    PaintBuffered(hwnd, dc, draw);
    ::EndPaint(hwnd, &ps);
  }
  return 0;
}

}  // namespace cw
