// Whether the program runs under Wine, where a few system functions need the
// program's own stand-ins (noted where they are used).
#pragma once

#include <windows.h>

namespace cw {

inline bool RunningUnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace cw
