/*
 * Draws one palette colour as a solid fill inside a black one-pixel frame, looking the colour up
 * from the stored index on every paint. OnAttached gives the window an 8-point font that this
 * object owns, and the destructor takes that font back from the window. SetColour repaints only
 * once a window is attached.
 */
#include "colour_swatch.h"

#include <string>

#include "palette.h"
#include "resource.h"
#include "resources.h"

namespace cw {

ColourSwatch::~ColourSwatch() {
  // The font is this object's: the window must not keep using it.
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) ::SendMessageW(hwnd_, WM_SETFONT, 0, FALSE);
}

void ColourSwatch::OnAttached() {
  // 8-point "MS Sans Serif", its name from the string table.
  const std::wstring face = fw::LoadStrOr(IDS_SWATCH_FONT, L"MS Sans Serif");
  HDC screen = ::GetDC(nullptr);
  // At 96 dots per inch, 8 × 96 / 72 is 10.67, which MulDiv rounds to 11. The minus sign asks for
  // a character height of 11 pixels rather than a cell height.
  const int height = -::MulDiv(8, ::GetDeviceCaps(screen, LOGPIXELSY), 72);
  ::ReleaseDC(nullptr, screen);
  LOGFONTW lf = {};
  lf.lfHeight = height;
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  // At most 31 characters are copied, and lf was zeroed, so the face name always ends with a
  // terminator.
  face.copy(lf.lfFaceName, LF_FACESIZE - 1);
  font_.reset(::CreateFontIndirectW(&lf));
  if (font_) ::SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  Redraw();
}

void ColourSwatch::SetColour(int index) {
  index_ = index;
  if (hwnd_ != nullptr) Redraw();
}

COLORREF ColourSwatch::fill() const { return static_cast<COLORREF>(SwatchColour(index_)); }

void ColourSwatch::Paint(HDC dc, SIZE size) {
  RECT rc = {0, 0, size.cx, size.cy};
  ::FrameRect(dc, &rc, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
  ::InflateRect(&rc, -1, -1);
  // The inflated rectangle leaves the one-pixel frame untouched, so the fill covers only the
  // interior.
  fw::UniqueGdiObject brush(::CreateSolidBrush(fill()));
  ::FillRect(dc, &rc, static_cast<HBRUSH>(brush.get()));
}

}  // namespace cw
