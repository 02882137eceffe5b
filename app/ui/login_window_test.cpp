// The login flow driven from a second thread, as a user would: clicking the
// picture, typing into the dialogs, answering the message boxes.
#include "login_window.h"

#include <dbt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "skin_layout_faults.h"
#include "ui_driver.h"
#include "verifier.h"
#include "wide.h"

namespace cw {
namespace {

using fw::testing::AnswerMessageBox;
using fw::testing::MessageBoxSeen;

const wchar_t kTitle[] = L"Cordwain3.0_LoginTest";

// A program folder of its own under the temporary folder.
class LoginFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"cw_login_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    App().SetProgramFolder(folder_);
    ::CreateDirectoryW(App().workFolder.c_str(), nullptr);
    App().instanceName = kTitle;
    App().wrongAttempts = 0;
    App().WipeCurrentPassword();
    Record().record = SecurityRecord::Fresh(0x12345678);
    Record().loaded = false;
  }
  void TearDown() override {
    for (const wchar_t* name : {L"Cordwain.dat", L"vx.img", L"vxcfgf.vxf", L"VXlog.log"}) {
      ::SetFileAttributesW(App().WorkPath(name).c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(App().WorkPath(name).c_str());
    }
    ::RemoveDirectoryW(App().workFolder.c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  void SetPassword(const wchar_t* password) {
    Record().record.set_verifier(ComputeVerifier(ToU16(password)));
    Record().loaded = true;
  }

  // Services that record what the flow asks for; `openResults` are the
  // results of successive opens (the last one repeats).
  LoginServices Services() {
    LoginServices s;
    s.openArea = [this](int reallocate) {
      std::lock_guard<std::mutex> lock(mutex_);
      openArgs.push_back(reallocate);
      const std::size_t i = openArgs.size() - 1;
      return openResults.empty() ? -1 : openResults[i < openResults.size() ? i : openResults.size() - 1];
    };
    s.log = [this](UINT id, int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs.push_back({id, code});
    };
    return s;
  }

  // Runs the login window modally while `drive` answers it.
  // A window that never comes, or that stays after the test, would keep the
  // modal loop running for good: the loop is ended instead and the test
  // fails.
  INT_PTR Run(LoginWindow& login, std::function<void(HWND)> drive) {
    const DWORD modalThread = ::GetCurrentThreadId();
    std::thread driver([&] {
      HWND h = WaitForLogin();
      if (h == nullptr) {
        ADD_FAILURE() << "no login window came";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
        return;
      }
      drive(h);
      if (!fw::testing::WaitForWindowGone(h, 15000)) {
        ADD_FAILURE() << "the login window stayed after the test";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
      }
    });
    const INT_PTR result = login.DoModal();
    driver.join();
    MSG quit;
    while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return result;
  }

  static void ClickAt(HWND login, int x, int y) { ::PostMessageW(login, WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }

  static void ClickPicture(HWND login) { fw::testing::ClickThrough(login, IDC_LOGIN_PICTURE); }

  // The login window once its dialog procedure has laid it out and shown it.
  static HWND WaitForLogin() {
    HWND h = fw::testing::WaitForWindow(L"#32770", kTitle, 30000);
    for (int i = 0; h != nullptr && i < 500 && !::IsWindowVisible(h); ++i) ::Sleep(10);
    return h;
  }

  static HWND WaitForPane(HWND login) {
    for (int i = 0; i < 500; ++i) {
      HWND pane = ::FindWindowExW(login, nullptr, L"#32770", nullptr);
      if (pane != nullptr && ::IsWindowVisible(pane)) return pane;
      ::Sleep(10);
    }
    return nullptr;
  }

  static void EnterPassword(HWND login, const wchar_t* text) {
    HWND pane = WaitForPane(login);
    ASSERT_NE(nullptr, pane);
    fw::testing::SetItemText(pane, IDC_PANE_PASSWORD, text);
    fw::testing::PressButton(pane, IDOK);
  }

  std::wstring folder_;
  std::mutex mutex_;
  std::vector<int> openResults;
  std::vector<int> openArgs;
  std::vector<std::pair<UINT, int>> logs;
};

TEST_F(LoginFlow, ClickOutsideThePictureDoesNothing) {
  SetPassword(L"Right123");
  LoginWindow login(Services());
  Run(login, [&](HWND h) {
    // Just left of the picture, and its bottom-right corner, which lies
    // outside it.
    const RECT r = fw::testing::ItemRect(h, IDC_LOGIN_PICTURE);
    ClickAt(h, r.left - 1, (r.top + r.bottom) / 2);
    ClickAt(h, r.right, r.bottom);
    ::Sleep(200);
    EXPECT_FALSE(login.pane().IsShown());
    ClickPicture(h);
    EXPECT_NE(nullptr, WaitForPane(h));
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
}

// What the user sees in each state of the login window: every control lies
// inside its window, none lies over another, every text fits its control,
// and the hint line reads as written. The password pane comes with its
// field empty and focused, in place of the lock.
TEST_F(LoginFlow, EveryStateShowsWholeControlsAndTextsWithoutOverlap) {
  enum class State { kPaneClosed, kCreatingPassword, kEnteringPassword };
  struct Case {
    const char* name;
    State state;
  } const cases[] = {
      {"pane closed", State::kPaneClosed},
      {"creating a password", State::kCreatingPassword},
      {"entering the password", State::kEnteringPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.state == State::kCreatingPassword) {
      Record().record = SecurityRecord();
      Record().loaded = false;
    } else {
      SetPassword(L"Right123");
    }
    LoginWindow login(Services());
    Run(login, [&](HWND h) {
      std::vector<HWND> shown = {h};
      HWND create = nullptr;
      if (c.state != State::kPaneClosed) ClickPicture(h);
      if (c.state == State::kCreatingPassword) {
        create = fw::testing::WaitForWindow(L"#32770", L"Create Password");
        ASSERT_NE(nullptr, create);
        shown.push_back(create);
      }
      if (c.state == State::kEnteringPassword) {
        HWND pane = WaitForPane(h);
        ASSERT_NE(nullptr, pane);
        HWND edit = ::GetDlgItem(pane, IDC_PANE_PASSWORD);
        EXPECT_TRUE(::IsWindowVisible(edit));
        EXPECT_EQ(L"", fw::testing::WindowText(edit));
        GUITHREADINFO gui = {};
        gui.cbSize = sizeof gui;
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(h, nullptr), &gui);
        EXPECT_EQ(edit, gui.hwndFocus);
        for (int id : {IDOK, IDCANCEL}) EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(pane, id))) << id;
        // The pane takes the lock's place.
        EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(h, IDC_LOGIN_PICTURE)));
      } else {
        EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(h, IDC_LOGIN_PICTURE)));
      }
      EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(h, IDC_LOGIN_HINT)));
      EXPECT_EQ(L"Click the lock to enter your password.", fw::testing::ItemText(h, IDC_LOGIN_HINT));
      for (HWND window : shown) {
        std::wstring faults;
        for (const std::wstring& f : fw::testing::LayoutFaults(window)) faults += f + L"\n";
        for (const std::wstring& f : testing::SkinLayoutFaults(window)) faults += f + L"\n";
        EXPECT_EQ(L"", faults) << "in " << fw::testing::WindowText(window);
      }
      if (create != nullptr) {
        fw::testing::PressButton(create, IDCANCEL);  // closes the login window too
      } else {
        fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
      }
      EXPECT_TRUE(fw::testing::WaitForWindowGone(h));
    });
  }
}

// The skinned login window: as large as its picture, with the lock picture
// on the picture area the click test uses and the pane on its place.
TEST_F(LoginFlow, WindowTakesItsPictureSizeAndKeepsThePictureAndPanePlaces) {
  SetPassword(L"Right123");
  HBITMAP picture = static_cast<HBITMAP>(
      ::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDB_LOGIN_BACKGROUND), IMAGE_BITMAP, 0, 0, 0));
  ASSERT_NE(nullptr, picture);
  BITMAP bm = {};
  ::GetObjectW(picture, sizeof bm, &bm);
  ::DeleteObject(picture);
  LoginWindow login(Services());
  Run(login, [&](HWND h) {
    RECT client = {}, window = {};
    ::GetClientRect(h, &client);
    ::GetWindowRect(h, &window);
    EXPECT_EQ(bm.bmWidth, client.right);
    EXPECT_EQ(bm.bmHeight, client.bottom);
    // No system frame: the window is its client area.
    EXPECT_EQ(client.right, window.right - window.left);
    EXPECT_EQ(client.bottom, window.bottom - window.top);
    EXPECT_EQ(L"Cordwain3.0_LoginTest", fw::testing::WindowText(h));
    const RECT lock = fw::testing::ItemRect(h, IDC_LOGIN_PICTURE);
    EXPECT_EQ(120, lock.left);
    EXPECT_EQ(124, lock.top);
    EXPECT_EQ(226, lock.right);
    EXPECT_EQ(212, lock.bottom);
    ClickPicture(h);
    HWND pane = WaitForPane(h);
    ASSERT_NE(nullptr, pane);
    RECT r = {};
    ::GetWindowRect(pane, &r);
    ::MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(44, r.left);
    EXPECT_EQ(39, r.top);
    EXPECT_EQ(250, r.right - r.left);
    EXPECT_EQ(200, r.bottom - r.top);
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
}

// The picture area is the client rectangle (120, 124) - (226, 212): its
// first and last pixels open the pane, the ones just outside do not.
TEST_F(LoginFlow, ClicksOpenThePaneExactlyInsideThePictureArea) {
  struct Case {
    int x, y;
    bool opens;
  } const cases[] = {
      {120, 124, true}, {225, 211, true}, {173, 168, true}, {119, 168, false},
      {226, 168, false}, {173, 123, false}, {173, 212, false}, {226, 212, false},
  };
  SetPassword(L"Right123");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "click at " << c.x << "," << c.y);
    LoginWindow login(Services());
    Run(login, [&](HWND h) {
      ClickAt(h, c.x, c.y);
      if (c.opens) {
        EXPECT_NE(nullptr, WaitForPane(h));
      } else {
        ::Sleep(150);
        EXPECT_FALSE(login.pane().IsShown());
      }
      fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
    });
  }
}

// The skin's close button in the title band closes the program as Close
// does; Escape does not.
TEST_F(LoginFlow, SkinCloseButtonClosesTheProgram) {
  SetPassword(L"Right123");
  LoginWindow login(Services());
  const INT_PTR result = Run(login, [&](HWND h) {
    ::PostMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0);
    ::SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    ::Sleep(100);
    EXPECT_TRUE(::IsWindowVisible(h));
    fw::testing::PressButton(h, kSkinCloseButton);
    if (!fw::testing::WaitForWindowGone(h)) {
      ADD_FAILURE() << "the skin's close button left the login window open";
      fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
    }
  });
  EXPECT_EQ(IDOK, result);
}

// The login window tells the device library its window as it opens, and
// closes (as the program ends) when the disk the program runs from is
// removed, though Escape alone keeps it open; another disk's removal
// changes nothing.
TEST_F(LoginFlow, OpensWithTheOpenedHookAndClosesWhenTheProgramsDiskIsRemoved) {
  SetPassword(L"Right123");
  LoginServices services = Services();
  std::atomic<HWND> openedWith{nullptr};
  std::atomic<int> openedCount{0};
  services.opened = [&](HWND h) {
    openedWith = h;
    ++openedCount;
  };
  std::atomic<int> removals{0};
  fw::SetOwnDriveRemoval(L'U', [&] { ++removals; });
  LoginWindow login(services);
  HWND seen = nullptr;
  const INT_PTR result = Run(login, [&](HWND h) {
    seen = h;
    DEV_BROADCAST_VOLUME volume{};
    volume.dbcv_size = sizeof volume;
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = 1u << ('E' - 'A');
    ::SendMessageW(h, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume));
    EXPECT_TRUE(::IsWindowVisible(h)) << "another disk's removal closed the window";
    EXPECT_EQ(0, removals.load());
    volume.dbcv_unitmask = 1u << ('U' - 'A');
    ::SendMessageW(h, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&volume));
  });
  fw::SetOwnDriveRemoval(0, nullptr);
  EXPECT_EQ(IDCANCEL, result);
  EXPECT_EQ(1, removals.load());
  EXPECT_EQ(1, openedCount.load());
  EXPECT_EQ(seen, openedWith.load());
}

// The program's texts, blanks and line breaks included, as the user must
// see them.
TEST(StringTable, HoldsTheExactTexts) {
  struct Case {
    UINT id;
    const wchar_t* text;
  } const cases[] = {
      {62258, L"Cordwain3.0_"},
      {62244, L"USB initialization failure.   "},
      {62233, L"Two passwords do not match.   \n\nPlease try again."},
      {62317, L"The password must be between 4-256 characters long and contain only letters and numbers without any "
              L"spaces.    "},
      {62301, L"This password is easy to guess.\n\n\nDo you still want to use it?"},
      {62266, L"Correct password."},
      {62264, L"Open Cordwain."},
      {62267, L"Wrong password."},
      {62257, L"Please make sure you have backed up all the files in Cordwain before reallocating disk space.\n\n"
              L"Otherwise, they will be deleted when the disk space is reallocated.\n\nAre you sure you want to "
              L"continue?  "},
      {62280, L"Your security area has been damaged.     \n\nDo you want to create the security area again? "},
      {62235, L"The password you entered is incorrect. Check if the Caps Lock is on as the password is "
              L"case-sensitive."},
      {62313, L"Create Password"},
      {62300, L"%b/%d/%Y  %p%I:%M"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, fw::LoadStr(c.id)) << c.id;
}

// Enter in the password field submits it (it must not end the login
// window); Escape closes the pane; either way the lock comes back; the
// caption's close box closes the program like the Close button.
TEST_F(LoginFlow, EnterSubmitsThePasswordEscapeClosesThePaneCloseBoxEnds) {
  SetPassword(L"Right123");
  LoginWindow login(Services());
  MessageBoxSeen wrong;
  const INT_PTR result = Run(login, [&](HWND h) {
    ClickPicture(h);
    HWND pane = WaitForPane(h);
    ASSERT_NE(nullptr, pane);
    HWND edit = ::GetDlgItem(pane, IDC_PANE_PASSWORD);
    fw::testing::SetItemText(pane, IDC_PANE_PASSWORD, L"Wrong1");
    fw::testing::PostInput(edit, WM_KEYDOWN, VK_RETURN, 0);  // returns with the message up
    fw::testing::PostInput(edit, WM_KEYUP, VK_RETURN, 0);
    wrong = AnswerMessageBox(IDOK);
    ::SendMessageW(h, WM_NULL, 0, 0);  // the window has handled the answer
    EXPECT_TRUE(::IsWindow(h));
    // The lock is back in the pane's place, after a password as after Escape.
    HWND picture = ::GetDlgItem(h, IDC_LOGIN_PICTURE);
    EXPECT_TRUE(::IsWindowVisible(picture));
    ClickPicture(h);
    pane = WaitForPane(h);
    ASSERT_NE(nullptr, pane);
    fw::testing::PostInput(::GetDlgItem(pane, IDC_PANE_PASSWORD), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(::IsWindowVisible(pane));
    EXPECT_TRUE(::IsWindowVisible(picture));
    EXPECT_TRUE(::IsWindow(h));
    ::PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_TRUE(fw::testing::WaitForWindowGone(h));
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ(fw::LoadStr(IDS_PASSWORD_WRONG), wrong.text);
  EXPECT_EQ(1, App().wrongAttempts);
}

TEST_F(LoginFlow, CreatesAPasswordAfterMismatchAndRuleRefusalsThenReportsTheDiskError) {
  // A first start: no record file, nothing loaded.
  Record().record = SecurityRecord();
  LoginWindow login(Services());
  std::vector<MessageBoxSeen> boxes;
  DWORD openStarted = 0, openEnded = 0;
  const INT_PTR result = Run(login, [&](HWND h) {
    ClickPicture(h);
    HWND create = fw::testing::WaitForWindow(L"#32770", L"Create Password");
    ASSERT_NE(nullptr, create);
    struct Entry {
      const wchar_t* first;
      const wchar_t* second;
    } const refused[] = {{L"abcd1", L"abcd2"}, {L"abc", L"abc"}, {L"ab cd", L"ab cd"}, {L"ab_cd", L"ab_cd"}};
    for (const Entry& e : refused) {
      fw::testing::SetItemText(create, IDC_CREATE_FIRST, e.first);
      fw::testing::SetItemText(create, IDC_CREATE_SECOND, e.second);
      fw::testing::PressButton(create, IDOK);
      boxes.push_back(AnswerMessageBox(IDOK));
      EXPECT_EQ(L"", fw::testing::ItemText(create, IDC_CREATE_FIRST));
      EXPECT_EQ(L"", fw::testing::ItemText(create, IDC_CREATE_SECOND));
    }
    fw::testing::SetItemText(create, IDC_CREATE_FIRST, L"Secret12");
    fw::testing::SetItemText(create, IDC_CREATE_SECOND, L"Secret12");
    openStarted = ::GetTickCount();
    fw::testing::PressButton(create, IDOK);
    boxes.push_back(AnswerMessageBox(IDOK, 10000));
    openEnded = ::GetTickCount();
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
  EXPECT_EQ(IDOK, result);

  ASSERT_EQ(5u, boxes.size());
  const std::wstring mismatch = fw::LoadStr(IDS_PASSWORD_MISMATCH);
  const std::wstring rules = fw::LoadStr(IDS_PASSWORD_RULES);
  EXPECT_EQ(L"Two passwords do not match.   \n\nPlease try again.", mismatch);
  EXPECT_EQ(mismatch, boxes[0].text);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rules, boxes[i].text) << i;
  EXPECT_EQ(L"Virtual Disk Error [-1]", boxes[4].text);
  for (const MessageBoxSeen& box : boxes) {
    EXPECT_EQ(L"Cordwain", box.caption);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
  }

  EXPECT_TRUE(Record().loaded);
  EXPECT_EQ(ComputeVerifier(u"Secret12"), Record().record.verifier());
  EXPECT_EQ(L"Secret12", App().currentPassword);
  // Five attempts, 100 ms apart, none of them reallocating.
  EXPECT_EQ(std::vector<int>(5, 0), openArgs);
  EXPECT_GE(openEnded - openStarted, 400u);
  EXPECT_EQ((std::vector<std::pair<UINT, int>>{{IDS_LOG_CORRECT, 1}}), logs);
  // The record was saved, hidden and system.
  const DWORD attributes = ::GetFileAttributesW(App().recordPath.c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // ... and loads again at the next start with the new password.
  Record().record = SecurityRecord();
  Record().loaded = false;
  EXPECT_EQ(kRecordLoaded, Record().Load());
  EXPECT_EQ(ComputeVerifier(u"Secret12"), Record().record.verifier());
  EXPECT_EQ(5, Record().record.version());
}

TEST_F(LoginFlow, CancellingPasswordCreationClosesTheLoginWindow) {
  LoginWindow login(Services());
  const INT_PTR result = Run(login, [&](HWND h) {
    ClickPicture(h);
    HWND create = fw::testing::WaitForWindow(L"#32770", L"Create Password");
    ASSERT_NE(nullptr, create);
    fw::testing::PressButton(create, IDCANCEL);
    EXPECT_TRUE(fw::testing::WaitForWindowGone(h));
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_FALSE(Record().loaded);
  EXPECT_TRUE(openArgs.empty());
}

TEST_F(LoginFlow, ThirdWrongPasswordClosesTheProgram) {
  SetPassword(L"Right123");
  LoginWindow login(Services());
  std::vector<MessageBoxSeen> boxes;
  const INT_PTR result = Run(login, [&](HWND h) {
    for (const wchar_t* wrong : {L"right123", L"Right1234", L"RIGHT123"}) {
      ClickPicture(h);
      EnterPassword(h, wrong);
      boxes.push_back(AnswerMessageBox(IDOK));
    }
    EXPECT_TRUE(fw::testing::WaitForWindowGone(h));
  });
  EXPECT_EQ(IDOK, result);
  ASSERT_EQ(3u, boxes.size());
  for (const MessageBoxSeen& box : boxes) {
    EXPECT_EQ(fw::LoadStr(IDS_PASSWORD_WRONG), box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
  }
  EXPECT_EQ(3, App().wrongAttempts);
  EXPECT_EQ((std::vector<std::pair<UINT, int>>{{IDS_LOG_WRONG, 3}, {IDS_LOG_WRONG, 3}, {IDS_LOG_WRONG, 3}}), logs);
  EXPECT_TRUE(openArgs.empty());
}

TEST_F(LoginFlow, RightPasswordResetsTheCountAndOpensTheArea) {
  SetPassword(L"Right123");
  openResults = {-1, -1, 3};
  LoginWindow login(Services());
  const INT_PTR result = Run(login, [&](HWND h) {
    for (const wchar_t* wrong : {L"Wrong1", L"Wrong2"}) {
      ClickPicture(h);
      EnterPassword(h, wrong);
      AnswerMessageBox(IDOK);
    }
    ClickPicture(h);
    EnterPassword(h, L"Right123");
    // The third open succeeds: no message box comes.
    const MessageBoxSeen none = AnswerMessageBox(IDOK, 1000);
    EXPECT_EQ(nullptr, none.hwnd) << "unexpected box: " << none.text.size();
    // A wrong password now is the first of a new count.
    ClickPicture(h);
    EnterPassword(h, L"Wrong3");
    AnswerMessageBox(IDOK);
    ::Sleep(100);
    EXPECT_TRUE(::IsWindow(h));
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ(1, App().wrongAttempts);
  EXPECT_EQ((std::vector<int>{0, 0, 0}), openArgs);
  EXPECT_EQ((std::vector<std::pair<UINT, int>>{
                {IDS_LOG_WRONG, 3}, {IDS_LOG_WRONG, 3}, {IDS_LOG_CORRECT, 1}, {IDS_LOG_OPEN, 0}, {IDS_LOG_WRONG, 3}}),
            logs);
}

// An unlock hides the login window as a 1 x 1 tool window; a lock shows it
// again as it was (its size, no tool window), centred, on top when "always
// on top" is set. The Close button asks whether the program may end first.
TEST_F(LoginFlow, ShownAgainAfterALockAsBeforeTheUnlockAndCloseAsksFirst) {
  SetPassword(L"Right123");
  Record().record.set_options(kOptionTopmost);
  openResults = {3};
  std::atomic<bool> mayClose{false};
  std::atomic<int> closeAsked{0};
  HWND manager = nullptr;
  LoginServices services = Services();
  services.fileManager = [&] {
    if (manager == nullptr) {
      manager = ::CreateWindowExW(0, L"STATIC", L"manager", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                  nullptr);
    }
    return manager;
  };
  services.mayClose = [&] {
    ++closeAsked;
    return mayClose.load();
  };
  LoginWindow login(std::move(services));
  Run(login, [&](HWND h) {
    RECT before = {};
    ::GetWindowRect(h, &before);
    ClickPicture(h);
    EnterPassword(h, L"Right123");
    auto hidden = [&] {
      RECT r = {};
      ::GetWindowRect(h, &r);
      return r.right - r.left == 1 && r.bottom - r.top == 1;
    };
    for (int i = 0; i < 500 && !hidden(); ++i) ::Sleep(10);
    ASSERT_TRUE(hidden()) << "the unlock did not hide the login window";
    EXPECT_TRUE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);

    login.ShowAgain();
    RECT after = {};
    ::GetWindowRect(h, &after);
    EXPECT_EQ(before.right - before.left, after.right - after.left);
    EXPECT_EQ(before.bottom - before.top, after.bottom - after.top);
    EXPECT_NEAR((::GetSystemMetrics(SM_CXSCREEN) - (after.right - after.left)) / 2, after.left, 1);
    EXPECT_NEAR((::GetSystemMetrics(SM_CYSCREEN) - (after.bottom - after.top)) / 2, after.top, 1);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_FALSE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) << "still a tool window";
    EXPECT_TRUE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) << "not on top with \"always on top\"";

    // The open area's window refuses: the program goes on.
    ::SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_LOGIN_CLOSE, BN_CLICKED), 0);
    EXPECT_EQ(1, closeAsked.load());
    EXPECT_TRUE(::IsWindowVisible(h));
    mayClose = true;
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
  EXPECT_EQ(2, closeAsked.load());
  if (manager != nullptr) ::DestroyWindow(manager);
}

TEST_F(LoginFlow, DamagedAreaIsRecreatedOnRequestAndCancelEndsQuietly) {
  SetPassword(L"Right123");
  // Five damaged results, then the size dialog is cancelled.
  openResults = {-100, -100, -100, -100, -100, -10};
  const std::wstring image = App().imagePath;
  ::CloseHandle(::CreateFileW(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  LoginWindow login(Services());
  MessageBoxSeen damaged, after;
  Run(login, [&](HWND h) {
    ClickPicture(h);
    EnterPassword(h, L"Right123");
    damaged = AnswerMessageBox(IDOK, 10000);
    after = AnswerMessageBox(IDOK, 1000);
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
  EXPECT_EQ(fw::LoadStr(IDS_AREA_DAMAGED), damaged.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), damaged.icon);
  EXPECT_EQ(nullptr, after.hwnd);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(image.c_str()));
  EXPECT_EQ(6u, openArgs.size());
}

// The settings window's reallocate command, which runs on the window's own
// thread, stands in as a message of a derived map.
class ReallocatingLogin : public LoginWindow {
 public:
  using LoginWindow::LoginWindow;

 private:
  LRESULT OnReallocate(WPARAM, LPARAM) {
    RequestReallocation();
    return 0;
  }
  CW_DECLARE_MESSAGE_MAP()
};

CW_BEGIN_MESSAGE_MAP(ReallocatingLogin, LoginWindow)
  CW_ON_MESSAGE(WM_APP, OnReallocate)
CW_END_MESSAGE_MAP()

TEST_F(LoginFlow, ReallocationAsksThePasswordAgainAndGoesIntoTheFirstOpenOnly) {
  SetPassword(L"Right123");
  openResults = {-1};
  ReallocatingLogin login(Services());
  MessageBoxSeen confirm, error;
  Run(login, [&](HWND h) {
    ::PostMessageW(h, WM_APP, 0, 0);
    EnterPassword(h, L"Right123");  // the pane comes back by itself
    confirm = AnswerMessageBox(IDYES);
    error = AnswerMessageBox(IDOK, 10000);
    fw::testing::PressButton(h, IDC_LOGIN_CLOSE);
  });
  EXPECT_EQ(fw::LoadStr(IDS_AREA_REALLOCATE), confirm.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), confirm.icon);
  EXPECT_EQ(L"Virtual Disk Error [-1]", error.text);
  EXPECT_EQ((std::vector<int>{3, 0, 0, 0, 0}), openArgs);
}

}  // namespace
}  // namespace cw
