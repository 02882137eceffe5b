// drive_queries.h - the two questions the jobs put to the system about a
// drive: how much space is free on it, and what kind of drive it is.
//
// The jobs ask them only through this table. It starts out holding the
// system's own calls and the library never changes it; it is not exported.
// Tests that link the engine directly put their own functions in, so that a
// full disk or a CD-ROM drive can be played where none can be arranged, and
// put the system's calls back afterwards (before or after a job, never while
// a worker runs).
#pragma once

#include <windows.h>

namespace cw {

struct DriveQueries {
    // Same contract as GetDiskFreeSpaceExW; the jobs read the first result
    // (bytes available to the caller) and pass null for the other two.
    BOOL(WINAPI* freeSpace)(LPCWSTR root, PULARGE_INTEGER available, PULARGE_INTEGER total, PULARGE_INTEGER free);
    // Same contract as GetDriveTypeW: DRIVE_FIXED, DRIVE_CDROM, ...
    UINT(WINAPI* driveType)(LPCWSTR root);
};

// The system's calls: GetDiskFreeSpaceExW and GetDriveTypeW.
DriveQueries SystemDriveQueries();

// The table the jobs use.
extern DriveQueries g_driveQueries;

// The free-space question costs more under Wine than a small file's whole
// backup, so a job does not ask it before every file or piece: a drive
// measured less than kSpaceRecheckMs ago with at least kSpaceMargin to
// spare beyond what the job has asked for since, and beyond what it needs
// now, is taken to have room. Near full, it is asked every time.
constexpr unsigned long long kSpaceMargin = 64ull << 20;
constexpr unsigned long kSpaceRecheckMs = 1000;

}  // namespace cw
