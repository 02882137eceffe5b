// The file manager's drive watcher: a thread that watches a whole drive for
// folders created, removed or renamed anywhere below its root and tells a
// window about each change by posting it a message.
#pragma once

#include <windows.h>

#include <string>

#include "change_notification.h"
#include "handles.h"

namespace cw {

class DriveWatcher {
 public:
  // Each change is posted to `target` as `message` with wParam = the drive
  // letter (upper case) and lParam = 0.
  DriveWatcher(HWND target, UINT message);
  ~DriveWatcher();
  DriveWatcher(const DriveWatcher&) = delete;
  DriveWatcher& operator=(const DriveWatcher&) = delete;

  // Watches the drive named by the first two characters of `path` ("X:"),
  // from its root "X:\" through the whole subtree, for folder-name changes.
  // A watcher already running is stopped first, so a second Start moves it
  // to the new drive. False, with the reason written to the debug output and
  // nothing left running, when the path names no drive or the watch, the
  // stop event or the thread cannot be made.
  bool Start(const std::wstring& path);

  // Signals the thread, waits for it to end and closes every handle. Safe
  // when never started and when called more than once.
  void Stop();

  bool Running() const { return thread_.valid(); }

 private:
  static DWORD WINAPI ThreadMain(void* self);
  void Watch();

  HWND target_;
  UINT message_;
  wchar_t letter_ = 0;
  UniqueChangeNotification change_;
  fw::UniqueHandle stop_;
  fw::UniqueHandle thread_;
};

}  // namespace cw
