// The launcher's setup reader, hit test, click decision and start, run by
// the same code as the program.
#include "launcher_setup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace autorun {
namespace {

const std::string kFolder = "D:\\Medium\\";

LauncherSetup Parse(std::string_view text, std::string_view folder = kFolder) {
  LauncherSetup setup;
  ClearSetup(setup);
  ParseSetup(text, folder, setup);
  return setup;
}

// What one setup text is expected to leave: the window's fields, the button
// count and every field of one button (all others must stay empty).
struct Expected {
  std::string title = "";
  std::string background = "";
  int count = 0;
  int button = 1;
  std::int32_t left = 0, top = 0;
  std::string image = "", command = "", confirmTitle = "", confirmText = "";
  std::uint32_t style = 0;
};

struct Case {
  const char* name;
  std::string text;
  Expected want;
};

TEST(LauncherSetup, EachLineSetsWhatItsFirstKeyNames) {
  const std::string x481(481, 'x');
  const Case cases[] = {
      {"title", "titlebar=Cordwain Setup\n", {.title = "Cordwain Setup"}},
      {"CR LF line end, blanks before the value", "titlebar =  \tHello\r\n", {.title = "Hello"}},
      {"last line without end of line loses its last character", "titlebar=Hello", {.title = "Hell"}},
      {"empty value at the very end", "titlebar=", {}},
      {"background in the program folder", "background=back.bmp\n", {.background = kFolder + "back.bmp"}},
      {"left and top", "button.1.left=12\nbutton.1.top= 34\n", {.count = 1, .left = 12, .top = 34}},
      {"negative and huge positions", "button.1.left=-7\nbutton.1.top=99999999999\n",
       {.count = 1, .left = -7, .top = INT_MAX}},
      {"integer on a last line without end of line", "button.1.left=123", {.count = 1, .left = 12}},
      {"image in the program folder", "button.2.image=start.bmp\n",
       {.count = 2, .button = 2, .image = kFolder + "start.bmp"}},
      {"bare file command opens in the program folder", "button.3.command=README.txt\n",
       {.count = 3, .button = 3, .command = kFolder + "README.txt"}},
      {"web command as written", "button.1.command=http://example.org/a b\n",
       {.count = 1, .command = "http://example.org/a b"}},
      {"only http:// counts as a web address", "button.1.command=https://example.org\n",
       {.count = 1, .command = kFolder + "https://example.org"}},
      {"msgtitle lines are appended", "button.1.msgtitle=Install \nbutton.1.msgtitle=now\n",
       {.count = 1, .confirmTitle = "Install now"}},
      {"backslash n becomes CR LF", "button.1.msg=Start\\nCordwain?\n",
       {.count = 1, .confirmText = "Start\r\nCordwain?"}},
      {"msg lines are appended, then line breaks expanded", "button.1.msg=One\\\nbutton.1.msg=nTwo\n",
       {.count = 1, .confirmText = "One\r\nTwo"}},
      {"default without yes makes No the default", "button.1.default=no\n", {.count = 1, .style = 0x100}},
      {"default with yes makes Yes the default", "button.1.default=yes\n", {.count = 1, .style = 0}},
      {"yes is looked for in the line, not the value", "button.1.default=yes", {.count = 1, .style = 0}},
      {"yes is case-sensitive", "button.1.default=YES\n", {.count = 1, .style = 0x100}},
      {"sound is accepted and ignored", "button.4.sound=click.wav\n", {.count = 4, .button = 4}},
      {"an earlier key word in the value wins: left", "button.1.command=leftover.exe\n", {.count = 1}},
      {"an earlier key word in the value wins: msgtitle", "button.1.msg=see msgtitle\n",
       {.count = 1, .confirmTitle = "see msgtitle"}},
      {"titlebar anywhere in a line wins over button", "button.1.command=titlebar.exe\n",
       {.title = "titlebar.exe"}},
      {"over-long line is read in pieces", "button.1.command=" + std::string(600, 'x') + "\n",
       {.count = 1, .command = kFolder + x481}},
      {"text ends at Ctrl-Z", "titlebar=A\n\x1a" "background=b.bmp\n", {.title = "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LauncherSetup got = Parse(c.text);
    const Expected& want = c.want;
    EXPECT_EQ(want.title, got.title);
    EXPECT_EQ(want.background, got.background);
    EXPECT_EQ(want.count, got.buttonCount);
    for (int i = 0; i < kButtonCount; ++i) {
      SCOPED_TRACE("button " + std::to_string(i + 1));
      const LauncherButton& b = got.buttons[i];
      const bool named = (i == want.button - 1);
      EXPECT_EQ(named ? want.left : 0, b.left);
      EXPECT_EQ(named ? want.top : 0, b.top);
      EXPECT_EQ(0, b.right);
      EXPECT_EQ(0, b.bottom);
      EXPECT_EQ(named ? want.image : "", b.image);
      EXPECT_EQ(named ? want.command : "", b.command);
      EXPECT_EQ(named ? want.confirmTitle : "", b.confirmTitle);
      EXPECT_EQ(named ? want.confirmText : "", b.confirmText);
      EXPECT_EQ(named ? want.style : 0u, b.confirmStyle);
    }
  }
}

TEST(LauncherSetup, HighestButtonNumberGivesTheCount) {
  const LauncherSetup got = Parse("button.1.top=1\nbutton.2.top=2\nbutton.4.top=4\nbutton.3.sound=x\n");
  EXPECT_EQ(4, got.buttonCount);
  EXPECT_EQ(4, got.buttons[3].top);
  EXPECT_EQ(0, got.buttons[2].top);
}

// Lines that must leave the setup exactly as it was: buttons outside the
// table, lines without "=", lines naming no key.
TEST(LauncherSetup, LinesOutsideTheTableChangeNothing) {
  const char* lines[] = {
      "button.0.left=5\n",   "button.11.image=a.bmp\n", "button.99.command=exit\n",
      "button.-1.top=3\n",   "button.x.left=5\n",       "button.4294967297.left=5\n",
      "titlebar Hello\n",    "button.1.left 5\n",       "[setup]\n",
      "a.b button.1.left=5\n", "",                        "\n\n\r\n",
  };
  LauncherSetup empty;
  ClearSetup(empty);
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const LauncherSetup got = Parse(line);
    EXPECT_EQ(0, std::memcmp(&empty, &got, sizeof got)) << "count " << got.buttonCount;
  }
}

// Every field keeps its terminating zero, whatever the prefix and value.
TEST(LauncherSetup, LongValuesAreCutAtTheFieldSize) {
  const std::string longFolder = "C:\\" + std::string(300, 'f') + "\\";
  const std::string value(400, 'v');
  const std::string text = "background=" + value + "\nbutton.10.image=" + value + "\nbutton.10.command=" + value +
                           "\nbutton.10.msgtitle=" + value + "\nbutton.10.msgtitle=" + value +
                           "\nbutton.10.msg=" + value + "\nbutton.10.msg=" + value + "\ntitlebar=" + value + value +
                           "\n";
  const LauncherSetup got = Parse(text, longFolder);
  const std::string cutWithFolder = (longFolder + value).substr(0, kFieldSize - 1);
  EXPECT_EQ(cutWithFolder, got.background);
  EXPECT_EQ(cutWithFolder, got.buttons[9].image);
  EXPECT_EQ(cutWithFolder, got.buttons[9].command);
  EXPECT_EQ(std::string(kFieldSize - 1, 'v'), got.buttons[9].confirmTitle);
  EXPECT_EQ(std::string(kFieldSize - 1, 'v'), got.buttons[9].confirmText);
  // The 800-byte title line is read in pieces: its first piece gives the
  // title, minus the piece's last byte.
  EXPECT_EQ(std::string(kLineSize - 1 - std::strlen("titlebar=") - 1, 'v'), got.title);
  EXPECT_EQ(10, got.buttonCount);
}

LauncherSetup PlacedButtons() {
  LauncherSetup setup = Parse(
      "button.1.left=10\nbutton.1.top=10\nbutton.2.left=30\nbutton.2.top=10\n"
      "button.4.left=20\nbutton.4.top=5\n");
  PlaceButton(setup.buttons[0], 20, 20);  // 10..30 x 10..30
  PlaceButton(setup.buttons[1], 20, 20);  // 30..50 x 10..30
  PlaceButton(setup.buttons[3], 40, 40);  // 20..60 x 5..45, under 1 and 2
  return setup;
}

TEST(LauncherHitTest, FirstButtonWhoseRectangleHoldsThePointWins) {
  const LauncherSetup setup = PlacedButtons();
  const struct {
    int x, y, want;
  } points[] = {
      {10, 10, 0}, {29, 29, 0}, {30, 10, 1}, {49, 29, 1}, {55, 40, 3}, {25, 40, 3},
      {9, 10, -1}, {50, 5, 3},  {60, 5, -1}, {0, 0, -1},  {20, 45, -1},
  };
  for (const auto& p : points) {
    EXPECT_EQ(p.want, HitTest(setup, p.x, p.y)) << "at " << p.x << "," << p.y;
  }
}

TEST(LauncherHitTest, ButtonsBeyondTheCountOrWithoutPictureAreNeverHit) {
  LauncherSetup setup = PlacedButtons();
  setup.buttons[2].left = 0;  // button 3: named by no line, no picture
  EXPECT_EQ(-1, HitTest(setup, 0, 0));
  setup.buttons[5].left = 100;  // button 6: beyond the count of 4
  PlaceButton(setup.buttons[5], 10, 10);
  EXPECT_EQ(-1, HitTest(setup, 105, 5));
  LauncherButton far{};
  far.left = far.top = INT_MAX - 5;
  PlaceButton(far, 100, 100);
  EXPECT_EQ(INT_MAX, far.right);
  EXPECT_EQ(INT_MAX, far.bottom);
}

TEST(LauncherClick, ExitClosesBeforeAnyConfirmation) {
  const struct {
    const char* setup;
    ClickAction want;
  } cases[] = {
      {"button.1.top=0\n", ClickAction::Nothing},
      {"button.1.command=exit\nbutton.1.msgtitle=Leave?\n", ClickAction::Close},
      {"button.1.command=setup.exe\nbutton.1.msgtitle=Install?\n", ClickAction::ConfirmAndOpen},
      {"button.1.command=setup.exe\nbutton.1.msg=Install?\n", ClickAction::Open},
      {"button.1.command=http://example.org\n", ClickAction::Open},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, ActionOf(Parse(c.setup).buttons[0])) << c.setup;
  }
}

// A folder of its own holding a setup file, with pictures answered by a
// table of sizes instead of real image files.
class LauncherStart : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("launcher_start_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    prefix_ = folder_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void WriteSetup(const std::string& text) { std::ofstream(folder_ / "setup.ini", std::ios::binary) << text; }

  StartReport Start() {
    return PrepareLauncher(prefix_, setup_, [this](int button, const char* path, PictureSize& size) {
      asked_.push_back(button);
      auto found = pictures_.find(path);
      if (found == pictures_.end()) return false;
      size = found->second;
      return true;
    });
  }

  std::filesystem::path folder_;
  std::string prefix_;
  std::map<std::string, PictureSize> pictures_;
  std::vector<int> asked_;
  LauncherSetup setup_;
};

TEST_F(LauncherStart, WindowTakesTheBackgroundSizeAndButtonsTheirPictures) {
  WriteSetup("titlebar=Setup\r\nbackground=back.bmp\r\nbutton.1.left=5\r\nbutton.1.top=6\r\n"
             "button.1.image=one.bmp\r\nbutton.2.image=two.bmp\r\n");
  pictures_ = {{prefix_ + "back.bmp", {480, 300}}, {prefix_ + "one.bmp", {100, 30}}, {prefix_ + "two.bmp", {7, 8}}};
  const StartReport report = Start();
  EXPECT_EQ(StartProblem::None, report.problem);
  EXPECT_EQ(480, report.window.width);
  EXPECT_EQ(300, report.window.height);
  EXPECT_EQ((std::vector<int>{0, 1, -1}), asked_);  // buttons first, then the background
  EXPECT_EQ(105, setup_.buttons[0].right);
  EXPECT_EQ(36, setup_.buttons[0].bottom);
  EXPECT_EQ(7, setup_.buttons[1].right);
  EXPECT_EQ("", DescribeStart(report, prefix_, setup_));
}

TEST_F(LauncherStart, MissingSetupFileEndsWithAMessageNamingIt) {
  const StartReport report = Start();
  EXPECT_EQ(StartProblem::NoSetupFile, report.problem);
  EXPECT_TRUE(asked_.empty());
  EXPECT_NE(std::string::npos, DescribeStart(report, prefix_, setup_).find(prefix_ + "setup.ini"));
}

TEST_F(LauncherStart, MissingOrUnnamedBackgroundEndsWithAMessage) {
  WriteSetup("background=gone.bmp\n");
  StartReport report = Start();
  EXPECT_EQ(StartProblem::NoBackground, report.problem);
  EXPECT_NE(std::string::npos, DescribeStart(report, prefix_, setup_).find(prefix_ + "gone.bmp"));

  WriteSetup("titlebar=No picture\n");
  report = Start();
  EXPECT_EQ(StartProblem::NoBackground, report.problem);
  EXPECT_NE(std::string::npos, DescribeStart(report, prefix_, setup_).find("names no background"));
}

TEST_F(LauncherStart, MissingButtonPictureLeavesThatButtonOut) {
  WriteSetup("background=back.bmp\nbutton.1.image=gone.bmp\nbutton.1.command=exit\n"
             "button.3.image=three.bmp\nbutton.3.left=50\n");
  pictures_ = {{prefix_ + "back.bmp", {200, 100}}, {prefix_ + "three.bmp", {10, 10}}};
  const StartReport report = Start();
  EXPECT_EQ(StartProblem::None, report.problem);
  EXPECT_EQ((std::vector<int>{0, 2, -1}), asked_);  // button 2 names no picture
  EXPECT_EQ(std::vector<int>{1}, report.missingButtonImages);
  EXPECT_EQ(-1, HitTest(setup_, 0, 0));
  EXPECT_EQ(2, HitTest(setup_, 55, 5));
  const std::string message = DescribeStart(report, prefix_, setup_);
  EXPECT_NE(std::string::npos, message.find(prefix_ + "gone.bmp")) << message;
}

}  // namespace
}  // namespace autorun
