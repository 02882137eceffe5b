// storage_stack.h - the storage stack of one machine on the kernel
// stand-in: the FdCordwain disk driver, the FeCordwain filter driver and
// the CwFat file system, loaded as the system would load them, with
// images bound to disk devices, volumes mounted on them and drive letters
// leading to the disks.
//
// Not thread-safe: the owner serialises calls (the file system itself
// serialises the requests that reach a volume).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "nk_kernel.h"

namespace cw::hoststack {

constexpr int kDiskDevices = 4;

class StorageStack {
 public:
  StorageStack() = default;
  ~StorageStack();
  StorageStack(const StorageStack&) = delete;
  StorageStack& operator=(const StorageStack&) = delete;

  // Loads the three drivers. The host file system is reachable for the
  // disk driver under the object name "\??\#:\<absolute host path>".
  NTSTATUS Start();
  // Dismounts every volume (open files or not), closes every image and
  // unloads the drivers. Safe to call more than once.
  void Stop();

  // Binds a host image file to disk device `device` (0..3) as the mount
  // tool does; `createSize` > 0 creates a missing image of that size.
  // `readOnly` opens an existing image for reading only: the disk is then
  // write protected and its volume mounts read-only.
  NTSTATUS OpenImage(int device, const std::string& hostPath, uint64_t createSize, bool readOnly = false);
  // The same for an image file on the mounted volume of drive `letter` of
  // this stack, `pathInVolume` ("/folder/name") below its root: the disk
  // driver reads and writes it through that volume's file system and disk,
  // never through the host's view of the volume.
  NTSTATUS OpenImageOnVolume(int device, char letter, const std::string& pathInVolume, uint64_t createSize,
                             bool readOnly = false);
  // Formats the image on `device` as FAT32 (no volume may be mounted;
  // STATUS_MEDIA_WRITE_PROTECTED on a read-only image).
  // `progress` as for Fat32Format; returns STATUS_CANCELLED when stopped.
  NTSTATUS Format(int device, bool quick, const std::function<bool(uint32_t)>& progress);
  // Mounts the file system on `device` and gives it drive letter `letter`.
  NTSTATUS Mount(int device, char letter);
  // Writes back and dismounts the volume on `device` and removes its
  // letter; refused with STATUS_ACCESS_DENIED while files are open.
  NTSTATUS Dismount(int device);
  // Closes the image of `device` (IOCTL_VDISK_CLOSE_IMAGE).
  NTSTATUS CloseImage(int device);

  // A control request to the filter's control device "\\.\FeCordwain".
  NTSTATUS FilterControl(ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG_PTR* information);
  // A control request to a disk device, as sent on "\\.\X:".
  NTSTATUS DiskControl(int device, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, ULONG_PTR* information);

  PDEVICE_OBJECT Disk(int device) const;
  // The disk device number holding drive `letter`, or -1.
  int DeviceOfLetter(char letter) const;
  char LetterOf(int device) const { return letters_[device]; }
  bool Mounted(int device) const { return volumes_[device] != nullptr; }
  // File objects open on the volume of `device` (0 when none is mounted).
  ULONG OpenFileCount(int device) const;

 private:
  // Binds the image named `objectName` in the kernel's name space.
  NTSTATUS OpenNamedImage(int device, const std::string& objectName, uint64_t createSize, bool readOnly);

  bool started_ = false;
  PDRIVER_OBJECT fdDriver_ = nullptr;
  PDRIVER_OBJECT feDriver_ = nullptr;
  PDRIVER_OBJECT fsDriver_ = nullptr;
  std::array<PDEVICE_OBJECT, kDiskDevices> volumes_{};
  std::array<char, kDiskDevices> letters_{};
  std::array<bool, kDiskDevices> imageOpen_{};
};

}  // namespace cw::hoststack
