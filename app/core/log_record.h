// Records of the activity log "VXlog.log": a plain sequence of records with
// no file header.
//
//   offset  size        field
//        0  4           category code, little-endian signed
//        4  4           time of the event, seconds since 1970-01-01 UTC,
//                       little-endian signed
//        8  4           length of the text in UTF-16 code units,
//                       little-endian signed
//       12  2 x length  the text, UTF-16LE, no terminator
//
// A reader stops at the first record it cannot take whole: a header or text
// cut short, or a length below 0 or above 1023.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cw {

constexpr std::size_t kLogHeaderSize = 12;
constexpr std::int32_t kLogTextMax = 1023;  // code units

// Category codes (the log viewer shows one icon per code).
constexpr int kLogCodeSession = 0;        // unlocking, closing, a file opened
constexpr int kLogCodeAction = 1;         // correct password, file operations, backups
constexpr int kLogCodeWrongPassword = 3;  // wrong password

struct LogRecord {
  std::int32_t code = 0;
  std::int32_t time = 0;
  std::u16string text;
};

// The bytes of one record. A text longer than 1023 code units is cut to
// that length (one less when the cut would split a surrogate pair): a longer
// record would end every reading of the file at its place, so the records
// after it could never be read.
std::vector<std::uint8_t> EncodeLogRecord(std::int32_t code, std::int32_t time, std::u16string_view text);

// Where records are read from: fills `buffer` with up to `size` bytes and
// returns how many it gave, 0 at the end or on a failure.
using LogByteSource = std::function<std::size_t(void* buffer, std::size_t size)>;

// The next record from `read`. False at the end of the records: fewer than
// 12 header bytes, a length below 0 or above 1023, or fewer text bytes than
// the length asks for. `out` is set only when true.
bool ReadLogRecord(const LogByteSource& read, LogRecord* out);

}  // namespace cw
