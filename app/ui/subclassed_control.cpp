/*
 * Hooks an existing child window through the common-controls subclass chain, with the object's
 * pointer as the subclass data. Proc passes each message first to the message map, then WM_TIMER
 * to OnTimer, then to OnMessage, and last to the control's own procedure. WM_PAINT and
 * WM_PRINTCLIENT both reach Paint through the off-screen buffer.
 */
#include "subclassed_control.h"

#include <commctrl.h>

#include "resource.h"
#include "resources.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(SubclassedControl, fw::Window)
  CW_ON_MESSAGE(WM_PAINT, OnPaint)
  CW_ON_MESSAGE(WM_PRINTCLIENT, OnPrintClient)
  CW_ON_MESSAGE(WM_ERASEBKGND, OnEraseBackground)
CW_END_MESSAGE_MAP()

SubclassedControl::~SubclassedControl() { Detach(); }

bool SubclassedControl::Attach(HWND control) {
  // Refuses a null or dead handle, and a second Attach while one window is held.
  if (control == nullptr || !::IsWindow(control) || hwnd_ != nullptr) return false;
  if (!::SetWindowSubclass(control, Proc, 0, reinterpret_cast<DWORD_PTR>(this))) return false;
  hwnd_ = control;
  OnAttached();
  return true;
}

void SubclassedControl::Detach() {
  if (hwnd_ == nullptr) return;
  // A window already destroyed has no subclass left to remove.
  if (::IsWindow(hwnd_)) ::RemoveWindowSubclass(hwnd_, Proc, 0);
  hwnd_ = nullptr;
}

LRESULT SubclassedControl::Default(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefSubclassProc(hwnd_, message, wParam, lParam);
}

LRESULT SubclassedControl::OnPaint(WPARAM, LPARAM) {
  return PaintWindow(hwnd_, [this](HDC target, SIZE size) { Paint(target, size); });
}

LRESULT SubclassedControl::OnPrintClient(WPARAM wParam, LPARAM) {
  PaintBuffered(hwnd_, reinterpret_cast<HDC>(wParam), [this](HDC target, SIZE size) { Paint(target, size); });
  return 0;
}

// Returning 1 reports the background as erased, so nothing is painted before Paint covers the
// whole control.
LRESULT SubclassedControl::OnEraseBackground(WPARAM, LPARAM) { return 1; }

LRESULT CALLBACK SubclassedControl::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                         DWORD_PTR selfData) {
  auto* self = reinterpret_cast<SubclassedControl*>(selfData);
  // WM_NCDESTROY is the window's last message: clearing hwnd_ here makes a later Detach or the
  // destructor do nothing.
  if (message == WM_NCDESTROY) {
    ::RemoveWindowSubclass(hwnd, Proc, 0);
    self->hwnd_ = nullptr;
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
  }
  LRESULT result = 0;
  if (self->DispatchMap(message, wParam, lParam, result)) return result;
  // Reached only when the map did not take the timer; true from OnTimer ends it here.
  if (message == WM_TIMER && self->OnTimer(wParam)) return 0;
  if (self->OnMessage(message, wParam, lParam, result)) return result;
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

HCURSOR HandCursor() {
  // Cursors from resources are shared: the system frees them with the module.
  HCURSOR hand = ::LoadCursorW(fw::ResourceModule(), MAKEINTRESOURCEW(IDCUR_HAND));
  return hand != nullptr ? hand : ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32649));  // IDC_HAND
}

}  // namespace cw
