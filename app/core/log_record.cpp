/*
 * Encodes and decodes the log records described in the header. EncodeLogRecord writes the 12-byte
 * little-endian header followed by the text as UTF-16LE, cutting the text to the limit.
 * ReadLogRecord pulls bytes through ReadExactly, which loops until a chunked source has given
 * enough, and it refuses any length a reader would reject.
 */
#include "log_record.h"

#include <algorithm>

#include "byte_order.h"

namespace cw {
namespace {

// Reads exactly `size` bytes, taking as many turns as the source needs;
// false when it ends first.
bool ReadExactly(const LogByteSource& read, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = read(buffer + done, size - done);
    // A source that reports more bytes than were asked for is treated as ended, which keeps `done`
    // from passing `size`.
    if (got == 0 || got > size - done) return false;
    done += got;
  }
  return true;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

std::vector<std::uint8_t> EncodeLogRecord(std::int32_t code, std::int32_t time, std::u16string_view text) {
  std::size_t length = std::min<std::size_t>(text.size(), static_cast<std::size_t>(kLogTextMax));
  // For example, with 1022 units followed by a surrogate pair, the limit of 1023 lands on the high
  // half at index 1022, so `length` drops to 1022.
  if (length < text.size() && length > 0 && IsHighSurrogate(text[length - 1])) --length;
  std::vector<std::uint8_t> bytes(kLogHeaderSize + 2 * length);
  PutLe32(bytes.data(), static_cast<std::uint32_t>(code));
  PutLe32(bytes.data() + 4, static_cast<std::uint32_t>(time));
  PutLe32(bytes.data() + 8, static_cast<std::uint32_t>(length));
  for (std::size_t i = 0; i < length; ++i) {
    bytes[kLogHeaderSize + 2 * i] = static_cast<std::uint8_t>(text[i]);
    bytes[kLogHeaderSize + 2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return bytes;
}

bool ReadLogRecord(const LogByteSource& read, LogRecord* out) {
  std::uint8_t header[kLogHeaderSize];
  if (!ReadExactly(read, header, sizeof header)) return false;
  // Read as signed, 0xFFFFFFFF becomes -1 and is rejected on the next line, which also caps the
  // text buffer at 2046 bytes.
  const auto length = static_cast<std::int32_t>(GetLe32(header + 8));
  if (length < 0 || length > kLogTextMax) return false;
  std::vector<std::uint8_t> text(2 * static_cast<std::size_t>(length));
  if (!ReadExactly(read, text.data(), text.size())) return false;
  // `out` is written only after both reads have succeeded, so a failed read leaves it unchanged.
  out->code = static_cast<std::int32_t>(GetLe32(header));
  out->time = static_cast<std::int32_t>(GetLe32(header + 4));
  out->text.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < out->text.size(); ++i) {
    out->text[i] = static_cast<char16_t>(text[2 * i] | text[2 * i + 1] << 8);
  }
  return true;
}

}  // namespace cw
