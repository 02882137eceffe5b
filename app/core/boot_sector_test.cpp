// The boot sector's volume serial and where its backup copy lies.
#include "boot_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace cw {
namespace {

using Sector = std::array<std::uint8_t, kSectorBytes>;

Sector BootWith(std::uint16_t reserved, std::uint16_t backup) {
  Sector boot{};
  boot[kBootReservedOffset] = static_cast<std::uint8_t>(reserved);
  boot[kBootReservedOffset + 1] = static_cast<std::uint8_t>(reserved >> 8);
  boot[kBootBackupOffset] = static_cast<std::uint8_t>(backup);
  boot[kBootBackupOffset + 1] = static_cast<std::uint8_t>(backup >> 8);
  return boot;
}

TEST(BootSector, SerialIsLittleEndianAtItsField) {
  Sector boot{};
  StampBootSerial(boot.data(), 0x12345678);
  EXPECT_EQ(0x78, boot[67]);
  EXPECT_EQ(0x56, boot[68]);
  EXPECT_EQ(0x34, boot[69]);
  EXPECT_EQ(0x12, boot[70]);
  EXPECT_EQ(0u, boot[66] | boot[71]);
  EXPECT_EQ(0x12345678u, BootSerial(boot.data()));
}

// A backup outside the reserved sectors (or none) is never written to:
// that would land in the file allocation table.
TEST(BootSector, BackupMustLieInsideTheReservedSectors) {
  const struct {
    std::uint16_t reserved, backup, expected;
  } cases[] = {
      {32, 6, 6},         // as the formatter lays it out
      {32, 31, 31},       // the last reserved sector
      {32, 0, 0},         // no backup
      {32, 32, 0},        // the first sector after the reserved ones
      {6, 0x0106, 0},     // high byte counts
      {0x0120, 0x0106, 0x0106},
      {0, 6, 0},
  };
  for (const auto& c : cases) {
    const Sector boot = BootWith(c.reserved, c.backup);
    EXPECT_EQ(c.expected, BackupBootSector(boot.data())) << "reserved " << c.reserved << ", backup " << c.backup;
  }
}

}  // namespace
}  // namespace cw
