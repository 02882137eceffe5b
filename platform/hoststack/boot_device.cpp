// boot_device.cpp - a boot sector served through a loop device.
#include "boot_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cw::hoststack {

namespace {

constexpr size_t kSerialOffset = 67;
constexpr size_t kLabelOffset = 71;
constexpr size_t kLabelSize = 11;
constexpr int kBindTries = 8;  // another process may take the free device first

// Writes `sector` at the start of `file`; with `size` > 0 the file is
// created anew with that length, the rest left as a hole.
bool WriteSector(const std::string& file, const BootSector& sector, uint64_t size) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (size > 0 ? O_TRUNC : 0), 0600);
  if (fd < 0) return false;
  bool ok = pwrite(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size());
  if (ok && size > sector.size()) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return ok;
}

}  // namespace

BootSector ShownBootSector(const BootSector& volume, uint32_t serial, const std::string& label) {
  BootSector sector = volume;
  for (size_t i = 0; i < 4; ++i) sector[kSerialOffset + i] = static_cast<uint8_t>(serial >> (8 * i));
  const std::string shown = label.substr(0, kLabelSize);
  std::memset(sector.data() + kLabelOffset, ' ', kLabelSize);
  std::memcpy(sector.data() + kLabelOffset, shown.data(), shown.size());
  return sector;
}

std::unique_ptr<BootDevice> BootDevice::Create(const std::string& file, const BootSector& sector,
                                               uint64_t volumeSize) {
  if (!WriteSector(file, sector, std::max<uint64_t>(volumeSize, sector.size()))) return nullptr;
  const int backing = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int error = errno;
  for (int attempt = 0; backing >= 0 && control >= 0 && attempt < kBindTries; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      error = errno;
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    const int loop = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (loop < 0) {
      error = errno;
      break;
    }
    if (ioctl(loop, LOOP_SET_FD, backing) != 0) {
      error = errno;
      close(loop);
      if (error == EBUSY) continue;
      break;
    }
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    ioctl(loop, LOOP_SET_STATUS64, &info);
    // A device bound before may have left its sectors in the cache.
    ioctl(loop, BLKFLSBUF, 0);
    close(backing);
    close(control);
    return std::unique_ptr<BootDevice>(new BootDevice(file, path, loop));
  }
  if (backing >= 0) close(backing);
  if (control >= 0) close(control);
  unlink(file.c_str());
  errno = error;
  return nullptr;
}

BootDevice::~BootDevice() {
  ioctl(loop_, BLKFLSBUF, 0);
  ioctl(loop_, LOOP_CLR_FD, 0);
  close(loop_);
  unlink(file_.c_str());
}

bool BootDevice::Update(const BootSector& sector) {
  if (!WriteSector(file_, sector, 0)) return false;
  return ioctl(loop_, BLKFLSBUF, 0) == 0;
}

}  // namespace cw::hoststack
