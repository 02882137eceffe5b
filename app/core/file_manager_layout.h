// The file-manager window's geometry, apart from any window: where the
// folder tree, the splitter bar, the file list and the picture buttons sit
// for a client area of a given size, and which splitter moves are allowed.
// Portable; the Win32 window places its controls from what these return.
#pragma once

namespace cw {

// The splitter: pixels from the client area's left edge. It starts at 182
// and never goes below 120 or nearer than 200 pixels to the right edge.
inline constexpr int kSplitterStart = 182;
inline constexpr int kSplitterMin = 120;
inline constexpr int kSplitterRightMargin = 200;

// The smallest window the user can size it to, and its size when it opens.
inline constexpr int kFileManagerMinWidth = 565;
inline constexpr int kFileManagerMinHeight = 330;

// The picture buttons' top edges: the row of tools, the title-bar buttons.
inline constexpr int kToolButtonTop = 10;
inline constexpr int kTitleButtonTop = 13;

struct PaneRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PaneRect&) const = default;
};

struct FileManagerLayout {
  PaneRect tree;
  PaneRect splitter;
  PaneRect list;
};

// The panes for a client area of width w and height h with the splitter at
// s: tree (12, 51) sized (s - 12) x (h - 65), splitter bar (s, 50) sized
// 4 x (h - 64), list (s + 2, 51) sized (w - s - 16) x (h - 65).
FileManagerLayout ComputeFileManagerLayout(int w, int h, int s);

// Left edge of a button placed `fromRight` pixels left of the client
// area's right edge (the title-bar buttons: 88, 71, 54, 37).
inline constexpr int TitleButtonLeft(int clientWidth, int fromRight) { return clientWidth - fromRight; }

// Whether the splitter may stand at `s` in a client area `w` wide.
bool SplitterAllowed(int s, int w);

// The splitter after a drag that began with it at `from` and has moved the
// mouse `dx` pixels: the new place, or `current` when the new place is not
// allowed (the bar stays where it last was).
int SplitterAfterDrag(int from, int dx, int current, int w);

}  // namespace cw
