// The file-manager window's geometry, against places worked out by hand.
#include "file_manager_layout.h"

#include <gtest/gtest.h>

namespace cw {
namespace {

TEST(FileManagerLayout, PanesFollowTheClientSizeAndTheSplitter) {
  struct Case {
    int w, h, s;
    PaneRect tree, splitter, list;
  };
  const Case cases[] = {
      // The smallest window's client area with the starting splitter.
      {557, 322, 182, {12, 51, 170, 257}, {182, 50, 4, 258}, {184, 51, 359, 257}},
      // A large window, the splitter at its lowest.
      {1024, 700, 120, {12, 51, 108, 635}, {120, 50, 4, 636}, {122, 51, 888, 635}},
      // The splitter at its highest: the list keeps 184 pixels.
      {800, 500, 600, {12, 51, 588, 435}, {600, 50, 4, 436}, {602, 51, 184, 435}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " at " << c.s);
    const FileManagerLayout layout = ComputeFileManagerLayout(c.w, c.h, c.s);
    EXPECT_EQ(c.tree, layout.tree);
    EXPECT_EQ(c.splitter, layout.splitter);
    EXPECT_EQ(c.list, layout.list);
    // Tree and list end where the splitter's bar does, 14 pixels above the
    // bottom; the list ends 14 pixels left of the right edge.
    EXPECT_EQ(c.h - 14, layout.tree.top + layout.tree.height);
    EXPECT_EQ(c.h - 14, layout.splitter.top + layout.splitter.height);
    EXPECT_EQ(c.w - 14, layout.list.left + layout.list.width);
  }
}

TEST(FileManagerLayout, TitleButtonsCountFromTheRightEdge) {
  EXPECT_EQ(469, TitleButtonLeft(557, 88));
  EXPECT_EQ(1024 - 37, TitleButtonLeft(1024, 37));
}

TEST(FileManagerLayout, SplitterMovesAreRefusedOutsideItsLimits) {
  struct Case {
    int from, dx, current, w;
    int expected;
  };
  const Case cases[] = {
      {182, 0, 182, 557, 182},     // no move
      {182, -62, 182, 557, 120},   // exactly the lowest place
      {182, -63, 182, 557, 182},   // one below it: refused, stays
      {182, -63, 150, 557, 150},   // refused during a drag: stays where it last was
      {182, 175, 182, 557, 357},   // exactly 200 from the right edge
      {182, 176, 182, 557, 182},   // 199 from it: refused
      {182, 400, 300, 1024, 582},  // wider window, more room
      {182, -500, 182, 1024, 182},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " + " << c.dx << " in " << c.w);
    EXPECT_EQ(c.expected, SplitterAfterDrag(c.from, c.dx, c.current, c.w));
  }
  // A window too narrow for any place refuses every one.
  EXPECT_FALSE(SplitterAllowed(120, 319));
  EXPECT_TRUE(SplitterAllowed(120, 320));
}

}  // namespace
}  // namespace cw
