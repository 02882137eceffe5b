// The capacity pie's numbers, apart from any drawing: the slice values and
// percentages, the squeeze of the tilted disc, the depth of its side and the
// points the slices are drawn through. Portable; the Win32 control draws
// from what these functions return.
#pragma once

#include <cstdint>
#include <vector>

namespace cw {

inline constexpr double kPieRadius = 200.0;
inline constexpr double kPieLabelRadius = 120.0;
inline constexpr double kPieTiltMin = 20.0;
inline constexpr double kPieTiltMax = 90.0;
inline constexpr double kPieTiltStart = 45.0;
inline constexpr double kPieStartAngle = 90.0;
// Degrees of tilt or start angle per pixel of a right-button drag.
inline constexpr double kPieDragStep = 0.2;

struct PiePoint {
  int x = 0;
  int y = 0;
  bool operator==(const PiePoint&) const = default;
};

struct PieSlice {
  std::uint64_t value = 0;  // kilobytes
  int percent = 0;
  int sweep = 0;          // degrees
  PiePoint from;          // boundary where the slice starts (its earlier angle)
  PiePoint to;            // boundary where it ends, clockwise on screen
  PiePoint label;         // middle of the sweep, at the label radius
};

struct PieGeometry {
  int inset = 0;   // h: rows left out above and below the squeezed disc
  int depth = 0;   // d: layers of the side below the top
  // Bounding box of the disc in the 400 x 400 picture, before any layer
  // shift: (0, inset) to (400, 400 - inset).
  int ellipseTop = 0;
  int ellipseBottom = 0;
  // Slice 0 is the used space, slice 1 (when present) the free space. Empty
  // when there is nothing to draw.
  std::vector<PieSlice> slices;
};

// The slice values and percentages for a drive of `usedBytes` and
// `freeBytes`, both counted in kilobytes. Only the used slice when nothing is
// free; none when both are 0. A slice that is not empty but rounds to 0 %
// is shown as 1 % and the other as 99 %, so that neither disappears.
std::vector<PieSlice> PieSlices(std::uint64_t usedBytes, std::uint64_t freeBytes);

// The vertical inset h for a tilt in degrees: 200 - round(tilt * 200 / 90),
// at least 1.
int PieInset(double tilt);

// The number of side layers d for an inset h.
int PieDepth(int inset);

// Moves a point on the unsqueezed circle (centre 0, 0) into the picture:
// y squeezed by the inset, then both moved by (200, 200).
PiePoint PiePlace(double angleDegrees, double radius, int inset);

// Everything the drawing needs.
PieGeometry ComputePieGeometry(std::uint64_t usedBytes, std::uint64_t freeBytes, double tilt, double startAngle);

// The tilt after a vertical mouse move of dy pixels (negative: up, which
// raises it), kept between 20 and 90.
double PieTiltAfterDrag(double tilt, int dy);

// The start angle after a horizontal mouse move of dx pixels; past 450 it
// goes back to 90.
double PieStartAfterDrag(double startAngle, int dx);

// The start angle after one step of rotation: one degree lower, from -270
// back to 90.
double PieStartAfterRotation(double startAngle);

}  // namespace cw
