#include "drive_table.h"

#include <cstring>
#include <ctime>
#include <cwctype>

#include "app_state.h"
#include "debug_output.h"
#include "driver_install.h"
#include "filter_attach.h"
#include "handles.h"
#include "process.h"
#include "header_env_win32.h"
#include "record_store.h"
#include "resources.h"
#include "watcher.h"
#include "wide.h"

namespace cw {
namespace {

DriveTable* g_drives = nullptr;

constexpr UINT kFilterDriverResource = 250;
constexpr DWORD kMountWaitSliceMs = 10;
constexpr DWORD kShortPathMax = 260;
constexpr DWORD kDefaultLabelMaxBytes = 255;
constexpr wchar_t kPolicyKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
constexpr wchar_t kDriveIconsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons";
constexpr wchar_t kDefaultLabelKey[] = L"DefaultLabel";
constexpr wchar_t kFilterDevice[] = L"\\\\.\\FeCordwain";
constexpr wchar_t kOurDevicePrefix[] = L"\\Device\\FdCordwain\\FdCordwain";

DWORD ReadPolicyBits(HKEY key, const wchar_t* name) {
  DWORD value = 0, type = 0, size = sizeof value;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return value;
}

void WritePolicyBits(HKEY key, const wchar_t* name, DWORD value) {
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void WriteLittleEndian32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t ReadLittleEndian32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Bytes read from the start of the image, at most `size`; 0 when it cannot
// be opened.
std::size_t ReadImageStart(const std::wstring& imagePath, std::uint8_t* buffer, std::size_t size) {
  fw::UniqueHandle image(::CreateFileW(imagePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  if (!image) return 0;
  DWORD read = 0;
  if (!::ReadFile(image.get(), buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
  return read;
}

bool WriteImageStart(const std::wstring& imagePath, const std::uint8_t* buffer, std::size_t size) {
  fw::UniqueHandle image(::CreateFileW(imagePath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr));
  if (!image) return false;
  DWORD written = 0;
  return ::WriteFile(image.get(), buffer, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

// Stamps the serial of `boot` (the image's first sector) into the backup
// boot sector as well, where the boot sector says it lies, so that the two
// copies agree; a boot sector naming no usable backup is left alone.
bool WriteBackupSerial(const std::wstring& imagePath, const std::uint8_t* boot) {
  const std::uint16_t reserved = static_cast<std::uint16_t>(boot[kBootReservedOffset] | boot[kBootReservedOffset + 1] << 8);
  const std::uint16_t backup = static_cast<std::uint16_t>(boot[kBootBackupOffset] | boot[kBootBackupOffset + 1] << 8);
  if (backup == 0 || backup >= reserved) return true;
  fw::UniqueHandle image(::CreateFileW(imagePath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr));
  if (!image) return false;
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(backup) * kSectorBytes + kBootSerialOffset;
  DWORD written = 0;
  return ::SetFilePointerEx(image.get(), at, nullptr, FILE_BEGIN) &&
         ::WriteFile(image.get(), boot + kBootSerialOffset, 4, &written, nullptr) && written == 4;
}

// Runs the mount tool `program` hidden with `commandLine` and waits for it,
// repainting the program's windows meanwhile. False when it could not be
// started; `exitCode` is 0 when it cannot be read.
bool RunMountTool(const std::wstring& program, const std::wstring& commandLine, DWORD* exitCode) {
  fw::UniqueHandle process;
  DWORD error = 0;
  if (!fw::StartHidden(program, commandLine, &process, &error)) return false;
  while (::WaitForSingleObject(process.get(), kMountWaitSliceMs) == WAIT_TIMEOUT) {
    // Input given while the tool runs is dropped on purpose; only painting
    // goes through.
    MSG msg;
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

}  // namespace

void MakeLetterVisible(int driveIndex) {
  fw::UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return;  // no policy key: nothing hides any letter
  }
  const DWORD bit = 1u << driveIndex;
  WritePolicyBits(key.get(), L"NoDrives", ReadPolicyBits(key.get(), L"NoDrives") & ~bit);
  WritePolicyBits(key.get(), L"NoViewOnDrive", ReadPolicyBits(key.get(), L"NoViewOnDrive") & ~bit);
}

bool IsWindows2000() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
}

std::wstring DriveLabelOrDefault() {
  std::wstring label = ToWide(Record().record.label());
  if (label.empty()) {
    label = App().removable ? kRemovableLabel : kDesktopLabel;
    Record().record.set_label(ToU16(label));
  }
  return label;
}

DriveTable::DriveTable() {
  SelectVolumeBackend();
  explorerLabels_ = IsWindows2000();
  const int written = WriteDriverFile(kFilterDriverFile, kFilterDriverResource);
  if (written != kDriverWritten) Report(L"WriteDriverFile(%ws) : %d\n", kFilterDriverFile, written);
  const int registered = RegisterDriverService(kFilterServiceName, kFilterDriverFile);
  if (registered != kServiceStarted) Report(L"RegisterDriverService(%ws) : %d\n", kFilterServiceName, registered);
  filter_ = Volumes().OpenDevice(kFilterDevice);
}

DriveTable::DriveTable(std::unique_ptr<DeviceHandle> filter) : filter_(std::move(filter)) {}

int DriveTable::MountNumber() { return App().removable ? 0 : 3; }

std::uint32_t DriveTable::DriveMask() const {
  std::uint32_t mask = 0;
  for (int i = 0; i < kDriveEntries; ++i) {
    if (entries_[static_cast<std::size_t>(i)].driveIndex != -1) mask |= 1u << i;
  }
  return mask;
}

int DriveTable::Open(int reallocate) {
  if (current_ >= 0 && entries_[static_cast<std::size_t>(current_)].driveIndex >= 0) return current_;
  AppState& app = App();
  SecurityRecord& record = Record().record;
  const int mountNumber = MountNumber();

  bool created = false;
  if (::GetFileAttributesW(app.imagePath.c_str()) == INVALID_FILE_ATTRIBUTES || reallocate != 0) {
    if (!createArea_) {
      Report(L"Open : no size dialog to create %ws\n", app.imagePath.c_str());
      return kOpenCancelled;
    }
    if (!createArea_(app.imagePath, mountNumber)) return kOpenCancelled;
    created = true;
  } else {
    Verifier entered = ComputeVerifier(ToU16(app.currentPassword));
    DecipherImageHeader(record.verifier(), entered);
    entered.fill(0);
  }

  std::uint8_t boot[kHeaderProbeSize] = {};
  if (ReadImageStart(app.imagePath, boot, sizeof boot) != sizeof boot || !IsPlainHeader(boot, sizeof boot)) {
    return kOpenDamaged;
  }
  if (created) {
    const std::uint32_t serial = static_cast<std::uint32_t>(std::time(nullptr));
    WriteLittleEndian32(boot + kBootSerialOffset, serial);
    // The record takes the serial only once the image carries it: a record
    // pointing at a serial the image lacks would refuse the area from now on.
    if (!WriteImageStart(app.imagePath, boot, sizeof boot) || !WriteBackupSerial(app.imagePath, boot)) {
      ReportLastError(L"Open WriteFile");
      return kOpenDamaged;
    }
    record.set_serial(serial);
    Record().Save();
  }
  if (ReadLittleEndian32(boot + kBootSerialOffset) != record.serial()) return kOpenDamaged;

  // The image's serial was checked against the record: the filter can
  // take the key for it before the drive exists.
  const int drive = Mount(app.imagePath, mountNumber, false, record.serial());
  if (drive < 0) return drive;

  DriveEntry& e = entries_[static_cast<std::size_t>(drive)];
  e.type = 0;
  e.inUse = 1;
  e.driveIndex = drive;
  e.drive = std::wstring{DriveLetter(drive), L':'};
  e.displayName = kDisplayName;
  e.verifierCopy = record.verifier();
  typeFlags_[0] = true;
  current_ = drive;

  // Nothing written before the filter holds the key is enciphered: the
  // key goes over at once, the mount's settle wait only after it.
  HandOverSectorKey(drive, app.mainWindow);
  ::Sleep(kMountSettleMs);
  return drive;
}

std::wstring MountCommandLine(const std::wstring& tool, int mountNumber, const std::wstring& imagePath, int sizeMiB,
                              wchar_t letter) {
  return fw::CommandLine(tool, fw::FormatStr(L"/mount %d %s %dM %c:", mountNumber,
                                             fw::QuoteArgument(imagePath).c_str(), sizeMiB, letter));
}

int DriveTable::Mount(const std::wstring& imagePath, int mountNumber, bool settle,
                      std::optional<std::uint32_t> armSerial) {
  int sizeMiB = 0;
  {
    fw::UniqueHandle image(::CreateFileW(imagePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size = {};
    if (!image || !::GetFileSizeEx(image.get(), &size)) return kMountFailed;
    sizeMiB = static_cast<int>(size.QuadPart >> 20);
  }

  wchar_t shortPath[kShortPathMax] = {};
  const DWORD shortLength = ::GetShortPathNameW(imagePath.c_str(), shortPath, kShortPathMax);
  const std::wstring path = shortLength > 0 && shortLength < kShortPathMax ? std::wstring(shortPath) : imagePath;

  const DWORD used = Volumes().LogicalDrives();
  int drive = -1;
  for (int i = 25; i >= 1; --i) {  // Z: down to B:; A: is never taken
    if ((used & (1u << i)) == 0) {
      drive = i;
      break;
    }
  }
  if (drive < 0) return kMountNoLetter;
  const wchar_t letter = DriveLetter(drive);

  MakeLetterVisible(drive);
  SetExplorerLabel(drive);

  // Armed before the letter exists, the filter attaches to the volume while
  // it mounts, before any program can write to it.
  bool armed = false;
  if (armSerial.has_value() && filter_) {
    const FilterAttachRecord attach = MakeFilterAttachRecord(
        static_cast<std::uint32_t>(drive), App().removable ? DRIVE_REMOVABLE : DRIVE_FIXED, *armSerial);
    armed = SendFilter(IOCTL_FILTER_ATTACH_DRIVE, attach.data(), static_cast<DWORD>(attach.size())) &&
            SendFilter(IOCTL_FILTER_ENABLE, nullptr, 0);
  }
  const auto disarm = [&] {
    if (!armed) return;
    const auto index = static_cast<std::uint32_t>(drive);
    SendFilter(IOCTL_FILTER_DETACH_DRIVE, &index, sizeof index);
  };

  const std::wstring tool = App().WorkPath(L"vd.exe");
  DWORD exitCode = 0;
  if (!RunMountTool(tool, MountCommandLine(tool, mountNumber, path, sizeMiB, letter), &exitCode)) {
    const DWORD error = ::GetLastError();
    disarm();
    MakeLetterVisible(drive);
    ReportErrorCode(error);
    RestoreExplorerLabel(drive);
    return kMountNoLetter;
  }
  if (exitCode != 0) {
    disarm();
    RestoreExplorerLabel(drive);
    MakeLetterVisible(drive);
    return kMountFailed;
  }

  std::uint8_t watch[kProcessWatchRecordSize] = {};
  watch[0] = App().removable ? 1 : 0;
  watch[1] = static_cast<std::uint8_t>(drive);
  WriteLittleEndian32(watch + 4, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(App().exitEvent.get())));
  std::unique_ptr<DeviceHandle> volume = Volumes().OpenVolume(letter);
  if (!volume || !volume->Control(IOCTL_VDISK_WATCH_PROCESS, watch, sizeof watch)) {
    ReportErrorCode(::GetLastError());
  }
  volume.reset();

  entries_[static_cast<std::size_t>(drive)].driveIndex = drive;
  ++App().mountGeneration;
  TellProbeTheDrives(this);
  if (settle) ::Sleep(kMountSettleMs);
  return drive;
}

int DriveTable::Unmount(int driveIndex, bool force) {
  const wchar_t letter = DriveLetter(driveIndex);
  MakeLetterVisible(driveIndex);

  int result = 0;
  std::unique_ptr<DeviceHandle> volume = Volumes().OpenVolume(letter);
  if (!volume) {
    result = -1;
  } else if (!force && !volume->Lock()) {
    result = -2;
  } else if (!volume->Control(IOCTL_VDISK_CLOSE_IMAGE)) {
    result = -3;
  } else if (!volume->Dismount()) {
    result = -4;
  } else if (!force && !volume->Unlock()) {
    result = -5;
  }
  if (result != 0) ReportErrorCode(::GetLastError());
  volume.reset();

  if (result == 0 && !Volumes().RemoveLetter(letter)) {
    result = -6;
    ReportErrorCode(::GetLastError());
  }
  if (result == 0) entries_[static_cast<std::size_t>(driveIndex)].driveIndex = -1;
  ++App().mountGeneration;
  TellProbeTheDrives(this);
  RestoreExplorerLabel(driveIndex);
  return result;
}

int DriveTable::UnmountCurrent() {
  if (current_ < 0) return 0;
  DriveEntry& e = entries_[static_cast<std::size_t>(current_)];
  if (e.driveIndex < 0) return 0;
  const int drive = e.driveIndex;
  const int result = Unmount(drive, true);
  if (result != 0) return result;
  const std::uint32_t detach = static_cast<std::uint32_t>(drive);
  SendFilter(IOCTL_FILTER_DETACH_DRIVE, &detach, sizeof detach);
  if (Record().loaded && Record().record.serial() != 0) EncipherImageHeader(Record().record.verifier());
  e.driveIndex = -1;
  current_ = -1;
  typeFlags_[0] = false;
  return 0;
}

int DriveTable::UnmountOthers() {
  for (int i = 0; i < kDriveEntries; ++i) {
    if (i == current_) continue;
    DriveEntry& e = entries_[static_cast<std::size_t>(i)];
    if (e.driveIndex == -1) continue;
    if (Unmount(e.driveIndex, true) == 0) {
      SendFilter(IOCTL_FILTER_DISABLE, nullptr, 0);
      e.driveIndex = -1;
    }
    if (e.type >= 0 && e.type < kDriveTypeFlags) typeFlags_[static_cast<std::size_t>(e.type)] = false;
  }
  return 0;
}

int DriveTable::VolumeInUse(int driveIndex) {
  std::unique_ptr<DeviceHandle> volume = Volumes().OpenVolume(DriveLetter(driveIndex));
  if (!volume) return kVolumeNotOpened;
  if (!volume->Lock()) return kVolumeFilesOpen;
  if (!volume->Unlock()) return kVolumeNotUnlocked;
  return 0;
}

bool DriveTable::ApplyVolumeLabel(int driveIndex) {
  if (!Volumes().SetLabel(DriveLetter(driveIndex), DriveLabelOrDefault())) return false;
  SetExplorerLabel(driveIndex);
  return true;
}

void DriveTable::KeepVolumeLabel(int driveIndex) {
  VolumeInformation info;
  if (!Volumes().QueryVolume(DriveLetter(driveIndex), &info)) return;
  if (info.label.size() <= kRecordLabelMaxChars) Record().record.set_label(ToU16(info.label));
}

void DriveTable::SetExplorerLabel(int driveIndex) {
  if (!explorerLabels_) return;
  fw::UniqueKey icons;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveIconsKey, 0, KEY_ALL_ACCESS, icons.put()) != ERROR_SUCCESS) return;
  const wchar_t letterName[2] = {DriveLetter(driveIndex), L'\0'};
  fw::UniqueKey letterKey, labelKey;
  if (::RegCreateKeyExW(icons.get(), letterName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, letterKey.put(), nullptr) !=
          ERROR_SUCCESS ||
      ::RegCreateKeyExW(letterKey.get(), kDefaultLabelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, labelKey.put(),
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring label = DriveLabelOrDefault();
  ::RegSetValueExW(labelKey.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(label.data()),
                   static_cast<DWORD>(label.size() * sizeof(wchar_t)));
}

void DriveTable::RestoreExplorerLabel(int driveIndex) {
  if (!explorerLabels_) return;
  fw::UniqueKey icons, letterKey;
  const wchar_t letterName[2] = {DriveLetter(driveIndex), L'\0'};
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveIconsKey, 0, KEY_ALL_ACCESS, icons.put()) != ERROR_SUCCESS ||
      ::RegOpenKeyExW(icons.get(), letterName, 0, KEY_ALL_ACCESS, letterKey.put()) != ERROR_SUCCESS) {
    return;
  }
  {
    fw::UniqueKey labelKey;
    if (::RegOpenKeyExW(letterKey.get(), kDefaultLabelKey, 0, KEY_QUERY_VALUE, labelKey.put()) != ERROR_SUCCESS) {
      return;
    }
    wchar_t text[kDefaultLabelMaxBytes / sizeof(wchar_t) + 1] = {};
    DWORD size = kDefaultLabelMaxBytes;
    DWORD type = 0;
    if (::RegQueryValueExW(labelKey.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      std::wstring label(text, size / sizeof(wchar_t));
      if (const std::size_t end = label.find(L'\0'); end != std::wstring::npos) label.resize(end);
      if (label.size() > kRecordLabelMaxChars) label.resize(kRecordLabelMaxChars);
      Record().record.set_label(ToU16(label));
    }
  }
  ::RegDeleteKeyW(letterKey.get(), kDefaultLabelKey);
}

bool DriveTable::SendFilter(DWORD code, const void* input, DWORD inputSize) {
  if (!filter_) return false;
  if (filter_->Control(code, input, inputSize)) return true;
  ReportErrorCode(::GetLastError());
  return false;
}

int DriveTable::HandOverSectorKey(int driveIndex, HWND owner) {
  if (!filter_) return kKeyNoFilter;
  const wchar_t letter = DriveLetter(driveIndex);
  VolumeAccess& volumes = Volumes();

  const UINT driveType = volumes.DriveType(letter);
  VolumeInformation info;
  volumes.QueryVolume(letter, &info);
  std::wstring target;
  const bool resolved = volumes.QueryLetter(letter, &target);
  const std::wstring prefix = kOurDevicePrefix;
  bool ours = resolved && target.size() >= prefix.size();
  for (std::size_t i = 0; ours && i < prefix.size(); ++i) {
    ours = std::towlower(target[i]) == std::towlower(prefix[i]);
  }
  if ((info.serial == 0 && info.maxComponentLength == 0 && info.flags == 0) || !ours) {
    fw::ShowFailure(owner, fw::FormatStr(L"Sheltrive Invalid Path. [%c:]", letter));
    return kKeyInvalidVolume;
  }

  const FilterAttachRecord attach = MakeFilterAttachRecord(static_cast<std::uint32_t>(driveIndex), driveType,
                                                           info.serial);
  if (!SendFilter(IOCTL_FILTER_ATTACH_DRIVE, attach.data(), static_cast<DWORD>(attach.size()))) {
    return kKeyAttachFailed;
  }
  SendFilter(IOCTL_FILTER_ENABLE, nullptr, 0);
  return kKeyHandedOver;
}

DriveTable* Drives() { return g_drives; }
void SetDrives(DriveTable* table) { g_drives = table; }

}  // namespace cw
