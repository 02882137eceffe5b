// vd.cpp - the mount tool: binds an image file to a disk device of the
// FdCordwain virtual disk driver and gives it a drive letter.
//
//   vd.exe /mount <device number> <image path> <size>M <letter>:
//
// On Windows it defines the letter as "\Device\FdCordwain\FdCordwain<N>",
// opens the disk through it and sends IOCTL_VDISK_OPEN_IMAGE. Under Wine,
// when the hoststack answers on its control channel, it asks the hoststack
// to do the same. Exit code 0 exactly when the image is attached and the
// letter defined; on failure nothing is left behind.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control_client.h"
#include "fd_disk.h"
#include "vd_request.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;

// Closes a HANDLE on every path.
class HandleHolder {
 public:
  explicit HandleHolder(HANDLE h) : h_(h) {}
  ~HandleHolder() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

using vd::MountRequest;

std::wstring ShortPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetShortPathNameW(path.c_str(), buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
  if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return path;
  return std::wstring(buffer, n);
}

std::wstring LongPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetLongPathNameW(path.c_str(), buffer, static_cast<DWORD>(sizeof buffer / sizeof buffer[0]));
  if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return path;
  return std::wstring(buffer, n);
}

// ---------------------------------------------------------------- under Wine

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The host path of a Windows path, from Wine's own conversion; empty when
// it is not available.
std::string HostPath(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto toUnix = kernel != nullptr ? reinterpret_cast<ToUnix>(
                                        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
                                  : nullptr;
  if (toUnix == nullptr) return "";
  char* unixPath = toUnix(path.c_str());
  if (unixPath == nullptr) return "";
  std::string result = unixPath;
  HeapFree(GetProcessHeap(), 0, unixPath);
  return result;
}

// 0 attached, 1 the hoststack refused, -1 no hoststack answers.
int MountThroughHostStack(const MountRequest& request) {
  cw::hoststack::ControlClient client;
  if (!client.Connect("C:\\hoststack.port")) return -1;
  const std::wstring image = LongPath(request.image);
  std::string path = HostPath(image);
  if (path.empty() && !vd::NarrowExactly(image, CP_UTF8, &path)) path.clear();
  if (path.empty()) {
    std::fprintf(stderr, "vd: the image path could not be given to the storage stack\n");
    return 1;
  }
  // The drive is held: programs of the prefix reach it only once the
  // encryption filter holds its key (or its owner releases it), so that
  // nothing is written to it in plain in between.
  const cw::hoststack::ControlReply reply = client.MountImage(
      request.device, static_cast<char>(request.letter), request.sizeMiB << 20, false, path, true);
  if (reply.status == cw::hoststack::kChannelBroken) return -1;
  if (reply.status != 0) {
    std::fprintf(stderr, "vd: the storage stack refused the mount (status 0x%08lX)\n",
                 static_cast<unsigned long>(reply.status));
    return 1;
  }
  // The stack's link in the prefix's dosdevices folder serves file opens,
  // but Wine lists drives (GetLogicalDrives, QueryDosDevice) from its object
  // name space, which reads that folder only at start-up. Name the letter
  // there too, as that link under Wine's "\??\unix" root: the link itself
  // comes and goes with the volume (it appears once the drive is formatted
  // and the filter holds its key).
  const wchar_t drive[3] = {request.letter, L':', 0};
  std::string host = HostPath(L"C:\\");  // "<prefix>/dosdevices/c:/"
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::size_t slash = host.find_last_of('/');
  host = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
  if (!host.empty()) host += {static_cast<char>(std::tolower(static_cast<unsigned char>(request.letter))), ':'};
  std::wstring target = L"\\??\\unix";
  for (char c : host) target.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  // A name left by a client that removed the drive without removing the
  // name already points where this one would; Wine keeps one definition
  // per letter, so it stays as it is.
  wchar_t current[MAX_PATH * 2] = {};
  const bool named = !host.empty() &&
                     QueryDosDeviceW(drive, current, static_cast<DWORD>(sizeof current / sizeof current[0])) != 0 &&
                     _wcsicmp(current, target.c_str()) == 0;
  if (!named && (host.empty() || !DefineDosDeviceW(DDD_RAW_TARGET_PATH, drive, target.c_str()))) {
    const DWORD error = host.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    std::fprintf(stderr, "vd: the letter could not be defined (error %lu)\n", error);
    client.VolumeControl(static_cast<char>(request.letter), IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, 0);
    client.RemoveLetter(static_cast<char>(request.letter));
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- on Windows

int MountThroughDriver(const MountRequest& request) {
  const wchar_t drive[3] = {request.letter, L':', 0};
  wchar_t target[64];
  _snwprintf(target, 64, L"\\Device\\FdCordwain\\FdCordwain%d", request.device);
  target[63] = 0;
  if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, drive, target)) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "vd: the letter could not be defined (error %lu)\n", error);
    return kExitFailed;
  }
  // Every failure below removes the definition again.
  auto undo = [&] { DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive, target); };

  const wchar_t volume[7] = {L'\\', L'\\', L'.', L'\\', request.letter, L':', 0};
  HandleHolder disk(CreateFileW(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!disk.Valid()) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "vd: the disk device could not be opened (error %lu)\n", error);
    undo();
    return kExitFailed;
  }
  // The driver opens the image by its absolute object name.
  // The driver takes the name in the system's code page. A name with
  // characters that code page lacks is tried in its short form; one that
  // has no exact form at all is refused rather than sent as a look-alike
  // that could name another file.
  std::string ansi;
  if (!vd::NarrowExactly(LongPath(request.image), CP_ACP, &ansi) &&
      !vd::NarrowExactly(ShortPath(request.image), CP_ACP, &ansi)) {
    std::fprintf(stderr, "vd: the image path cannot be written in the system's code page\n");
    undo();
    return kExitFailed;
  }
  const std::string name = "\\??\\" + ansi;
  if (name.size() > 0xFFFF) {
    undo();
    return kExitFailed;
  }
  std::vector<unsigned char> record(FD_IMAGE_RECORD_SIZE(name.size()), 0);
  const long long size = static_cast<long long>(request.sizeMiB) << 20;
  const unsigned short length = static_cast<unsigned short>(name.size());
  std::memcpy(record.data(), &size, 8);
  std::memcpy(record.data() + 10, &length, 2);
  std::memcpy(record.data() + 12, name.data(), name.size());
  DWORD returned = 0;
  if (!DeviceIoControl(disk.Get(), IOCTL_VDISK_OPEN_IMAGE, record.data(), static_cast<DWORD>(record.size()), nullptr,
                       0, &returned, nullptr)) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "vd: the image could not be attached (error %lu)\n", error);
    undo();
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int wmain() {
  MountRequest request;
  if (!vd::ParseMountCommandLine(GetCommandLineW(), &request)) {
    std::fprintf(stderr, "usage: vd.exe /mount <device 0-3> <image path> <size>M <letter>:\n");
    return kExitUsage;
  }
  if (RunningUnderWine()) {
    const int result = MountThroughHostStack(request);
    if (result >= 0) return result == 0 ? kExitOk : kExitFailed;
    // No hoststack: the platform's own way, as on Windows.
  }
  return MountThroughDriver(request);
}
