// The settings window as the user drives it from a second thread: the tree
// shows one page at a time at its place, Apply follows the pages' changes
// and writes the record in its order, Cancel and OK end it.
#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "handles.h"
#include "header_env_win32.h"
#include "resource.h"
#include "settings_window.h"
#include "test_files.h"
#include "test_folders.h"
#include "ui_driver.h"

namespace cw {
namespace {

using fw::testing::PressButton;

constexpr RECT kPageArea = {160, 38, 160 + 435, 38 + 300};

constexpr char16_t kOldPassword[] = u"Old12345";

SecurityRecord RecordWith(std::uint8_t options, std::uint8_t lock) {
  SecurityRecord r = SecurityRecord::Fresh(0x5F5E1000);
  r.set_options(options);
  r.set_lock_options(lock);
  r.set_verifier(ComputeVerifier(kOldPassword));
  return r;
}

// The page dialog that holds control `id`.
struct PageSearch {
  int id;
  HWND found;
};

BOOL CALLBACK FindPage(HWND child, LPARAM param) {
  auto* s = reinterpret_cast<PageSearch*>(param);
  if (::GetDlgCtrlID(child) != s->id) return TRUE;
  s->found = ::GetParent(child);
  return FALSE;
}

HWND PageOf(HWND window, int id) {
  PageSearch search = {id, nullptr};
  ::EnumChildWindows(window, FindPage, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

RECT PlaceIn(HWND window, HWND child) {
  RECT r = {};
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool ApplyEnabled(HWND window) { return ::IsWindowEnabled(::GetDlgItem(window, IDC_SETTINGS_APPLY)) != FALSE; }

// A click on a control, as the mouse gives it: done when this returns.
void Click(HWND page, int id) { ::SendMessageW(::GetDlgItem(page, id), BM_CLICK, 0, 0); }

// Types `text` into an edit control over what it holds.
void Type(HWND page, int id, const std::wstring& text) {
  HWND edit = ::GetDlgItem(page, id);
  ::SendMessageW(edit, EM_SETSEL, 0, -1);
  for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 0);
}

// Types the three boxes of the Password page.
void TypePasswords(HWND w, const std::wstring& old, const std::wstring& first, const std::wstring& second) {
  HWND page = PageOf(w, IDC_PASSWORD_OLD);
  Type(page, IDC_PASSWORD_OLD, old);
  Type(page, IDC_PASSWORD_NEW, first);
  Type(page, IDC_PASSWORD_CONFIRM, second);
}

// The page shown in the page area: the visible child dialog.
HWND ShownPage(HWND w) {
  for (int id : {IDC_GENERAL_MOVE, IDC_PASSWORD_OLD, IDC_CAPACITY_PIE, IDC_LOG_WRITE, IDC_ABOUT_VERSION}) {
    HWND page = PageOf(w, id);
    if (page != nullptr && ::IsWindowVisible(page)) return page;
  }
  return nullptr;
}

// A work folder of its own, for the log page, and a record with a save
// that counts its calls and keeps what it saved.
class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeProgramFolder(L"cw_settings_");
    areaDrive_ = folder_.substr(0, 3);
  }
  void TearDown() override { testing::RemoveProgramFolder(folder_); }

  // Shows the window over `record_` while `drive` works it from another
  // thread; the window's result.
  INT_PTR Run(const std::function<void(HWND window)>& drive) {
    // A window that never comes, or that stays after the test, would keep
    // the modal loop below running for good: the loop is ended instead and
    // the test fails.
    const DWORD modalThread = ::GetCurrentThreadId();
    std::thread driver([&] {
      HWND w = fw::testing::WaitForWindow(L"#32770", L"Settings", 30000);
      if (w == nullptr) {
        ADD_FAILURE() << "no settings window came";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
        return;
      }
      // The window exists while it still makes its pages; it is shown once
      // they are all there.
      for (int i = 0; i < 500 && !::IsWindowVisible(w); ++i) ::Sleep(10);
      drive(w);
      if (::IsWindow(w) && ::IsWindowVisible(w)) PressButton(w, IDCANCEL);
      if (!fw::testing::WaitForWindowGone(w, 15000)) {
        ADD_FAILURE() << "the settings window stayed after the test";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
      }
    });
    SettingsServices services;
    services.save = [this](const SecurityRecord& r) {
      ++saves_;
      saved_.push_back(r);
      return saveResult_.load();
    };
    services.areaDrive = areaDrive_;
    services.setCurrentPassword = [this](const std::wstring& text) { current_.push_back(text); };
    services.log = [this](UINT id, int code) { logged_.push_back({id, code}); };
    const INT_PTR result = ShowSettings(nullptr, record_, services);
    driver.join();
    MSG quit;
    while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    return result;
  }

  std::wstring folder_;
  SecurityRecord record_ = RecordWith(0x00, 0x00);
  std::wstring areaDrive_;
  std::atomic<int> saves_{0};
  std::vector<SecurityRecord> saved_;
  std::atomic<bool> saveResult_{true};
  std::vector<std::wstring> current_;  // each password handed over as current
  std::vector<std::pair<UINT, int>> logged_;
};

// The tree lists the pages in their order; selecting each item shows its
// page alone, at the page area; "General" is shown first.
TEST_F(SettingsWindowTest, SelectingEachItemShowsOnlyItsPage) {
  Run([](HWND w) {
    HWND tree = ::GetDlgItem(w, IDC_SETTINGS_TREE);
    const HWND pages[] = {PageOf(w, IDC_GENERAL_MOVE), PageOf(w, IDC_PASSWORD_OLD), PageOf(w, IDC_CAPACITY_PIE),
                          PageOf(w, IDC_LOG_WRITE), PageOf(w, IDC_ABOUT_VERSION)};
    const wchar_t* const titles[] = {L"General", L"Password", L"Capacity", L"Cordwain Logs", L"About Cordwain"};
    constexpr std::size_t kPages = std::size(pages);
    for (HWND p : pages) ASSERT_NE(nullptr, p);
    EXPECT_EQ(static_cast<int>(kPages), static_cast<int>(::SendMessageW(tree, TVM_GETCOUNT, 0, 0)));
    EXPECT_EQ(25, static_cast<int>(::SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0)));
    auto visible = [&] {
      std::vector<bool> v;
      for (HWND p : pages) v.push_back(::IsWindowVisible(p) != FALSE);
      return v;
    };
    std::vector<bool> first(kPages, false);
    first[0] = true;
    EXPECT_EQ(first, visible()) << "at first";

    // Visit the items last to first and back to the last, so that each
    // selection has to hide the page shown before it.
    std::vector<HTREEITEM> items;
    for (HTREEITEM i = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); i != nullptr;
         i = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(i)))) {
      items.push_back(i);
    }
    ASSERT_EQ(kPages, items.size());
    for (int n : {4, 3, 2, 1, 0, 4}) {
      SCOPED_TRACE(titles[n]);
      wchar_t text[64] = {};
      TVITEMW item = {};
      item.mask = TVIF_TEXT;
      item.hItem = items[n];
      item.pszText = text;
      item.cchTextMax = 64;
      ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      EXPECT_EQ(std::wstring(titles[n]), text);
      ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[n]));
      std::vector<bool> expected(kPages, false);
      expected[n] = true;
      EXPECT_EQ(expected, visible());
      const RECT placed = PlaceIn(w, pages[n]);
      EXPECT_TRUE(::EqualRect(&placed, &kPageArea))
          << placed.left << "," << placed.top << " " << placed.right << "," << placed.bottom;
    }
  });
  EXPECT_EQ(0, saves_.load());
}

// The window and its controls at their places.
TEST_F(SettingsWindowTest, WindowTreeAndButtonsSitAtTheirPlaces) {
  Run([](HWND w) {
    RECT client = {};
    ::GetClientRect(w, &client);
    EXPECT_EQ(615, client.right);
    EXPECT_EQ(381, client.bottom);
    const struct {
      int id;
      RECT place;
    } cases[] = {{IDC_SETTINGS_TREE, {12, 40, 149, 339}},
                 {IDOK, {310, 348, 398, 369}},
                 {IDCANCEL, {408, 348, 496, 369}},
                 {IDC_SETTINGS_APPLY, {506, 348, 594, 369}}};
    for (const auto& c : cases) {
      const RECT r = fw::testing::ItemRect(w, c.id);
      EXPECT_TRUE(::EqualRect(&r, &c.place))
          << "control " << c.id << ": " << r.left << "," << r.top << " " << r.right << "," << r.bottom;
    }
    std::wstring faults;
    for (const std::wstring& f : fw::testing::LayoutFaults(w)) faults += f + L"\n";
    EXPECT_EQ(L"", faults);
  });
}

// Apply waits for a change on a page; the Capacity and About pages have
// none to report.
TEST_F(SettingsWindowTest, ApplyIsEnabledOnlyOnceAPageChanged) {
  const struct {
    const char* name;
    int control;
    bool type;  // typed into rather than clicked
  } cases[] = {{"General", IDC_GENERAL_TOPMOST, false},
               {"Logs", IDC_LOG_WRITE, false},
               {"Password", IDC_PASSWORD_CONFIRM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool before = true, after = false;
    Run([&](HWND w) {
      before = ApplyEnabled(w);
      if (c.type) {
        Type(PageOf(w, c.control), c.control, L"x");
      } else {
        Click(PageOf(w, c.control), c.control);
      }
      after = ApplyEnabled(w);
    });
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_EQ(0, saves_.load());
  }
}

// Apply stores the General bits, clears the skin number whatever it was,
// stores "Write log", saves once and disables Apply; the window stays.
TEST_F(SettingsWindowTest, ApplyWritesTheBitsInOrderAndSavesOnce) {
  const struct {
    const char* name;
    std::uint8_t options, lock;
    std::vector<int> clicks;
    std::uint8_t expectedOptions, expectedLock;
  } cases[] = {
      {"skin number cleared, write log set", 0x07, 0x0A, {IDC_LOG_WRITE}, 0x80, 0x0A},
      {"general bits set, hidden ones kept", 0xB5, 0x00, {IDC_GENERAL_MOVE, IDC_GENERAL_TOPMOST, IDC_GENERAL_AUTO_LOCK},
       0xF8, 0x03},
      {"everything cleared but the hidden bits", 0xFF, 0x15, {IDC_GENERAL_MOVE, IDC_GENERAL_TOPMOST, IDC_LOG_WRITE,
       IDC_GENERAL_AUTO_LOCK}, 0x30, 0x14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = RecordWith(c.options, c.lock);
    saves_ = 0;
    saved_.clear();
    bool applyAfter = true, stillShown = false;
    const INT_PTR result = Run([&](HWND w) {
      for (int id : c.clicks) Click(PageOf(w, id), id);
      Click(w, IDC_SETTINGS_APPLY);  // sent: done when it returns
      applyAfter = ApplyEnabled(w);
      stillShown = ::IsWindowVisible(w) != FALSE;
    });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_FALSE(applyAfter);
    EXPECT_TRUE(stillShown);
    ASSERT_EQ(1, saves_.load());
    EXPECT_EQ(c.expectedOptions, saved_[0].options()) << std::hex << int{saved_[0].options()};
    EXPECT_EQ(c.expectedLock, saved_[0].lock_options()) << std::hex << int{saved_[0].lock_options()};
    EXPECT_EQ(c.expectedOptions, record_.options());
    EXPECT_EQ(c.expectedLock, record_.lock_options());
  }
}

// Cancel leaves the record as it was, changes made or not, and saves
// nothing; OK stores, saves and closes.
TEST_F(SettingsWindowTest, CancelChangesNothingAndOkSavesAndCloses) {
  record_ = RecordWith(0x03, 0x0A);
  const SecurityRecord before = record_;
  INT_PTR result = Run([](HWND w) {
    Click(PageOf(w, IDC_GENERAL_TOPMOST), IDC_GENERAL_TOPMOST);
    PressButton(w, IDCANCEL);
    fw::testing::WaitForWindowGone(w);
  });
  EXPECT_EQ(IDCANCEL, result);
  EXPECT_EQ(0, saves_.load());
  EXPECT_EQ(before.bytes(), record_.bytes());

  bool closed = false;
  result = Run([&](HWND w) {
    Click(PageOf(w, IDC_GENERAL_TOPMOST), IDC_GENERAL_TOPMOST);
    PressButton(w, IDOK);
    closed = fw::testing::WaitForWindowGone(w);
  });
  EXPECT_EQ(IDOK, result);
  EXPECT_TRUE(closed);
  ASSERT_EQ(1, saves_.load());
  EXPECT_EQ(0x40, saved_[0].options());
  EXPECT_EQ(0x40, record_.options());
}

// A save that fails keeps the window open with Apply enabled, so that the
// user's changes are not silently dropped, and leaves the caller's record
// as saved before.
TEST_F(SettingsWindowTest, FailedSaveKeepsTheWindowOpenAndTheRecord) {
  saveResult_ = false;
  record_ = RecordWith(0x07, 0x0A);
  const SecurityRecord before = record_;
  bool open = false, applyEnabled = false;
  const INT_PTR result = Run([&](HWND w) {
    Click(PageOf(w, IDC_LOG_WRITE), IDC_LOG_WRITE);
    Click(w, IDOK);  // sent: done when it returns
    open = ::IsWindowVisible(w) != FALSE;
    applyEnabled = ApplyEnabled(w);
  });
  EXPECT_TRUE(open);
  EXPECT_TRUE(applyEnabled);
  EXPECT_EQ(IDCANCEL, result);
  ASSERT_EQ(1, saves_.load());
  EXPECT_EQ(0x80, saved_[0].options());
  EXPECT_EQ(before.bytes(), record_.bytes());
}

// --- Password page and Capacity page in the window ------------------------

// A refused password change stops Apply and OK before the save: the other
// pages' changes are not saved either, the Password page is shown with its
// message, Apply stays enabled and OK leaves the window open.
TEST_F(SettingsWindowTest, RefusedPasswordChangeSavesNothingAndKeepsThePasswordPage) {
  const SecurityRecord before = record_;
  for (int button : {IDC_SETTINGS_APPLY, IDOK}) {
    SCOPED_TRACE(button == IDOK ? "OK" : "Apply");
    saves_ = 0;
    logged_.clear();
    bool pageShownAtMessage = false, pageShownAfter = false, open = false, applyEnabled = false;
    fw::testing::MessageBoxSeen seen;
    const INT_PTR result = Run([&](HWND w) {
      Click(PageOf(w, IDC_LOG_WRITE), IDC_LOG_WRITE);
      TypePasswords(w, L"Wrong123", L"New12345", L"New12345");
      ASSERT_EQ(PageOf(w, IDC_GENERAL_MOVE), ShownPage(w));
      PressButton(w, button);
      ASSERT_NE(nullptr, fw::testing::WaitForWindow(L"#32770", L"Cordwain"));
      pageShownAtMessage = ShownPage(w) == PageOf(w, IDC_PASSWORD_OLD);
      seen = fw::testing::AnswerMessageBox(IDOK);
      ::SendMessageW(w, WM_NULL, 0, 0);  // the window has handled the answer
      pageShownAfter = ShownPage(w) == PageOf(w, IDC_PASSWORD_OLD);
      open = ::IsWindowVisible(w) != FALSE;
      applyEnabled = ApplyEnabled(w);
    });
    EXPECT_EQ(L"The password you entered is incorrect. Check if the Caps Lock is on as the password is "
              L"case-sensitive.",
              seen.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), seen.icon);
    EXPECT_TRUE(pageShownAtMessage);
    EXPECT_TRUE(pageShownAfter);
    EXPECT_TRUE(open);
    EXPECT_TRUE(applyEnabled);
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(0, saves_.load());
    EXPECT_EQ(before.bytes(), record_.bytes());
    EXPECT_TRUE(current_.empty());
    EXPECT_EQ((std::vector<std::pair<UINT, int>>{{IDS_LOG_WRONG, 3}}), logged_);
  }
}

// An accepted change goes into the saved record at offset 12 together with
// the other pages' changes; once saved, the new text is the current
// password and the boxes are empty.
TEST_F(SettingsWindowTest, AcceptedPasswordChangeIsSavedThenMadeCurrent) {
  bool emptied = false;
  INT_PTR result = Run([&](HWND w) {
    Click(PageOf(w, IDC_LOG_WRITE), IDC_LOG_WRITE);
    TypePasswords(w, L"Old12345", L"New12345", L"New12345");
    Click(w, IDC_SETTINGS_APPLY);  // sent: done when it returns
    HWND page = PageOf(w, IDC_PASSWORD_OLD);
    emptied = fw::testing::ItemText(page, IDC_PASSWORD_OLD).empty() &&
              fw::testing::ItemText(page, IDC_PASSWORD_NEW).empty() &&
              fw::testing::ItemText(page, IDC_PASSWORD_CONFIRM).empty();
    EXPECT_FALSE(ApplyEnabled(w));
    EXPECT_EQ(page, ShownPage(w));
  });
  EXPECT_EQ(IDCANCEL, result);
  EXPECT_TRUE(emptied);
  ASSERT_EQ(1, saves_.load());
  const Verifier changed = ComputeVerifier(u"New12345");
  EXPECT_EQ(changed, saved_[0].verifier());
  EXPECT_EQ(0, std::memcmp(changed.data(), saved_[0].bytes().data() + 12, changed.size()));
  EXPECT_EQ(0x80, saved_[0].options());
  EXPECT_EQ(saved_[0].bytes(), record_.bytes());
  EXPECT_EQ((std::vector<std::wstring>{L"New12345"}), current_);
  EXPECT_TRUE(logged_.empty());

  // OK with untouched boxes changes no password.
  result = Run([&](HWND w) {
    Click(PageOf(w, IDC_GENERAL_TOPMOST), IDC_GENERAL_TOPMOST);
    PressButton(w, IDOK);
    fw::testing::WaitForWindowGone(w);
  });
  EXPECT_EQ(IDOK, result);
  ASSERT_EQ(2, saves_.load());
  EXPECT_EQ(changed, saved_[1].verifier());
  EXPECT_EQ(1u, current_.size());
}

// When the record cannot be saved, the current password stays the old one
// (it must keep matching the record's verifier) and the typed change waits
// in the boxes: the next Apply that saves makes it current.
TEST_F(SettingsWindowTest, FailedSaveKeepsTheOldPasswordCurrent) {
  saveResult_ = false;
  const SecurityRecord before = record_;
  std::vector<std::wstring> currentAfterFailure;
  bool typedKept = false;
  Run([&](HWND w) {
    TypePasswords(w, L"Old12345", L"New12345", L"New12345");
    Click(w, IDC_SETTINGS_APPLY);
    currentAfterFailure = current_;
    EXPECT_EQ(before.bytes(), record_.bytes());
    EXPECT_TRUE(ApplyEnabled(w));
    typedKept = fw::testing::ItemText(PageOf(w, IDC_PASSWORD_NEW), IDC_PASSWORD_NEW) == L"New12345";
    saveResult_ = true;
    Click(w, IDC_SETTINGS_APPLY);
  });
  EXPECT_TRUE(currentAfterFailure.empty());
  EXPECT_TRUE(typedKept);
  ASSERT_EQ(2, saves_.load());
  EXPECT_EQ(ComputeVerifier(u"New12345"), saved_[0].verifier());
  EXPECT_EQ(ComputeVerifier(u"New12345"), record_.verifier());
  EXPECT_EQ((std::vector<std::wstring>{L"New12345"}), current_);
}

// "Reallocate" asks first; No leaves the window, Yes ends it with the
// reallocation result and saves nothing.
TEST_F(SettingsWindowTest, ReallocateAsksThenEndsTheWindowWithItsResult) {
  fw::testing::MessageBoxSeen first, second;
  bool openAfterNo = false, closed = false;
  const INT_PTR result = Run([&](HWND w) {
    Click(PageOf(w, IDC_GENERAL_TOPMOST), IDC_GENERAL_TOPMOST);
    HWND page = PageOf(w, IDC_CAPACITY_REALLOCATE);
    PressButton(page, IDC_CAPACITY_REALLOCATE);
    first = fw::testing::AnswerMessageBox(IDNO);
    ::SendMessageW(w, WM_NULL, 0, 0);
    openAfterNo = ::IsWindowVisible(w) != FALSE;
    PressButton(page, IDC_CAPACITY_REALLOCATE);
    second = fw::testing::AnswerMessageBox(IDYES);
    closed = fw::testing::WaitForWindowGone(w);
  });
  EXPECT_EQ(L"Cordwain will be locked, and once you have entered your password again you can choose a new size for "
            L"the security area.\n\nEverything stored in the security area will be deleted. Do you want to "
            L"reallocate it now?",
            first.text);
  EXPECT_EQ((std::vector<int>{IDYES, IDNO}), first.buttons);
  EXPECT_EQ(first.text, second.text);
  EXPECT_TRUE(openAfterNo);
  EXPECT_TRUE(closed);
  EXPECT_EQ(kSettingsReallocate, result);
  EXPECT_EQ(0, saves_.load());
}

#ifdef CW_SEALCORE_DLL
// The whole road of a changed password to the image: the settings window
// stores the new verifier into the record, the header encipherment of the
// next unmount (and of the exit step) keys itself from that record, and
// then only the new password's key deciphers the header.
TEST_F(SettingsWindowTest, ChangedPasswordKeysTheNextHeaderEncipherment) {
  std::vector<std::uint8_t> image(2048);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::memcpy(image.data() + 3, "MSDOS5.0", 8);
  ASSERT_TRUE(testing::WriteFileBytes(App().imagePath, image));
  ASSERT_TRUE(::CopyFileW(CW_SEALCORE_DLL, App().WorkPath(L"Sealcore.DLL").c_str(), FALSE));

  const INT_PTR result = Run([](HWND w) {
    TypePasswords(w, L"Old12345", L"Later678", L"Later678");
    PressButton(w, IDOK);
    fw::testing::WaitForWindowGone(w);
  });
  ASSERT_EQ(IDOK, result);

  ASSERT_EQ(kHeaderDone, EncipherImageHeader(App(), record_.verifier()));
  const std::vector<std::uint8_t> enciphered = testing::ReadFileBytes(App().imagePath);
  ASSERT_EQ(image.size(), enciphered.size());
  EXPECT_NE(0, std::memcmp(image.data(), enciphered.data(), 128));
  EXPECT_EQ(kHeaderWrongKey, DecipherImageHeader(App(), record_.verifier(), ComputeVerifier(kOldPassword)));
  EXPECT_EQ(enciphered, testing::ReadFileBytes(App().imagePath));
  EXPECT_EQ(kHeaderDone, DecipherImageHeader(App(), record_.verifier(), ComputeVerifier(u"Later678")));
  EXPECT_EQ(image, testing::ReadFileBytes(App().imagePath));
}
#endif

}  // namespace
}  // namespace cw
