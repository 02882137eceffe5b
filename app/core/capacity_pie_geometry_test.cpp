// The capacity pie's numbers, checked against values worked out by hand
// from the chart's formulas.
#include "capacity_pie_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "palette.h"

namespace cw {
namespace {

constexpr std::uint64_t kKB = 1024;

TEST(CapacityPie, InsetAndDepthFollowTheTilt) {
  struct Case {
    double tilt;
    int inset;  // 200 - round(tilt * 200 / 90), at least 1
    int depth;  // round(round(h * 100 / 150) * 60 * 0.01)
  };
  const Case cases[] = {
      {90.0, 1, 1},     // 200 - 200 = 0, raised to 1; round(0.67) = 1, round(0.6) = 1
      {45.0, 100, 40},  // round(66.7) = 67, round(40.2) = 40
      {20.0, 156, 62},  // 200 - round(44.4); round(104) = 104, round(62.4) = 62
      {30.0, 133, 53},  // 200 - round(66.7); round(88.7) = 89, round(53.4) = 53
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tilt);
    EXPECT_EQ(c.inset, PieInset(c.tilt));
    EXPECT_EQ(c.depth, PieDepth(PieInset(c.tilt)));
    const PieGeometry g = ComputePieGeometry(kKB, kKB, c.tilt, kPieStartAngle);
    EXPECT_EQ(c.inset, g.ellipseTop);
    EXPECT_EQ(400 - c.inset, g.ellipseBottom);
  }
}

TEST(CapacityPie, SliceValuesPercentagesAndSweeps) {
  struct Case {
    const char* what;
    std::uint64_t used, free;  // bytes
    std::vector<int> percents, sweeps;
  };
  const Case cases[] = {
      {"drive not read yet", 0, 0, {}, {}},
      {"less than a kilobyte counts as nothing", 1023, 1023, {}, {}},
      {"full: only the used slice", 500 * kKB, 0, {100}, {360}},
      {"half", 1000 * kKB, 1000 * kKB, {50, 50}, {180, 180}},
      {"nothing used", 0, 100 * kKB, {0, 100}, {0, 360}},
      {"free rounds to 0: 99 and 1", 1000 * kKB, 4 * kKB, {99, 1}, {356, 4}},
      {"used rounds to 0 but is there: 1 and 99", 4 * kKB, 1000 * kKB, {1, 99}, {4, 356}},
      {"a quarter", 250 * kKB, 750 * kKB, {25, 75}, {90, 270}},
      {"an exact half percent still makes a whole disc", 1 * kKB, 7 * kKB, {13, 87}, {47, 313}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PieSlice> slices = PieSlices(c.used, c.free);
    std::vector<int> percents, sweeps;
    for (const PieSlice& s : slices) {
      percents.push_back(s.percent);
      sweeps.push_back(s.sweep);
    }
    EXPECT_EQ(c.percents, percents);
    EXPECT_EQ(c.sweeps, sweeps);
  }
  const std::vector<PieSlice> half = PieSlices(1000 * kKB + 1023, 2000 * kKB);
  ASSERT_EQ(2u, half.size());
  EXPECT_EQ(1000u, half[0].value);
  EXPECT_EQ(2000u, half[1].value);
}

TEST(CapacityPie, BoundaryAndLabelPoints) {
  // Tilt 45 (h = 100), start 90, two halves: the used slice runs clockwise
  // from the top of the squeezed disc to its bottom.
  const PieGeometry half = ComputePieGeometry(1000 * kKB, 1000 * kKB, 45.0, 90.0);
  ASSERT_EQ(2u, half.slices.size());
  EXPECT_EQ((PiePoint{200, 100}), half.slices[0].from);  // y = -200 + round(100)
  EXPECT_EQ((PiePoint{200, 300}), half.slices[0].to);
  EXPECT_EQ((PiePoint{320, 200}), half.slices[0].label);  // angle 0, radius 120
  EXPECT_EQ((PiePoint{200, 300}), half.slices[1].from);
  EXPECT_EQ((PiePoint{200, 100}), half.slices[1].to);
  EXPECT_EQ((PiePoint{80, 200}), half.slices[1].label);  // angle -180

  // Tilt 20 (h = 156), 99 % used: the used slice ends at angle 90 - 356 =
  // -266: x = round(200 cos 266) = -14, y = round(200 sin 266) = -200,
  // squeezed by round(-200 * 156 / 200) = -156 to -44.
  const PieGeometry flat = ComputePieGeometry(1000 * kKB, 4 * kKB, 20.0, 90.0);
  ASSERT_EQ(2u, flat.slices.size());
  EXPECT_EQ((PiePoint{186, 156}), flat.slices[0].to);
  EXPECT_EQ((PiePoint{204, 226}), flat.slices[0].label);  // angle -88: (4, 120 - 94)
  EXPECT_EQ((PiePoint{196, 174}), flat.slices[1].label);  // angle -268: (-4, -120 + 94)

  // Start angle -30 on a circle of tilt 45: (173, 100 - 50).
  EXPECT_EQ((PiePoint{373, 250}), PiePlace(-30.0, kPieRadius, 100));
  // A full drive: one slice from the top round to the top.
  const PieGeometry full = ComputePieGeometry(kKB, 0, 90.0, 90.0);
  ASSERT_EQ(1u, full.slices.size());
  EXPECT_EQ((PiePoint{200, 1}), full.slices[0].from);
  EXPECT_EQ(full.slices[0].from, full.slices[0].to);
}

TEST(CapacityPie, TiltStaysBetween20And90) {
  struct Case {
    double tilt;
    int dy;
    double expected;
  };
  const Case cases[] = {
      {45.0, -10, 47.0},  // up 10 pixels raises it by 2
      {45.0, 10, 43.0},   // down lowers it
      {89.0, -10, 90.0},  // limited to 90
      {90.0, -1000, 90.0},
      {21.0, 10, 20.0},   // limited to 20
      {20.0, 1000, 20.0},
      {45.0, 0, 45.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tilt << " moved " << c.dy);
    EXPECT_DOUBLE_EQ(c.expected, PieTiltAfterDrag(c.tilt, c.dy));
  }
}

TEST(CapacityPie, StartAngleWraps) {
  struct Case {
    const char* what;
    double start;
    int dx;  // drag; 0 with rotate set means one rotation step
    bool rotate;
    double expected;
  };
  const Case cases[] = {
      {"rotation lowers by one degree", 90.0, 0, true, 89.0},
      {"rotation from -269 reaches -270 and wraps to 90", -269.0, 0, true, 90.0},
      {"rotation below 0 goes on", 0.0, 0, true, -1.0},
      {"drag right raises by 0.2 per pixel", 90.0, 10, false, 92.0},
      {"drag left lowers", 90.0, -10, false, 88.0},
      {"drag to exactly 450 stays", 440.0, 50, false, 450.0},
      {"450 reached in single pixels stays", 449.0, 5, false, 450.0},
      {"rotation from -269.8 passes -270 and wraps", -269.8, 0, true, 90.0},
      {"drag past 450 goes back to 90", 449.0, 10, false, 90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double got = c.rotate ? PieStartAfterRotation(c.start) : PieStartAfterDrag(c.start, c.dx);
    EXPECT_NEAR(c.expected, got, 1e-9);
  }
}

TEST(Palette, SwatchAndPieDifferOnlyAtTheirTwoEntries) {
  struct Case {
    int index;
    std::uint32_t swatch, pie;
  };
  const Case cases[] = {
      {0, 10053222, 13434828}, {1, 52377, 52377},       {9, 0xFFFF, 0xFFFF},
      {31, 7553602, 10866597}, {32, 171382, 171382},    {38, 10866597, 10866597},
      {49, 0x6300, 0x6300},    {61, 5056371, 5056371},  {-1, 0, 0},
      {62, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.swatch, SwatchColour(c.index));
    EXPECT_EQ(c.pie, PieColour(c.index));
  }
  int differing = 0;
  for (int i = 0; i < kPaletteSize; ++i) differing += SwatchColour(i) != PieColour(i) ? 1 : 0;
  EXPECT_EQ(2, differing);
  // The pie's four colours.
  EXPECT_EQ(13434828u, PieColour(kPieUsedTop));
  EXPECT_EQ(52377u, PieColour(kPieFreeTop));
  EXPECT_EQ(10866597u, PieColour(kPieUsedSide));
  EXPECT_EQ(171382u, PieColour(kPieFreeSide));
}

}  // namespace
}  // namespace cw
