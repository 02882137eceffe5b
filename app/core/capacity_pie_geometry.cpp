#include "capacity_pie_geometry.h"

#include <cmath>

namespace cw {
namespace {

// The value of pi the chart has always been drawn with.
constexpr double kPi = 3.14159265359;

int Round(double v) { return static_cast<int>(std::lround(v)); }

// Steps of 0.2 degrees are not exact in binary, and the sum of a few of
// them may land a hair beside a limit it should meet exactly (more so with
// the x87's longer intermediate results): within this much an angle is at
// the limit, not past it.
constexpr double kAngleSlack = 1e-6;

}  // namespace

std::vector<PieSlice> PieSlices(std::uint64_t usedBytes, std::uint64_t freeBytes) {
  const std::uint64_t used = usedBytes / 1024;
  const std::uint64_t free = freeBytes / 1024;
  std::vector<PieSlice> slices;
  if (used == 0 && free == 0) return slices;
  if (free == 0) {
    slices.push_back({used, 100, 0, {}, {}, {}});
  } else {
    const double sum = static_cast<double>(used) + static_cast<double>(free);
    int usedPercent = Round(static_cast<double>(used) / sum * 100.0);
    // The free slice takes the rest, so the two always make a whole disc
    // (rounding each on its own gives 101 on an exact half).
    int freePercent = 100 - usedPercent;
    if (freePercent == 0) {
      usedPercent = 99;
      freePercent = 1;
    } else if (usedPercent == 0 && used != 0) {
      usedPercent = 1;
      freePercent = 99;
    }
    slices.push_back({used, usedPercent, 0, {}, {}, {}});
    slices.push_back({free, freePercent, 0, {}, {}, {}});
  }
  for (PieSlice& s : slices) s.sweep = Round(s.percent * 360 * 0.01);
  return slices;
}

int PieInset(double tilt) {
  const int h = 200 - Round(tilt * 200.0 / 90.0);
  return h < 1 ? 1 : h;
}

int PieDepth(int inset) { return Round(Round(inset * 100 / 150.0) * 60 * 0.01); }

PiePoint PiePlace(double angleDegrees, double radius, int inset) {
  // Screen y grows downward, so the angle is negated.
  const double radians = -angleDegrees * kPi / 180.0;
  const int x = Round(radius * std::cos(radians));
  int y = Round(radius * std::sin(radians));
  y -= Round(y * inset / kPieRadius);
  return {x + 200, y + 200};
}

PieGeometry ComputePieGeometry(std::uint64_t usedBytes, std::uint64_t freeBytes, double tilt, double startAngle) {
  PieGeometry g;
  g.inset = PieInset(tilt);
  g.depth = PieDepth(g.inset);
  g.ellipseTop = g.inset;
  g.ellipseBottom = 400 - g.inset;
  g.slices = PieSlices(usedBytes, freeBytes);
  int swept = 0;
  for (PieSlice& s : g.slices) {
    const double from = startAngle - swept;
    s.from = PiePlace(from, kPieRadius, g.inset);
    s.to = PiePlace(from - s.sweep, kPieRadius, g.inset);
    s.label = PiePlace(from - s.sweep / 2.0, kPieLabelRadius, g.inset);
    swept += s.sweep;
  }
  return g;
}

double PieTiltAfterDrag(double tilt, int dy) {
  const double t = tilt - dy * kPieDragStep;
  if (t > kPieTiltMax) return kPieTiltMax;
  if (t < kPieTiltMin) return kPieTiltMin;
  return t;
}

double PieStartAfterDrag(double startAngle, int dx) {
  const double a = startAngle + dx * kPieDragStep;
  return a > 450.0 + kAngleSlack ? kPieStartAngle : a;
}

double PieStartAfterRotation(double startAngle) {
  const double a = startAngle - 1.0;
  return a <= -270.0 + kAngleSlack ? kPieStartAngle : a;
}

}  // namespace cw
