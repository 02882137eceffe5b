/*
 * Builds the mount tool's command line with the framework's quoting and formatting helpers.
 * RunMountTool then starts the tool hidden and waits for it in short slices, pumping only paint
 * messages between slices.
 */
#include "mount_tool.h"

#include "handles.h"
#include "process.h"
#include "resources.h"

namespace cw {
namespace {

constexpr DWORD kMountWaitSliceMs = 10;

}  // namespace

std::wstring MountCommandLine(const std::wstring& tool, int mountNumber, const std::wstring& imagePath, int sizeMiB,
                              wchar_t letter) {
  // For example, mount number 1, size 64 and letter V give "/mount 1 <image> 64M V:".
  return fw::CommandLine(tool, fw::FormatStr(L"/mount %d %s %dM %c:", mountNumber,
                                             fw::QuoteArgument(imagePath).c_str(), sizeMiB, letter));
}

bool RunMountTool(const std::wstring& program, const std::wstring& commandLine, DWORD* exitCode, DWORD* startError) {
  fw::UniqueHandle process;
  if (!fw::StartHidden(program, commandLine, &process, startError)) return false;
  // Any wait result other than a timeout, whether the process exiting or the wait failing, ends
  // the loop.
  while (::WaitForSingleObject(process.get(), kMountWaitSliceMs) == WAIT_TIMEOUT) {
    // Input given while the tool runs is dropped on purpose; only painting
    // goes through.
    MSG msg;
    // PM_REMOVE takes every queued message off the queue, so anything that is not a paint message
    // is discarded rather than left waiting.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_PAINT || msg.message == WM_ERASEBKGND || msg.message == WM_NCPAINT) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) code = 0;
  *exitCode = code;
  return true;
}

}  // namespace cw
