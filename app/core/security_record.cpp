#include "security_record.h"

#include <cstring>

#include "byte_order.h"
#include "config.h"
#include "md5.h"

namespace cw {
namespace {

void SetVersion(SecurityRecord::Bytes& b, std::uint8_t version) {
  b[kRecordVersionOffset] = static_cast<std::uint8_t>((b[kRecordVersionOffset] & 0xF0) | version);
}

void Zero(SecurityRecord::Bytes& b, std::size_t from, std::size_t to) {
  std::memset(b.data() + from, 0, to - from);
}

// 8-bit text of a fixed-size field up to its terminator, each byte taken as
// one character.
std::u16string FieldText(const std::uint8_t* p, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i < size && p[i] != 0; ++i) text.push_back(static_cast<char16_t>(p[i]));
  return text;
}

void Step1To2(SecurityRecord::Bytes& b) {
  b[kRecordOptionsOffset] = 0x01;
  b[kRecordLockOffset] = 0;
  Zero(b, kRecordBackupVerifierOffset, kRecordSize);
  SetVersion(b, 2);
}

void Step2To3(SecurityRecord::Bytes& b) {
  Zero(b, kRecordBackupVerifierOffset, kRecordSize);
  SetVersion(b, 3);
}

void Step3To4(SecurityRecord::Bytes& b) {
  Zero(b, kV4OfficeTimeOffset, kRecordSize);
  SetVersion(b, 4);
}

void Step4To5(SecurityRecord::Bytes& b, Config* config) {
  if (config != nullptr) {
    const std::uint32_t localTime = GetLe32(b.data() + kV4LocalTimeOffset);
    const std::uint32_t officeTime = GetLe32(b.data() + kV4OfficeTimeOffset);
    config->WriteBackupSettings(localTime, std::u16string(), std::u16string());
    config->WriteStorageSettings(officeTime, FieldText(b.data() + kV4OfficeIpOffset, kV4OfficeIpSize),
                                 FieldText(b.data() + kV4OfficeIdOffset, kV4OfficeIdSize));
  }
  Zero(b, kRecordLabelOffset, kRecordSize);
  SetVersion(b, 5);
}

}  // namespace

SecurityRecord SecurityRecord::Fresh(std::uint32_t serial) {
  SecurityRecord r;
  std::memcpy(r.bytes_.data(), kRecordMagic, kRecordMagicSize);
  r.bytes_[kRecordVersionOffset] = kRecordVersion;
  r.bytes_[kRecordOptionsOffset] = 0x01;
  r.bytes_[kRecordLockOffset] = 0;
  r.set_serial(serial);
  return r;
}

std::uint32_t SecurityRecord::serial() const { return GetLe32(bytes_.data() + kRecordSerialOffset); }

void SecurityRecord::set_serial(std::uint32_t serial) { PutLe32(bytes_.data() + kRecordSerialOffset, serial); }

Verifier SecurityRecord::verifier() const {
  Verifier v;
  std::memcpy(v.data(), bytes_.data() + kRecordVerifierOffset, kVerifierSize);
  return v;
}

void SecurityRecord::set_verifier(const Verifier& v) {
  std::memcpy(bytes_.data() + kRecordVerifierOffset, v.data(), kVerifierSize);
}

Verifier SecurityRecord::backup_verifier() const {
  Verifier v;
  std::memcpy(v.data(), bytes_.data() + kRecordBackupVerifierOffset, kVerifierSize);
  return v;
}

void SecurityRecord::set_backup_verifier(const Verifier& v) {
  std::memcpy(bytes_.data() + kRecordBackupVerifierOffset, v.data(), kVerifierSize);
}

std::u16string SecurityRecord::label() const {
  std::u16string text;
  for (std::size_t i = 0; i < kRecordLabelMaxChars; ++i) {
    const std::uint8_t* p = bytes_.data() + kRecordLabelOffset + 2 * i;
    const char16_t c = static_cast<char16_t>(p[0] | p[1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

void SecurityRecord::set_label(std::u16string_view label) {
  std::memset(bytes_.data() + kRecordLabelOffset, 0, kRecordLabelSize);
  const std::size_t n = label.size() < kRecordLabelMaxChars ? label.size() : kRecordLabelMaxChars;
  for (std::size_t i = 0; i < n; ++i) {
    bytes_[kRecordLabelOffset + 2 * i] = static_cast<std::uint8_t>(label[i] & 0xFF);
    bytes_[kRecordLabelOffset + 2 * i + 1] = static_cast<std::uint8_t>(label[i] >> 8);
  }
}

void SecurityRecord::Wipe() {
  SecureWipe(bytes_.data() + kRecordVerifierOffset, 2 * kVerifierSize);
}

int ParseRecord(const std::uint8_t* data, std::size_t size, SecurityRecord* out, Config* config) {
  if (data == nullptr || size == 0) return kRecordUnreadable;
  SecurityRecord::Bytes b{};
  std::memcpy(b.data(), data, size < kRecordSize ? size : kRecordSize);
  if (std::memcmp(b.data(), kRecordMagic, kRecordMagicSize) != 0) return kRecordBadMagic;

  switch (b[kRecordVersionOffset] & 0x0F) {
    case 1:
      Step1To2(b);
      [[fallthrough]];
    case 2:
      Step2To3(b);
      [[fallthrough]];
    case 3:
      Step3To4(b);
      [[fallthrough]];
    case 4:
      Step4To5(b, config);
      break;
    case 5:
    case 6:
      break;
    default:
      return kRecordBadVersion;
  }
  if (out != nullptr) *out = SecurityRecord(b);
  SecureWipe(b.data(), b.size());
  return kRecordLoaded;
}

}  // namespace cw
