#include "drive_table.h"

#include <ctime>

#include "app_state.h"
#include "byte_order.h"
#include "debug_output.h"
#include "driver_install.h"
#include "explorer_policy.h"
#include "handles.h"
#include "header_env_win32.h"
#include "mount_tool.h"
#include "record_store.h"
#include "resources.h"
#include "watcher.h"
#include "wide.h"

namespace cw {
namespace {

DriveTable* g_drives = nullptr;

constexpr UINT kFilterDriverResource = 250;
constexpr DWORD kShortPathMax = 260;
constexpr wchar_t kFilterDevice[] = L"\\\\.\\FeCordwain";

// Program load: chooses the volume backend, installs and starts the filter
// driver and opens its control device (null when it is not there).
std::unique_ptr<DeviceHandle> StartFilter() {
  SelectVolumeBackend();
  const int written = WriteDriverFile(kFilterDriverFile, kFilterDriverResource);
  if (written != kDriverWritten) Report(L"WriteDriverFile(%ws) : %d\n", kFilterDriverFile, written);
  const int registered = RegisterDriverService(kFilterServiceName, kFilterDriverFile);
  if (registered != kServiceStarted) Report(L"RegisterDriverService(%ws) : %d\n", kFilterServiceName, registered);
  return Volumes().OpenDevice(kFilterDevice);
}

}  // namespace

DriveTable::DriveTable(AppState& app, RecordStore& records)
    : app_(app), records_(records), filter_(StartFilter()) {
  explorerLabels_ = IsWindows2000();
}

DriveTable::DriveTable(AppState& app, RecordStore& records, std::unique_ptr<DeviceHandle> filter)
    : app_(app), records_(records), filter_(std::move(filter)) {}

int DriveTable::MountNumber() const { return app_.removable ? 0 : 3; }

std::uint32_t DriveTable::DriveMask() const {
  std::uint32_t mask = 0;
  for (int i = 0; i < kDriveEntries; ++i) {
    if (entries_[static_cast<std::size_t>(i)].driveIndex != -1) mask |= 1u << i;
  }
  return mask;
}

int DriveTable::Open(int reallocate, const Verifier& entered, OpenReport* report) {
  OpenReport unused;
  OpenReport& told = report != nullptr ? *report : unused;
  told = OpenReport{};
  if (current_ >= 0 && entries_[static_cast<std::size_t>(current_)].driveIndex >= 0) return current_;
  SecurityRecord& record = records_.record;
  const std::wstring& imagePath = app_.imagePath;
  const int mountNumber = MountNumber();

  bool created = false;
  if (::GetFileAttributesW(imagePath.c_str()) == INVALID_FILE_ATTRIBUTES || reallocate != 0) {
    if (!createArea_) {
      Report(L"Open : no size dialog to create %ws\n", imagePath.c_str());
      return kOpenCancelled;
    }
    if (!createArea_(imagePath, mountNumber)) return kOpenCancelled;
    created = true;
  } else {
    DecipherImageHeader(app_, record.verifier(), entered);
  }

  std::uint8_t boot[kHeaderProbeSize] = {};
  if (ReadImageStart(imagePath, boot, sizeof boot) != sizeof boot || !IsPlainHeader(boot, sizeof boot)) {
    return kOpenDamaged;
  }
  if (created) {
    const std::uint32_t serial = static_cast<std::uint32_t>(std::time(nullptr));
    StampBootSerial(boot, serial);
    // The record takes the serial only once the image carries it: a record
    // pointing at a serial the image lacks would refuse the area from now on.
    if (!WriteImageStart(imagePath, boot, sizeof boot) || !WriteBackupSerial(imagePath, boot)) {
      ReportLastError(L"Open WriteFile");
      return kOpenDamaged;
    }
    record.set_serial(serial);
    told.saveResult = records_.Save();
  }
  if (BootSerial(boot) != record.serial()) return kOpenDamaged;

  // The image's serial was checked against the record: the filter can
  // take the key for it before the drive exists.
  const int drive = Mount(imagePath, mountNumber, false, record.serial());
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
  told.keyResult = HandOverSectorKey(drive);
  ::Sleep(kMountSettleMs);
  return drive;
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
  if (armSerial.has_value() && filter_.present()) {
    armed = filter_.Attach(drive, app_.removable ? DRIVE_REMOVABLE : DRIVE_FIXED, *armSerial) && filter_.Enable();
  }
  const auto disarm = [&] {
    if (armed) filter_.Detach(drive);
  };

  const std::wstring tool = app_.WorkPath(L"vd.exe");
  DWORD exitCode = 0;
  DWORD startError = 0;
  if (!RunMountTool(tool, MountCommandLine(tool, mountNumber, path, sizeMiB, letter), &exitCode, &startError)) {
    disarm();
    MakeLetterVisible(drive);
    ReportErrorCode(startError);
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
  watch[0] = app_.removable ? 1 : 0;
  watch[1] = static_cast<std::uint8_t>(drive);
  PutLe32(watch + 4, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(app_.exitEvent.get())));
  std::unique_ptr<DeviceHandle> volume = Volumes().OpenVolume(letter);
  if (!volume || !volume->Control(IOCTL_VDISK_WATCH_PROCESS, watch, sizeof watch)) {
    ReportErrorCode(::GetLastError());
  }
  volume.reset();

  entries_[static_cast<std::size_t>(drive)].driveIndex = drive;
  DrivesChanged();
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
  DrivesChanged();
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
  filter_.Detach(drive);
  if (records_.loaded && records_.record.serial() != 0) EncipherImageHeader(app_, records_.record.verifier());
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
      filter_.Disable();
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
  if (!Volumes().SetLabel(DriveLetter(driveIndex), DriveLabelOrDefault(records_.record, app_.removable))) return false;
  SetExplorerLabel(driveIndex);
  return true;
}

void DriveTable::KeepVolumeLabel(int driveIndex) {
  VolumeInformation info;
  if (!Volumes().QueryVolume(DriveLetter(driveIndex), &info)) return;
  if (info.label.size() <= kRecordLabelMaxChars) records_.record.set_label(ToU16(info.label));
}

void DriveTable::SetExplorerLabel(int driveIndex) {
  if (!explorerLabels_) return;
  cw::SetExplorerLabel(DriveLetter(driveIndex), DriveLabelOrDefault(records_.record, app_.removable));
}

void DriveTable::RestoreExplorerLabel(int driveIndex) {
  if (!explorerLabels_) return;
  if (const std::optional<std::wstring> label = TakeExplorerLabel(DriveLetter(driveIndex))) {
    records_.record.set_label(ToU16(*label));
  }
}

void DriveTable::DrivesChanged() {
  ++app_.mountGeneration;
  TellProbeTheDrives(app_.instanceName, this);
}

int DriveTable::HandOverSectorKey(int driveIndex) {
  if (!filter_.present()) return kKeyNoFilter;
  const wchar_t letter = DriveLetter(driveIndex);
  VolumeAccess& volumes = Volumes();

  const UINT driveType = volumes.DriveType(letter);
  VolumeInformation info;
  volumes.QueryVolume(letter, &info);
  std::wstring target;
  const bool ours = volumes.QueryLetter(letter, &target) && IsOurDiskDevice(target);
  if ((info.serial == 0 && info.maxComponentLength == 0 && info.flags == 0) || !ours) return kKeyInvalidVolume;

  if (!filter_.Attach(driveIndex, driveType, info.serial)) return kKeyAttachFailed;
  filter_.Enable();
  return kKeyHandedOver;
}

std::wstring KeyHandOverFailureText(int keyResult, int driveIndex) {
  if (keyResult != kKeyInvalidVolume) return {};
  return fw::FormatStr(L"Sheltrive Invalid Path. [%c:]", DriveLetter(driveIndex));
}

DriveTable* Drives() { return g_drives; }
void SetDrives(DriveTable* table) { g_drives = table; }

}  // namespace cw
