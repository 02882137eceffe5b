// A link-style text: coloured by whether the mouse is over it and whether it
// was visited, a hand cursor and a tooltip with its target over the text.
// With an empty target it is a plain coloured text.
#pragma once

#include <windows.h>

#include <string>

#include "handles.h"
#include "subclassed_control.h"

namespace cw {

class CHyperStaticText : public SubclassedControl {
 public:
  static constexpr unsigned kHover = 0x1;
  static constexpr unsigned kVisited = 0x2;
  static constexpr COLORREF kNormalColour = 0xFF0000;   // blue
  static constexpr COLORREF kVisitedColour = 0x800080;  // purple
  static constexpr COLORREF kHoverColour = 0x0000FF;    // red

  ~CHyperStaticText() override;

  // What a click opens (may be empty); the tooltip shows it.
  void SetTarget(const std::wstring& target);
  const std::wstring& target() const { return target_; }
  unsigned flags() const { return flags_; }
  COLORREF TextColour() const;
  int lineHeight() const { return lineHeight_; }

 protected:
  void OnAttached() override;
  void Paint(HDC dc, SIZE size) override;

 private:
  // Whether the point lies on the text itself (its drawn width and height).
  bool OverText(LPARAM lParam);
  void Relay(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnMouseLeave(WPARAM, LPARAM);
  LRESULT OnLeftButtonDown(WPARAM, LPARAM);
  LRESULT OnLeftButtonUp(WPARAM, LPARAM);
  LRESULT OnSetCursor(WPARAM, LPARAM);
  void UpdateTooltip();

  std::wstring target_;
  unsigned flags_ = 0;
  fw::UniqueGdiObject font_;
  int lineHeight_ = 0;
  HWND tooltip_ = nullptr;
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
