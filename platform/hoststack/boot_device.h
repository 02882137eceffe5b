// boot_device.h - a read-only block device that holds one boot sector, for
// Wine's mount manager.
//
// Wine's mount manager reads the boot sector of a drive's device to tell
// the programs of the prefix the drive's file-system name ("FAT32"), label
// and serial, but only from a block device: a regular file named as the
// device is not read, and the drive is then reported as "NTFS". The stand-in
// therefore writes the volume's boot sector to a file of its own and binds
// that file to a free loop device, which it names as the drive's device.
//
// A drive defined on a block device that another drive Wine still has
// defined was given shares that drive's label, serial and name instead of
// reading the sector: a definition must be taken back with its drive.
//
// Linux, and needs the loop driver and the right to bind loop devices;
// where that is refused, there is no such device and drives go without one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace cw::hoststack {

constexpr size_t kBootSectorSize = 512;
using BootSector = std::array<uint8_t, kBootSectorSize>;

// The boot sector Wine is shown for a volume: the volume's own, with the
// serial and label fields set to the volume's current ones (the label in
// the root folder is the one in force, and Wine takes this field as the
// label: an empty one is all blanks).
BootSector ShownBootSector(const BootSector& volume, uint32_t serial, const std::string& label);

class BootDevice {
 public:
  // Writes `sector` to `file`, as long as the volume (`volumeSize` bytes,
  // all but the sector a hole: Wine does not take a FAT boot sector from a
  // device that ends right after it), and binds the file read-only to a
  // free loop device; null (with errno set) when that cannot be done.
  static std::unique_ptr<BootDevice> Create(const std::string& file, const BootSector& sector, uint64_t volumeSize);
  // Unbinds the loop device and removes the file.
  ~BootDevice();
  BootDevice(const BootDevice&) = delete;
  BootDevice& operator=(const BootDevice&) = delete;

  // "/dev/loopN".
  const std::string& Path() const { return path_; }
  // Writes a new sector (a new label) and drops what the loop device has
  // cached of the old one, so that the next read sees it.
  bool Update(const BootSector& sector);

 private:
  BootDevice(std::string file, std::string path, int loop) : file_(std::move(file)), path_(std::move(path)), loop_(loop) {}
  std::string file_;
  std::string path_;
  int loop_;  // kept open: the device unbinds itself once the last opener closes it
};

}  // namespace cw::hoststack
