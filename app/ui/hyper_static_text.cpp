/*
 * Turns a subclassed static into a link. It paints its text in its own font, in a colour picked
 * from the hover and visited bits of flags_, and only the area the text covers acts as the link.
 * Moving over that area sets the hover bit, shows a hand cursor and asks for a leave notice;
 * moving off it or out of the window clears the bit. A button release over the text opens the
 * target through the shell and sets the visited bit. UpdateTooltip creates, updates or destroys
 * the tooltip as the target changes, and mouse messages over the text are relayed to it.
 */
#include "hyper_static_text.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

namespace cw {
namespace {

HCURSOR ArrowCursor() { return ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); }  // IDC_ARROW

}  // namespace

CW_BEGIN_MESSAGE_MAP(CHyperStaticText, SubclassedControl)
  CW_ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  CW_ON_MESSAGE(WM_MOUSELEAVE, OnMouseLeave)
  CW_ON_MESSAGE(WM_LBUTTONDOWN, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_LBUTTONUP, OnLeftButtonUp)
  CW_ON_MESSAGE(WM_SETCURSOR, OnSetCursor)
CW_END_MESSAGE_MAP()

CHyperStaticText::~CHyperStaticText() {
  // The tooltip is owned by the control's window and may already be gone with it, so it is
  // destroyed only while it is still a window.
  if (tooltip_ != nullptr && ::IsWindow(tooltip_)) ::DestroyWindow(tooltip_);
}

void CHyperStaticText::OnAttached() {
  // Mouse messages reach a static only with SS_NOTIFY.
  ::SetWindowLongW(hwnd_, GWL_STYLE, ::GetWindowLongW(hwnd_, GWL_STYLE) | SS_NOTIFY);
  LOGFONTW lf = {};
  HFONT windowFont = reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0));
  // Falls back to the stock GUI font when the static has no font or the font cannot be read.
  if (windowFont == nullptr || ::GetObjectW(windowFont, sizeof(lf), &lf) == 0) {
    ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
  }
  // The link is drawn without an underline, whatever the inherited font has.
  lf.lfUnderline = FALSE;
  font_.reset(::CreateFontIndirectW(&lf));
  HDC dc = ::GetDC(hwnd_);
  HGDIOBJ old = ::SelectObject(dc, font_.get());
  SIZE a = {};
  ::GetTextExtentPoint32W(dc, L"A", 1, &a);
  // The height of one line in the link font, measured from a single letter.
  lineHeight_ = a.cy;
  ::SelectObject(dc, old);
  ::ReleaseDC(hwnd_, dc);
  // SetTarget builds the tooltip only once a window exists, so a target set before attaching gets
  // its tooltip here.
  UpdateTooltip();
  Redraw();
}

void CHyperStaticText::SetTarget(const std::wstring& target) {
  target_ = target;
  if (hwnd_ != nullptr) UpdateTooltip();
}

void CHyperStaticText::UpdateTooltip() {
  if (target_.empty()) {
    if (tooltip_ != nullptr && ::IsWindow(tooltip_)) ::DestroyWindow(tooltip_);
    tooltip_ = nullptr;
    return;
  }
  if (tooltip_ == nullptr) {
    tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, nullptr, nullptr);
    if (tooltip_ == nullptr) return;
    TOOLINFOW tool = {};
    tool.cbSize = sizeof(tool);
    // The tool is the static's own window, registered under its parent. The update below must name
    // it by the same parent and uId to find it.
    tool.uFlags = TTF_IDISHWND;
    tool.hwnd = ::GetParent(hwnd_);
    tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    tool.lpszText = target_.data();
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    return;
  }
  TOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  tool.hwnd = ::GetParent(hwnd_);
  tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
  tool.lpszText = target_.data();
  ::SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

COLORREF CHyperStaticText::TextColour() const {
  if (flags_ & kHover) return kHoverColour;
  if (flags_ & kVisited) return kVisitedColour;
  return kNormalColour;
}

void CHyperStaticText::Paint(HDC dc, SIZE size) {
  RECT rc = {0, 0, size.cx, size.cy};
  // The background the dialog gives its statics, under a transparent text.
  HBRUSH background = reinterpret_cast<HBRUSH>(
      ::SendMessageW(::GetParent(hwnd_), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(hwnd_)));
  ::FillRect(dc, &rc, background != nullptr ? background : ::GetSysColorBrush(COLOR_BTNFACE));
  const std::wstring text = GetText();
  HGDIOBJ old = ::SelectObject(dc, font_.get());
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, TextColour());
  ::DrawTextW(dc, text.c_str(), -1, &rc, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
  ::SelectObject(dc, old);
}

bool CHyperStaticText::OverText(LPARAM lParam) {
  RECT client = {};
  ::GetClientRect(hwnd_, &client);
  // Measuring starts from the client rectangle so word wrapping uses the real width. A point
  // beside a short line or below the last line counts as off the text.
  RECT extent = client;
  const std::wstring text = GetText();
  HDC dc = ::GetDC(hwnd_);
  HGDIOBJ old = ::SelectObject(dc, font_.get());
  ::DrawTextW(dc, text.c_str(), -1, &extent, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  ::SelectObject(dc, old);
  ::ReleaseDC(hwnd_, dc);
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  return p.x >= 0 && p.x < extent.right && p.y >= 0 && p.y < extent.bottom;
}

void CHyperStaticText::Relay(UINT message, WPARAM wParam, LPARAM lParam) {
  if (tooltip_ == nullptr) return;
  // The tooltip needs the full message, including its time and the cursor's screen position. With
  // no tooltip (an empty target) nothing is relayed.
  MSG msg = {hwnd_, message, wParam, lParam, static_cast<DWORD>(::GetMessageTime()), {}};
  ::GetCursorPos(&msg.pt);
  ::SendMessageW(tooltip_, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&msg));
}

LRESULT CHyperStaticText::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  const bool over = OverText(lParam);
  if (over) {
    Relay(WM_MOUSEMOVE, wParam, lParam);
    if ((flags_ & kHover) == 0) {
      // Requested once per entry, so WM_MOUSELEAVE arrives when the mouse leaves the window.
      // Leaving the text while staying inside the window is handled by the branch below.
      TRACKMOUSEEVENT tme = {sizeof(tme), TME_LEAVE, hwnd_, 0};
      ::TrackMouseEvent(&tme);
      flags_ |= kHover;
      ::SetCursor(HandCursor());
      Redraw();
    }
  } else if (flags_ & kHover) {
    flags_ &= ~kHover;
    ::SetCursor(ArrowCursor());
    Redraw();
  }
  // Each handler passes the message on to the static's own procedure afterwards.
  return Default(WM_MOUSEMOVE, wParam, lParam);
}

LRESULT CHyperStaticText::OnMouseLeave(WPARAM wParam, LPARAM lParam) {
  if (flags_ & kHover) {
    flags_ &= ~kHover;
    ::SetCursor(ArrowCursor());
    Redraw();
  }
  return Default(WM_MOUSELEAVE, wParam, lParam);
}

LRESULT CHyperStaticText::OnLeftButtonDown(WPARAM wParam, LPARAM lParam) {
  if (OverText(lParam)) Relay(WM_LBUTTONDOWN, wParam, lParam);
  return Default(WM_LBUTTONDOWN, wParam, lParam);
}

// A click on the text opens the target, when there is one, and marks the
// link visited.
LRESULT CHyperStaticText::OnLeftButtonUp(WPARAM wParam, LPARAM lParam) {
  if (OverText(lParam)) {
    Relay(WM_LBUTTONUP, wParam, lParam);
    // With an empty target a click opens nothing and does not mark the link visited.
    if (!target_.empty()) {
      ::ShellExecuteW(::GetParent(hwnd_), L"open", target_.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      flags_ |= kVisited;
      Redraw();
    }
  }
  return Default(WM_LBUTTONUP, wParam, lParam);
}

LRESULT CHyperStaticText::OnSetCursor(WPARAM wParam, LPARAM lParam) {
  // Returning TRUE stops the default handling from replacing the hand with the class cursor while
  // hovering.
  if (flags_ & kHover) {
    ::SetCursor(HandCursor());
    return TRUE;
  }
  return Default(WM_SETCURSOR, wParam, lParam);
}

}  // namespace cw
