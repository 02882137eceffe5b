// The sector key and the record that hands it to the filter driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Control codes of the filter's control device "\\.\FeCordwain".
#include "fe_filter.h"

namespace cw {

// FilterAttachRecord: 271 bytes.
constexpr std::size_t kFilterAttachRecordSize = 4 + 4 + 4 + 4 + 255;
constexpr std::size_t kAttachDriveOffset = 0;
constexpr std::size_t kAttachDriveTypeOffset = 4;
constexpr std::size_t kAttachSerialOffset = 8;
constexpr std::size_t kAttachHasKeyOffset = 12;
constexpr std::size_t kAttachKeyOffset = 16;
constexpr std::size_t kAttachKeyFieldSize = 255;

// The fixed sector key: 7 characters and nine zero bytes.
constexpr char kSectorKeyText[] = "qz7mlt4";
constexpr std::size_t kSectorKeySize = 16;

using FilterAttachRecord = std::array<std::uint8_t, kFilterAttachRecordSize>;

// Builds the attach record for drive index `drive` (0 = A) with the drive
// type and volume serial of the volume check and the sector key.
FilterAttachRecord MakeFilterAttachRecord(std::uint32_t drive, std::uint32_t driveType, std::uint32_t serial);

}  // namespace cw
