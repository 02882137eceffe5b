// The watcher thread: keeps vprobe running and informed of the mounted
// drives, and closes the program when the exit event arrives while the login
// window is up.
#pragma once

#include <windows.h>

#include <string>

namespace cw {

class DriveTable;

constexpr UINT kVprobeMessage = WM_USER + 121;  // 1145
constexpr UINT kCloseCommand = 1033;
constexpr DWORD kWatcherPeriodMs = 100;

// Starts the thread (normal priority, default stack). It watches the main
// window App().mainWindow, which the login window sets once it exists.
// Returns its handle, or null when it could not be started.
HANDLE StartWatcher();

// vprobe's window name: the instance name followed by "Sub".
std::wstring ProbeWindowName();

// Sends this instance's vprobe the drives of `drives` mounted now (its
// mask; none when null), at once and from the calling thread. Every mount
// and unmount does so before it returns: a program killed right after a
// mount must not leave vprobe with a mask that lacks the new drive, which
// would then stay mounted. True when vprobe runs and took the mask.
bool TellProbeTheDrives(const DriveTable* drives);

// Waits up to `timeoutMs` for a vprobe of this instance name that is already
// running to end. At start-up, before this process has started its own, such
// a vprobe belongs to an instance that ended without shutting down (killed,
// crashed): it unmounts that instance's drives once no window with the
// instance's title exists, and the login window would keep it from ever
// doing so. True when none is running (any more).
bool WaitForEarlierProbe(DWORD timeoutMs);

}  // namespace cw
