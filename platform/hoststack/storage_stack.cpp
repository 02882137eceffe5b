// storage_stack.cpp - loading the drivers and binding images, volumes and
// letters.
#include "storage_stack.h"

#include <cstdio>
#include <vector>

#include "disk_block_device.h"
#include "fat32_format.h"
#include "fat_fs_driver.h"
#include "fd_disk.h"
#include "nk_host.h"

extern "C" NTSTATUS FdCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
extern "C" NTSTATUS FeCordwainDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace cw::hoststack {

namespace {

// Drive of the host file system for the disk driver's image names.
constexpr char kHostDrive = '#';

bool ValidDevice(int device) { return device >= 0 && device < kDiskDevices; }

bool ValidLetter(char letter) { return letter >= 'A' && letter <= 'Z'; }

}  // namespace

StorageStack::~StorageStack() { Stop(); }

NTSTATUS StorageStack::Start() {
  if (started_) return STATUS_SUCCESS;
  NTSTATUS status = NkMapDriveToHostFolder(kHostDrive, "/");
  if (!NT_SUCCESS(status)) return status;
  status = NkLoadDriver(FdCordwainDriverEntry, "FdCordwain", &fdDriver_);
  if (NT_SUCCESS(status)) status = NkLoadDriver(FeCordwainDriverEntry, "FeCordwain", &feDriver_);
  if (NT_SUCCESS(status)) status = NkLoadDriver(CwFatDriverEntry, "CwFat", &fsDriver_);
  if (!NT_SUCCESS(status)) {
    if (feDriver_ != nullptr) NkUnloadDriver(feDriver_);
    if (fdDriver_ != nullptr) NkUnloadDriver(fdDriver_);
    feDriver_ = fdDriver_ = nullptr;
    NkUnmapDrive(kHostDrive);
    return status;
  }
  started_ = true;
  return STATUS_SUCCESS;
}

void StorageStack::Stop() {
  if (!started_) return;
  for (int d = 0; d < kDiskDevices; ++d) {
    if (volumes_[d] != nullptr && !NT_SUCCESS(Dismount(d))) {
      std::fprintf(stderr, "hoststack: volume on disk %d still has open files; written back and left\n", d);
    }
    if (imageOpen_[d] && volumes_[d] == nullptr) CloseImage(d);
  }
  // The filter's control device and every filter go with its unload; the
  // disk driver waits for its workers. A driver with requests in flight
  // has no unload routine and stays.
  if (fsDriver_ != nullptr && !FatHasVolumes(fsDriver_)) {
    NkUnloadDriver(fsDriver_);
    fsDriver_ = nullptr;
  }
  if (feDriver_ != nullptr && NkUnloadDriver(feDriver_)) feDriver_ = nullptr;
  if (fdDriver_ != nullptr && fsDriver_ == nullptr && NkUnloadDriver(fdDriver_)) fdDriver_ = nullptr;
  NkUnmapDrive(kHostDrive);
  started_ = false;
}

PDEVICE_OBJECT StorageStack::Disk(int device) const {
  if (!ValidDevice(device)) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, "\\Device\\FdCordwain\\FdCordwain%d", device);
  return NkLookupDevice(name);
}

ULONG StorageStack::OpenFileCount(int device) const {
  if (!ValidDevice(device) || volumes_[device] == nullptr) return 0;
  return FatOpenFileCount(volumes_[device]);
}

int StorageStack::DeviceOfLetter(char letter) const {
  for (int d = 0; d < kDiskDevices; ++d) {
    if (letters_[d] != 0 && letters_[d] == letter) return d;
  }
  return -1;
}

NTSTATUS StorageStack::DiskControl(int device, ULONG code, const void* input, ULONG inputLength,
                                   void* output, ULONG outputLength, ULONG_PTR* information) {
  PDEVICE_OBJECT disk = Disk(device);
  if (disk == nullptr) return STATUS_NO_SUCH_DEVICE;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS status =
      NkSendDeviceControl(disk, nullptr, code, input, inputLength, output, outputLength, &iosb);
  if (information != nullptr) *information = iosb.Information;
  if (NT_SUCCESS(status) && code == IOCTL_VDISK_CLOSE_IMAGE) imageOpen_[device] = false;
  return status;
}

NTSTATUS StorageStack::FilterControl(ULONG code, const void* input, ULONG inputLength, void* output,
                                     ULONG outputLength, ULONG_PTR* information) {
  PDEVICE_OBJECT control = NkLookupDevice("\\Device\\FeCordwain");
  if (control == nullptr) return STATUS_NO_SUCH_DEVICE;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS status =
      NkSendDeviceControl(control, nullptr, code, input, inputLength, output, outputLength, &iosb);
  if (information != nullptr) *information = iosb.Information;
  return status;
}

NTSTATUS StorageStack::OpenImage(int device, const std::string& hostPath, uint64_t createSize, bool readOnly) {
  if (!ValidDevice(device) || hostPath.empty() || hostPath[0] != '/') return STATUS_INVALID_PARAMETER;
  return OpenNamedImage(device, std::string("\\??\\") + kHostDrive + ":" + hostPath, createSize, readOnly);
}

NTSTATUS StorageStack::OpenImageOnVolume(int device, char letter, const std::string& pathInVolume,
                                         uint64_t createSize, bool readOnly) {
  if (!ValidDevice(device) || pathInVolume.size() < 2 || pathInVolume[0] != '/') return STATUS_INVALID_PARAMETER;
  const int carrier = DeviceOfLetter(letter);
  if (carrier < 0 || carrier == device || volumes_[carrier] == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  return OpenNamedImage(device, std::string("\\??\\") + letter + ":" + pathInVolume, createSize, readOnly);
}

NTSTATUS StorageStack::OpenNamedImage(int device, const std::string& objectName, uint64_t createSize,
                                      bool readOnly) {
  // The record names the image in the system's ANSI code page, which on the
  // kernel stand-in is UTF-8: the path's bytes go as they are, so a folder
  // named in any language is the folder the disk opens.
  std::string name;
  for (char c : objectName) name += c == '/' ? '\\' : c;
  if (name.size() > 0xFFFF) return STATUS_OBJECT_NAME_INVALID;
  std::vector<uint8_t> record(FD_IMAGE_RECORD_SIZE(name.size()), 0);
  const auto size = static_cast<long long>(createSize);
  const auto length = static_cast<unsigned short>(name.size());
  std::memcpy(record.data(), &size, 8);
  record[8] = readOnly ? 1 : 0;
  std::memcpy(record.data() + 10, &length, 2);
  std::memcpy(record.data() + 12, name.data(), name.size());
  const NTSTATUS status = DiskControl(device, IOCTL_VDISK_OPEN_IMAGE, record.data(),
                                      static_cast<ULONG>(record.size()), nullptr, 0, nullptr);
  if (NT_SUCCESS(status)) imageOpen_[device] = true;
  return status;
}

NTSTATUS StorageStack::CloseImage(int device) {
  if (!ValidDevice(device)) return STATUS_INVALID_PARAMETER;
  if (volumes_[device] != nullptr) return STATUS_ACCESS_DENIED;
  return DiskControl(device, IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0, nullptr);
}

NTSTATUS StorageStack::Format(int device, bool quick, const std::function<bool(uint32_t)>& progress) {
  if (!ValidDevice(device)) return STATUS_INVALID_PARAMETER;
  if (volumes_[device] != nullptr) return STATUS_ACCESS_DENIED;
  NTSTATUS status = STATUS_SUCCESS;
  std::unique_ptr<DiskBlockDevice> blocks = DiskBlockDevice::Open(Disk(device), &status);
  if (blocks == nullptr) return status;
  if (!blocks->Writable()) return STATUS_MEDIA_WRITE_PROTECTED;
  Fat32FormatOptions options;
  options.quick = quick;
  options.progress = progress;
  switch (Fat32Format(*blocks, options)) {
    case FormatResult::kOk: return STATUS_SUCCESS;
    case FormatResult::kCancelled: return STATUS_CANCELLED;
    case FormatResult::kIoError: return static_cast<NTSTATUS>(0xC0000185L);  // device I/O error
    default: return STATUS_INVALID_PARAMETER;  // too small or too large for FAT32
  }
}

NTSTATUS StorageStack::Mount(int device, char letter) {
  if (!ValidDevice(device) || !ValidLetter(letter)) return STATUS_INVALID_PARAMETER;
  if (volumes_[device] != nullptr || DeviceOfLetter(letter) >= 0) return STATUS_OBJECT_NAME_COLLISION;
  PDEVICE_OBJECT disk = Disk(device);
  if (disk == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS status = NkMapDriveToDevice(letter, disk);
  if (!NT_SUCCESS(status)) return status;
  status = FatMountVolume(fsDriver_, disk, &volumes_[device]);
  if (!NT_SUCCESS(status)) {
    NkUnmapDrive(letter);
    return status;
  }
  letters_[device] = letter;
  return STATUS_SUCCESS;
}

NTSTATUS StorageStack::Dismount(int device) {
  if (!ValidDevice(device)) return STATUS_INVALID_PARAMETER;
  if (volumes_[device] == nullptr) return STATUS_SUCCESS;
  const NTSTATUS status = FatDismountVolume(volumes_[device]);
  if (!NT_SUCCESS(status)) return status;
  volumes_[device] = nullptr;
  NkUnmapDrive(letters_[device]);
  letters_[device] = 0;
  return STATUS_SUCCESS;
}

}  // namespace cw::hoststack
