#include "drop_list.h"

#include "file_operation_rules.h"

namespace cw {
namespace {

constexpr std::size_t kWideFlagOffset = 16;

void PutUint32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetUint32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

std::size_t DropListBlockSize(const std::vector<std::u16string>& paths) {
  std::size_t s = 0;
  for (const std::u16string& path : paths) s += 2 * (path.size() + 1);
  const std::size_t needed = s + kDropListHeaderSize + 2;
  return (needed / 32 + 1) * 32;
}

std::vector<std::uint8_t> BuildDropList(const std::vector<std::u16string>& paths) {
  std::vector<std::uint8_t> block(DropListBlockSize(paths), 0);
  PutUint32(block.data(), kDropListHeaderSize);
  PutUint32(block.data() + kWideFlagOffset, 1);
  std::size_t at = kDropListHeaderSize;
  for (const std::u16string& path : paths) {
    for (char16_t c : path) {
      block[at++] = static_cast<std::uint8_t>(c & 0xFF);
      block[at++] = static_cast<std::uint8_t>(c >> 8);
    }
    at += 2;  // the path's terminator, already zero
  }
  return block;
}

std::vector<std::u16string> ParseDropList(const std::uint8_t* block, std::size_t size,
                                          const std::function<std::u16string(const std::string&)>& fromNarrow) {
  std::vector<std::u16string> paths;
  if (block == nullptr || size < kDropListHeaderSize) return paths;
  const std::size_t offset = GetUint32(block);
  const bool wide = GetUint32(block + kWideFlagOffset) != 0;
  if (offset > size) return paths;
  std::size_t at = offset;
  if (wide) {
    while (at + 2 <= size) {
      std::u16string path;
      bool ended = false;
      for (; at + 2 <= size; at += 2) {
        const char16_t c = static_cast<char16_t>(block[at] | (block[at + 1] << 8));
        if (c == u'\0') {
          ended = true;
          at += 2;
          break;
        }
        path.push_back(c);
      }
      if (!ended || path.empty()) break;
      paths.push_back(std::move(path));
    }
    return paths;
  }
  if (!fromNarrow) return paths;
  while (at < size) {
    std::string path;
    bool ended = false;
    for (; at < size; ++at) {
      if (block[at] == 0) {
        ended = true;
        ++at;
        break;
      }
      path.push_back(static_cast<char>(block[at]));
    }
    if (!ended || path.empty()) break;
    paths.push_back(fromNarrow(path));
  }
  return paths;
}

std::uint32_t ChooseDropEffect(const std::u16string& firstPath, const std::u16string& target, bool moveOnImport,
                               bool shiftOrCtrl, std::uint32_t allowed) {
  if (firstPath.empty() || target.empty()) return kDropNone;
  std::uint32_t effect = kDropCopy;
  if (!shiftOrCtrl && (SameDrive(target, firstPath) || moveOnImport)) effect = kDropMove;
  if ((allowed & effect) != 0) return effect;
  return (allowed & kDropCopy) != 0 ? kDropCopy : kDropNone;
}

}  // namespace cw
