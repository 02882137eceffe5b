// The watcher thread in-process: retries a vprobe that cannot be started,
// reporting each failure, and closes the main window when the exit event
// arrives while the login window is up.
#include "watcher.h"

#include <gtest/gtest.h>

#include <string>

#include "app_state.h"
#include "debug_capture.h"
#include "drive_table.h"
#include "record_store.h"

namespace cw {
namespace {

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // A work folder that exists but holds no vprobe.exe.
    programFolder_ = std::wstring(temp) + L"cw_watch_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    App().SetProgramFolder(programFolder_);
    ::CreateDirectoryW(programFolder_.c_str(), nullptr);
    ::CreateDirectoryW(App().workFolder.c_str(), nullptr);
    App().instanceName = L"Cordwain3.0_WatchTest";
    App().exitEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    main_ = ::CreateWindowExW(0, L"STATIC", L"watch test main", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                              nullptr);
    App().mainWindow = main_;
    SetDrives(&drives_);
  }
  void TearDown() override {
    SetDrives(nullptr);
    App().watcherRun = false;
    App().mainWindow = nullptr;
    ::DestroyWindow(main_);
    App().exitEvent.reset();
    ::RemoveDirectoryW(App().workFolder.c_str());
    ::RemoveDirectoryW(programFolder_.c_str());
  }

  // True when a Close command (1033) reaches the main window within timeoutMs.
  bool CloseCommandArrives(DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    MSG msg;
    while (::GetTickCount() - start < timeoutMs) {
      while (::PeekMessageW(&msg, main_, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
        if (LOWORD(msg.wParam) == kCloseCommand) return true;
      }
      ::Sleep(10);
    }
    return false;
  }

  std::wstring programFolder_;
  HWND main_ = nullptr;
  DriveTable drives_{App(), Record(), nullptr};
};

TEST_F(Watcher, MissingVprobeIsReportedOnEveryPassAndTheExitEventClosesTheProgram) {
  testing::DebugCapture capture;
  App().watcherRun = true;
  fw::UniqueHandle thread(StartWatcher(App(), Drives));
  ASSERT_TRUE(thread.valid());
  ::Sleep(450);
  const std::vector<std::wstring> lines = capture.Lines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::wstring& line : lines) EXPECT_EQ(0u, line.find(L" Error(2) : ")) << line.size();

  ::SetEvent(App().exitEvent.get());
  EXPECT_TRUE(CloseCommandArrives(2000));
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 2000));
}

TEST_F(Watcher, EndsQuietlyWhenTheRunFlagIsClearedFirst) {
  App().watcherRun = true;
  fw::UniqueHandle thread(StartWatcher(App(), Drives));
  ASSERT_TRUE(thread.valid());
  ::Sleep(150);
  App().watcherRun = false;
  ::SetEvent(App().exitEvent.get());
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 2000));
  EXPECT_FALSE(CloseCommandArrives(300));
}

}  // namespace
}  // namespace cw
