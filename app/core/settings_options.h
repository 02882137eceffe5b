// The settings window's option rules: how the General page's check boxes
// and the auto-lock minutes sit in the security record's option-flags byte
// (offset 6) and lock-options byte (offset 7), and the "Write log" bit of the
// Logs page.
//
//   option flags  0x07  appearance (skin); not the pages' business
//                 0x08  delete source files after importing them
//                 0x10  delete files securely (check box never shown)
//                 0x20  compress files when encrypted (check box never shown)
//                 0x40  keep the program's windows on top
//                 0x80  write the activity log
//   lock options  0x01  auto lock
//                 0xFE  idle minutes, shifted left by one
#pragma once

#include <cstdint>

namespace cw {

constexpr int kAutoLockMinutesMin = 1;
constexpr int kAutoLockMinutesMax = 100;

// What the General page shows and edits.
struct GeneralSettings {
  bool moveOnImport = false;  // 0x08
  bool secureDelete = false;  // 0x10
  bool compress = false;      // 0x20
  bool topmost = false;       // 0x40
  bool autoLock = false;      // lock 0x01
  int minutes = kAutoLockMinutesMin;

  bool operator==(const GeneralSettings&) const = default;
};

// The idle minutes of a lock-options byte: 1 when the stored minutes are 0
// or more than 100.
int AutoLockMinutes(std::uint8_t lockOptions);

// A minutes value typed into the General page's box, as the box shows it
// and as it is stored: 0 (or less) becomes 1, more than 100 becomes 100 (the
// byte holds 7 bits of minutes, so a larger value would wrap into another
// delay).
int TypedMinutes(int typed);

GeneralSettings ReadGeneralSettings(std::uint8_t options, std::uint8_t lockOptions);

// The option-flags byte with the General page's four bits (0x08, 0x10, 0x20,
// 0x40) taken from `settings` and every other bit kept.
std::uint8_t StoreGeneralOptions(std::uint8_t options, const GeneralSettings& settings);

// The lock-options byte for `settings`: the auto-lock bit and the minutes
// (after TypedMinutes) shifted left by one.
std::uint8_t StoreLockOptions(const GeneralSettings& settings);

bool WriteLogOn(std::uint8_t options);
// The option-flags byte with "Write log" (0x80) set to `on`, the rest kept.
std::uint8_t StoreWriteLog(std::uint8_t options, bool on);

}  // namespace cw
