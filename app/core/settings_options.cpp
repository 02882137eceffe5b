#include "settings_options.h"

#include "security_record.h"

namespace cw {
namespace {

constexpr std::uint8_t kLockAuto = 0x01;
constexpr std::uint8_t kGeneralBits = kOptionMoveOnImport | kOptionSecureDelete | kOptionCompress | kOptionTopmost;

std::uint8_t WithBit(std::uint8_t byte, std::uint8_t bit, bool on) {
  return static_cast<std::uint8_t>(on ? byte | bit : byte & ~bit);
}

}  // namespace

int AutoLockMinutes(std::uint8_t lockOptions) {
  const int minutes = lockOptions >> 1;
  return minutes < kAutoLockMinutesMin || minutes > kAutoLockMinutesMax ? kAutoLockMinutesMin : minutes;
}

int TypedMinutes(int typed) {
  if (typed < kAutoLockMinutesMin) return kAutoLockMinutesMin;
  if (typed > kAutoLockMinutesMax) return kAutoLockMinutesMax;
  return typed;
}

GeneralSettings ReadGeneralSettings(std::uint8_t options, std::uint8_t lockOptions) {
  GeneralSettings s;
  s.moveOnImport = (options & kOptionMoveOnImport) != 0;
  s.secureDelete = (options & kOptionSecureDelete) != 0;
  s.compress = (options & kOptionCompress) != 0;
  s.topmost = (options & kOptionTopmost) != 0;
  s.autoLock = (lockOptions & kLockAuto) != 0;
  s.minutes = AutoLockMinutes(lockOptions);
  return s;
}

std::uint8_t StoreGeneralOptions(std::uint8_t options, const GeneralSettings& settings) {
  std::uint8_t out = static_cast<std::uint8_t>(options & ~kGeneralBits);
  out = WithBit(out, kOptionMoveOnImport, settings.moveOnImport);
  out = WithBit(out, kOptionSecureDelete, settings.secureDelete);
  out = WithBit(out, kOptionCompress, settings.compress);
  return WithBit(out, kOptionTopmost, settings.topmost);
}

std::uint8_t StoreLockOptions(const GeneralSettings& settings) {
  return static_cast<std::uint8_t>((TypedMinutes(settings.minutes) << 1) | (settings.autoLock ? kLockAuto : 0));
}

bool WriteLogOn(std::uint8_t options) { return (options & kOptionActivityLog) != 0; }

std::uint8_t StoreWriteLog(std::uint8_t options, bool on) { return WithBit(options, kOptionActivityLog, on); }

}  // namespace cw
