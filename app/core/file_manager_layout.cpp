/*
 * Derives the tree, splitter and list rectangles from client size and splitter place; a dragged
 * splitter stays put when its new place falls outside the limits.
 */
#include "file_manager_layout.h"

namespace cw {

FileManagerLayout ComputeFileManagerLayout(int w, int h, int s) {
  FileManagerLayout layout;
  layout.tree = {12, 51, s - 12, h - 65};
  layout.splitter = {s, 50, 4, h - 64};
  layout.list = {s + 2, 51, w - s - 16, h - 65};
  return layout;
}

bool SplitterAllowed(int s, int w) { return s >= kSplitterMin && s <= w - kSplitterRightMargin; }

int SplitterAfterDrag(int from, int dx, int current, int w) {
  const int wanted = from + dx;
  return SplitterAllowed(wanted, w) ? wanted : current;
}

}  // namespace cw
