// The launcher's description of itself: the window title, the background
// picture and up to ten picture buttons, read from the text file
// "setup.ini" beside the program. Portable (no <windows.h>): the Win32
// program and the native tests run the same reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace autorun {

// Every text field is this many bytes with its terminating zero, the
// program-folder prefix included; longer values are cut.
inline constexpr std::size_t kFieldSize = 500;
// Lines are read in pieces of at most this many bytes with the zero; a
// longer line continues as the next piece.
inline constexpr std::size_t kLineSize = 500;
inline constexpr int kButtonCount = 10;
// Confirmation-box flag making its second button (No) the default.
inline constexpr std::uint32_t kDefaultSecondButton = 0x100;

struct LauncherButton {
  char command[kFieldSize];  // what a click opens
  std::int32_t left, top, right, bottom;  // right/bottom set when the image is loaded
  char image[kFieldSize];  // file of the button's (hot) picture
  std::uint32_t confirmStyle;  // 0 or kDefaultSecondButton
  char confirmText[kFieldSize];  // "\\n" already turned into CR LF
  char confirmTitle[kFieldSize];  // empty: no confirmation
};

struct LauncherSetup {
  char title[kFieldSize];
  char background[kFieldSize];
  LauncherButton buttons[kButtonCount];
  int buttonCount;  // highest button number met (buttons 1..buttonCount in use)
};

// Starts `setup` empty: no title, no background, no buttons.
void ClearSetup(LauncherSetup& setup);

// Reads the setup file's contents `text` (bytes as stored, CR LF or LF line
// ends; a Ctrl-Z ends the text as it does for a file read as text). Relative
// names become `programFolder` (ending in a backslash) + value. Lines that
// name no known key, name a button outside 1..10 or carry no "=" change
// nothing.
void ParseSetup(std::string_view text, std::string_view programFolder, LauncherSetup& setup);

// Sets a button's right and bottom edges once its picture's size is known.
void PlaceButton(LauncherButton& button, std::int32_t width, std::int32_t height);

// Index (0-based) of the first of buttons 1..buttonCount whose rectangle
// holds (x, y), or -1.
int HitTest(const LauncherSetup& setup, std::int32_t x, std::int32_t y);

enum class ClickAction {
  Nothing,        // the button names no command
  Close,          // the command contains "exit": the launcher closes
  ConfirmAndOpen, // ask first (the button has a confirmation caption)
  Open,           // open the command at once
};
ClickAction ActionOf(const LauncherButton& button);

struct PictureSize {
  std::int32_t width;
  std::int32_t height;
};

// Loads the picture file `path` for the background (`button` -1) or for a
// button (0-based index); false when it cannot be loaded.
using PictureLoader = std::function<bool(int button, const char* path, PictureSize& size)>;

enum class StartProblem {
  None,          // ready to show
  NoSetupFile,   // "setup.ini" is missing or unreadable: nothing to show
  NoBackground,  // no background named, or its picture cannot be loaded
};

struct StartReport {
  StartProblem problem = StartProblem::None;
  PictureSize window{0, 0};  // the background's size
  std::vector<int> missingButtonImages;  // button numbers (1-based)
};

// The launcher's start: reads "setup.ini" from `programFolder`, loads the
// pictures of buttons 1..buttonCount that name one (placing them at the
// picture's size) and then the background. A button whose picture cannot be
// loaded keeps an empty rectangle: it is neither drawn nor hit.
StartReport PrepareLauncher(const std::string& programFolder, LauncherSetup& setup, const PictureLoader& load);

// The text telling the user what went wrong at start, or "" when nothing did.
std::string DescribeStart(const StartReport& report, const std::string& programFolder, const LauncherSetup& setup);

}  // namespace autorun
