// The security area's image file and its FAT32 format: creating "vx.img"
// (sparse, or written out block by block where the file system has no
// sparse files) and the format thread through the system's format library
// "fmifs.dll".
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "security_record.h"

namespace cw {

constexpr int kAreaMinMiB = 35;
constexpr int kAreaMaxMiB = 20480;
constexpr DWORD kAreaBlockSize = 1048576;

// Results of CreateAreaImage.
constexpr int kImageCreated = 0;
constexpr int kImageNotCreated = -2;
constexpr int kImageNotWritten = -3;
constexpr int kImageNoPointer = -4;
constexpr int kImageNoEnd = -5;

// Results of the format thread.
constexpr int kFormatDone = 0;
constexpr int kFormatNoLibrary = -1;
constexpr int kFormatNoFormatEx = -2;
constexpr int kFormatNoCompression = -3;
constexpr int kFormatStopped = -10;  // cancelled
// The format library reported failure. Told apart from a cancel so that the
// user learns of it (a cancel ends quietly).
constexpr int kFormatFailed = -11;

// Posted to the formatting window: wParam 1 with a percentage, wParam 0
// with the format thread's result.
constexpr UINT kFormatMessage = WM_USER + 12;  // 1036
constexpr WPARAM kFormatProgress = 1;
constexpr WPARAM kFormatEnded = 0;

// What the format thread and the user-interface thread share. Clearing
// `running` cancels the format at its next progress report.
struct FormatState {
  std::atomic<bool> running{false};
  std::atomic<bool> failed{false};
  std::atomic<HWND> window{nullptr};
  int progressBase = 0;  // added to the format's percentage
};
FormatState& Formatting();

// Progress of the block-by-block writing: the range once, then positions.
struct ImageProgress {
  std::function<void(int max)> setRange;
  std::function<void(int position)> setPosition;
};

// Replaces the image at `path` with a file of `sizeMiB` MiB. The old image
// is deleted and the volume serial of `record` (which named it) cleared
// first. `trySparse` false goes straight to the block-by-block writing.
int CreateAreaImage(const std::wstring& path, int sizeMiB, SecurityRecord& record, const ImageProgress& progress,
                    bool trySparse = true);

// Formats drive `driveIndex` as FAT32 (fixed disk, full format) and posts
// kFormatMessage with the result to Formatting().window. The format thread
// runs it; it returns the same result.
int FormatArea(int driveIndex);
// Starts the format thread; its handle, or null.
HANDLE StartFormatThread(int driveIndex);

}  // namespace cw
