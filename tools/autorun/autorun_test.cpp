// autorun.exe under Windows: started in a medium folder of the test's own
// (the program, its setup file, plain pictures and harmless programs for
// the buttons to open) and driven from outside like a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ios>
#include <string>
#include <vector>

#include "handles.h"
#include "launcher_setup.h"
#include "ui_driver.h"

namespace {

namespace ui = fw::testing;

const COLORREF kBackground = RGB(0x1F, 0x3A, 0x5F);
const COLORREF kLit = RGB(0xE8, 0xB8, 0x3A);

// A 24-bit bitmap file of one colour.
bool WritePicture(const std::string& path, int width, int height, COLORREF colour) {
  const int stride = (width * 3 + 3) & ~3;
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[static_cast<size_t>(y) * stride + x * 3];
      p[0] = GetBValue(colour);
      p[1] = GetGValue(colour);
      p[2] = GetRValue(colour);
    }
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biSizeImage = static_cast<DWORD>(pixels.size());
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + info.biSizeImage;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&info, sizeof info, 1, out) == 1 &&
            std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
  return std::fclose(out) == 0 && ok;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && ok;
}

bool Exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Polls for a file that another process writes; false after the timeout.
bool WaitForFile(const std::string& path, DWORD timeoutMs = 10000) {
  const DWORD start = ::GetTickCount();
  while (!Exists(path)) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(20);
  }
  return true;
}

void RemoveFolder(const std::string& folder) {
  WIN32_FIND_DATAA found;
  fw::UniqueFindHandle search(::FindFirstFileA((folder + "*").c_str(), &found));
  if (search) {
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") ::DeleteFileA((folder + name).c_str());
    } while (::FindNextFileA(search.get(), &found));
  }
  search.reset();
  ::RemoveDirectoryA(folder.c_str());
}

const char kTestSetup[] =
    "titlebar=Test medium\r\n"
    "background=back.bmp\r\n"
    "button.1.left=10\r\nbutton.1.top=10\r\nbutton.1.image=lit.bmp\r\n"
    "button.1.command=asked.exe\r\nbutton.1.msgtitle=Open it?\r\nbutton.1.msg=Open\\nthe marker?\r\n"
    "button.1.default=no\r\n"
    "button.2.left=10\r\nbutton.2.top=60\r\nbutton.2.image=lit.bmp\r\nbutton.2.command=direct.exe\r\n"
    "button.4.left=10\r\nbutton.4.top=110\r\nbutton.4.image=lit.bmp\r\nbutton.4.command=exit\r\n"
    "button.4.msgtitle=Never shown\r\n"
    "button.5.left=150\r\nbutton.5.top=10\r\nbutton.5.image=lit.bmp\r\nbutton.5.command=absent.exe\r\n";

void WriteTestMedium(const std::string& folder) {
  ASSERT_TRUE(WriteText(folder + "setup.ini", kTestSetup));
  ASSERT_TRUE(WritePicture(folder + "back.bmp", 320, 200, kBackground));
  ASSERT_TRUE(WritePicture(folder + "lit.bmp", 100, 40, kLit));
}

// A medium folder holding a copy of autorun.exe; starts it and ends it.
class Autorun : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathA(MAX_PATH, temp));
    folder_ = std::string(temp) + "autorun_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
    RemoveFolder(folder_);
    ASSERT_TRUE(::CreateDirectoryA(folder_.c_str(), nullptr)) << folder_ << " error " << ::GetLastError();
    ASSERT_TRUE(::CopyFileA(CW_AUTORUN_EXE, (folder_ + "autorun.exe").c_str(), FALSE)) << ::GetLastError();
    // The real mouse rests outside the centred window until a test moves it.
    ::SetCursorPos(0, 0);
  }

  void TearDown() override {
    if (process_) {
      if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), 99);
      ::WaitForSingleObject(process_.get(), 5000);
      process_.reset();
    }
    ui::DriveProcess(0);
    RemoveFolder(folder_);
  }

  // A copy of the marker program as "<name>.exe": when opened it writes
  // "<name>.txt" beside itself.
  void AddMarker(const std::string& name) {
    ASSERT_TRUE(::CopyFileA(CW_AUTORUN_MARKER_EXE, (folder_ + name + ".exe").c_str(), FALSE)) << ::GetLastError();
  }

  void Start() {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string commandLine = "\"" + folder_ + "autorun.exe\"";
    ASSERT_TRUE(::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(),
                                 &startup, &info))
        << ::GetLastError();
    ::CloseHandle(info.hThread);
    process_.reset(info.hProcess);
    ui::DriveProcess(info.dwProcessId);
  }

  // Lays out the test medium, starts the launcher and waits for its window.
  void StartTestMedium(HWND* window) {
    WriteTestMedium(folder_);
    Start();
    *window = WaitForLauncher(L"Test medium");
    ASSERT_NE(nullptr, *window);
  }

  HWND WaitForLauncher(const wchar_t* title) { return ui::WaitForWindow(L"QUILAUTORUN", title, 10000); }

  // Ends with the given code within the timeout, or -1.
  long long ExitCode(DWORD timeoutMs = 10000) {
    if (::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  std::string folder_;
  fw::UniqueHandle process_;
};

void Click(HWND window, int x, int y) {
  ::PostMessageA(window, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
  ::PostMessageA(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  ::PostMessageA(window, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

// Waits until the window shows `colour` at a client point; false (with the
// colour last seen) after 5 s.
bool WaitForColour(HWND window, int x, int y, COLORREF colour, COLORREF* seen) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    HDC dc = ::GetDC(window);
    *seen = ::GetPixel(dc, x, y);
    ::ReleaseDC(window, dc);
    if (*seen == colour) return true;
    if (::GetTickCount() - start > 5000) return false;
    ::Sleep(20);
  }
}

// Answers the launcher's next message box once it shows: a box found the
// moment it is created has no texts yet.
ui::MessageBoxSeen Answer(int answer) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    HWND box = ui::WaitForWindow(L"#32770", nullptr, 10000);
    if (box != nullptr && ::IsWindowVisible(box)) break;
    if (::GetTickCount() - start > 10000) return {};
    ::Sleep(10);
  }
  return ui::AnswerMessageBox(answer, 10000);
}

// Real mouse input: the button's state travels with every move, as it does
// for a user's drag.
void Mouse(DWORD flags) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  ::SendInput(1, &input, sizeof input);
}

using ui::MoveMouse;

POINT ScreenPoint(HWND window, int x, int y) {
  POINT point{x, y};
  ::ClientToScreen(window, &point);
  return point;
}

// Moves the real mouse to a client point of the window.
void Hover(HWND window, int x, int y) {
  MoveMouse(ScreenPoint(window, x, y));
}

// Hovers a client point until the window shows `colour` at `probe`; the
// hover is repeated, as a user's hand would, in case a move was lost.
bool HoverUntilColour(HWND window, POINT hover, POINT probe, COLORREF colour, COLORREF* seen) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    Hover(window, hover.x, hover.y);
    for (int i = 0; i < 10; ++i) {
      HDC dc = ::GetDC(window);
      *seen = ::GetPixel(dc, probe.x, probe.y);
      ::ReleaseDC(window, dc);
      if (*seen == colour) return true;
      ::Sleep(20);
    }
    if (::GetTickCount() - start > 5000) return false;
  }
}

TEST_F(Autorun, WindowTakesTheBackgroundSizeAndButtonsLightUp) {
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartTestMedium(&window));
  RECT rect{};
  ::GetWindowRect(window, &rect);
  EXPECT_EQ(320, rect.right - rect.left);
  EXPECT_EQ(200, rect.bottom - rect.top);
  EXPECT_EQ(WS_POPUP, ::GetWindowLongA(window, GWL_STYLE) & (WS_POPUP | WS_CAPTION | WS_THICKFRAME));

  COLORREF seen = 0;
  EXPECT_TRUE(WaitForColour(window, 60, 75, kBackground, &seen)) << std::hex << seen;
  EXPECT_TRUE(HoverUntilColour(window, {60, 75}, {60, 75}, kLit, &seen)) << "the button under the mouse lights up: " << std::hex << seen;
  EXPECT_TRUE(WaitForColour(window, 60, 35, kBackground, &seen)) << "only that one: " << std::hex << seen;
  EXPECT_TRUE(HoverUntilColour(window, {200, 190}, {60, 75}, kBackground, &seen)) << "the background is painted back: " << std::hex
                                                                  << seen;
}

TEST_F(Autorun, ButtonsOpenWhatTheyNameAfterTheirConfirmation) {
  AddMarker("asked");
  AddMarker("direct");
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartTestMedium(&window));

  // Answered No: nothing is opened.
  Click(window, 20, 20);
  ui::MessageBoxSeen box = Answer(IDNO);
  ASSERT_NE(nullptr, box.hwnd);
  EXPECT_EQ(L"Open it?", box.caption);
  EXPECT_EQ(L"Open\r\nthe marker?", box.text);
  EXPECT_EQ((std::vector<int>{IDYES, IDNO}), box.buttons);

  // A button without confirmation opens its program at once; the one
  // answered No before it has still opened nothing.
  Click(window, 20, 70);
  EXPECT_TRUE(WaitForFile(folder_ + "direct.txt"));
  EXPECT_FALSE(Exists(folder_ + "asked.txt"));

  // Answered Yes: the program is opened.
  Click(window, 20, 20);
  box = Answer(IDYES);
  ASSERT_NE(nullptr, box.hwnd);
  EXPECT_TRUE(WaitForFile(folder_ + "asked.txt"));
}

TEST_F(Autorun, CommandThatCannotBeOpenedIsReported) {
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartTestMedium(&window));
  Click(window, 160, 20);
  const ui::MessageBoxSeen box = Answer(IDOK);
  ASSERT_NE(nullptr, box.hwnd);
  const std::wstring wanted = L"\"" + std::wstring(folder_.begin(), folder_.end()) + L"absent.exe\" could not be opened";
  EXPECT_EQ(0u, box.text.find(wanted)) << box.text;
  EXPECT_TRUE(::IsWindow(window)) << "the launcher stays";
}

TEST_F(Autorun, ExitButtonClosesWithoutConfirmation) {
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartTestMedium(&window));
  Click(window, 20, 120);
  EXPECT_EQ(0, ExitCode());
}

// Waits until `done()` holds; false after 5 s.
template <typename Condition>
bool WaitUntil(Condition done) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > 5000) return false;
    ::Sleep(10);
  }
  return true;
}

// The window that holds the mouse capture in the thread of `window`.
HWND CaptureOf(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return ::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndCapture : nullptr;
}

POINT TopLeft(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  return POINT{rect.left, rect.top};
}

TEST_F(Autorun, DraggingOutsideTheButtonsMovesTheWindow) {
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartTestMedium(&window));
  ::SetForegroundWindow(window);
  ASSERT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == window; }));
  RECT before{};
  ::GetWindowRect(window, &before);

  Hover(window, 200, 120);  // outside every button
  Mouse(MOUSEEVENTF_LEFTDOWN);
  ASSERT_TRUE(WaitUntil([&] { return CaptureOf(window) == window; })) << "the drag holds the mouse";
  // The target is fixed on the screen: moving there again once the window
  // has followed leaves it where it is.
  const POINT target = ScreenPoint(window, 240, 150);
  EXPECT_TRUE(WaitUntil([&] {
    MoveMouse(target);
    const POINT at = TopLeft(window);
    return at.x == before.left + 40 && at.y == before.top + 30;
  })) << "the point where the drag began stays under the cursor; moved by " << TopLeft(window).x - before.left << ","
         << TopLeft(window).y - before.top << ", capture " << (CaptureOf(window) == window);
  RECT moved{};
  ::GetWindowRect(window, &moved);
  EXPECT_EQ(before.left + 40, moved.left);
  EXPECT_EQ(before.top + 30, moved.top);
  EXPECT_EQ(before.right - before.left, moved.right - moved.left);
  EXPECT_EQ(before.bottom - before.top, moved.bottom - moved.top);

  // Released: the capture ends and further moves leave the window where it
  // is. The last move goes onto button 5, whose lighting up shows that the
  // launcher has handled it.
  Mouse(MOUSEEVENTF_LEFTUP);
  EXPECT_TRUE(WaitUntil([&] { return CaptureOf(window) == nullptr; }));
  COLORREF seen = 0;
  EXPECT_TRUE(HoverUntilColour(window, {200, 30}, {200, 30}, kLit, &seen)) << std::hex << seen;
  RECT after{};
  ::GetWindowRect(window, &after);
  EXPECT_EQ(moved.left, after.left);
  EXPECT_EQ(moved.top, after.top);
}

TEST_F(Autorun, MissingSetupFileIsReportedAndEnds) {
  Start();
  const ui::MessageBoxSeen box = Answer(IDOK);
  ASSERT_NE(nullptr, box.hwnd);
  EXPECT_NE(std::wstring::npos, box.text.find(L"setup.ini")) << box.text;
  EXPECT_EQ(1, ExitCode());
}

TEST_F(Autorun, MissingButtonPictureIsReportedAndTheWindowStillShows) {
  WriteTestMedium(folder_);
  ASSERT_TRUE(WriteText(folder_ + "setup.ini", std::string(kTestSetup) + "button.3.image=gone.bmp\r\n"));
  Start();
  const ui::MessageBoxSeen box = Answer(IDOK);
  ASSERT_NE(nullptr, box.hwnd);
  EXPECT_NE(std::wstring::npos, box.text.find(L"gone.bmp")) << box.text;
  EXPECT_NE(nullptr, WaitForLauncher(L"Test medium"));
}

// The sample medium the build lays into dist/: its window is its
// background's size and its exit button closes it.
TEST_F(Autorun, SampleMediumShowsAtItsBackgroundSizeAndExits) {
  for (const char* name : {"background.bmp", "start.bmp", "readme.bmp", "exit.bmp"})
    ASSERT_TRUE(::CopyFileA((std::string(CW_AUTORUN_MEDIUM_DIR) + "/" + name).c_str(), (folder_ + name).c_str(),
                            FALSE))
        << name;
  ASSERT_TRUE(::CopyFileA(CW_AUTORUN_SAMPLE_SETUP, (folder_ + "setup.ini").c_str(), FALSE));
  autorun::PictureSize background{0, 0};
  autorun::LauncherSetup setup;
  const autorun::StartReport report = autorun::PrepareLauncher(folder_, setup, [&](int button, const char* path,
                                                                                   autorun::PictureSize& size) {
    fw::UniqueGdiObject picture(::LoadImageA(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    BITMAP info{};
    if (!picture || ::GetObjectA(picture.get(), sizeof info, &info) == 0) return false;
    size = {info.bmWidth, info.bmHeight};
    if (button < 0) background = size;
    return true;
  });
  ASSERT_EQ(autorun::StartProblem::None, report.problem);
  ASSERT_TRUE(report.missingButtonImages.empty());
  int exitButton = -1;
  for (int i = 0; i < setup.buttonCount; ++i)
    if (autorun::ActionOf(setup.buttons[i]) == autorun::ClickAction::Close) exitButton = i;
  ASSERT_NE(-1, exitButton);

  Start();
  HWND window = WaitForLauncher(L"Cordwain 3.0");
  ASSERT_NE(nullptr, window);
  RECT rect{};
  ::GetWindowRect(window, &rect);
  EXPECT_EQ(background.width, rect.right - rect.left);
  EXPECT_EQ(background.height, rect.bottom - rect.top);
  const autorun::LauncherButton& exit = setup.buttons[exitButton];
  Click(window, (exit.left + exit.right) / 2, (exit.top + exit.bottom) / 2);
  EXPECT_EQ(0, ExitCode());
}

}  // namespace
