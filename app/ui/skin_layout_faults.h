// For tests of skinned windows: what lies where the skin draws. The title
// band (its top 29 rows) belongs to the skin's close button alone, and the
// 3-pixel frame at the sides and the bottom to no control at all.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "skin_dialog.h"
#include "ui_driver.h"

namespace cw::testing {

inline std::vector<std::wstring> SkinLayoutFaults(HWND window) {
  std::vector<std::wstring> faults;
  RECT client = {};
  ::GetClientRect(window, &client);
  RECT body = {SkinBand::kFrame, SkinBand::kHeight, client.right - SkinBand::kFrame, client.bottom - SkinBand::kFrame};
  for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (!::IsWindowVisible(child) || ::GetDlgCtrlID(child) == kSkinCloseButton) continue;
    RECT r = {};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    RECT inside = {};
    ::IntersectRect(&inside, &r, &body);
    if (!::EqualRect(&inside, &r)) {
      faults.push_back(L"control " + std::to_wstring(::GetDlgCtrlID(child)) + L" (" +
                       fw::testing::WindowText(child) + L") at " + std::to_wstring(r.left) + L"," +
                       std::to_wstring(r.top) + L"," + std::to_wstring(r.right) + L"," + std::to_wstring(r.bottom) +
                       L" reaches into the title band or the frame");
    }
  }
  if ((::GetWindowLongW(window, GWL_STYLE) & WS_CAPTION) != 0) faults.push_back(L"the window has a system caption");
  if (::GetDlgItem(window, kSkinCloseButton) == nullptr) faults.push_back(L"the window has no skin close button");
  return faults;
}

}  // namespace cw::testing
