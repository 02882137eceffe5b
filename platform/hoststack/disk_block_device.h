// disk_block_device.h - a BlockDevice over a disk device of the kernel
// stand-in: sector reads and writes become read and write requests sent to
// the device (FdCordwain serving an image), as a file system sends its
// metadata transfers to the disk under its volume.
#pragma once

#include <cstring>
#include <memory>

#include "block_device.h"
#include "nk_kernel.h"

namespace cw::hoststack {

class DiskBlockDevice final : public BlockDevice {
 public:
  // Asks the disk for its length and whether it takes writes; null when
  // the disk answers with an error (no media) or a length that is not a
  // whole number of sectors.
  static std::unique_ptr<DiskBlockDevice> Open(PDEVICE_OBJECT disk, NTSTATUS* status = nullptr);
  // False when the disk answered that it is write protected.
  bool Writable() const { return writable_; }

  uint64_t SectorCount() const override { return sectorCount_; }
  bool ReadSectors(uint64_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint64_t first, uint32_t count, const void* buffer) override;
  // Asks the disk to verify the sectors (IOCTL_DISK_VERIFY), as the
  // platform's full format checks a disk, instead of reading them through.
  bool VerifySectors(uint64_t first, uint64_t count) override;
  // Sends IRP_MJ_FLUSH_BUFFERS: the disk syncs its image once the writes
  // sent before are done.
  bool Flush() override;
  PDEVICE_OBJECT Disk() const { return disk_; }

 private:
  DiskBlockDevice(PDEVICE_OBJECT disk, uint64_t sectorCount, bool writable)
      : disk_(disk), sectorCount_(sectorCount), writable_(writable) {}
  bool Transfer(UCHAR major, uint64_t first, uint32_t count, void* buffer);
  PDEVICE_OBJECT disk_;
  uint64_t sectorCount_;
  bool writable_;
};

}  // namespace cw::hoststack
