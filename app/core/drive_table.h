// The drive table: which drive letters carry a mounted security area, which
// one is the open area, and the filter driver's control device.
//
// One object per program, constructed at program load. It opens the area,
// mounts images through the mount tool "vd.exe" (mount_tool.h), runs the
// dismount sequence, keeps the Explorer visibility (explorer_policy.h) and
// labels (drive_labels.h) of its letters, and hands the sector key to the
// filter driver (filter_control.h). Volumes, letters and the filter's
// control device are reached only through the volume module
// (volume_access.h). It shows no windows: what the user must be told comes
// back as a result.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "boot_sector.h"
#include "drive_labels.h"
#include "filter_control.h"
#include "verifier.h"
#include "volume_access.h"

namespace cw {

struct AppState;
class RecordStore;

constexpr int kDriveEntries = 30;
constexpr int kDriveTypeFlags = 5;

// Results of Open besides a drive index.
constexpr int kOpenCancelled = -10;
constexpr int kOpenDamaged = -100;
constexpr int kMountFailed = -1;
constexpr int kMountNoLetter = -2;

// Results of VolumeInUse besides 0 (free).
constexpr int kVolumeNotOpened = -1;
constexpr int kVolumeFilesOpen = -2;
constexpr int kVolumeNotUnlocked = -5;

// Control codes of the virtual disk driver on a mounted volume.
constexpr DWORD IOCTL_VDISK_CLOSE_IMAGE = 0x8000E004;
constexpr DWORD IOCTL_VDISK_WATCH_PROCESS = 0x8000E014;

// ProcessWatchRecord: byte 0 removable-media mode, byte 1 drive index,
// bytes 2..3 zero, bytes 4..7 the exit event handle.
constexpr std::size_t kProcessWatchRecordSize = 1 + 1 + 2 + 4;

constexpr wchar_t kDisplayName[] = L"Cordwain";
constexpr DWORD kMountSettleMs = 500;

// Results of HandOverSectorKey.
constexpr int kKeyHandedOver = 0;
constexpr int kKeyNoFilter = -1;
constexpr int kKeyInvalidVolume = -2;
constexpr int kKeyAttachFailed = -3;

// What Open tells besides its result, for the caller to show: how the
// sector key hand-over of a newly mounted drive ended (see
// KeyHandOverFailureText), and how saving the record ended when a new area
// gave it its serial (see RecordFailureText).
struct OpenReport {
  int keyResult = kKeyHandedOver;
  int saveResult = 0;
};

struct DriveEntry {
  std::int16_t type = -1;
  std::uint32_t inUse = 0;
  std::int32_t driveIndex = -1;  // -1 when not mounted
  std::uintptr_t treeItem = 0;
  std::wstring path;
  std::wstring drive;        // "%c:"
  std::wstring displayName;  // "Cordwain"
  Verifier verifierCopy{};
};

class DriveTable {
 public:
  // Creates the area image of `imagePath` (the size dialog) for mount
  // number `mountNumber`; true when it ended with OK.
  using AreaCreator = std::function<bool(const std::wstring& imagePath, int mountNumber)>;

  // The table works for the program state `app` (its mode, work folder,
  // exit event and mount counter, read when the table works: start-up fills
  // them in after the table exists) and keeps the area's serial, verifier
  // and label in `records`. Both outlive the table.
  //
  // Program load: chooses the volume backend, writes the filter driver from
  // resource 250, registers and starts service FeCordwain, opens
  // "\\.\FeCordwain".
  DriveTable(AppState& app, RecordStore& records);
  // With a filter control device given by the caller (or none).
  DriveTable(AppState& app, RecordStore& records, std::unique_ptr<DeviceHandle> filter);
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  bool hasFilter() const { return filter_.present(); }
  int current() const { return current_; }
  DriveEntry& entry(int i) { return entries_[static_cast<std::size_t>(i)]; }
  bool typeFlag(int type) const { return typeFlags_[static_cast<std::size_t>(type)]; }
  void set_area_creator(AreaCreator creator) { createArea_ = std::move(creator); }
  // Drive-icon labels are kept on Windows 2000 only; decided at construction.
  void set_explorer_labels(bool on) { explorerLabels_ = on; }
  // 3 in desktop mode, 0 in removable-media mode.
  int MountNumber() const;

  // Bit i set when entry i is mounted.
  std::uint32_t DriveMask() const;

  // Opens the security area: the index of the open area's drive, or a
  // negative result (see above). `entered` is the verifier of the password
  // the user gave, which deciphers the image's header. `report`, when
  // given, is filled in (as it starts when there is nothing to tell).
  int Open(int reallocate, const Verifier& entered, OpenReport* report = nullptr);

  // Mounts `imagePath` through the mount tool on the highest free letter:
  // the drive index, kMountFailed or kMountNoLetter. With `settle` it waits
  // kMountSettleMs before it returns; Open waits only after the key
  // hand-over instead, so that the drive is keyed as early as it can be.
  // With `armSerial` the filter gets the attach record for the letter and
  // that volume serial before the tool runs (and encryption on), so that
  // it keys the volume as it mounts; a failed mount withdraws the record.
  int Mount(const std::wstring& imagePath, int mountNumber, bool settle = true,
            std::optional<std::uint32_t> armSerial = std::nullopt);

  // Dismount sequence for one drive (with force: no volume lock). 0 or the
  // negative step that failed.
  int Unmount(int driveIndex, bool force);
  int UnmountCurrent();
  int UnmountOthers();
  // 0 when drive `driveIndex` can be locked (no files open), or a
  // kVolume... result.
  int VolumeInUse(int driveIndex);

  // The open area's volume label: ApplyVolumeLabel sets the record's label
  // (or the default) on the drive, false when the volume refused it;
  // KeepVolumeLabel copies the drive's label back into the record when it
  // is shorter than 24 characters.
  bool ApplyVolumeLabel(int driveIndex);
  void KeepVolumeLabel(int driveIndex);

  // Volume check of drive `driveIndex`, then attach record and encryption
  // on: a kKey... result (see KeyHandOverFailureText).
  int HandOverSectorKey(int driveIndex);

 private:
  // The drive-icon label of the drive, on Windows 2000 only.
  void SetExplorerLabel(int driveIndex);
  void RestoreExplorerLabel(int driveIndex);
  // After every mount and unmount: counts the change and tells vprobe.
  void DrivesChanged();

  AppState& app_;
  RecordStore& records_;
  std::array<bool, kDriveTypeFlags> typeFlags_{};
  int current_ = -1;
  std::array<DriveEntry, kDriveEntries> entries_{};
  FilterControl filter_;
  AreaCreator createArea_;
  bool explorerLabels_ = false;
};

// What the user is told when the sector key hand-over of drive `driveIndex`
// ended with `keyResult`; empty when there is nothing to tell.
std::wstring KeyHandOverFailureText(int keyResult, int driveIndex);

// The program's table (set by the program at load).
DriveTable* Drives();
void SetDrives(DriveTable* table);

}  // namespace cw
