// device_slots.h - how the device library keeps its 512 bytes of device
// data on the device, torn-write safe.
//
// Where: a file "TALONBZ.REC" with the hidden and system attributes in the
// device folder, the folder that holds the program's work folder (the
// library lies in "<device folder>\Cordwain\TalonBZ.DLL"; on a USB disk
// prepared by copying the distribution folder to it, the device folder is
// the disk's root). Ordinary use of the disk (copying, deleting visible
// files, listing) does not touch a hidden system file at the root.
//
// Layout: two slots of kSlotSize bytes, one after the other (the file is
// kStoreSize bytes). A slot, little-endian:
//
//   offset  size  field
//   0       4     magic "TBZS"
//   4       4     sequence number of the copy
//   8       4     data size (kDataSize)
//   12      4     CRC-32 (zlib's) of bytes 0..11 followed by the data
//   16      512   the device data
//   528     496   zero
//
// A slot is valid when its magic, size and CRC match. The newest valid
// slot holds the data; "newest" compares sequence numbers modulo 2^32, so
// the count may wrap. A write builds the next copy (sequence + 1) in the
// slot that does not hold the newest valid copy and flushes it: until that
// write has fully landed the old copy stays the newest valid one, so an
// interrupted write leaves the previous data, never a mix. When neither
// slot is valid (fresh device, or both damaged) the device holds no data,
// which reads as 512 zero bytes rather than as whatever the file holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talonbz {

constexpr std::size_t kDataSize = 512;
constexpr std::size_t kSlotSize = 1024;
constexpr std::size_t kSlotCount = 2;
constexpr std::size_t kStoreSize = kSlotSize * kSlotCount;

// Where the slots live: bytes [0, kStoreSize) of a file or memory.
class SlotMedium {
 public:
  virtual ~SlotMedium() = default;
  // Fills `size` bytes from `offset`; bytes past the end of what was ever
  // written read as zero. False on an I/O failure.
  virtual bool Read(std::size_t offset, std::uint8_t* bytes, std::size_t size) = 0;
  virtual bool Write(std::size_t offset, const std::uint8_t* bytes, std::size_t size) = 0;
  // Makes what was written durable before the write is reported done.
  virtual bool Flush() = 0;
};

enum class ReadOutcome { kData, kNoData, kFailed };

// One slot's bytes for `sequence` and `data` (kDataSize bytes).
void EncodeSlot(std::uint32_t sequence, const std::uint8_t* data, std::uint8_t* slot);
// Whether `slot` is a valid copy; its sequence number when it is.
bool DecodeSlot(const std::uint8_t* slot, std::uint32_t* sequence);
// Whether sequence `a` was written after `b` (modulo 2^32).
bool IsNewer(std::uint32_t a, std::uint32_t b);

// The newest valid copy into `data`; kNoData leaves `data` zero.
ReadOutcome ReadNewest(SlotMedium& medium, std::uint8_t* data);
// Writes `data` as the next copy; false when the medium failed (the
// previous copy, if any, is then still the one read).
bool WriteNext(SlotMedium& medium, const std::uint8_t* data);

}  // namespace talonbz
