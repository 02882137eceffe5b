// early_writer.h - what the early writer (early_writer.cpp) puts into its
// n-th file, for the writer and for the vault test that checks the files.
#pragma once

#include <cstdint>
#include <vector>

namespace cw::testing {

// 100 bytes (six cipher blocks and a four-byte tail) that differ for every n.
inline std::vector<std::uint8_t> EarlyWriterContent(int n) {
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0x41 + (i * 7 + static_cast<std::size_t>(n) * 3) % 26);
  }
  bytes[0] = static_cast<std::uint8_t>(n);
  return bytes;
}

}  // namespace cw::testing
