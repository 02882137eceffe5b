// Test support: the activity log's records read from a file's bytes, with
// the program's own reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log_record.h"

namespace cw::testing {

// Every record the reader takes from `bytes`, in order, fed at most `chunk`
// bytes per read. `used` (when given) receives how many bytes they took.
inline std::vector<LogRecord> ReadLogRecords(const std::vector<std::uint8_t>& bytes, std::size_t chunk = 1 << 20,
                                             std::size_t* used = nullptr) {
  std::size_t pos = 0;
  const LogByteSource source = [&](void* buffer, std::size_t size) {
    const std::size_t n = std::min({size, chunk, bytes.size() - pos});
    std::memcpy(buffer, bytes.data() + pos, n);
    pos += n;
    return n;
  };
  std::vector<LogRecord> records;
  LogRecord r;
  std::size_t end = 0;
  while (ReadLogRecord(source, &r)) {
    records.push_back(r);
    end = pos;
  }
  if (used != nullptr) *used = end;
  return records;
}

}  // namespace cw::testing
