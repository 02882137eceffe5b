#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>

#include "device_init_dialog.h"
#include "resource.h"

namespace cw {
namespace {

// A device on a simulated clock: InitLibrary and GetDeviceInfo always
// answer; the record can be had from `answersAtMs` on (never when
// negative), with `answer` as the record store's result; before that, or
// when never, the store's "not read" (1).
struct SimulatedDevice {
  int answersAtMs = -1;
  int answer = 0;
  int nowMs = 0;
  HWND initWindow = nullptr;
  bool infoBlock = false;
  int reads = 0;

  DeviceInitServices Services() {
    DeviceInitServices s;
    s.initLibrary = [this](HWND dialog) { initWindow = dialog; };
    s.hasDeviceInfo = [this] { return infoBlock; };
    s.getDeviceInfo = [this](HWND) { infoBlock = true; };
    s.loadRecord = [this](HWND) {
      ++reads;
      return answersAtMs >= 0 && nowMs >= answersAtMs ? answer : 1;
    };
    return s;
  }
};

void Pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// Timers that never fire by themselves: the test sends their ticks.
constexpr DeviceInitTiming kDrivenByTest = {USER_TIMER_MAXIMUM, USER_TIMER_MAXIMUM, USER_TIMER_MAXIMUM};

// Runs the dialog on the nominal clock: a tick every 50 ms, a poll every
// 500 ms, until it closes. Returns the number of ticks it took.
int RunOnTheClock(DeviceInitDialog& dialog, SimulatedDevice& device) {
  int ticks = 0;
  while (dialog.IsAlive() && ticks < 1000) {
    ++ticks;
    device.nowMs = ticks * 50;
    ::SendMessageW(dialog.hwnd(), WM_TIMER, kDeviceTickTimer, 0);
    Pump();
    if (dialog.IsAlive() && ticks % 10 == 0) {
      ::SendMessageW(dialog.hwnd(), WM_TIMER, kDevicePollTimer, 0);
      Pump();
    }
  }
  return ticks;
}

// The device's time to answer, on the dialog's own clock: it waits 100
// ticks (about 5 s) for the record, a device without a record is fine, and a
// library that is not usable ends it at the first read.
TEST(DeviceInitDialog, WaitsAboutFiveSecondsForTheDeviceAndEndsAtOnceWithoutALibrary) {
  const struct {
    const char* name;
    int answersAtMs;
    int answer;
    INT_PTR result;
    int reads;  // record reads asked
  } cases[] = {
      {"answers at the first read", 0, 0, IDOK, 1},
      {"answers after 3 s", 3000, 0, IDOK, 5},
      {"holds no record, after 3 s", 3000, 2, IDOK, 5},
      {"answers at the last poll", 5000, 0, IDOK, 9},
      {"never answers", -1, 0, IDCANCEL, 9},
      {"no library", 0, -4, IDCANCEL, 1},
      {"no ReadData", 0, -2, IDCANCEL, 1},
      {"record of another version", 0, -1, IDCANCEL, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDevice device;
    device.answersAtMs = c.answersAtMs;
    device.answer = c.answer;
    DeviceInitDialog dialog(device.Services(), kDrivenByTest);
    ASSERT_TRUE(dialog.Create());
    const int ticks = RunOnTheClock(dialog, device);
    EXPECT_FALSE(dialog.IsAlive());
    EXPECT_EQ(c.result, dialog.result());
    EXPECT_EQ(c.reads, device.reads);
    if (c.result == IDOK) {
      EXPECT_TRUE(dialog.recordRead());
      EXPECT_EQ(101, ticks) << "the bar runs to its end before the dialog closes";
    } else if (c.answer >= 0) {
      EXPECT_EQ(101, ticks) << "100 ticks of 50 ms are the device's time";
    } else {
      EXPECT_EQ(20, ticks) << "closes at the first read, without waiting";
    }
  }
}

TEST(DeviceInitDialog, OpensTopmostWithItsTextAndBarAndGivesTheLibraryItsWindow) {
  SimulatedDevice device;
  DeviceInitDialog dialog(device.Services(), kDrivenByTest);
  ASSERT_TRUE(dialog.Create());
  EXPECT_EQ(dialog.hwnd(), device.initWindow);
  EXPECT_NE(0, ::GetWindowLongW(dialog.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_EQ(L"Preparing....", dialog.GetItemText(IDC_DEVICE_TEXT));
  PBRANGE range{};
  ::SendMessageW(dialog.Item(IDC_DEVICE_PROGRESS), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(0, range.iLow);
  EXPECT_EQ(100, range.iHigh);
  for (int i = 0; i < 7; ++i) ::SendMessageW(dialog.hwnd(), WM_TIMER, kDeviceTickTimer, 0);
  EXPECT_EQ(6, ::SendMessageW(dialog.Item(IDC_DEVICE_PROGRESS), PBM_GETPOS, 0, 0));
  EXPECT_EQ(7, dialog.progress());
}

// A failure the services tell in a message box runs a message loop inside
// the poll: the polls arriving meanwhile ask the device nothing.
TEST(DeviceInitDialog, PollsDuringAServiceCallAskNothing) {
  SimulatedDevice device;
  device.infoBlock = true;
  int reads = 0;
  DeviceInitServices services = device.Services();
  HWND dialogWindow = nullptr;
  services.loadRecord = [&](HWND) {
    ++reads;
    // As the loop of a message box would deliver them (from the first
    // call only, so that a dialog without the guard does not recurse).
    if (reads == 1) {
      for (int i = 0; i < 3; ++i) ::SendMessageW(dialogWindow, WM_TIMER, kDevicePollTimer, 0);
    }
    return -2;
  };
  DeviceInitDialog dialog(services, kDrivenByTest);
  ASSERT_TRUE(dialog.Create());
  dialogWindow = dialog.hwnd();
  ::SendMessageW(dialogWindow, WM_TIMER, kDevicePollTimer, 0);
  Pump();
  EXPECT_EQ(1, reads);
  EXPECT_FALSE(dialog.IsAlive());
  EXPECT_EQ(IDCANCEL, dialog.result());
}

// With its real timers the dialog ends as soon as the device answered: the
// bar runs to its end on the fast timer.
TEST(DeviceInitDialog, RealTimersEndSoonAfterTheAnswer) {
  SimulatedDevice device;
  device.answersAtMs = 0;
  DeviceInitDialog dialog(device.Services());
  const DWORD start = ::GetTickCount();
  EXPECT_EQ(IDOK, dialog.DoModal());
  const DWORD took = ::GetTickCount() - start;
  EXPECT_TRUE(device.infoBlock);
  EXPECT_EQ(1, device.reads);
  // Two polls of 500 ms, then 1 ms ticks; far less than the 5 s of waiting.
  EXPECT_LT(took, 3500u);
}

}  // namespace
}  // namespace cw
