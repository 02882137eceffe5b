// device_slots.cpp - the two-slot store of the device data (see the header).
#include "device_slots.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace talonbz {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'B', 'Z', 'S'};
constexpr std::size_t kHeaderSize = 16;
// The CRC field sits inside the header, so SlotCrc covers bytes 0..11 and then the data, skipping
// the CRC itself and the zero padding after the data.
constexpr std::size_t kCrcOffset = 12;

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t SlotCrc(const std::uint8_t* slot) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, slot, kCrcOffset);
  crc = crc32(crc, slot + kHeaderSize, kDataSize);
  return static_cast<std::uint32_t>(crc);
}

struct Newest {
  int slot = -1;  // -1: no valid slot
  std::uint32_t sequence = 0;
};

// The slot that holds the newest valid copy; false on an I/O failure.
bool FindNewest(SlotMedium& medium, Newest* newest, std::array<std::uint8_t, kSlotSize>* copy) {
  std::array<std::uint8_t, kSlotSize> slot{};
  // Each of the two slots is read in turn, so a read failure on either one aborts the whole
  // search.
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    if (!medium.Read(i * kSlotSize, slot.data(), slot.size())) return false;
    std::uint32_t sequence = 0;
    if (!DecodeSlot(slot.data(), &sequence)) continue;
    // The first valid slot is taken outright; later ones replace it only when strictly newer, so
    // two valid slots with equal sequences leave slot 0 chosen.
    if (newest->slot < 0 || IsNewer(sequence, newest->sequence)) {
      newest->slot = static_cast<int>(i);
      newest->sequence = sequence;
      if (copy != nullptr) *copy = slot;
    }
  }
  return true;
}

}  // namespace

void EncodeSlot(std::uint32_t sequence, const std::uint8_t* data, std::uint8_t* slot) {
  // Zeroing first makes the padding bytes 528..1023 zero.
  std::memset(slot, 0, kSlotSize);
  std::memcpy(slot, kMagic, sizeof kMagic);
  Put32(slot + 4, sequence);
  Put32(slot + 8, static_cast<std::uint32_t>(kDataSize));
  std::memcpy(slot + kHeaderSize, data, kDataSize);
  // The CRC is stored last because it covers the magic, sequence, size and data written above.
  Put32(slot + kCrcOffset, SlotCrc(slot));
}

bool DecodeSlot(const std::uint8_t* slot, std::uint32_t* sequence) {
  if (std::memcmp(slot, kMagic, sizeof kMagic) != 0) return false;
  if (Get32(slot + 8) != kDataSize) return false;
  if (Get32(slot + kCrcOffset) != SlotCrc(slot)) return false;
  *sequence = Get32(slot + 4);
  return true;
}

// Wrap-aware comparison: a = 0, b = 0xFFFFFFFF gives a - b = 1, so 0 counts as newer; a = 5, b = 4
// gives 1 as well.
bool IsNewer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

ReadOutcome ReadNewest(SlotMedium& medium, std::uint8_t* data) {
  // Zeroed before searching, so both kNoData and kFailed leave the caller's buffer all zero.
  std::memset(data, 0, kDataSize);
  Newest newest;
  std::array<std::uint8_t, kSlotSize> copy{};
  if (!FindNewest(medium, &newest, &copy)) return ReadOutcome::kFailed;
  if (newest.slot < 0) return ReadOutcome::kNoData;
  std::memcpy(data, copy.data() + kHeaderSize, kDataSize);
  return ReadOutcome::kData;
}

bool WriteNext(SlotMedium& medium, const std::uint8_t* data) {
  Newest newest;
  if (!FindNewest(medium, &newest, nullptr)) return false;
  // Slot 1 only when slot 0 holds the newest copy; otherwise slot 0, which is never the newest
  // valid copy in that case.
  const std::size_t target = newest.slot == 0 ? 1 : 0;
  // With no valid slot, the sequence restarts at 1.
  const std::uint32_t sequence = newest.slot < 0 ? 1 : newest.sequence + 1;
  std::array<std::uint8_t, kSlotSize> slot{};
  EncodeSlot(sequence, data, slot.data());
  // Flush runs only after a full write; either failing reports false.
  return medium.Write(target * kSlotSize, slot.data(), slot.size()) && medium.Flush();
}

}  // namespace talonbz
