// Window messages the program's threads post to its windows.
#pragma once

#include <windows.h>

namespace cw {

// A watched folder or drive changed. From the drive watcher: wParam is the
// drive letter (upper case), lParam 0.
constexpr UINT WM_FOLDER_CHANGED = WM_USER + 11;

}  // namespace cw
