// area_jobs.h - the two things the library does: back a whole area up into
// a folder, and restore it from there. Each tells the user of its failures
// and returns an ArcpackResult.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace cw::arcpack {

enum ArcpackResult : int {
    kDone = 0,
    kBadArguments = -1,
    kCancelled = -2,
    kNoBackup = -3,
    kWrongVerifier = -4,
    kDamaged = -5,
    kFileFailure = -6,
    kNoSpace = -7,
};

// The file a backup folder holds, and the names the library keeps for
// itself at the root of the area while it restores.
constexpr const wchar_t* kBackupFileName = L"Cordwain.cwa";
constexpr const wchar_t* kPartialSuffix = L".part";
constexpr const wchar_t* kStagingFolder = L"~cwarea.restore";
constexpr const wchar_t* kDisplacedFolder = L"~cwarea.previous";

// The area's root for the drive argument: "E:" becomes "E:\"; a folder path
// (used by tests and by nothing else) gets its trailing backslash.
std::wstring AreaRoot(const std::wstring& drive);

int BackUpArea(HINSTANCE module, const std::wstring& drive, const std::wstring& folder,
               const std::uint8_t* verifier);
int RestoreArea(HINSTANCE module, const std::wstring& folder, const std::wstring& drive,
                const std::uint8_t* verifier);

}  // namespace cw::arcpack
