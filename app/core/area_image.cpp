#include "area_image.h"

#include <winioctl.h>

#include "debug_output.h"
#include "handles.h"

namespace cw {
namespace {

constexpr DWORD kSettleMs = 100;
constexpr DWORD kMediaFixedDisk = 12;
constexpr int kProgressPerBlock = 10;
constexpr int kFormatPercentRange = 100;

// The format library's interface: FormatEx and its callback commands.
constexpr int kCallbackProgress = 0;
constexpr int kCallbackDone = 11;
using FormatCallback = BOOLEAN(WINAPI*)(int command, DWORD subAction, void* actionInfo);
using FormatExFn = void(WINAPI*)(const wchar_t* root, DWORD media, const wchar_t* fileSystem, const wchar_t* label,
                                 BOOL quick, DWORD clusterSize, FormatCallback callback);

struct VirtualBlock {
  explicit VirtualBlock(DWORD size)
      : data(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {}
  ~VirtualBlock() {
    if (data != nullptr) ::VirtualFree(data, 0, MEM_RELEASE);
  }
  VirtualBlock(const VirtualBlock&) = delete;
  VirtualBlock& operator=(const VirtualBlock&) = delete;
  void* data;
};

BOOLEAN WINAPI OnFormatCallback(int command, DWORD, void* actionInfo) {
  FormatState& state = Formatting();
  if (command == kCallbackProgress) {
    const DWORD percent = actionInfo != nullptr ? *static_cast<const DWORD*>(actionInfo) : 0;
    if (HWND window = state.window) ::PostMessageW(window, kFormatMessage, kFormatProgress, static_cast<LPARAM>(percent));
  } else if (command == kCallbackDone) {
    const bool succeeded = actionInfo != nullptr && *static_cast<const BOOLEAN*>(actionInfo) != FALSE;
    if (!succeeded && state.running) state.failed = true;
  } else {
    return TRUE;
  }
  if (state.running) return TRUE;
  state.failed = false;
  ::Sleep(kSettleMs);
  return FALSE;
}

DWORD WINAPI FormatThreadMain(void* argument) {
  FormatArea(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
  return 0;
}

}  // namespace

FormatState& Formatting() {
  static FormatState state;
  return state;
}

int CreateAreaImage(const std::wstring& path, int sizeMiB, SecurityRecord& record, const ImageProgress& progress,
                    bool trySparse) {
  LARGE_INTEGER size = {};
  size.QuadPart = static_cast<LONGLONG>(sizeMiB) * kAreaBlockSize;

  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(path.c_str());
  ::Sleep(kSettleMs);
  record.set_serial(0);

  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr));
  if (!file) {
    ReportLastError(L"img Create");
    return kImageNotCreated;
  }
  Formatting().progressBase = 0;
  if (progress.setRange) progress.setRange(kFormatPercentRange);

  DWORD bytes = 0;
  if (trySparse && ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
    if (!::SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN)) return kImageNoPointer;
    if (!::SetEndOfFile(file.get())) return kImageNoEnd;
    return kImageCreated;
  }
  if (trySparse) ReportLastError(L"img Sparse");

  // No sparse files here: write the area out, one zero-filled block at a
  // time; the progress bar covers this writing and the format after it.
  if (progress.setRange) progress.setRange(sizeMiB * kProgressPerBlock + kFormatPercentRange);
  Formatting().progressBase = sizeMiB * kProgressPerBlock;
  VirtualBlock block(kAreaBlockSize);  // aligned for unbuffered writes, zero-filled
  if (block.data == nullptr) return kImageNotWritten;
  for (int i = 1; i <= sizeMiB; ++i) {
    DWORD written = 0;
    if (!::WriteFile(file.get(), block.data, kAreaBlockSize, &written, nullptr) || written != kAreaBlockSize) {
      ReportLastError(L"img Write");
      return kImageNotWritten;
    }
    if (progress.setPosition) progress.setPosition(i * kProgressPerBlock);
  }
  return kImageCreated;
}

int FormatArea(int driveIndex) {
  FormatState& state = Formatting();
  const wchar_t root[4] = {static_cast<wchar_t>(L'A' + driveIndex), L':', L'\\', L'\0'};
  int result = kFormatDone;
  fw::UniqueModule library(::LoadLibraryW(L"fmifs.dll"));
  if (!library) {
    result = kFormatNoLibrary;
  } else {
    const auto formatEx = reinterpret_cast<FormatExFn>(
        reinterpret_cast<void*>(::GetProcAddress(library.get(), "FormatEx")));
    if (formatEx == nullptr) {
      result = kFormatNoFormatEx;
    } else if (::GetProcAddress(library.get(), "EnableVolumeCompression") == nullptr) {
      result = kFormatNoCompression;
    } else {
      state.failed = false;
      formatEx(root, kMediaFixedDisk, L"FAT32", L"", FALSE, 0, OnFormatCallback);
      if (state.failed) {
        result = kFormatFailed;
      } else if (!state.running) {
        result = kFormatStopped;
      }
    }
  }
  library.reset();
  if (HWND window = state.window) ::PostMessageW(window, kFormatMessage, kFormatEnded, static_cast<LPARAM>(result));
  return result;
}

HANDLE StartFormatThread(int driveIndex) {
  DWORD id = 0;
  return ::CreateThread(nullptr, 0, FormatThreadMain,
                        reinterpret_cast<void*>(static_cast<std::intptr_t>(driveIndex)), 0, &id);
}

}  // namespace cw
