// The settings window's General, Logs and About pages, each hosted the way
// the settings window hosts it (a child at (160, 38) sized 435 x 300 in a
// window with a 615 x 381 client area; OK stores the page into a record) and
// driven from a second thread as a user would.
#include <gtest/gtest.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "about_page.h"
#include "capacity_page.h"
#include "file_size_text.h"
#include "palette.h"
#include "password_page.h"
#include "activity_log.h"
#include "app_state.h"
#include "general_page.h"
#include "handles.h"
#include "log_page.h"
#include "resource.h"
#include "resources.h"
#include "test_files.h"
#include "test_folders.h"
#include "ui_driver.h"
#include "wide.h"

namespace cw {
namespace {

using fw::testing::ItemText;
using fw::testing::PressButton;

constexpr wchar_t kHostTitle[] = L"Settings page host";
constexpr RECT kPageArea = {160, 38, 160 + 435, 38 + 300};

// An empty dialog; the host sizes it in pixels.
struct HostTemplate {
  DLGTEMPLATE dialog;
  WORD menu, windowClass, title;
};
alignas(4) const HostTemplate kHostTemplate = {
    {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 0, 0, 300, 200}, 0, 0, 0};

// Plays the settings window's part for one page: creates it, loads the
// record into it, places and shows it; OK stores the page into the record,
// or runs `onOk` instead, which tells whether the host may close.
class PageHost : public fw::Dialog {
 public:
  PageHost(SettingsPage& page, SecurityRecord& record, std::function<bool()> onOk = nullptr)
      : fw::Dialog(&kHostTemplate.dialog), page_(page), record_(record), onOk_(std::move(onOk)) {}

 protected:
  bool OnInitDialog() override {
    SetText(kHostTitle);
    RECT frame = {0, 0, 615, 381};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongW(hwnd(), GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongW(hwnd(), GWL_EXSTYLE)));
    ::SetWindowPos(hwnd(), nullptr, 20, 20, frame.right - frame.left, frame.bottom - frame.top, SWP_NOZORDER);
    if (!page_.CreatePage(hwnd())) {
      EndDialog(-2);
      return true;
    }
    page_.Load(record_);
    ::SetWindowPos(page_.hwnd(), nullptr, kPageArea.left, kPageArea.top, kPageArea.right - kPageArea.left,
                   kPageArea.bottom - kPageArea.top, SWP_NOZORDER | SWP_SHOWWINDOW);
    return true;
  }
  bool OnOK() override {
    if (onOk_) return !onOk_();
    page_.Store(record_);
    return false;  // ends with IDOK
  }

 private:
  SettingsPage& page_;
  SecurityRecord& record_;
  std::function<bool()> onOk_;
};

// Runs the host modally while `drive` works the page from another thread;
// the host's result (IDOK once the page was stored, IDCANCEL otherwise).
INT_PTR RunHosted(SettingsPage& page, SecurityRecord& record, const std::function<void(HWND host, HWND page)>& drive,
                  std::function<bool()> onOk = nullptr) {
  PageHost host(page, record, std::move(onOk));
  std::thread driver([&] {
    HWND h = fw::testing::WaitForWindow(L"#32770", kHostTitle);
    if (h == nullptr) return;
    HWND p = fw::testing::WaitForChildDialog(h);
    if (p != nullptr) drive(h, p);
    if (::IsWindow(h) && ::IsWindowVisible(h)) PressButton(h, IDCANCEL);
  });
  const INT_PTR result = host.DoModal();
  driver.join();
  return result;
}

bool Checked(HWND page, int id) { return ::SendMessageW(::GetDlgItem(page, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
bool Enabled(HWND page, int id) { return ::IsWindowEnabled(::GetDlgItem(page, id)) != FALSE; }
bool Visible(HWND page, int id) { return ::IsWindowVisible(::GetDlgItem(page, id)) != FALSE; }
// A click on a check box or button: its state changes and its window hears
// of it, as after a mouse click.
void Click(HWND page, int id) { ::SendMessageW(::GetDlgItem(page, id), BM_CLICK, 0, 0); }

// Types `text` into an edit control over what it holds; an empty text
// deletes what it holds.
void Type(HWND page, int id, const std::wstring& text) {
  HWND edit = ::GetDlgItem(page, id);
  ::SendMessageW(edit, EM_SETSEL, 0, -1);
  if (text.empty()) ::SendMessageW(edit, WM_CHAR, VK_BACK, 0);
  for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 0);
}

void PressKey(HWND page, int id, WPARAM key) {
  HWND control = ::GetDlgItem(page, id);
  ::SendMessageW(control, WM_KEYDOWN, key, 0);
  ::SendMessageW(control, WM_KEYUP, key, 0);
}

std::wstring Faults(HWND window) {
  std::wstring all;
  for (const std::wstring& f : fw::testing::LayoutFaults(window)) all += f + L"\n";
  return all;
}

SecurityRecord RecordWith(std::uint8_t options, std::uint8_t lock) {
  SecurityRecord r = SecurityRecord::Fresh(0x5F5E1000);
  r.set_options(options);
  r.set_lock_options(lock);
  r.set_label(u"Vault");
  return r;
}

// --- General page -----------------------------------------------------------

TEST(GeneralPage, ShowsTheRecordAndItsTextsAsWritten) {
  struct Case {
    std::uint8_t options, lock;
    bool move, topmost, autoLock, secure, compress;
    const wchar_t* minutes;
  } const cases[] = {
      {0x00, 0x00, false, false, false, false, false, L"1"},
      {0x48, 0x15, true, true, true, false, false, L"10"},
      {0xB7, 0xC8, false, false, false, true, true, L"100"},
      {0xFF, 0xCB, true, true, true, true, true, L"1"},  // 101 minutes stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options 0x" << std::hex << int{c.options} << ", lock 0x" << int{c.lock});
    std::atomic<int> changes{0};
    GeneralPage page([&] { ++changes; });
    SecurityRecord record = RecordWith(c.options, c.lock);
    RunHosted(page, record, [&](HWND, HWND p) {
      EXPECT_EQ(c.move, Checked(p, IDC_GENERAL_MOVE));
      EXPECT_EQ(c.topmost, Checked(p, IDC_GENERAL_TOPMOST));
      EXPECT_EQ(c.autoLock, Checked(p, IDC_GENERAL_AUTO_LOCK));
      EXPECT_EQ(c.secure, Checked(p, IDC_GENERAL_SECURE_DELETE));
      EXPECT_EQ(c.compress, Checked(p, IDC_GENERAL_COMPRESS));
      EXPECT_EQ(c.minutes, ItemText(p, IDC_GENERAL_MINUTES));
      EXPECT_EQ(c.autoLock, Enabled(p, IDC_GENERAL_MINUTES));
      EXPECT_EQ(c.autoLock, Enabled(p, IDC_GENERAL_SPIN));
      // The two check boxes of the secure-delete and compression options
      // are never shown.
      EXPECT_FALSE(Visible(p, IDC_GENERAL_SECURE_DELETE));
      EXPECT_FALSE(Visible(p, IDC_GENERAL_COMPRESS));
      EXPECT_EQ(L"Delete source files after importing them", ItemText(p, IDC_GENERAL_MOVE));
      EXPECT_EQ(L"Cordwain always on top", ItemText(p, IDC_GENERAL_TOPMOST));
      EXPECT_EQ(L"Auto lock", ItemText(p, IDC_GENERAL_AUTO_LOCK));
      EXPECT_EQ(L"* Files will be automatically locked if your computer remains idle for the number of minutes "
                L"specified in the box above.",
                ItemText(p, IDC_GENERAL_IDLE_NOTE));
      EXPECT_EQ(L"Remember, even when you have set the AutoLock, if the Cordwain virtual drive is open in Windows "
                L"Explorer or one of the files is open, the Cordwain may remain unlocked.",
                ItemText(p, IDC_GENERAL_REMEMBER));
    });
    EXPECT_EQ(0, changes.load()) << "showing the record is no change";
  }
}

// The minutes box and its spin follow "Auto lock"; every click is a change.
TEST(GeneralPage, MinutesAreEnabledOnlyWhileAutoLockIsChecked) {
  std::atomic<int> changes{0};
  GeneralPage page([&] { ++changes; });
  SecurityRecord record = RecordWith(0x80, 0x0A);
  std::vector<bool> seen;
  std::vector<int> changeCounts;
  RunHosted(page, record, [&](HWND, HWND p) {
    for (int i = 0; i < 3; ++i) {
      Click(p, IDC_GENERAL_AUTO_LOCK);
      EXPECT_EQ(Enabled(p, IDC_GENERAL_MINUTES), Enabled(p, IDC_GENERAL_SPIN));
      seen.push_back(Enabled(p, IDC_GENERAL_MINUTES));
      changeCounts.push_back(changes.load());
    }
    EXPECT_EQ(L"5", ItemText(p, IDC_GENERAL_MINUTES));  // kept while disabled
  });
  EXPECT_EQ((std::vector<bool>{true, false, true}), seen);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), changeCounts);
}

// What the user types or spins stays within 1..100: a typed 0 becomes 1;
// each edit is a change.
TEST(GeneralPage, TypedAndSpunMinutesStayWithinOneToAHundred) {
  struct Case {
    const char* name;
    std::function<void(HWND)> act;
    const wchar_t* shown;
  } const cases[] = {
      {"0 typed", [](HWND p) { Type(p, IDC_GENERAL_MINUTES, L"0"); }, L"1"},
      {"150 typed", [](HWND p) { Type(p, IDC_GENERAL_MINUTES, L"150"); }, L"100"},
      {"42 typed", [](HWND p) { Type(p, IDC_GENERAL_MINUTES, L"42"); }, L"42"},
      {"spun up from 99 twice",
       [](HWND p) {
         Type(p, IDC_GENERAL_MINUTES, L"99");
         PressKey(p, IDC_GENERAL_MINUTES, VK_UP);
         PressKey(p, IDC_GENERAL_MINUTES, VK_UP);
       },
       L"100"},
      {"spun down from 2 twice",
       [](HWND p) {
         Type(p, IDC_GENERAL_MINUTES, L"2");
         PressKey(p, IDC_GENERAL_MINUTES, VK_DOWN);
         PressKey(p, IDC_GENERAL_MINUTES, VK_DOWN);
       },
       L"1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> changes{0};
    GeneralPage page([&] { ++changes; });
    SecurityRecord record = RecordWith(0x00, 0x0B);
    std::wstring shown;
    const INT_PTR result = RunHosted(page, record, [&](HWND h, HWND p) {
      c.act(p);
      shown = ItemText(p, IDC_GENERAL_MINUTES);
      PressButton(h, IDOK);
      fw::testing::WaitForWindowGone(h);
    });
    EXPECT_EQ(c.shown, shown);
    EXPECT_GT(changes.load(), 0);
    ASSERT_EQ(IDOK, result);
    EXPECT_EQ((std::wcstol(c.shown, nullptr, 10) << 1) | 1, record.lock_options());
  }
}

// Store sets the four General bits from the boxes (the two hidden ones keep
// what the record had), writes the lock byte, and leaves every other byte
// and bit of the record alone.
TEST(GeneralPage, StoreWritesTheBoxesAndKeepsTheOtherBits) {
  struct Case {
    const char* name;
    std::uint8_t options, lock;
    std::vector<int> clicks;
    const wchar_t* minutes;  // typed when not null
    std::uint8_t expectedOptions, expectedLock;
  } const cases[] = {
      {"nothing changed", 0xB7, 0x15, {}, nullptr, 0xB7, 0x15},
      {"both shown options on, hidden ones kept set", 0xB7, 0x00, {IDC_GENERAL_MOVE, IDC_GENERAL_TOPMOST}, nullptr,
       0xFF, 0x02},
      {"both shown options off, hidden ones kept clear", 0xC9, 0x03, {IDC_GENERAL_MOVE, IDC_GENERAL_TOPMOST}, nullptr,
       0x81, 0x03},
      {"auto lock on at 25 minutes", 0x30, 0x14, {IDC_GENERAL_AUTO_LOCK}, L"25", 0x30, 0x33},
      {"auto lock off keeps the minutes", 0x01, 0x33, {IDC_GENERAL_AUTO_LOCK}, nullptr, 0x01, 0x32},
      {"an emptied box stores 1 minute", 0x00, 0x33, {}, L"", 0x00, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralPage page(nullptr);
    const SecurityRecord before = RecordWith(c.options, c.lock);
    SecurityRecord record = before;
    const INT_PTR result = RunHosted(page, record, [&](HWND h, HWND p) {
      for (int id : c.clicks) Click(p, id);
      if (c.minutes != nullptr) Type(p, IDC_GENERAL_MINUTES, c.minutes);
      PressButton(h, IDOK);
      fw::testing::WaitForWindowGone(h);
    });
    ASSERT_EQ(IDOK, result);
    EXPECT_EQ(c.expectedOptions, record.options()) << std::hex << int{record.options()};
    EXPECT_EQ(c.expectedLock, record.lock_options()) << std::hex << int{record.lock_options()};
    for (std::size_t i = 0; i < kRecordSize; ++i) {
      if (i == kRecordOptionsOffset || i == kRecordLockOffset) continue;
      EXPECT_EQ(before.bytes()[i], record.bytes()[i]) << "byte " << i;
    }
  }
}

// --- Logs page --------------------------------------------------------------

// A program folder of its own with an empty work folder.
class LogPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeProgramFolder(L"cw_logpage_");
  }
  void TearDown() override { testing::RemoveProgramFolder(folder_); }

  static void WriteLog(const std::vector<LogRecord>& records, std::size_t cutLast = 0) {
    std::vector<std::uint8_t> bytes;
    for (const LogRecord& r : records) {
      const std::vector<std::uint8_t> one = EncodeLogRecord(r.code, r.time, r.text);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes.resize(bytes.size() - cutLast);
    ASSERT_TRUE(testing::WriteFileBytes(LogPath(), bytes));
  }
  static bool LogExists() { return ::GetFileAttributesW(LogPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

  struct Row {
    int image;
    std::wstring time, text;
  };
  static std::vector<Row> Rows(HWND page) {
    HWND list = ::GetDlgItem(page, IDC_LOG_LIST);
    std::vector<Row> rows;
    const int count = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      LVITEMW item = {};
      item.mask = LVIF_IMAGE;
      item.iItem = i;
      ::SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
      rows.push_back({item.iImage, Cell(list, i, 1), Cell(list, i, 2)});
    }
    return rows;
  }
  static std::wstring Cell(HWND list, int row, int column) {
    wchar_t text[2048] = {};
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 2048;
    ::SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
  }
  // Waits (up to 5 s) until the control is disabled.
  static bool WaitDisabled(HWND page, int id) {
    for (int i = 0; i < 500 && Enabled(page, id); ++i) ::Sleep(10);
    return !Enabled(page, id);
  }

  std::wstring folder_;
};

// The time as the user reads it: the local month's short English name, day
// and year, two blanks, AM or PM, then the hour on the 12-hour clock and the
// minutes.
std::wstring LocalTimeText(std::int32_t time) {
  const std::int64_t ticks = (static_cast<std::int64_t>(time) + 11644473600LL) * 10000000LL;
  FILETIME utc = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal = {}, local = {};
  if (!::FileTimeToSystemTime(&utc, &universal) || !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return L"?";
  }
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  const int hour12 = local.wHour % 12 == 0 ? 12 : local.wHour % 12;
  wchar_t text[64] = {};
  std::swprintf(text, 64, L"%ls/%02u/%04u  %ls%02d:%02u", kMonths[local.wMonth - 1], local.wDay, local.wYear,
                local.wHour < 12 ? L"AM" : L"PM", hour12, local.wMinute);
  return text;
}

TEST_F(LogPageTest, ShowsTheRecordsNewestFirstWithIconTimeAndText) {
  const std::vector<LogRecord> records = {
      {0, 0, u"Open Cordwain."},
      {1, 1781827200, u"Correct password."},            // 2026-06-19 00:00 UTC
      {3, 1781870399, u"Wrong password."},              // 11:59:59 UTC
      {2, 1781870400, u"Code two."},                    // 12:00 UTC
      {1, 1781914500, u"Copy \"a.txt\" to \"Y:\\\"."},  // 00:15 UTC the next day
      {7, -86400, u"Unknown code, before 1970."},
  };
  WriteLog(records);
  LogPage page(nullptr);
  SecurityRecord record = RecordWith(0x80, 0);
  RunHosted(page, record, [&](HWND, HWND p) {
    const std::vector<Row> rows = Rows(p);
    ASSERT_EQ(records.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const LogRecord& r = records[records.size() - 1 - i];
      SCOPED_TRACE(::testing::Message() << "row " << i);
      EXPECT_EQ(r.code >= 0 && r.code <= 3 ? r.code : I_IMAGENONE, rows[i].image);
      EXPECT_EQ(LocalTimeText(r.time), rows[i].time);
      EXPECT_EQ(std::wstring(r.text.begin(), r.text.end()), rows[i].text);
    }
    EXPECT_TRUE(Enabled(p, IDC_LOG_DELETE_ALL));
    EXPECT_TRUE(Checked(p, IDC_LOG_WRITE));
    EXPECT_EQ(L"Write log", ItemText(p, IDC_LOG_WRITE));
    EXPECT_EQ(L"Delete All", ItemText(p, IDC_LOG_DELETE_ALL));

    HWND list = ::GetDlgItem(p, IDC_LOG_LIST);
    const struct {
      const wchar_t* title;
      int width;
    } columns[] = {{L"", 22}, {L"Time", 128}, {L"Log", 224}};
    for (int i = 0; i < 3; ++i) {
      wchar_t title[64] = {};
      LVCOLUMNW column = {};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = title;
      column.cchTextMax = 64;
      ASSERT_TRUE(::SendMessageW(list, LVM_GETCOLUMNW, i, reinterpret_cast<LPARAM>(&column))) << i;
      EXPECT_EQ(columns[i].title, std::wstring(title)) << i;
      EXPECT_EQ(columns[i].width, column.cx) << i;
    }
    LVCOLUMNW fourth = {};
    fourth.mask = LVCF_WIDTH;
    EXPECT_FALSE(::SendMessageW(list, LVM_GETCOLUMNW, 3, reinterpret_cast<LPARAM>(&fourth)));
    EXPECT_NE(0, ::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT);
    auto images = reinterpret_cast<HIMAGELIST>(::SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
    ASSERT_NE(nullptr, images);
    EXPECT_EQ(4, ::ImageList_GetImageCount(images));
    int cx = 0, cy = 0;
    ::ImageList_GetIconSize(images, &cx, &cy);
    EXPECT_EQ(16, cx);
    EXPECT_EQ(16, cy);
  });
}

// The time column follows the format string exactly: AM or PM before the
// hour, which runs 12, 01 ... 11.
TEST(LogTimeFormat, PutsAmOrPmBeforeTheTwelveHourClock) {
  const std::wstring format = fw::LoadStr(IDS_LOG_TIME_FORMAT);
  ASSERT_EQ(L"%b/%d/%Y  %p%I:%M", format);
  for (std::int32_t time : {0, 1781827200, 1781870399, 1781870400, 1781873100, 1781913540, -86400, 2147483647}) {
    EXPECT_EQ(LocalTimeText(time), FormatLogTime(time, format)) << time;
  }
}

TEST_F(LogPageTest, DeleteAllIsDisabledWhenThereIsNothingToShow) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } const cases[] = {
      {"no log file", [] {}},
      {"an empty log file", [] { WriteLog({}); }},
      {"only a record cut short", [] { WriteLog({{1, 5, u"Correct password."}}, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(LogPath().c_str());
    c.prepare();
    LogPage page(nullptr);
    SecurityRecord record = RecordWith(0x00, 0);
    RunHosted(page, record, [&](HWND, HWND p) {
      EXPECT_EQ(0u, Rows(p).size());
      EXPECT_FALSE(Enabled(p, IDC_LOG_DELETE_ALL));
      EXPECT_FALSE(Checked(p, IDC_LOG_WRITE));
    });
  }
}

// "Delete All" asks first, on top of every window; Yes deletes the file and
// empties the list, and a second later the button goes grey and the focus
// goes to the list. No leaves everything.
TEST_F(LogPageTest, DeleteAllAsksAndOnYesDeletesTheFileAndEmptiesTheList) {
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    WriteLog({{0, 100, u"Open Cordwain."}, {1, 200, u"Correct password."}});
    std::atomic<int> changes{0};
    LogPage page([&] { ++changes; });
    SecurityRecord record = RecordWith(0x80, 0);
    RunHosted(page, record, [&](HWND, HWND p) {
      PressButton(p, IDC_LOG_DELETE_ALL);
      HWND box = fw::testing::WaitForWindow(L"#32770", L"Cordwain");
      ASSERT_NE(nullptr, box);
      for (int i = 0; i < 500 && !::IsWindowVisible(box); ++i) ::Sleep(10);
      EXPECT_NE(0, ::GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST);
      const fw::testing::MessageBoxSeen seen = fw::testing::AnswerMessageBox(answer);
      EXPECT_EQ(L"Are you sure you want to delete all logs?", seen.text);
      EXPECT_EQ((std::vector<int>{IDYES, IDNO}), seen.buttons);
      ::SendMessageW(p, WM_NULL, 0, 0);  // the page has handled the answer
      if (answer == IDNO) {
        EXPECT_TRUE(LogExists());
        EXPECT_EQ(2u, Rows(p).size());
        EXPECT_TRUE(Enabled(p, IDC_LOG_DELETE_ALL));
        return;
      }
      EXPECT_FALSE(LogExists());
      EXPECT_EQ(0u, Rows(p).size());
      EXPECT_TRUE(WaitDisabled(p, IDC_LOG_DELETE_ALL));
      ::SendMessageW(p, WM_NULL, 0, 0);  // the timer's handler has ended
      GUITHREADINFO gui = {};
      gui.cbSize = sizeof gui;
      ::GetGUIThreadInfo(::GetWindowThreadProcessId(p, nullptr), &gui);
      EXPECT_EQ(::GetDlgItem(p, IDC_LOG_LIST), gui.hwndFocus);
    });
    EXPECT_EQ(0, changes.load()) << "deleting the log is nothing to apply";
  }
}

// A log file that another program holds open stays, and so do its records
// in the list and the button.
TEST_F(LogPageTest, DeleteAllThatCannotDeleteTheFileKeepsShowingIt) {
  WriteLog({{3, 300, u"Wrong password."}});
  fw::UniqueHandle held(::CreateFileW(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  ASSERT_TRUE(held.valid());
  LogPage page(nullptr);
  SecurityRecord record = RecordWith(0x80, 0);
  RunHosted(page, record, [&](HWND, HWND p) {
    PressButton(p, IDC_LOG_DELETE_ALL);
    EXPECT_EQ(L"Are you sure you want to delete all logs?", fw::testing::AnswerMessageBox(IDYES).text);
    ::SendMessageW(p, WM_NULL, 0, 0);
    EXPECT_TRUE(LogExists());
    const std::vector<Row> rows = Rows(p);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(L"Wrong password.", rows[0].text);
    EXPECT_EQ(3, rows[0].image);
    EXPECT_TRUE(Enabled(p, IDC_LOG_DELETE_ALL));
  });
}

// "Write log" shows bit 0x80; clicking it is a change; Store sets or clears
// that bit alone.
TEST_F(LogPageTest, WriteLogShowsAndStoresOnlyBit0x80) {
  struct Case {
    std::uint8_t options;
    bool click;
    std::uint8_t expected;
  } const cases[] = {{0x80, false, 0x80}, {0x7F, false, 0x7F}, {0x7F, true, 0xFF}, {0xC9, true, 0x49}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options 0x" << std::hex << int{c.options} << (c.click ? ", clicked" : ""));
    std::atomic<int> changes{0};
    LogPage page([&] { ++changes; });
    const SecurityRecord before = RecordWith(c.options, 0x2B);
    SecurityRecord record = before;
    const INT_PTR result = RunHosted(page, record, [&](HWND h, HWND p) {
      EXPECT_EQ((c.options & 0x80) != 0, Checked(p, IDC_LOG_WRITE));
      if (c.click) Click(p, IDC_LOG_WRITE);
      PressButton(h, IDOK);
      fw::testing::WaitForWindowGone(h);
    });
    ASSERT_EQ(IDOK, result);
    EXPECT_EQ(c.click ? 1 : 0, changes.load());
    EXPECT_EQ(c.expected, record.options());
    EXPECT_EQ(0x2B, record.lock_options());
  }
}

// --- About page -------------------------------------------------------------

TEST(AboutPage, ShowsTheVersionLineOverThePicture) {
  AboutPage page;
  SecurityRecord record = RecordWith(0, 0);
  RunHosted(page, record, [&](HWND, HWND p) {
    EXPECT_EQ(L"version 3.10 (Build 3,10,223)", ItemText(p, IDC_ABOUT_VERSION));
    const RECT place = fw::testing::ItemRect(p, IDC_ABOUT_VERSION);
    EXPECT_EQ(157, place.left);
    EXPECT_EQ(128, place.top);
    EXPECT_EQ(435, place.right);  // the edge of the page, which a 300-pixel line would pass
    EXPECT_EQ(17, place.bottom - place.top);

    // The page's background is picture 242, pixel for pixel.
    fw::UniqueGdiObject picture(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDB_ABOUT_PICTURE), IMAGE_BITMAP,
                                             0, 0, LR_CREATEDIBSECTION));
    ASSERT_TRUE(picture.valid());
    BITMAP size = {};
    ::GetObjectW(picture.get(), sizeof size, &size);
    EXPECT_EQ(435, size.bmWidth);
    EXPECT_EQ(300, size.bmHeight);
    HDC screen = ::GetDC(nullptr);
    fw::UniqueMemoryDc drawn(::CreateCompatibleDC(screen)), expected(::CreateCompatibleDC(screen));
    fw::UniqueGdiObject canvas(::CreateCompatibleBitmap(screen, 435, 300));
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ oldCanvas = ::SelectObject(drawn.get(), canvas.get());
    HGDIOBJ oldPicture = ::SelectObject(expected.get(), picture.get());
    ::SendMessageW(p, WM_ERASEBKGND, reinterpret_cast<WPARAM>(drawn.get()), 0);
    int differing = 0;
    for (int y = 0; y < 300; y += 7) {
      for (int x = 0; x < 435; x += 7) {
        if (::GetPixel(drawn.get(), x, y) != ::GetPixel(expected.get(), x, y)) ++differing;
      }
    }
    EXPECT_EQ(0, differing);
    ::SelectObject(drawn.get(), oldCanvas);
    ::SelectObject(expected.get(), oldPicture);
  });
}

// --- Password page -------------------------------------------------------

constexpr wchar_t kWrongText[] =
    L"The password you entered is incorrect. Check if the Caps Lock is on as the password is case-sensitive.";
constexpr wchar_t kMismatchText[] = L"Two passwords do not match.   \n\nPlease try again.";
constexpr wchar_t kRulesText[] =
    L"The password must be between 4-256 characters long and contain only letters and numbers without any spaces. "
    L"   ";
constexpr wchar_t kEasyText[] = L"This password is easy to guess.\n\n\nDo you still want to use it?";

// The control that has the keyboard focus in the thread of `window`.
HWND FocusOf(HWND window) {
  GUITHREADINFO gui = {};
  gui.cbSize = sizeof gui;
  ::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui);
  return gui.hwndFocus;
}

// The page's change as the settings window applies it on OK: checked
// against the record, which takes the new verifier; once the record counts
// as saved the text becomes current. A refusal keeps the host open with the
// boxes as the page left them.
TEST(PasswordPage, ChangeIsCheckedInOrderAndOnlyAnAcceptedOneIsStored) {
  const Verifier old = ComputeVerifier(u"Old12345");
  struct Answer {
    const wchar_t* text;
    int button;
  };
  struct Case {
    const char* name;
    const wchar_t *oldText, *first, *second;
    std::vector<Answer> messages;  // in order, each answered
    bool changed;
    // For a refusal: what the boxes hold afterwards and where the focus is.
    const wchar_t *oldAfter, *firstAfter, *secondAfter;
    int focus;
    bool loggedWrong;
  } const cases[] = {
      {"wrong old password", L"Old1234", L"New12345", L"New12345", {{kWrongText, IDOK}}, false, L"", L"New12345",
       L"New12345", IDC_PASSWORD_OLD, true},
      {"mismatch", L"Old12345", L"New12345", L"New12346", {{kMismatchText, IDOK}}, false, L"Old12345", L"", L"",
       IDC_PASSWORD_NEW, false},
      {"too short", L"Old12345", L"abc", L"abc", {{kRulesText, IDOK}}, false, L"Old12345", L"", L"", IDC_PASSWORD_NEW,
       false},
      {"a space", L"Old12345", L"new 1234", L"new 1234", {{kRulesText, IDOK}}, false, L"Old12345", L"", L"",
       IDC_PASSWORD_NEW, false},
      {"easy to guess, answered No", L"Old12345", L"Guess123", L"Guess123", {{kEasyText, IDNO}}, false, L"Old12345",
       L"Guess123", L"Guess123", IDC_PASSWORD_NEW, false},
      {"easy to guess, answered Yes", L"Old12345", L"Guess123", L"Guess123", {{kEasyText, IDYES}}, true, L"", L"", L"", 0, false},
      {"accepted", L"Old12345", L"New12345", L"New12345", {}, true, L"", L"", L"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<UINT, int>> logged;
    // The verifier of "Guess123" stands in for the unset verifier, which no
    // practical password hits.
    PasswordPage page(nullptr, [&](UINT id, int code) { logged.push_back({id, code}); }, ComputeVerifier(u"Guess123"));
    SecurityRecord record = RecordWith(0x80, 0);
    record.set_verifier(old);
    const SecurityRecord before = record;
    std::vector<std::wstring> current;
    std::vector<fw::testing::MessageBoxSeen> seen;
    std::wstring oldAfter, firstAfter, secondAfter;
    int focus = 0;
    const INT_PTR result = RunHosted(
        page, record,
        [&](HWND h, HWND p) {
          Type(p, IDC_PASSWORD_OLD, c.oldText);
          Type(p, IDC_PASSWORD_NEW, c.first);
          Type(p, IDC_PASSWORD_CONFIRM, c.second);
          PressButton(h, IDOK);
          for (const Answer& a : c.messages) seen.push_back(fw::testing::AnswerMessageBox(a.button));
          if (c.changed) {
            fw::testing::WaitForWindowGone(h);
            return;
          }
          ::SendMessageW(h, WM_NULL, 0, 0);  // the host has handled OK
          oldAfter = ItemText(p, IDC_PASSWORD_OLD);
          firstAfter = ItemText(p, IDC_PASSWORD_NEW);
          secondAfter = ItemText(p, IDC_PASSWORD_CONFIRM);
          focus = ::GetDlgCtrlID(FocusOf(p));
        },
        [&] {
          const PasswordPage::Outcome outcome = page.ApplyChange(record);
          if (outcome == PasswordPage::Outcome::kChanged) page.Commit([&](const std::wstring& t) { current.push_back(t); });
          return outcome != PasswordPage::Outcome::kRefused;
        });
    ASSERT_EQ(c.messages.size(), seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(c.messages[i].text, seen[i].text) << "message " << i;
      EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), seen[i].icon) << "message " << i;
    }
    if (c.changed) {
      EXPECT_EQ(IDOK, result);
      EXPECT_EQ(ComputeVerifier(ToU16(c.first)), record.verifier());
      EXPECT_EQ((std::vector<std::wstring>{c.first}), current);
    } else {
      EXPECT_EQ(IDCANCEL, result);
      EXPECT_EQ(before.bytes(), record.bytes());
      EXPECT_TRUE(current.empty());
      EXPECT_EQ(c.oldAfter, oldAfter);
      EXPECT_EQ(c.firstAfter, firstAfter);
      EXPECT_EQ(c.secondAfter, secondAfter);
      EXPECT_EQ(c.focus, focus);
    }
    // Only the other bytes of the record never change.
    for (std::size_t i = 0; i < kRecordSize; ++i) {
      if (i < 12 || i >= 20) {
        EXPECT_EQ(before.bytes()[i], record.bytes()[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(c.loggedWrong ? (std::vector<std::pair<UINT, int>>{{IDS_LOG_WRONG, 3}}) : (std::vector<std::pair<UINT, int>>{}),
              logged);
  }
}

// Untouched boxes, or boxes typed into and emptied again, change nothing
// and show nothing; the boxes are password boxes, empty when loaded, and
// typing into them is a change to apply.
TEST(PasswordPage, EmptyBoxesAskForNoChange) {
  std::atomic<int> changes{0};
  PasswordPage page([&] { ++changes; }, nullptr);
  SecurityRecord record = RecordWith(0x80, 0);
  record.set_verifier(ComputeVerifier(u"Old12345"));
  const SecurityRecord before = record;
  PasswordPage::Outcome outcome = PasswordPage::Outcome::kRefused;
  const INT_PTR result = RunHosted(
      page, record,
      [&](HWND h, HWND p) {
        for (int id : {IDC_PASSWORD_OLD, IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM}) {
          EXPECT_EQ(L"", ItemText(p, id));
          EXPECT_NE(0, ::GetWindowLongW(::GetDlgItem(p, id), GWL_STYLE) & ES_PASSWORD) << id;
        }
        EXPECT_EQ(0, changes.load());
        Type(p, IDC_PASSWORD_NEW, L"abc");
        EXPECT_GT(changes.load(), 0);
        Type(p, IDC_PASSWORD_NEW, L"");
        PressButton(h, IDOK);
        fw::testing::WaitForWindowGone(h);
      },
      [&] {
        outcome = page.ApplyChange(record);
        return outcome != PasswordPage::Outcome::kRefused;
      });
  EXPECT_EQ(IDOK, result);
  EXPECT_EQ(PasswordPage::Outcome::kUnchanged, outcome);
  EXPECT_EQ(before.bytes(), record.bytes());
}

// --- Capacity page ----------------------------------------------------------

// The drive of the temporary folder: a real drive with real sizes.
std::wstring TempDrive() {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp).substr(0, 3);
}

// Waits (up to 5 s) until control `id` shows a text.
bool WaitForText(HWND page, int id) {
  for (int i = 0; i < 500 && ItemText(page, id).empty(); ++i) ::Sleep(10);
  return !ItemText(page, id).empty();
}

// The colour at the middle of a drawn control, as it paints itself.
COLORREF MiddleColour(HWND control) {
  RECT rc = {};
  ::GetClientRect(control, &rc);
  HDC screen = ::GetDC(nullptr);
  fw::UniqueMemoryDc dc(::CreateCompatibleDC(screen));
  fw::UniqueGdiObject bitmap(::CreateCompatibleBitmap(screen, rc.right, rc.bottom));
  ::ReleaseDC(nullptr, screen);
  HGDIOBJ old = ::SelectObject(dc.get(), bitmap.get());
  ::SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc.get()), PRF_CLIENT);
  const COLORREF colour = ::GetPixel(dc.get(), rc.right / 2, rc.bottom / 2);
  ::SelectObject(dc.get(), old);
  return colour;
}

// The page shows the real sizes of the drive it is given: the pie's slices
// and the texts come from one read of that drive, and the legend's colours
// are the slices' top colours.
TEST(CapacityPage, ShowsTheRealDriveInThePieAndAsText) {
  const std::wstring drive = TempDrive();
  ULARGE_INTEGER available = {}, total = {}, freeBefore = {};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(drive.c_str(), &available, &total, &freeBefore));
  ASSERT_GT(total.QuadPart, freeBefore.QuadPart) << "a drive with something on it";
  CapacityPage page(drive, nullptr);
  SecurityRecord record = RecordWith(0, 0);
  std::wstring used, free, capacity;
  COLORREF usedSwatch = 0, freeSwatch = 0;
  RunHosted(page, record, [&](HWND, HWND p) {
    ASSERT_TRUE(WaitForText(p, IDC_CAPACITY_TOTAL));
    used = ItemText(p, IDC_CAPACITY_USED);
    free = ItemText(p, IDC_CAPACITY_FREE);
    capacity = ItemText(p, IDC_CAPACITY_TOTAL);
    usedSwatch = MiddleColour(::GetDlgItem(p, IDC_CAPACITY_USED_SWATCH));
    freeSwatch = MiddleColour(::GetDlgItem(p, IDC_CAPACITY_FREE_SWATCH));
    EXPECT_EQ(L"Reallocate", ItemText(p, IDC_CAPACITY_REALLOCATE));
  });
  ULARGE_INTEGER freeAfter = {};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(drive.c_str(), &available, &total, &freeAfter));

  const CapacityPie& pie = page.pie();
  ASSERT_TRUE(pie.hasData());
  EXPECT_EQ(total.QuadPart, pie.totalBytes());
  // Other programs may write to the drive meanwhile.
  const std::uint64_t slack = 256ull << 20;
  EXPECT_GE(pie.freeBytes() + slack, std::min(freeBefore.QuadPart, freeAfter.QuadPart));
  EXPECT_LE(pie.freeBytes(), std::max(freeBefore.QuadPart, freeAfter.QuadPart) + slack);
  EXPECT_EQ(L"Used: " + ToWide(FormatFileSize(pie.usedBytes())), used);
  EXPECT_EQ(L"Free: " + ToWide(FormatFileSize(pie.freeBytes())), free);
  EXPECT_EQ(L"Capacity: " + ToWide(FormatFileSize(pie.totalBytes())), capacity);

  const PieGeometry g = pie.Geometry();
  ASSERT_EQ(2u, g.slices.size());
  EXPECT_EQ(pie.usedBytes() / 1024, g.slices[0].value);
  EXPECT_EQ(pie.freeBytes() / 1024, g.slices[1].value);
  const double usedShare = 100.0 * static_cast<double>(pie.usedBytes()) / static_cast<double>(pie.totalBytes());
  EXPECT_NEAR(usedShare, g.slices[0].percent, 1.0);
  EXPECT_EQ(100, g.slices[0].percent + g.slices[1].percent);

  EXPECT_EQ(PieColour(kPieUsedTop), usedSwatch);
  EXPECT_EQ(PieColour(kPieFreeTop), freeSwatch);
}

// Without a drive there is nothing to show: no sizes and an empty pie.
TEST(CapacityPage, ShowsNothingWithoutADrive) {
  CapacityPage page(L"", nullptr);
  SecurityRecord record = RecordWith(0, 0);
  std::wstring capacity = L"?";
  RunHosted(page, record, [&](HWND, HWND p) {
    ::Sleep(200);  // past the moment of the pie's first read
    ::SendMessageW(p, WM_NULL, 0, 0);
    capacity = ItemText(p, IDC_CAPACITY_TOTAL);
  });
  EXPECT_EQ(L"", capacity);
  EXPECT_FALSE(page.pie().hasData());
}

// "Reallocate" hands over only after the user said Yes.
TEST(CapacityPage, ReallocateRunsOnlyAfterYes) {
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDYES ? "Yes" : "No");
    int reallocations = 0;
    CapacityPage page(TempDrive(), [&] { ++reallocations; });
    SecurityRecord record = RecordWith(0, 0);
    fw::testing::MessageBoxSeen seen;
    RunHosted(page, record, [&](HWND, HWND p) {
      PressButton(p, IDC_CAPACITY_REALLOCATE);
      seen = fw::testing::AnswerMessageBox(answer);
      ::SendMessageW(p, WM_NULL, 0, 0);
    });
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), seen.icon);
    EXPECT_EQ((std::vector<int>{IDYES, IDNO}), seen.buttons);
    EXPECT_EQ(answer == IDYES ? 1 : 0, reallocations);
  }
}

// --- Every page ---------------------------------------------------------------

// With a work folder for the log page.
class SettingsPages : public LogPageTest {};

// Nothing lies outside its window, over another control or cut short, on any
// page as the settings window shows it.
TEST_F(SettingsPages, NoPageHasLayoutFaults) {
  WriteLog({{0, 100, u"Open Cordwain."},
            {1, 200, u"Copy \"C:\\Documents and Settings\\user\\My Documents\\report.doc\" to \"Y:\\\"."},
            {3, 300, u"Wrong password."}});
  GeneralPage general(nullptr);
  PasswordPage password(nullptr, nullptr);
  CapacityPage capacity(TempDrive(), nullptr);
  LogPage log(nullptr);
  AboutPage about;
  struct Case {
    const char* name;
    SettingsPage& page;
    std::uint8_t lock;
  } const cases[] = {{"General", general, 0x0B},
                     {"Password", password, 0},
                     {"Capacity", capacity, 0},
                     {"Logs", log, 0},
                     {"About", about, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityRecord record = RecordWith(0x80, c.lock);
    RunHosted(c.page, record, [&](HWND h, HWND p) {
      // The capacity page's sizes come with the pie's first read.
      if (&c.page == &capacity) {
        ASSERT_TRUE(WaitForText(p, IDC_CAPACITY_TOTAL));
      }
      RECT placed = {};
      ::GetWindowRect(p, &placed);
      ::MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&placed), 2);
      EXPECT_TRUE(::EqualRect(&placed, &kPageArea));
      EXPECT_EQ(L"", Faults(h));
    });
  }
}

}  // namespace
}  // namespace cw
