// disk_block_device.cpp - sector transfers as requests to a stand-in disk.
#include "disk_block_device.h"

#include <algorithm>

#include "ntdddisk.h"
#include "send_and_wait.h"

namespace cw::hoststack {

namespace {

// Largest transfer sent in one request; longer ones are split.
constexpr uint32_t kMaxTransferSectors = 2048;  // 1 MiB
// Largest range verified in one request (its length is a 32-bit count of bytes).
constexpr uint64_t kMaxVerifySectors = 2097152;  // 1 GiB

}  // namespace

// The length in bytes must be positive and a whole number of sectors, or the status becomes
// STATUS_INVALID_PARAMETER. Only STATUS_MEDIA_WRITE_PROTECTED marks the disk read-only; any other
// answer to the writable query, failures included, leaves it writable. statusOut gets the status
// on failure too.
std::unique_ptr<DiskBlockDevice> DiskBlockDevice::Open(PDEVICE_OBJECT disk, NTSTATUS* statusOut) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LONGLONG length = 0;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_LENGTH_INFO, disk, nullptr, 0, &length,
                                           sizeof length, FALSE, &event, &iosb);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp != nullptr) status = SendAndWait(irp, disk, &event, &iosb);
  if (NT_SUCCESS(status) && (length <= 0 || length % kSectorSize != 0)) {
    status = STATUS_INVALID_PARAMETER;
  }
  bool writable = true;
  if (NT_SUCCESS(status)) {
    // Re-initialized because the first request left this notification event signaled, and a
    // signaled event would end the next wait at once.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_IS_WRITABLE, disk, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    if (irp == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      writable = SendAndWait(irp, disk, &event, &iosb) != STATUS_MEDIA_WRITE_PROTECTED;
    }
  }
  if (statusOut != nullptr) *statusOut = status;
  if (!NT_SUCCESS(status)) return nullptr;
  return std::unique_ptr<DiskBlockDevice>(
      new DiskBlockDevice(disk, static_cast<uint64_t>(length) / kSectorSize, writable));
}

// The whole range is checked up front, then sent in pieces of at most 2048 sectors; for example,
// 5000 sectors go as 2048, 2048 and 904. A piece that fails or moves fewer bytes than asked ends
// the transfer with false, and the pieces before it stay done.
bool DiskBlockDevice::Transfer(UCHAR major, uint64_t first, uint32_t count, void* buffer) {
  if (!InRange(first, count)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const uint32_t now = std::min(count, kMaxTransferSectors);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(first * kSectorSize);
    PIRP irp = IoBuildSynchronousFsdRequest(major, disk_, bytes, now * kSectorSize, &offset,
                                            &event, &iosb);
    if (irp == nullptr) return false;
    const NTSTATUS status = SendAndWait(irp, disk_, &event, &iosb);
    if (!NT_SUCCESS(status) || iosb.Information != now * kSectorSize) return false;
    bytes += size_t{now} * kSectorSize;
    first += now;
    count -= now;
  }
  return true;
}

bool DiskBlockDevice::ReadSectors(uint64_t first, uint32_t count, void* buffer) {
  return Transfer(IRP_MJ_READ, first, count, buffer);
}

bool DiskBlockDevice::WriteSectors(uint64_t first, uint32_t count, const void* buffer) {
  // The write request only reads from the buffer; the cast only lets it share Transfer's
  // signature.
  return Transfer(IRP_MJ_WRITE, first, count, const_cast<void*>(buffer));
}

bool DiskBlockDevice::Flush() {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, disk_, nullptr, 0, nullptr, &event, &iosb);
  if (irp == nullptr) return false;
  return NT_SUCCESS(SendAndWait(irp, disk_, &event, &iosb));
}

// The start is checked alone, and the count is checked against the sectors left after it, which
// avoids overflowing first + count. Pieces are capped so each one's byte length fits the 32-bit
// Length; a count of 0 sends no request and succeeds.
bool DiskBlockDevice::VerifySectors(uint64_t first, uint64_t count) {
  if (!InRange(first, 0) || count > SectorCount() - first) return false;
  while (count > 0) {
    const uint64_t now = std::min<uint64_t>(count, kMaxVerifySectors);
    VERIFY_INFORMATION verify{};
    verify.StartingOffset.QuadPart = static_cast<LONGLONG>(first * kSectorSize);
    verify.Length = static_cast<ULONG>(now * kSectorSize);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_VERIFY, disk_, &verify, sizeof verify, nullptr, 0, FALSE,
                                             &event, &iosb);
    if (irp == nullptr) return false;
    if (!NT_SUCCESS(SendAndWait(irp, disk_, &event, &iosb))) return false;
    first += now;
    count -= now;
  }
  return true;
}

}  // namespace cw::hoststack
