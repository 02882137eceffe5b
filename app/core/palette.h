// The 62-colour palette of the colour swatches and the capacity pie, as
// 0x00BBGGRR values. Portable.
//
// The swatch and the pie share one table except in two places: entry 0 and
// entry 31. The pie draws its used slice's top with its entry 0 and its
// side with its entry 31 (the free slice: entries 1 and 32), so those two
// entries differ from the swatch's.
#pragma once

#include <cstdint>

namespace cw {

inline constexpr int kPaletteSize = 62;

// Colour `index` of the swatch palette, or of the pie's; 0 for an index
// outside 0..61.
std::uint32_t SwatchColour(int index);
std::uint32_t PieColour(int index);

// The pie's four colours.
inline constexpr int kPieUsedTop = 0;
inline constexpr int kPieFreeTop = 1;
inline constexpr int kPieUsedSide = 31;
inline constexpr int kPieFreeSide = 32;

}  // namespace cw
