// The area image's FAT32 boot sector: its volume serial, which ties the
// image to the security record, and the backup copy the boot sector names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cw {

// The volume serial field of the FAT32 boot sector.
constexpr std::size_t kBootSerialOffset = 67;
// Boot sector fields read when the serial is stamped into the backup copy.
constexpr std::size_t kBootReservedOffset = 14;  // u16 reserved sectors
constexpr std::size_t kBootBackupOffset = 50;    // u16 sector of the backup boot sector
constexpr std::size_t kSectorBytes = 512;

// The volume serial of boot sector `boot` (at least kSectorBytes bytes).
std::uint32_t BootSerial(const std::uint8_t* boot);
void StampBootSerial(std::uint8_t* boot, std::uint32_t serial);

// The sector that holds the backup boot sector, as `boot` names it, or 0
// when it names none that lies inside the reserved sectors.
std::uint16_t BackupBootSector(const std::uint8_t* boot);

// Bytes read from the start of the image, at most `size`; 0 when it cannot
// be opened.
std::size_t ReadImageStart(const std::wstring& imagePath, std::uint8_t* buffer, std::size_t size);
// Writes `size` bytes over the start of the image; false unless all went.
bool WriteImageStart(const std::wstring& imagePath, const std::uint8_t* buffer, std::size_t size);

// Stamps the serial of `boot` (the image's first sector) into the backup
// boot sector as well, where the boot sector says it lies, so that the two
// copies agree; a boot sector naming no usable backup is left alone (true).
bool WriteBackupSerial(const std::wstring& imagePath, const std::uint8_t* boot);

}  // namespace cw
