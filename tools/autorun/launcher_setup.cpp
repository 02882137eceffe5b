// Reader of the launcher's setup file. Each line is examined with plain
// substring searches in a fixed order; the first key found decides what the
// line sets. Every write into a field is bounded by the field's size.
#include "launcher_setup.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace autorun {
namespace {

// Copies `value` after the text already in `field`, cutting it so that the
// field keeps its terminating zero.
void AppendField(char* field, std::string_view value) {
  const std::size_t used = std::strlen(field);
  const std::size_t room = kFieldSize - 1 - used;
  const std::size_t count = value.size() < room ? value.size() : room;
  if (count > 0) std::memcpy(field + used, value.data(), count);
  field[used + count] = '\0';
}

void SetField(char* field, std::string_view prefix, std::string_view value) {
  field[0] = '\0';
  AppendField(field, prefix);
  AppendField(field, value);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decimal integer at the start of `text`: leading blanks skipped, an
// optional sign, digits up to the first non-digit. Values beyond the 32-bit
// range are held at its ends.
std::int32_t ReadInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = (text[i++] == '-');
  long long magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return static_cast<std::int32_t>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<std::int32_t>(magnitude);
}

// The line's value: the text after its first "=", leading white space
// skipped and the last character (the end of line) dropped. False when the
// line has no "=".
bool ValueOf(const char* line, std::string_view& value) {
  const char* equals = std::strchr(line, '=');
  if (equals == nullptr) return false;
  const char* start = equals + 1;
  while (*start != '\0' && IsSpace(*start)) ++start;
  const std::size_t length = std::strlen(start);
  value = std::string_view(start, length > 0 ? length - 1 : 0);
  return true;
}

// Turns every backslash followed by "n" into carriage return, line feed
// (same length, so in place).
void ExpandLineBreaks(char* field) {
  for (char* p = field; p[0] != '\0' && p[1] != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      p[0] = '\r';
      p[1] = '\n';
      ++p;
    }
  }
}

void ParseButtonLine(const char* line, std::string_view folder, LauncherSetup& setup) {
  const char* dot = std::strchr(line, '.');  // the line holds "button.", so there is one
  const char* rest = dot + 1;
  const std::int32_t number = ReadInteger(rest);
  if (number < 1 || number > kButtonCount) return;  // outside the table
  std::string_view value;
  if (!ValueOf(line, value)) return;
  if (number > setup.buttonCount) setup.buttonCount = number;
  LauncherButton& button = setup.buttons[number - 1];
  if (std::strstr(rest, "left") != nullptr) {
    button.left = ReadInteger(value);
  } else if (std::strstr(rest, "top") != nullptr) {
    button.top = ReadInteger(value);
  } else if (std::strstr(rest, "image") != nullptr) {
    SetField(button.image, folder, value);
  } else if (std::strstr(rest, "msgtitle") != nullptr) {
    AppendField(button.confirmTitle, value);
  } else if (std::strstr(rest, "command") != nullptr) {
    const bool web = value.find("http://") != std::string_view::npos;
    SetField(button.command, web ? std::string_view() : folder, value);
  } else if (std::strstr(rest, "sound") != nullptr) {
    // Accepted; the launcher plays no sounds.
  } else if (std::strstr(rest, "msg") != nullptr) {
    AppendField(button.confirmText, value);
    ExpandLineBreaks(button.confirmText);
  } else if (std::strstr(rest, "default") != nullptr) {
    button.confirmStyle = std::strstr(rest, "yes") != nullptr ? 0 : kDefaultSecondButton;
  }
}

void ParseLine(const char* line, std::string_view folder, LauncherSetup& setup) {
  std::string_view value;
  if (std::strstr(line, "titlebar") != nullptr) {
    if (ValueOf(line, value)) SetField(setup.title, {}, value);
  } else if (std::strstr(line, "background") != nullptr) {
    if (ValueOf(line, value)) SetField(setup.background, folder, value);
  } else if (std::strstr(line, "button.") != nullptr) {
    ParseButtonLine(line, folder, setup);
  }
}

}  // namespace

void ClearSetup(LauncherSetup& setup) { std::memset(&setup, 0, sizeof setup); }

void ParseSetup(std::string_view text, std::string_view programFolder, LauncherSetup& setup) {
  char line[kLineSize];
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1a') break;  // end of a file read as text
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF reads as LF
    line[used++] = c;
    if (c == '\n' || used == kLineSize - 1) {
      line[used] = '\0';
      ParseLine(line, programFolder, setup);
      used = 0;
    }
  }
  if (used > 0) {
    line[used] = '\0';
    ParseLine(line, programFolder, setup);
  }
}

void PlaceButton(LauncherButton& button, std::int32_t width, std::int32_t height) {
  // Wide arithmetic: a hostile left or top near the 32-bit limit must not
  // overflow.
  const long long right = static_cast<long long>(button.left) + width;
  const long long bottom = static_cast<long long>(button.top) + height;
  button.right = right > INT_MAX ? INT_MAX : static_cast<std::int32_t>(right);
  button.bottom = bottom > INT_MAX ? INT_MAX : static_cast<std::int32_t>(bottom);
}

int HitTest(const LauncherSetup& setup, std::int32_t x, std::int32_t y) {
  for (int i = 0; i < setup.buttonCount && i < kButtonCount; ++i) {
    const LauncherButton& b = setup.buttons[i];
    if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) return i;
  }
  return -1;
}

ClickAction ActionOf(const LauncherButton& button) {
  if (button.command[0] == '\0') return ClickAction::Nothing;
  if (std::strstr(button.command, "exit") != nullptr) return ClickAction::Close;
  if (button.confirmTitle[0] != '\0') return ClickAction::ConfirmAndOpen;
  return ClickAction::Open;
}

namespace {

// The whole file as bytes; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return false;
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  return std::ferror(file.get()) == 0;
}

}  // namespace

StartReport PrepareLauncher(const std::string& programFolder, LauncherSetup& setup, const PictureLoader& load) {
  StartReport report;
  ClearSetup(setup);
  std::string text;
  if (!ReadWholeFile(programFolder + "setup.ini", text)) {
    report.problem = StartProblem::NoSetupFile;
    return report;
  }
  ParseSetup(text, programFolder, setup);
  for (int i = 0; i < setup.buttonCount; ++i) {
    LauncherButton& button = setup.buttons[i];
    if (button.image[0] == '\0') continue;  // a button without a picture is left out
    PictureSize size{0, 0};
    if (load(i, button.image, size) && size.width > 0 && size.height > 0) {
      PlaceButton(button, size.width, size.height);
    } else {
      report.missingButtonImages.push_back(i + 1);
    }
  }
  PictureSize size{0, 0};
  if (setup.background[0] == '\0' || !load(-1, setup.background, size) || size.width <= 0 || size.height <= 0) {
    report.problem = StartProblem::NoBackground;
    return report;
  }
  report.window = size;
  return report;
}

std::string DescribeStart(const StartReport& report, const std::string& programFolder, const LauncherSetup& setup) {
  switch (report.problem) {
    case StartProblem::NoSetupFile:
      return "The setup file \"" + programFolder + "setup.ini\" could not be read.\r\n"
             "The start program has nothing to show and ends.";
    case StartProblem::NoBackground:
      if (setup.background[0] == '\0')
        return "The setup file \"" + programFolder + "setup.ini\" names no background picture.\r\n"
               "The start program has nothing to show and ends.";
      return "The background picture \"" + std::string(setup.background) + "\" could not be loaded.\r\n"
             "The start program has nothing to show and ends.";
    case StartProblem::None:
      break;
  }
  if (report.missingButtonImages.empty()) return "";
  std::string text = "These button pictures could not be loaded; their buttons are left out:";
  for (int number : report.missingButtonImages) {
    text += "\r\n";
    text += setup.buttons[number - 1].image;
  }
  return text;
}

}  // namespace autorun
