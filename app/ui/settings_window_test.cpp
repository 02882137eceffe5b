// The settings window as the user drives it from a second thread: the tree
// shows one page at a time at its place, Apply follows the pages' changes
// and writes the record in its order, Cancel and OK end it.
#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "resource.h"
#include "settings_window.h"
#include "test_folders.h"
#include "ui_driver.h"

namespace cw {
namespace {

using fw::testing::PressButton;

constexpr RECT kPageArea = {160, 38, 160 + 435, 38 + 300};

SecurityRecord RecordWith(std::uint8_t options, std::uint8_t lock) {
  SecurityRecord r = SecurityRecord::Fresh(0x5F5E1000);
  r.set_options(options);
  r.set_lock_options(lock);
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

// A work folder of its own, for the log page, and a record with a save
// that counts its calls and keeps what it saved.
class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testing::MakeProgramFolder(L"cw_settings_"); }
  void TearDown() override { testing::RemoveProgramFolder(folder_); }

  // Shows the window over `record_` while `drive` works it from another
  // thread; the window's result.
  INT_PTR Run(const std::function<void(HWND window)>& drive) {
    std::thread driver([&] {
      HWND w = fw::testing::WaitForWindow(L"#32770", L"Settings");
      if (w == nullptr) return;
      drive(w);
      if (::IsWindow(w) && ::IsWindowVisible(w)) PressButton(w, IDCANCEL);
    });
    const INT_PTR result = ShowSettings(nullptr, record_, [this](const SecurityRecord& r) {
      ++saves_;
      saved_.push_back(r);
      return saveResult_;
    });
    driver.join();
    return result;
  }

  std::wstring folder_;
  SecurityRecord record_ = RecordWith(0x00, 0x00);
  std::atomic<int> saves_{0};
  std::vector<SecurityRecord> saved_;
  bool saveResult_ = true;
};

// The tree lists the pages in their order; selecting each item shows its
// page alone, at the page area; "General" is shown first.
TEST_F(SettingsWindowTest, SelectingEachItemShowsOnlyItsPage) {
  Run([](HWND w) {
    HWND tree = ::GetDlgItem(w, IDC_SETTINGS_TREE);
    const HWND pages[] = {PageOf(w, IDC_GENERAL_MOVE), PageOf(w, IDC_LOG_WRITE), PageOf(w, IDC_ABOUT_VERSION)};
    const wchar_t* const titles[] = {L"General", L"Cordwain Logs", L"About Cordwain"};
    for (HWND p : pages) ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, static_cast<int>(::SendMessageW(tree, TVM_GETCOUNT, 0, 0)));
    EXPECT_EQ(25, static_cast<int>(::SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0)));
    auto visible = [&] {
      std::vector<bool> v;
      for (HWND p : pages) v.push_back(::IsWindowVisible(p) != FALSE);
      return v;
    };
    EXPECT_EQ((std::vector<bool>{true, false, false}), visible()) << "at first";

    // Visit the items last to first and back to the first, so that each
    // selection has to hide the page shown before it.
    std::vector<HTREEITEM> items;
    for (HTREEITEM i = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); i != nullptr;
         i = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(i)))) {
      items.push_back(i);
    }
    ASSERT_EQ(3u, items.size());
    for (int n : {2, 1, 0, 2}) {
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
      std::vector<bool> expected(3, false);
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

// Apply waits for a change on a page; the About page has none to report.
TEST_F(SettingsWindowTest, ApplyIsEnabledOnlyOnceAPageChanged) {
  const struct {
    const char* name;
    int control;
  } cases[] = {{"General", IDC_GENERAL_TOPMOST}, {"Logs", IDC_LOG_WRITE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool before = true, after = false;
    Run([&](HWND w) {
      before = ApplyEnabled(w);
      Click(PageOf(w, c.control), c.control);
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

}  // namespace
}  // namespace cw
