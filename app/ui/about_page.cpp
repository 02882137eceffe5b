#include "about_page.h"

#include "debug_output.h"
#include "resource.h"
#include "resources.h"

namespace cw {

AboutPage::AboutPage() : SettingsPage(IDD_ABOUT_PAGE, nullptr) {}

bool AboutPage::OnInitDialog() {
  picture_.reset(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDB_ABOUT_PICTURE), IMAGE_BITMAP, 0, 0,
                              LR_DEFAULTCOLOR));
  if (!picture_) ReportLastError(L"AboutPage LoadImage");
  // The template's text is the format.
  SetItemText(IDC_ABOUT_VERSION, fw::FormatStr(GetItemText(IDC_ABOUT_VERSION).c_str(), kBuildText));
  // The picture keeps its size in pixels whatever the dialog font, so the
  // line that lies over it is placed in pixels too.
  ::SetWindowPos(Item(IDC_ABOUT_VERSION), nullptr, kVersionPlace.left, kVersionPlace.top,
                 kVersionPlace.right - kVersionPlace.left, kVersionPlace.bottom - kVersionPlace.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

bool AboutPage::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (message == WM_ERASEBKGND) {
    PaintBackground(reinterpret_cast<HDC>(wParam));
    result = TRUE;
    return true;
  }
  if (message == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(lParam) == Item(IDC_ABOUT_VERSION)) {
    // The text lies on the picture: no background of its own.
    HDC dc = reinterpret_cast<HDC>(wParam);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, kVersionColour);
    result = reinterpret_cast<LRESULT>(::GetStockObject(NULL_BRUSH));
    return true;
  }
  return false;
}

void AboutPage::PaintBackground(HDC dc) {
  RECT client = {};
  ::GetClientRect(hwnd(), &client);
  ::FillRect(dc, &client, ::GetSysColorBrush(COLOR_BTNFACE));
  if (!picture_) return;
  BITMAP size = {};
  ::GetObjectW(picture_.get(), sizeof size, &size);
  fw::UniqueMemoryDc memory(::CreateCompatibleDC(dc));
  if (!memory) return;
  HGDIOBJ old = ::SelectObject(memory.get(), picture_.get());
  ::BitBlt(dc, 0, 0, size.bmWidth, size.bmHeight, memory.get(), 0, 0, SRCCOPY);
  ::SelectObject(memory.get(), old);
}

}  // namespace cw
