/*
 * Turns a dialog into a skinned popup: it removes the system caption and frame, then draws its own
 * title band, borders and title from a bitmap, and adds a close button at the top right.
 * OnInitDialog must run before any painting, because it loads band_ and titleFont_, attaches the
 * close button and starts a one-shot timer; that timer builds the close button's tooltip a second
 * later. WM_PAINT and WM_PRINTCLIENT both draw through PaintSkin, so a printed copy matches the
 * screen. Left button down, mouse move, button up and capture loss share dragging_ and dragFrom_
 * to move the window while the title band is dragged. WM_SIZE keeps the close button at a fixed
 * distance from the right edge.
 */
#include "skin_dialog.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <string>

#include "resource.h"
#include "resources.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(SkinDialog, fw::Dialog)
  CW_ON_MESSAGE(WM_PAINT, OnPaint)
  CW_ON_MESSAGE(WM_PRINTCLIENT, OnPrintClient)
  CW_ON_MESSAGE(WM_ERASEBKGND, OnEraseBackground)
  CW_ON_MESSAGE(WM_LBUTTONDOWN, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  CW_ON_MESSAGE(WM_LBUTTONUP, OnLeftButtonUp)
  CW_ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
  CW_ON_MESSAGE(WM_SIZE, OnSize)
  CW_ON_COMMAND(kSkinCloseButton, OnCloseButton)
  CW_ON_TIMER(kSkinTooltipTimer, OnTooltipTimer)
CW_END_MESSAGE_MAP()

SkinDialog::SkinDialog(UINT templateId, HWND parent) : fw::Dialog(templateId, parent) {}

SkinDialog::SkinDialog(const DLGTEMPLATE* tmpl, HWND parent) : fw::Dialog(tmpl, parent) {}

// The client size is read before the styles change, so the window can then be sized to exactly the
// old client area; SWP_FRAMECHANGED makes the system recompute the now frameless non-client area.
bool SkinDialog::OnInitDialog() {
  // A popup without the system's caption and frame: the skin draws both.
  // The client area the template laid out stays as it was.
  RECT client = {};
  ::GetClientRect(hwnd_, &client);
  // The caption, thick frame, border and dialog frame bits are dropped and WS_CLIPCHILDREN is
  // added, so painting the skin never draws over the child controls.
  const LONG style = ::GetWindowLongW(hwnd_, GWL_STYLE);
  ::SetWindowLongW(hwnd_, GWL_STYLE,
                   (style & ~(WS_CAPTION | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME)) | WS_POPUP | WS_CLIPCHILDREN);
  const LONG exStyle = ::GetWindowLongW(hwnd_, GWL_EXSTYLE);
  ::SetWindowLongW(hwnd_, GWL_EXSTYLE, exStyle & ~(WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE));
  ::SetWindowPos(hwnd_, nullptr, 0, 0, client.right, client.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  // The system centred the window with its frame; centre what is left.
  if ((style & DS_CENTER) != 0) CenterOnWorkArea();

  // If the bitmap fails to load, band_ stays empty and PaintSkin draws only the button face and
  // the title.
  band_.reset(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDB_SKIN_TITLE), IMAGE_BITMAP, 0, 0,
                           LR_DEFAULTCOLOR));
  LOGFONTW font = {};
  HFONT dialogFont = reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0));
  // Falls back to the default GUI font when the dialog has no font or its LOGFONT cannot be read,
  // so titleFont_ is always built from some face.
  if (dialogFont == nullptr || ::GetObjectW(dialogFont, sizeof(font), &font) == 0) {
    ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font);
  }
  // Only the height is forced to the band's title height; a width of zero lets the font mapper
  // choose a width that fits that height.
  font.lfHeight = SkinBand::kTitleHeight;
  font.lfWidth = 0;
  titleFont_.reset(::CreateFontIndirectW(&font));

  // A template may already carry a close button with this id; only when it does not is a 15 x 15
  // owner-drawn one created.
  HWND close = Item(kSkinCloseButton);
  if (close == nullptr) {
    close = ::CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, SkinBand::kCloseTop, 15,
                              15, hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kSkinCloseButton)),
                              fw::ResourceModule(), nullptr);
  }
  // The close pictures are set only when Attach succeeds; PlaceCloseButton then looks the control
  // up again by its id, so it also finds a template's own button.
  if (close_.Attach(close)) close_.SetImages(IDB_CLOSE_NORMAL, IDB_CLOSE_HOT, IDB_CLOSE_PRESSED);
  PlaceCloseButton();
  // One second later OnTooltipTimer creates the tooltip; the window is not given a tooltip any
  // earlier.
  StartTimer(kSkinTooltipTimer, 1000);
  return true;
}

// Centres the outer rectangle on the nearest monitor's work area, or on the primary work area if
// no monitor info is returned; for example, a 1920-wide work area and a 640-wide window give a
// left edge of 640.
void SkinDialog::CenterOnWorkArea() {
  RECT rc = {}, work = {};
  ::GetWindowRect(hwnd_, &rc);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor)) {
    work = monitor.rcWork;
  } else {
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  }
  ::SetWindowPos(hwnd_, nullptr, work.left + ((work.right - work.left) - (rc.right - rc.left)) / 2,
                 work.top + ((work.bottom - work.top) - (rc.bottom - rc.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Only moves the button, never resizes it; at a client width of 300 it lands at 300 - kCloseRight,
// which the tests show as 277.
void SkinDialog::PlaceCloseButton() {
  HWND close = Item(kSkinCloseButton);
  if (close == nullptr) return;
  RECT rc = {};
  ::GetClientRect(hwnd_, &rc);
  ::SetWindowPos(close, nullptr, rc.right - SkinBand::kCloseRight, SkinBand::kCloseTop, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The timer is stopped first so it fires only once, and the null check stops a second tooltip from
// being created; TTF_SUBCLASS lets the tooltip watch the mouse over the button, whose handle is
// the tool's id under TTF_IDISHWND.
void SkinDialog::OnTooltipTimer() {
  StopTimer(kSkinTooltipTimer);
  if (tooltip_ != nullptr) return;
  tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, fw::ResourceModule(),
                               nullptr);
  if (tooltip_ == nullptr) return;
  std::wstring text = fw::LoadStrOr(IDS_CLOSE, L"Close");
  TOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = hwnd_;
  tool.uId = reinterpret_cast<UINT_PTR>(Item(kSkinCloseButton));
  tool.lpszText = text.data();
  ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void SkinDialog::OnCloseButton() {
  // Posted, so that the button finishes its click before the window goes.
  ::PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

// Returning 1 tells the system the background is already erased; PaintSkin fills every pixel
// itself, so no separate erase step is needed.
LRESULT SkinDialog::OnEraseBackground(WPARAM, LPARAM) { return 1; }

LRESULT SkinDialog::OnPaint(WPARAM, LPARAM) {
  return PaintWindow(hwnd_, [this](HDC target, SIZE size) { PaintSkin(target, size); });
}

LRESULT SkinDialog::OnPrintClient(WPARAM wParam, LPARAM) {
  // The DC arrives in wParam; the same PaintSkin that handles WM_PAINT draws here, which is what
  // lets WM_PRINTCLIENT read-backs compare against the band bitmap.
  PaintBuffered(hwnd_, reinterpret_cast<HDC>(wParam), [this](HDC target, SIZE size) { PaintSkin(target, size); });
  return 0;
}

void SkinDialog::PaintBackground(HDC dc, SIZE size) {
  RECT rc = {0, 0, size.cx, size.cy};
  ::FillRect(dc, &rc, ::GetSysColorBrush(COLOR_BTNFACE));
}

// Drawing order matters: first the face, then the band's left end, tiles, right end, side and
// bottom borders, the corners, and the title last so it sits on top of the band.
void SkinDialog::PaintSkin(HDC dc, SIZE size) {
  const int w = size.cx;
  const int h = size.cy;
  PaintBackground(dc, size);

  fw::UniqueMemoryDc source(band_ ? ::CreateCompatibleDC(dc) : nullptr);
  if (source) {
    using B = SkinBand;
    HGDIOBJ old = ::SelectObject(source.get(), band_.get());
    BITMAP bm = {};
    ::GetObjectW(band_.get(), sizeof(bm), &bm);
    const int f = B::kFrame;
    const int frameRow = B::kHeight;
    ::BitBlt(dc, 0, 0, B::kLeft, B::kHeight, source.get(), 0, 0, SRCCOPY);
    // Repeats the piece that starts at column kLeft across the middle; min clips the last tile, so
    // if only 7 columns remain before the right end, only 7 are copied and the right end is not
    // overdrawn.
    for (int x = B::kLeft; x < w - B::kRight; x += B::kPiece) {
      const int width = std::min(B::kPiece, w - B::kRight - x);
      ::BitBlt(dc, x, 0, width, B::kHeight, source.get(), B::kLeft, 0, SRCCOPY);
    }
    ::BitBlt(dc, w - B::kRight, 0, B::kRight, B::kHeight, source.get(), bm.bmWidth - B::kRight, 0, SRCCOPY);
    // Windows too short to have rows between the band and the bottom border skip the side borders,
    // which avoids passing StretchBlt a zero or negative height.
    const int side = h - B::kHeight - f;
    if (side > 0) {
      ::StretchBlt(dc, 0, B::kHeight, f, side, source.get(), B::kLeftBorderColumn, frameRow, f, f, SRCCOPY);
      ::StretchBlt(dc, w - f, B::kHeight, f, side, source.get(), B::kRightBorderColumn, frameRow, f, f, SRCCOPY);
    }
    ::StretchBlt(dc, f, h - f, w - 2 * f, f, source.get(), B::kBottomColumn, frameRow, B::kBottomWidth, f, SRCCOPY);
    ::BitBlt(dc, 0, h - f, f, f, source.get(), 0, frameRow, SRCCOPY);
    ::BitBlt(dc, w - f, h - f, f, f, source.get(), B::kRightCornerColumn, frameRow, SRCCOPY);
    ::SelectObject(source.get(), old);
  }

  const std::wstring title = GetText();
  HGDIOBJ oldFont = ::SelectObject(dc, titleFont_.get());
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, RGB(255, 255, 255));
  // The title rectangle stops four pixels short of the close button's left edge, so
  // DT_END_ELLIPSIS cuts a long title before it reaches the button.
  RECT band = {SkinBand::kTitleLeft, 0, w - SkinBand::kCloseRight - 4, SkinBand::kTitleRows};
  ::DrawTextW(dc, title.c_str(), -1, &band, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  ::SelectObject(dc, oldFont);
}

LRESULT SkinDialog::OnLeftButtonDown(WPARAM, LPARAM lParam) {
  const int y = GET_Y_LPARAM(lParam);
  // Only presses within rows kDragTop to kDragBottom, inclusive, start a drag; the tests show that
  // rows 2 and 24 drag while rows 1 and 25 do not.
  if (y >= SkinBand::kDragTop && y <= SkinBand::kDragBottom) {
    // The anchor is kept in screen coordinates, because the window moves under the mouse and
    // client coordinates would shift with every step.
    dragFrom_ = {GET_X_LPARAM(lParam), y};
    ::ClientToScreen(hwnd_, &dragFrom_);
    dragging_ = true;
    ::SetCapture(hwnd_);
  }
  return 0;
}

// The window follows the mouse: each move shifts it by the distance the
// mouse went on the screen since the last one.
LRESULT SkinDialog::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  // A move with the left button up does nothing even while dragging_ is set, so the window never
  // follows a mouse whose button is released.
  if (!dragging_ || (wParam & MK_LBUTTON) == 0) return 0;
  POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ::ClientToScreen(hwnd_, &p);
  // A move that lands on the anchor point would shift the window by zero, so no SetWindowPos call
  // is made.
  if (p.x == dragFrom_.x && p.y == dragFrom_.y) return 0;
  RECT rc = {};
  ::GetWindowRect(hwnd_, &rc);
  ::SetWindowPos(hwnd_, nullptr, rc.left + p.x - dragFrom_.x, rc.top + p.y - dragFrom_.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The anchor advances to the new point, so the next move shifts the window only by the distance
  // since this one.
  dragFrom_ = p;
  return 0;
}

LRESULT SkinDialog::OnLeftButtonUp(WPARAM, LPARAM) {
  if (dragging_) {
    dragging_ = false;
    ::ReleaseCapture();
  }
  return 0;
}

// Losing capture to another window ends the drag without calling ReleaseCapture, since the capture
// is already gone.
LRESULT SkinDialog::OnCaptureChanged(WPARAM, LPARAM) {
  dragging_ = false;
  return 0;
}

LRESULT SkinDialog::OnSize(WPARAM, LPARAM) {
  PlaceCloseButton();
  ::InvalidateRect(hwnd_, nullptr, FALSE);
  return 0;
}

}  // namespace cw
