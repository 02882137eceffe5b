#include "filter_attach.h"

#include <cstring>

#include "byte_order.h"

namespace cw {

FilterAttachRecord MakeFilterAttachRecord(std::uint32_t drive, std::uint32_t driveType, std::uint32_t serial) {
  FilterAttachRecord r{};
  PutLe32(r.data() + kAttachDriveOffset, drive);
  PutLe32(r.data() + kAttachDriveTypeOffset, driveType);
  PutLe32(r.data() + kAttachSerialOffset, serial);
  PutLe32(r.data() + kAttachHasKeyOffset, 1);
  // The key's characters and their terminator; the rest stays zero.
  std::memcpy(r.data() + kAttachKeyOffset, kSectorKeyText, sizeof kSectorKeyText);
  return r;
}

}  // namespace cw
