// RAII holder for a change-notification handle: FindFirstChangeNotification
// reports failure with INVALID_HANDLE_VALUE and its handles are closed with
// FindCloseChangeNotification, not CloseHandle.
#pragma once

#include <windows.h>

#include "handles.h"

namespace cw {

struct ChangeNotificationTraits {
  using Type = HANDLE;
  static Type Empty() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(Type h) { ::FindCloseChangeNotification(h); }
};

using UniqueChangeNotification = fw::UniqueResource<ChangeNotificationTraits>;

}  // namespace cw
