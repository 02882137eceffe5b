/*
 * Looks up colours in one shared table. The pie variant first replaces entries 0 and 31, then
 * falls back to the swatch lookup, and that lookup returns 0 for any index outside the table.
 */
#include "palette.h"

namespace cw {
namespace {

// The swatch's table; the pie's differs at entries 0 and 31 (below).
constexpr std::uint32_t kSwatch[kPaletteSize] = {
    10053222, 52377,    8421631,  0x99FFFF, 16028273, 52479,    16751052, 13434828, 0x808000, 0xFFFF,
    39423,    16764108, 65280,    11358288, 10079487, 0xFFCC00, 13209,    0xFF00FF, 0x8000,   0xFFFF00,
    0x800080, 255,      6697728,  32896,    0xCCFFFF, 10630306, 0xFF0000, 128,      6723891,  26367,
    6697881,  7553602,  171382,   6118848,  7322555,  12349012, 169144,   13268896, 10866597, 6316034,
    180159,   228042,   12556440, 245507,   8403771,  8103633,  13411331, 141687,   12518079, 0x6300,
    12434692, 6554212,  197565,   4465410,  88666,    10406088, 8596099,  12255746, 131672,   5141793,
    414661,   5056371,
};

constexpr std::uint32_t kPieEntry0 = 13434828;
constexpr std::uint32_t kPieEntry31 = 10866597;

// For example, -1 and 62 both fail this check, so SwatchColour returns 0 for them.
bool InRange(int index) { return index >= 0 && index < kPaletteSize; }

}  // namespace

std::uint32_t SwatchColour(int index) { return InRange(index) ? kSwatch[index] : 0; }

std::uint32_t PieColour(int index) {
  // These two indices are checked before the range test; every other index goes through
  // SwatchColour's bounds check.
  if (index == 0) return kPieEntry0;
  if (index == 31) return kPieEntry31;
  return SwatchColour(index);
}

}  // namespace cw
