// The watcher thread: keeps vprobe running and informed of the mounted
// drives, and closes the program when the exit event arrives while the login
// window is up.
#pragma once

#include <windows.h>

#include <string>

namespace cw {

struct AppState;
class DriveTable;

constexpr UINT kVprobeMessage = WM_USER + 121;  // 1145
constexpr UINT kCloseCommand = 1033;
constexpr DWORD kWatcherPeriodMs = 100;

// Starts the thread (normal priority, default stack) for the program state
// `app`: it runs while app.watcherRun is set, waits on app.exitEvent, keeps
// the vprobe of app.instanceName from app's work folder running, and
// watches app.mainWindow, which the login window sets once it exists.
// `drives` gives the drive table, asked on every pass (null when there is
// none). `app` outlives the thread. Returns its handle, or null when it
// could not be started.
HANDLE StartWatcher(AppState& app, DriveTable* (*drives)());

// vprobe's window name: the instance name followed by "Sub".
std::wstring ProbeWindowName(const std::wstring& instanceName);

// Sends the vprobe of instance `instanceName` the drives of `drives`
// mounted now (its mask; none when null), at once and from the calling
// thread. Every mount
// and unmount does so before it returns: a program killed right after a
// mount must not leave vprobe with a mask that lacks the new drive, which
// would then stay mounted. True when vprobe runs and took the mask.
bool TellProbeTheDrives(const std::wstring& instanceName, const DriveTable* drives);

// Waits up to `timeoutMs` for a vprobe of instance `instanceName` that is
// already running to end. At start-up, before this process has started its own, such
// a vprobe belongs to an instance that ended without shutting down (killed,
// crashed): it unmounts that instance's drives once no window with the
// instance's title exists, and the login window would keep it from ever
// doing so. True when none is running (any more).
bool WaitForEarlierProbe(const std::wstring& instanceName, DWORD timeoutMs);

}  // namespace cw
