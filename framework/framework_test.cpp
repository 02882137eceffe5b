#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "framework.h"
#include "process.h"
#include "ui_driver.h"

namespace {

constexpr UINT kTestDialog = 200;
constexpr int kEdit = 1001;
constexpr int kApply = 1002;
constexpr int kVirtual = 1500;  // no such control: only the test posts its commands
constexpr UINT kPing = WM_USER + 5;

// A dialog whose map records which handler ran, in order, in `trace`.
class TracingDialog : public fw::Dialog {
 public:
  TracingDialog() : fw::Dialog(kTestDialog) {}
  std::wstring trace;
  bool refuseOk = false;

 protected:
  bool OnInitDialog() override {
    trace += L"init;";
    ::PostMessageW(hwnd(), kPing, 7, 0);
    return true;
  }
  bool OnOK() override {
    trace += L"ok;";
    return refuseOk;
  }
  bool OnCommand(UINT id, UINT code, HWND) override {
    if (id != kVirtual) return false;  // the edit's own notifications
    trace += L"cmd" + std::to_wstring(code) + L";";
    return true;
  }

 private:
  LRESULT OnPing(WPARAM w, LPARAM) {
    trace += L"ping" + std::to_wstring(w) + L";";
    StartTimer(3, 10);
    return 0;
  }
  void OnTimer3() {
    StopTimer(3);
    trace += L"timer;";
    ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(kApply, BN_CLICKED), 0);
  }
  void OnApply() {
    trace += L"apply;";
    // Code 4 has no entry for that control: it falls through to OnCommand;
    // code 5 has one.
    ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(kVirtual, 4), 0);
    ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(kVirtual, 5), 0);
  }
  void OnVirtual5() {
    trace += L"code5;";
    EndDialog(42);
  }
  CW_DECLARE_MESSAGE_MAP()
};

CW_BEGIN_MESSAGE_MAP(TracingDialog, fw::Dialog)
  CW_ON_MESSAGE(kPing, OnPing)
  CW_ON_TIMER(3, OnTimer3)
  CW_ON_COMMAND(kApply, OnApply)
  CW_ON_CONTROL(5, kVirtual, OnVirtual5)
CW_END_MESSAGE_MAP()

TEST(Dialog, MapRoutesMessagesTimersAndCommandsAndUnmappedCommandsReachOnCommand) {
  TracingDialog dialog;
  EXPECT_EQ(42, dialog.DoModal());
  EXPECT_EQ(L"init;ping7;timer;apply;cmd4;code5;", dialog.trace);
  EXPECT_EQ(nullptr, dialog.hwnd());
}

// A derived class's map takes its own entries first and falls back to its
// base class's map for the rest.
class DerivedDialog : public TracingDialog {
 private:
  void OnApplyOverride() {
    trace += L"derived-apply;";
    EndDialog(7);
  }
  CW_DECLARE_MESSAGE_MAP()
};

CW_BEGIN_MESSAGE_MAP(DerivedDialog, TracingDialog)
  CW_ON_COMMAND(kApply, OnApplyOverride)
CW_END_MESSAGE_MAP()

TEST(Dialog, DerivedMapOverridesItsBaseAndInheritsTheRest) {
  DerivedDialog dialog;
  EXPECT_EQ(7, dialog.DoModal());
  EXPECT_EQ(L"init;ping7;timer;derived-apply;", dialog.trace);
}

// OK and Cancel end the dialog by default; an OnOK that returns true keeps it
// open.
TEST(Dialog, OkAndCancelEndTheDialogUnlessTheHookKeepsItOpen) {
  struct Case {
    int button;
    bool refuseOk;
    INT_PTR expected;
    const wchar_t* trace;
  } const cases[] = {
      {IDOK, false, IDOK, L"init;ok;"},
      {IDCANCEL, false, IDCANCEL, L"init;"},
      {IDOK, true, IDCANCEL, L"init;ok;"},  // stays open; the driver cancels it
  };
  for (const Case& c : cases) {
    class Plain : public fw::Dialog {
     public:
      Plain() : fw::Dialog(kTestDialog) {}
      std::wstring trace;
      bool refuseOk = false;

     protected:
      bool OnInitDialog() override {
        trace += L"init;";
        return true;
      }
      bool OnOK() override {
        trace += L"ok;";
        return refuseOk;
      }
    } dialog;
    dialog.refuseOk = c.refuseOk;
    std::thread driver([&] {
      HWND h = fw::testing::WaitForWindow(L"#32770", L"Framework test");
      ASSERT_NE(nullptr, h);
      fw::testing::PressButton(h, c.button);
      if (c.refuseOk) {
        EXPECT_FALSE(fw::testing::WaitForWindowGone(h, 300));
        fw::testing::PressButton(h, IDCANCEL);
      }
    });
    EXPECT_EQ(c.expected, dialog.DoModal()) << "button " << c.button;
    driver.join();
    EXPECT_EQ(c.trace, dialog.trace);
  }
}

// The test driver's press returns once the dialog has handled it: what the
// handler changed is there to see, a handler that asks with a message box
// leaves the box to be answered, and a press that ends the dialog returns.
TEST(UiDriver, PressReturnsOnceTheDialogHasHandledIt) {
  class Pressed : public fw::Dialog {
   public:
    Pressed() : fw::Dialog(kTestDialog) {}

   protected:
    bool OnCommand(UINT id, UINT, HWND) override {
      if (id == kApply) {
        ::Sleep(50);  // work that takes a moment before the visible change
        SetItemText(kEdit, L"applied");
        return true;
      }
      if (id == kVirtual) {
        const int answer = ::MessageBoxW(hwnd(), L"Sure?", L"Question", MB_YESNO);
        SetItemText(kEdit, answer == IDYES ? L"yes" : L"no");
        return true;
      }
      return false;
    }
  };
  Pressed dialog;
  std::wstring afterApply, afterAnswer, question;
  bool gone = false;
  std::thread driver([&] {
    HWND h = fw::testing::WaitForWindow(L"#32770", L"Framework test");
    ASSERT_NE(nullptr, h);
    fw::testing::PressButton(h, kApply);
    afterApply = fw::testing::ItemText(h, kEdit);
    fw::testing::PressButton(h, kVirtual);  // returns with the box up
    question = fw::testing::AnswerMessageBox(IDYES).text;
    ::SendMessageW(h, WM_NULL, 0, 0);  // the handler has taken the answer
    afterAnswer = fw::testing::ItemText(h, kEdit);
    fw::testing::PressButton(h, IDOK);
    gone = fw::testing::WaitForWindowGone(h, 0);
  });
  EXPECT_EQ(IDOK, dialog.DoModal());
  driver.join();
  EXPECT_EQ(L"applied", afterApply);
  EXPECT_EQ(L"Sure?", question);
  EXPECT_EQ(L"yes", afterAnswer);
  EXPECT_TRUE(gone);
}

// Looking for a window by its title does not wait for the window's thread:
// that thread may be busy, or waiting for the searching thread itself.
TEST(UiDriver, WindowSearchDoesNotWaitForTheWindowsThread) {
  class Modeless : public fw::Dialog {
   public:
    Modeless() : fw::Dialog(kTestDialog) {}
  } dialog;
  ASSERT_TRUE(dialog.Create());
  fw::UniqueHandle searched(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(searched);
  HWND found = nullptr;
  std::thread driver([&] {
    found = fw::testing::WaitForWindow(L"#32770", L"Framework test", 2000);
    ::SetEvent(searched.get());
  });
  // This thread reads no messages while it waits.
  const DWORD waited = ::WaitForSingleObject(searched.get(), 3000);
  // Whatever happened, let the driver end before checking.
  HANDLE event = searched.get();
  while (::MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  driver.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
  EXPECT_EQ(dialog.hwnd(), found);
}

// A dialog found by its title, which it has from the start, comes back
// once it is set up: its controls made and put in their first state.
TEST(UiDriver, FoundDialogIsSetUp) {
  class SlowToSetUp : public fw::Dialog {
   public:
    SlowToSetUp() : fw::Dialog(kTestDialog) {}

   protected:
    bool OnInitDialog() override {
      ::Sleep(200);  // setting up takes a moment
      EnableItem(kApply, false);
      return true;
    }
  } dialog;
  bool applyEnabled = true;
  std::thread driver([&] {
    HWND h = fw::testing::WaitForWindow(L"#32770", L"Framework test");
    ASSERT_NE(nullptr, h);
    applyEnabled = ::IsWindowEnabled(::GetDlgItem(h, kApply)) != FALSE;
    fw::testing::PressButton(h, IDCANCEL);
  });
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  driver.join();
  EXPECT_FALSE(applyEnabled);
}

TEST(Dialog, ModelessDialogLivesUntilEndDialogOrDestruction) {
  class Modeless : public fw::Dialog {
   public:
    Modeless() : fw::Dialog(kTestDialog) {}
    int destroyed = 0;

   protected:
    void OnDestroy() override { ++destroyed; }
  };
  Modeless first;
  ASSERT_TRUE(first.Create());
  HWND h = first.hwnd();
  ASSERT_TRUE(::IsWindow(h));
  first.SetItemText(kEdit, L"typed");
  EXPECT_EQ(L"typed", first.GetItemText(kEdit));
  first.EndDialog(5);
  EXPECT_FALSE(::IsWindow(h));
  EXPECT_EQ(nullptr, first.hwnd());
  EXPECT_EQ(5, first.result());
  EXPECT_EQ(1, first.destroyed);

  HWND second = nullptr;
  {
    Modeless scoped;
    ASSERT_TRUE(scoped.Create());
    second = scoped.hwnd();
  }
  EXPECT_FALSE(::IsWindow(second));
}

TEST(Dialog, ClearSecretItemEmptiesTheEdit) {
  class Modeless : public fw::Dialog {
   public:
    Modeless() : fw::Dialog(kTestDialog) {}
  } dialog;
  ASSERT_TRUE(dialog.Create());
  dialog.SetItemText(kEdit, L"secret123");
  dialog.ClearSecretItem(kEdit);
  EXPECT_EQ(L"", dialog.GetItemText(kEdit));
}

// A volume notification as the system sends it: `mask` has bit i for drive
// 'A' + i.
DEV_BROADCAST_VOLUME VolumeNotice(DWORD mask) {
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = mask;
  return volume;
}

constexpr DWORD kDriveBit(wchar_t letter) { return 1u << (letter - L'A'); }

// The own-drive reaction stays off for the tests that follow.
struct OwnDriveRemovalReset {
  ~OwnDriveRemovalReset() { fw::SetOwnDriveRemoval(0, nullptr); }
};

TEST(Dialog, OnlyTheRemovalOfTheProgramsOwnVolumeRunsTheHandlerAndClosesTheDialog) {
  OwnDriveRemovalReset reset;
  struct Case {
    const char* name;
    wchar_t ownDrive;  // as set; 0 = reaction off
    WPARAM event;
    DWORD deviceType;
    DWORD size;
    DWORD mask;
    bool closes;
  };
  const DWORD full = sizeof(DEV_BROADCAST_VOLUME);
  const Case cases[] = {
      {"own drive removed", L'U', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, full, kDriveBit(L'U'), true},
      {"own drive among others", L'U', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, full,
       kDriveBit(L'D') | kDriveBit(L'U') | kDriveBit(L'Z'), true},
      {"drive set in lower case", L'u', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, full, kDriveBit(L'U'), true},
      {"another USB disk removed", L'U', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, full, kDriveBit(L'E'), false},
      {"own drive arriving", L'U', DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME, full, kDriveBit(L'U'), false},
      {"removal about to happen", L'U', DBT_DEVICEQUERYREMOVE, DBT_DEVTYP_VOLUME, full, kDriveBit(L'U'), false},
      {"not a volume", L'U', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT, full, kDriveBit(L'U'), false},
      {"short notification", L'U', DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, 12, kDriveBit(L'U'), false},
      {"reaction off", 0, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME, full, kDriveBit(L'U'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int handled = 0;
    fw::SetOwnDriveRemoval(c.ownDrive, [&handled] { ++handled; });
    class Modeless : public fw::Dialog {
     public:
      Modeless() : fw::Dialog(kTestDialog) {}
    } dialog;
    ASSERT_TRUE(dialog.Create());
    DEV_BROADCAST_VOLUME notice = VolumeNotice(c.mask);
    notice.dbcv_devicetype = c.deviceType;
    notice.dbcv_size = c.size;
    const LRESULT answer =
        ::SendMessageW(dialog.hwnd(), WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(&notice));
    // A closed modeless dialog has no window left to answer from.
    if (!c.closes) {
      EXPECT_EQ(TRUE, answer) << "every device change counts as handled";
    }
    EXPECT_EQ(c.closes ? 1 : 0, handled);
    EXPECT_EQ(!c.closes, dialog.IsAlive());
    if (c.closes) {
      EXPECT_EQ(IDCANCEL, dialog.result());
    }
  }
}

// A modal dialog that keeps itself open on Cancel (Escape) still closes
// when the program's disk goes, after the handler ran.
TEST(Dialog, RemovalOfTheOwnDriveEndsAModalDialogThatRefusesCancel) {
  OwnDriveRemovalReset reset;
  static DEV_BROADCAST_VOLUME notice = VolumeNotice(kDriveBit(L'U'));
  class KeepsOpen : public fw::Dialog {
   public:
    KeepsOpen() : fw::Dialog(kTestDialog) {}
    int cancels = 0;

   protected:
    bool OnInitDialog() override {
      ::PostMessageW(hwnd(), WM_COMMAND, IDCANCEL, 0);
      // A removal notice cannot be posted; it is sent once the loop runs.
      ::PostMessageW(hwnd(), kPing, 0, 0);
      return true;
    }
    bool OnMessage(UINT message, WPARAM, LPARAM, LRESULT&) override {
      if (message != kPing) return false;
      ::SendMessageW(hwnd(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&notice));
      return true;
    }
    bool OnCancel() override {
      ++cancels;
      return true;
    }
  } dialog;
  bool handlerSawDialog = false;
  fw::SetOwnDriveRemoval(L'U', [&] { handlerSawDialog = dialog.IsAlive(); });
  EXPECT_EQ(IDCANCEL, dialog.DoModal());
  EXPECT_EQ(1, dialog.cancels) << "Escape alone keeps the dialog open";
  EXPECT_TRUE(handlerSawDialog) << "the handler runs before the dialog closes";
}

TEST(Dialog, MissingTemplateReportsFailure) {
  class Missing : public fw::Dialog {
   public:
    Missing() : fw::Dialog(999) {}
  } dialog;
  EXPECT_EQ(-1, dialog.DoModal());
  EXPECT_FALSE(dialog.Create());
}

// The layout checker of the test driver finds each kind of fault in a
// dialog made to have them, and nothing in a sound one.
TEST(LayoutCheck, ReportsOverlapsControlsOutsideTheClientAreaAndCutTexts) {
  class Modeless : public fw::Dialog {
   public:
    explicit Modeless(UINT id) : fw::Dialog(id) {}
  } sound(kTestDialog), faulty(201);
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_UPDOWN_CLASS};
  ASSERT_TRUE(::InitCommonControlsEx(&classes));
  ASSERT_TRUE(sound.Create());
  ASSERT_TRUE(faulty.Create());
  ::ShowWindow(sound.hwnd(), SW_SHOWNA);
  ::ShowWindow(faulty.hwnd(), SW_SHOWNA);

  std::wstring soundFaults;
  for (const std::wstring& f : fw::testing::LayoutFaults(sound.hwnd())) soundFaults += f + L"\n";
  EXPECT_EQ(L"", soundFaults);

  const std::vector<std::wstring> faults = fw::testing::LayoutFaults(faulty.hwnd());
  std::wstring all;
  for (const std::wstring& f : faults) all += f + L"\n";
  struct Expected {
    const wchar_t* control;
    const wchar_t* fault;
  } const expected[] = {
      {L"Button 1011 ", L" overlaps Button 1012 "},
      {L"Edit 1013 ", L"outside its parent's client area"},
      {L"Static 1014 ", L"its text needs"},
      {L"Button 1015 ", L"its text needs"},
      {L"Edit 1016 ", L"its text needs"},
  };
  for (const Expected& e : expected) {
    bool found = false;
    for (const std::wstring& f : faults) found = found || (f.find(e.control) == 0 && f.find(e.fault) != std::wstring::npos);
    EXPECT_TRUE(found) << "no fault \"" << e.fault << "\" for " << e.control
                       << " in:\n" << all;
  }
  // Nothing else: not the hidden static, the check box in its group or the
  // up-down control on its edit.
  EXPECT_EQ(std::size(expected), faults.size()) << all;
}

class Frame : public fw::FrameWindow {
 public:
  int created = 0;
  int destroyed = 0;
  bool OnCreate() override {
    ++created;
    return StartTimer(9, 10);
  }
  void OnDestroy() override { ++destroyed; }

 private:
  LRESULT OnAsk(WPARAM w, LPARAM l) { return static_cast<LRESULT>(w + l); }
  void OnTick() {
    StopTimer(9);
    ::DestroyWindow(hwnd());
  }
  CW_DECLARE_MESSAGE_MAP()
};

CW_BEGIN_MESSAGE_MAP(Frame, fw::FrameWindow)
  CW_ON_MESSAGE(WM_USER + 121, OnAsk)
  CW_ON_TIMER(9, OnTick)
CW_END_MESSAGE_MAP()

TEST(FrameWindow, HiddenWindowIsFoundByItsTextAnswersItsMapAndEndsTheLoop) {
  Frame frame;
  ASSERT_TRUE(frame.Create(L"Framework frame test"));
  HWND found = ::FindWindowW(nullptr, L"Framework frame test");
  EXPECT_EQ(frame.hwnd(), found);
  EXPECT_FALSE(::IsWindowVisible(found));
  EXPECT_EQ(5, ::SendMessageW(found, WM_USER + 121, 2, 3));
  EXPECT_EQ(0, fw::RunMessageLoop());  // the timer destroys the window
  EXPECT_EQ(1, frame.created);
  EXPECT_EQ(1, frame.destroyed);
  EXPECT_FALSE(::IsWindow(found));
}

TEST(Strings, LoadStrKeepsTheWholeTextAndReportsMissingEntries) {
  struct Case {
    UINT id;
    std::wstring expected;
  } const cases[] = {
      {100, L"Plain text"},
      {101, L"Trailing blanks   "},
      {102, L"Line one\nLine two"},
      {999, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, fw::LoadStr(c.id)) << c.id;
  const std::wstring longText = fw::LoadStr(103);
  EXPECT_EQ(284u, longText.size());
  EXPECT_EQ(L" end", longText.substr(longText.size() - 4));
  EXPECT_EQ(L"Plain text", fw::LoadStrOr(100, L"fallback"));
  EXPECT_EQ(L"fallback", fw::LoadStrOr(999, L"fallback"));
}

TEST(Strings, FormatStrTakesWideStringsAndGrowsPastItsFirstBuffer) {
  EXPECT_EQ(L"Virtual Disk Error [-7]", fw::FormatStr(L"Virtual Disk Error [%d]", -7));
  EXPECT_EQ(L" Error(5) : Access denied\n", fw::FormatStr(L" Error(%u) : %ws\n", 5u, L"Access denied"));
  EXPECT_EQ(L"C:\\Cordwain\\vx.img", fw::FormatStr(L"%svx.img", L"C:\\Cordwain\\"));
  const std::wstring big(1000, L'x');
  EXPECT_EQ(big + L"!", fw::FormatStr(L"%s!", big.c_str()));
}

TEST(MessageBoxes, ShowsTheTextWithTheDefaultOrNamedCaptionAndTheRightIcon) {
  struct Case {
    UINT type;
    const wchar_t* caption;
    int answer;
    const wchar_t* expectedCaption;
    UINT expectedIcon;
  } const cases[] = {
      {MB_OK | MB_ICONEXCLAMATION, nullptr, IDOK, L"Cordwain", MB_ICONEXCLAMATION},
      {MB_OK | MB_ICONSTOP, nullptr, IDOK, L"Cordwain", MB_ICONSTOP},
      {MB_YESNO | MB_ICONEXCLAMATION, L"Other", IDNO, L"Other", MB_ICONEXCLAMATION},
      {MB_OKCANCEL | MB_ICONSTOP, nullptr, IDCANCEL, L"Cordwain", MB_ICONSTOP},
  };
  for (const Case& c : cases) {
    fw::testing::MessageBoxSeen seen;
    std::thread driver([&] { seen = fw::testing::AnswerMessageBox(c.answer); });
    const int pressed = fw::MessageBoxId(nullptr, 101, c.type, c.caption);
    driver.join();
    EXPECT_EQ(c.answer, pressed);
    EXPECT_EQ(c.expectedCaption, seen.caption);
    EXPECT_EQ(L"Trailing blanks   ", seen.text);
    EXPECT_EQ(c.expectedIcon, seen.icon);
  }
}

TEST(MessageBoxes, RefusalAndFailureForms) {
  fw::testing::MessageBoxSeen refusal, failure;
  std::thread driver([&] {
    refusal = fw::testing::AnswerMessageBox(IDOK);
    failure = fw::testing::AnswerMessageBox(IDOK);
  });
  fw::ShowRefusal(nullptr, L"No.");
  fw::ShowFailure(nullptr, L"Broken.");
  driver.join();
  EXPECT_EQ(L"No.", refusal.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), refusal.icon);
  EXPECT_EQ(L"Broken.", failure.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), failure.icon);
}

TEST(Handles, HoldersCloseOnceAndHandOverOnMoveAndRelease) {
  auto isOpen = [](HANDLE h) {
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != FALSE;
  };
  HANDLE raw = nullptr;
  {
    fw::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    raw = event.get();
    ASSERT_TRUE(event.valid());
    fw::UniqueHandle moved(std::move(event));
    EXPECT_FALSE(event.valid());
    EXPECT_EQ(raw, moved.get());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  fw::UniqueHandle kept(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_TRUE(isOpen(released));
  ::CloseHandle(released);

  EXPECT_FALSE(fw::UniqueHandle(INVALID_HANDLE_VALUE).valid());

  fw::UniqueKey key;
  ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()));
  EXPECT_TRUE(key.valid());
  key.reset();
  EXPECT_FALSE(key.valid());
}

TEST(Handles, WipeStringOverwritesAndEmpties) {
  std::wstring secret = L"hunter22";
  const wchar_t* data = secret.data();
  fw::WipeString(secret);
  EXPECT_TRUE(secret.empty());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(L'\0', data[i]);
}

// Each argument quoted as expected, and read back unchanged by the
// platform's own parser, behind a program path with blanks.
TEST(CommandLines, QuotedArgumentsReadBackUnchanged) {
  const struct {
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {LR"(C:\PROGRA~1\Cordwain\vx.img)", LR"(C:\PROGRA~1\Cordwain\vx.img)"},
      {LR"(C:\Program Files\Cordwain\vx.img)", LR"("C:\Program Files\Cordwain\vx.img")"},
      {L"Cordwain3.0_Desktop", L"Cordwain3.0_Desktop"},
      {L"", LR"("")"},
      {L"a\tb", L"\"a\tb\""},
      // A folder ending in a backslash: the backslash before the closing
      // quote is doubled, or the quote would be read as text.
      {LR"(C:\Program Files\)", LR"("C:\Program Files\\")"},
      {LR"(C:\a b\\)", LR"("C:\a b\\\\")"},
      // Without a blank nothing is quoted, so a trailing backslash stays single.
      {LR"(C:\Cordwain\)", LR"(C:\Cordwain\)"},
      // Embedded quotes, and backslashes before them.
      {LR"(say "hi")", LR"("say \"hi\"")"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {LR"(a\\"b c)", LR"("a\\\\\"b c")"},
      // Backslashes inside a quoted argument but not before a quote stay single.
      {LR"(\\server\share name\x)", LR"("\\server\share name\x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "argument [" << std::string(c.argument, c.argument + wcslen(c.argument)) << "]");
    const std::wstring quoted = fw::QuoteArgument(c.argument);
    EXPECT_EQ(c.quoted, quoted);

    const std::wstring line = fw::CommandLine(LR"(C:\Program Files\Cordwain\Cordwain\vd.exe)", quoted + L" tail");
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(nullptr, argv);
    const std::vector<std::wstring> args(argv, argv + argc);
    ::LocalFree(argv);
    EXPECT_EQ((std::vector<std::wstring>{LR"(C:\Program Files\Cordwain\Cordwain\vd.exe)", c.argument, L"tail"}), args);
  }
}

TEST(CommandLines, ProgramPathIsQuotedOnlyWithBlanksAndArgumentsFollowAsGiven) {
  EXPECT_EQ(LR"("C:\Program Files\Cordwain\Cordwain\vprobe.exe" /V+ Cordwain3.0_Desktop)",
            fw::CommandLine(LR"(C:\Program Files\Cordwain\Cordwain\vprobe.exe)", L"/V+ Cordwain3.0_Desktop"));
  EXPECT_EQ(LR"(C:\Cordwain\Cordwain\vd.exe /mount 3 C:\vx.img 35M Z:)",
            fw::CommandLine(LR"(C:\Cordwain\Cordwain\vd.exe)", LR"(/mount 3 C:\vx.img 35M Z:)"));
  EXPECT_EQ(LR"("C:\My Vault\autorun.exe")", fw::CommandLine(LR"(C:\My Vault\autorun.exe)", L""));
}

}  // namespace
