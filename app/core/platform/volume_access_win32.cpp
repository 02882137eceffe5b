/*
 * Implements the volume interface with plain Win32 calls and picks which implementation the rest
 * of the program reaches. Device handles forward control codes to DeviceIoControl, and letters map
 * to "\\.\X:" for device opens and "X:\" for volume queries. Volumes() returns, in order: an
 * override installed by SetVolumes, the backend SelectVolumeBackend chose once, or a lazily made
 * Win32 one. Until SelectVolumeBackend runs, or when its hoststack connection fails, every caller
 * gets the Win32 backend. IsUsbVolume goes through Volumes(), so it asks whichever backend is
 * current.
 */
#include "volume_access.h"

#include <winioctl.h>

#include <cstring>
#include <utility>

#include "handles.h"
#include "wine_host.h"

namespace cw {

// Each of these three sends its file-system control code through the derived Control and returns
// whether that call succeeded.
bool DeviceHandle::Lock() { return Control(FSCTL_LOCK_VOLUME); }
bool DeviceHandle::Unlock() { return Control(FSCTL_UNLOCK_VOLUME); }
bool DeviceHandle::Dismount() { return Control(FSCTL_DISMOUNT_VOLUME); }

std::wstring VolumeDevicePath(wchar_t letter) {
  // The space at index 4 is overwritten by the letter, so L'E' gives \\.\E:.
  std::wstring path = L"\\\\.\\ :";
  path[4] = letter;
  return path;
}

// The root form that GetDriveTypeW, GetVolumeInformationW and SetVolumeLabelW need, e.g. L'E'
// gives E:\.
std::wstring RootPath(wchar_t letter) { return std::wstring{letter, L':', L'\\'}; }

// False when the volume cannot be opened, the query fails, or the reply does not reach past
// BusType.
bool IsUsbVolume(wchar_t letter) {
  constexpr DWORD kOutputSize = 551;
  constexpr std::size_t kBusTypeOffset = 28;  // STORAGE_DEVICE_DESCRIPTOR.BusType
  constexpr DWORD kBusTypeUsb = 7;
  const std::unique_ptr<DeviceHandle> volume = Volumes().OpenVolumeForQuery(letter);
  if (volume == nullptr) return false;
  std::uint8_t query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
  std::uint8_t output[kOutputSize] = {};
  std::memcpy(output + 4, &kOutputSize, sizeof kOutputSize);  // the descriptor's size field
  DWORD returned = 0;
  // The reply must cover BusType's four bytes after offset 28, so at least 32 bytes; a shorter one
  // would leave the zeroed buffer to be read as the bus type.
  if (!volume->Control(IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, output, sizeof output, &returned) ||
      returned < kBusTypeOffset + sizeof(DWORD)) {
    return false;
  }
  DWORD busType = 0;
  std::memcpy(&busType, output + kBusTypeOffset, sizeof busType);
  return busType == kBusTypeUsb;
}

namespace {

// Control is synchronous (no OVERLAPPED), stores the byte count even on failure, and leaves the
// reason in the thread's last error.
class Win32Device : public DeviceHandle {
 public:
  explicit Win32Device(HANDLE h) : handle_(h) {}
  bool Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
               DWORD* returned) override {
    DWORD bytes = 0;
    // DeviceIoControl takes its input as a non-const pointer, hence the cast.
    const BOOL ok = ::DeviceIoControl(handle_.get(), code, const_cast<void*>(input), inputSize, output, outputSize,
                                      &bytes, nullptr);
    if (returned != nullptr) *returned = bytes;
    return ok != FALSE;
  }

 private:
  fw::UniqueHandle handle_;
};

std::unique_ptr<DeviceHandle> OpenDeviceFile(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  // Both INVALID_HANDLE_VALUE and a null handle count as failure.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return nullptr;
  return std::make_unique<Win32Device>(h);
}

class Win32VolumeAccess : public VolumeAccess {
 public:
  std::unique_ptr<DeviceHandle> OpenVolume(wchar_t letter) override {
    return OpenDeviceFile(VolumeDevicePath(letter));
  }
  std::unique_ptr<DeviceHandle> OpenVolumeForQuery(wchar_t letter) override {
    // Read access only, unlike OpenVolume's read-write open, for callers that just query.
    HANDLE h = ::CreateFileW(VolumeDevicePath(letter).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return nullptr;
    return std::make_unique<Win32Device>(h);
  }
  std::unique_ptr<DeviceHandle> OpenDevice(const std::wstring& path) override { return OpenDeviceFile(path); }

  bool DefineLetter(wchar_t letter, const std::wstring& target) override {
    const wchar_t name[3] = {letter, L':', L'\0'};
    // With DDD_RAW_TARGET_PATH the target is taken as an NT device path as it stands.
    return ::DefineDosDeviceW(DDD_RAW_TARGET_PATH, name, target.c_str()) != FALSE;
  }
  bool RemoveLetter(wchar_t letter) override {
    const wchar_t name[3] = {letter, L':', L'\0'};
    return ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, name, nullptr) != FALSE;
  }
  bool QueryLetter(wchar_t letter, std::wstring* device) override {
    const wchar_t name[3] = {letter, L':', L'\0'};
    // Assigning this array to the string stops at its first zero, so only the first name is kept.
    wchar_t target[MAX_PATH] = {};
    // The answer is a list of names each ended by a zero; the first is the
    // current target.
    if (::QueryDosDeviceW(name, target, MAX_PATH) == 0) return false;
    *device = target;
    return true;
  }
  DWORD LogicalDrives() override { return ::GetLogicalDrives(); }
  UINT DriveType(wchar_t letter) override { return ::GetDriveTypeW(RootPath(letter).c_str()); }
  bool QueryVolume(wchar_t letter, VolumeInformation* info) override {
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fileSystem[MAX_PATH + 1] = {};
    // Serial, component length and flags are written straight into `info`; label and file system
    // are set only on success.
    if (!::GetVolumeInformationW(RootPath(letter).c_str(), label, MAX_PATH + 1, &info->serial,
                                 &info->maxComponentLength, &info->flags, fileSystem, MAX_PATH + 1)) {
      return false;
    }
    info->label = label;
    info->fileSystem = fileSystem;
    return true;
  }
  bool SetLabel(wchar_t letter, const std::wstring& label) override {
    return ::SetVolumeLabelW(RootPath(letter).c_str(), label.c_str()) != FALSE;
  }
  bool FreeSpace(const std::wstring& path, std::uint64_t* freeBytes, std::uint64_t* totalBytes) override {
    ULARGE_INTEGER available = {}, total = {}, totalFree = {};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, &total, &totalFree)) return false;
    *freeBytes = available.QuadPart;
    *totalBytes = total.QuadPart;
    return true;
  }
};

// The override wins over everything and is not owned; g_selected is set at most once, by
// SelectVolumeBackend.
VolumeAccess* g_override = nullptr;
VolumeAccess* g_selected = nullptr;  // never destroyed, like the Win32 one
// Set even when no backend was selected, so a failed hoststack connection is not retried and the
// Win32 backend stays in use.
bool g_chosen = false;

VolumeAccess& Win32Access() {
  // Never destroyed: the watcher thread and static destruction may still
  // reach volumes while the process ends.
  static VolumeAccess* const access = MakeWin32VolumeAccess().release();
  return *access;
}

}  // namespace

std::unique_ptr<VolumeAccess> MakeWin32VolumeAccess() { return std::make_unique<Win32VolumeAccess>(); }

void SelectVolumeBackend() {
  if (g_chosen) return;
  g_chosen = true;
#ifdef CW_HOSTSTACK_BACKEND
  if (RunningUnderWine()) g_selected = ConnectHoststackVolumeAccess().release();
#endif
}

VolumeAccess& Volumes() {
  if (g_override != nullptr) return *g_override;
  return g_selected != nullptr ? *g_selected : Win32Access();
}

// Returns the previous override so a caller can restore it; passing null goes back to the normal
// choice.
VolumeAccess* SetVolumes(VolumeAccess* access) { return std::exchange(g_override, access); }

}  // namespace cw
