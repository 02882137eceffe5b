/*
 * Turns an attached button into an owner-drawn one that paints the bitmap of its current state,
 * with centred text on top. The state is driven by messages. A mouse move sets hot, or pressed
 * while the button holds capture with the left button down. Leaving, losing capture and releasing
 * reset it, and WM_ENABLE switches to and from disabled. Each handler except the cursor one passes
 * its message on through Default, so the button's own click behaviour stays.
 */
#include "picture_button.h"

#include <windowsx.h>

#include <string>

#include "resources.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(PictureButton, SubclassedControl)
  CW_ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  CW_ON_MESSAGE(WM_MOUSELEAVE, OnMouseLeave)
  CW_ON_MESSAGE(WM_LBUTTONDOWN, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_LBUTTONDBLCLK, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_LBUTTONUP, OnLeftButtonUp)
  CW_ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
  CW_ON_MESSAGE(WM_ENABLE, OnEnable)
  CW_ON_MESSAGE(WM_SETCURSOR, OnSetCursor)
CW_END_MESSAGE_MAP()

void PictureButton::OnAttached() {
  // The button's own painting only asks its owner to draw; the drawing is
  // done here, on WM_PAINT.
  const LONG style = ::GetWindowLongW(hwnd_, GWL_STYLE);
  ::SetWindowLongW(hwnd_, GWL_STYLE, (style & ~BS_TYPEMASK) | BS_OWNERDRAW);
  // The starting state follows the window's current enabled flag.
  state_ = ::IsWindowEnabled(hwnd_) ? kNormal : kDisabled;
  Redraw();
}

bool PictureButton::SetImages(UINT normal, UINT hot, UINT pressed, UINT disabled) {
  // Without a normal bitmap there is no fallback picture, so the call fails at once.
  if (normal == 0) return false;
  const UINT ids[4] = {normal, hot, pressed, disabled};
  // The bitmaps are loaded into temporaries first. Any failure returns false with images_
  // untouched, while success replaces all four slots, emptying those whose id is 0.
  fw::UniqueGdiObject loaded[4];
  for (int i = 0; i < 4; ++i) {
    if (ids[i] == 0) continue;
    loaded[i].reset(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(ids[i]), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    if (!loaded[i]) return false;
  }
  for (int i = 0; i < 4; ++i) images_[i] = std::move(loaded[i]);
  BITMAP bm = {};
  // The button is resized to the normal bitmap only when it is already attached to a window.
  if (hwnd_ != nullptr && ::GetObjectW(images_[kNormal].get(), sizeof(bm), &bm) != 0) {
    ::SetWindowPos(hwnd_, nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (hwnd_ != nullptr) Redraw();
  return true;
}

HBITMAP PictureButton::Picture(State state) const {
  HGDIOBJ picture = images_[state].get();
  // For example, with no hot bitmap given, kHot draws the normal bitmap.
  if (picture == nullptr) picture = images_[kNormal].get();
  return static_cast<HBITMAP>(picture);
}

void PictureButton::Paint(HDC dc, SIZE size) {
  RECT rc = {0, 0, size.cx, size.cy};
  HBITMAP picture = Picture(state_);
  // With no picture, no memory DC is made and the button face colour fills the rectangle instead.
  fw::UniqueMemoryDc source(picture != nullptr ? ::CreateCompatibleDC(dc) : nullptr);
  if (source) {
    HGDIOBJ old = ::SelectObject(source.get(), picture);
    ::BitBlt(dc, 0, 0, size.cx, size.cy, source.get(), 0, 0, SRCCOPY);
    ::SelectObject(source.get(), old);
  } else {
    ::FillRect(dc, &rc, ::GetSysColorBrush(COLOR_BTNFACE));
  }

  const std::wstring text = GetText();
  if (text.empty()) return;
  // The control's own font is selected for the text and put back at the end.
  HGDIOBJ oldFont = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0)));
  ::SetBkMode(dc, TRANSPARENT);
  const UINT format = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  // A disabled text is drawn twice: a highlight copy one pixel down and right, then the normal
  // colour over it, which gives it a raised look.
  if (state_ == kDisabled) {
    RECT shadow = rc;
    ::OffsetRect(&shadow, 1, 1);
    ::SetTextColor(dc, ::GetSysColor(COLOR_3DHILIGHT));
    ::DrawTextW(dc, text.c_str(), -1, &shadow, format);
  }
  ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWFRAME));
  ::DrawTextW(dc, text.c_str(), -1, &rc, format);
  ::SelectObject(dc, oldFont);
}

void PictureButton::SetState(State state) {
  // An unchanged state skips the redraw.
  if (state == state_) return;
  state_ = state;
  Redraw();
}

bool PictureButton::PointInside(LPARAM lParam) const {
  RECT rc = {};
  ::GetClientRect(hwnd_, &rc);
  // GET_X_LPARAM keeps the sign, so a captured mouse left of or above the button gives negative
  // coordinates that fall outside.
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  return ::PtInRect(&rc, p) != FALSE;
}

LRESULT PictureButton::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  if (state_ != kDisabled) {
    // Leave tracking is requested once per entry. OnMouseLeave clears tracking_, so the next move
    // requests it again.
    if (!tracking_) {
      TRACKMOUSEEVENT tme = {sizeof(tme), TME_LEAVE, hwnd_, 0};
      tracking_ = ::TrackMouseEvent(&tme) != FALSE;
    }
    // Pressed needs both the held left button and the capture. Dragging out while held shows
    // normal, and dragging back in shows pressed again.
    const bool held = (wParam & MK_LBUTTON) != 0 && ::GetCapture() == hwnd_;
    if (!PointInside(lParam)) {
      SetState(kNormal);
    } else {
      SetState(held ? kPressed : kHot);
    }
  }
  return Default(WM_MOUSEMOVE, wParam, lParam);
}

LRESULT PictureButton::OnMouseLeave(WPARAM wParam, LPARAM lParam) {
  tracking_ = false;
  // While the button holds capture, leaving does not reset the state. The moves and the capture
  // change handle it instead.
  if (state_ != kDisabled && ::GetCapture() != hwnd_) SetState(kNormal);
  return Default(WM_MOUSELEAVE, wParam, lParam);
}

LRESULT PictureButton::OnLeftButtonDown(WPARAM wParam, LPARAM lParam) {
  // The message map also sends double clicks here, so a fast second click shows pressed as well.
  if (state_ != kDisabled) SetState(kPressed);
  return Default(WM_LBUTTONDOWN, wParam, lParam);
}

LRESULT PictureButton::OnLeftButtonUp(WPARAM wParam, LPARAM lParam) {
  // The position is read before Default, because the window may be gone afterwards.
  const bool inside = PointInside(lParam);
  // The button's own procedure releases the mouse and reports the click,
  // after which the window may be gone (a close button).
  HWND self = hwnd_;
  const LRESULT result = Default(WM_LBUTTONUP, wParam, lParam);
  if (hwnd_ == self && ::IsWindow(self) && state_ != kDisabled) SetState(inside ? kHot : kNormal);
  return result;
}

LRESULT PictureButton::OnCaptureChanged(WPARAM wParam, LPARAM lParam) {
  // Losing capture in the middle of a press, for example to another window, drops the pressed
  // look.
  if (state_ == kPressed) SetState(kNormal);
  return Default(WM_CAPTURECHANGED, wParam, lParam);
}

LRESULT PictureButton::OnEnable(WPARAM wParam, LPARAM lParam) {
  // A nonzero wParam means enabled.
  SetState(wParam ? kNormal : kDisabled);
  return Default(WM_ENABLE, wParam, lParam);
}

LRESULT PictureButton::OnSetCursor(WPARAM, LPARAM) {
  ::SetCursor(HandCursor());
  // Returning TRUE stops the default handling from setting the arrow cursor again.
  return TRUE;
}

}  // namespace cw
