// The About page of the settings window (dialog 243): the about picture
// (bitmap 242) as the page's background and over it the version line
// "version 3.10 (Build 3,10,223)".
#pragma once

#include "handles.h"
#include "settings_page.h"

namespace cw {

constexpr wchar_t kBuildText[] = L"3,10,223";
// Where the version line lies over the picture, in pixels of the page: from
// (157, 128), 17 pixels high, up to the right edge of the page (435 pixels
// wide in the settings window), which leaves the line more than half as
// much room again as it needs.
constexpr RECT kVersionPlace = {157, 128, 435, 128 + 17};
// The version line's colour (blue), as the program's link-style texts show
// their normal state.
constexpr COLORREF kVersionColour = 0xFF0000;

class AboutPage : public SettingsPage {
 public:
  AboutPage();

 protected:
  bool OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  // Draws the picture into `dc` and fills what it does not cover with the
  // dialog colour.
  void PaintBackground(HDC dc);

  fw::UniqueGdiObject picture_;
};

}  // namespace cw
