// The file-drop list: the block the shell's clipboard format for files
// (format 15) carries, and that the program hands out when rows leave the
// area by drag and drop or the clipboard. A 20-byte header (offset to the
// paths, drop point, non-client flag, wide-character flag) is followed by
// the paths, each ended by a zero character, and one more zero after the
// last. Portable: the Win32 side only copies these bytes into and out of
// global memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cw {

// The header's size and thus the offset of the first path.
constexpr std::uint32_t kDropListHeaderSize = 20;

// The size of the block for `paths`: S + 22 (header, paths, final
// terminator), S being the sum over the paths of 2 x (length + 1) bytes,
// rounded up to the next multiple of 32 greater than S + 22.
std::size_t DropListBlockSize(const std::vector<std::u16string>& paths);

// The block itself, DropListBlockSize bytes: offset 20, drop point (0, 0),
// non-client flag 0, wide-character flag 1, then the paths as UTF-16LE;
// everything else zero.
std::vector<std::uint8_t> BuildDropList(const std::vector<std::u16string>& paths);

// The paths of a block of `size` bytes that another program may have
// built: wide-character paths as they are, 8-bit ones through `fromNarrow`
// (the system's code page; without it they are dropped). Reading never
// leaves the block: a header that does not fit, an offset outside the block
// or a path not ended within it ends the list there. Empty paths end it.
std::vector<std::u16string> ParseDropList(const std::uint8_t* block, std::size_t size,
                                          const std::function<std::u16string(const std::string&)>& fromNarrow = {});

// Drop effects, as the system numbers them.
constexpr std::uint32_t kDropNone = 0;
constexpr std::uint32_t kDropCopy = 1;
constexpr std::uint32_t kDropMove = 2;
constexpr std::uint32_t kDropLink = 4;

// The effect of dropping files whose first path is `firstPath` on folder
// `target`: none when either is empty; copy whenever Shift or Ctrl is held;
// otherwise move when both lie on the same drive (same first letter, any
// case) or `moveOnImport` (the option to delete imported sources) is set,
// else copy. `allowed` is what the source offers: a move it does not allow
// becomes a copy, and an effect it allows neither way becomes none.
std::uint32_t ChooseDropEffect(const std::u16string& firstPath, const std::u16string& target, bool moveOnImport,
                               bool shiftOrCtrl, std::uint32_t allowed);

}  // namespace cw
