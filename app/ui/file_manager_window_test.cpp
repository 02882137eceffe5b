// The file-manager window driven from a second thread, as a user would:
// its buttons and panes at their places, the splitter's limits, the
// auto-lock countdown, Lock and Close with files open, and the volume
// label. What the window reaches outside itself is faked and recorded.
#include "file_manager_window.h"
#include "settings_window.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "drive_table.h"
#include "file_manager_layout.h"
#include "folder_delete.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "ui_driver.h"
#include "wide.h"
#include "ole_test_environment.h"

namespace cw {
namespace {

const ::testing::Environment* const kOle = ::testing::AddGlobalTestEnvironment(new OleTestEnvironment);

using fw::testing::AnswerMessageBox;
using fw::testing::ItemRect;
using fw::testing::MessageBoxSeen;

const wchar_t kTitle[] = L"Cordwain3.0_FileManagerTest";
const wchar_t kFilesOpenText[] =
    L"Files in Cordwain or Cordwain virtual drive are currently open.\n\n\nIf you close the program now, the files "
    L"may be damaged.   \n\nAre you sure you want to close?";
constexpr std::uint8_t kAutoLockOneMinute = 0x01 | (1 << 1);

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 5000) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

SIZE BitmapSize(UINT id) {
  fw::UniqueGdiObject bitmap(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
  BITMAP bm = {};
  ::GetObjectW(bitmap.get(), sizeof(bm), &bm);
  return {bm.bmWidth, bm.bmHeight};
}

int ClientWidth(HWND h) {
  RECT rc = {};
  ::GetClientRect(h, &rc);
  return rc.right;
}

RECT Expected(int left, int top, SIZE size) { return {left, top, left + size.cx, top + size.cy}; }

std::string Show(const RECT& r) {
  char text[64];
  std::snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", r.left, r.top, r.right, r.bottom);
  return text;
}

void Tick(HWND h, UINT_PTR timer = kAutoLockTimer) { ::SendMessageW(h, WM_TIMER, timer, 0); }

// A click on picture button `id`, done when this returns.
void Press(HWND h, int id) {
  ::SendMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(h, id)));
}

void Click(HWND h, int x, int y) {
  ::SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  ::SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

// The tooltip window the file-manager window owns.
struct TooltipSearch {
  HWND owner;
  HWND found;
};

BOOL CALLBACK FindTooltip(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<TooltipSearch*>(param);
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  if (std::wstring(name) != TOOLTIPS_CLASSW || ::GetWindow(hwnd, GW_OWNER) != s->owner) return TRUE;
  s->found = hwnd;
  return FALSE;
}

std::wstring TooltipText(HWND window, int id) {
  TooltipSearch search = {window, nullptr};
  ::EnumWindows(FindTooltip, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return L"(no tooltip window)";
  wchar_t text[128] = {};
  TOOLINFOW tool = {};
  tool.cbSize = sizeof(tool);
  tool.hwnd = window;
  tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(window, id));
  tool.lpszText = text;
  ::SendMessageW(search.found, TTM_GETTEXTW, 128, reinterpret_cast<LPARAM>(&tool));
  return text;
}

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App().instanceName = kTitle;
    Record().record = SecurityRecord::Fresh(0x12345678);
    Record().loaded = true;
  }

  // Fakes that record each call, in order, as one line.
  FileManagerServices Services() {
    FileManagerServices s;
    s.area = [this] { return AreaShown{areaRoot, L"Cordwain"}; };
    s.areaInUse = [this] {
      Note("in use?");
      return inUse.load();
    };
    s.unmountArea = [this] {
      Note("unmount");
      return 0;
    };
    s.log = [this](UINT id, int code) { Note("log " + std::to_string(id) + "/" + std::to_string(code)); };
    s.applyLabel = [this] {
      Note("label");
      std::lock_guard<std::mutex> lock(mutex_);
      if (labelResults.empty()) return true;
      const bool ok = labelResults.front();
      labelResults.pop_front();
      return ok;
    };
    s.keepLabel = [this] { Note("keep label"); };
    s.showSettings = [this](HWND) {
      Note("settings");
      return settingsResult.load();
    };
    s.reallocate = [this] { Note("reallocate"); };
    s.showLogin = [this] { Note("login"); };
    s.endProgram = [this] { Note("end"); };
    s.watchDrive = [this](const std::wstring& path) {
      std::string line = "watch ";
      for (wchar_t c : path) line.push_back(static_cast<char>(c));
      Note(line);
    };
    s.stopDriveWatch = [this] { Note("stop watch"); };
    s.chooseImportFiles = [this](HWND) {
      Note("choose import");
      return importFiles;
    };
    s.chooseExportFolder = [this](HWND) {
      Note("choose export");
      return exportFolder;
    };
    s.chooseSearch = [this](HWND) {
      Note("choose search");
      SearchCriteria criteria;
      criteria.pattern = searchPattern;
      return std::optional<SearchCriteria>(criteria);
    };
    s.freeSpace = [this](const std::wstring&) { return freeBytes; };
    s.onDriveChanged = [this](wchar_t letter) {
      std::string line = "changed ";
      line.push_back(static_cast<char>(letter));
      Note(line);
      // A second change while this one is handled.
      ::SendMessageW(window_, WM_FOLDER_CHANGED, L'Y', 0);
    };
    return s;
  }

  void Note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(what);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }

  int Count(const std::string& what) {
    int n = 0;
    for (const std::string& c : Calls()) n += c == what ? 1 : 0;
    return n;
  }

  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.clear();
  }

  // Makes and shows the window on this thread, runs its messages while
  // `drive` works it from another thread.
  void Run(const std::function<void(FileManagerWindow& w, HWND h)>& drive) {
    FileManagerWindow w(nullptr, Services());
    ASSERT_TRUE(w.Create());
    window_ = w.hwnd();
    ::ShowWindow(window_, SW_SHOW);
    fw::testing::RunWhileDriving([&] { drive(w, window_); });
  }

  // Makes the area a fresh temp folder named after `tag` (removed by the
  // test) and gives the fakes what the user would choose.
  void UseTempArea(const std::wstring& tag) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    areaRoot = std::wstring(temp) + L"cw_fm_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(areaRoot.c_str(), nullptr));
  }

  std::wstring areaRoot = L"Y:";  // a test may give a folder of its own
  std::vector<std::wstring> importFiles;
  std::wstring exportFolder;
  std::u16string searchPattern = u"*.*";
  std::optional<std::uint64_t> freeBytes = std::uint64_t{1} << 40;
  std::atomic<int> inUse{0};
  std::atomic<INT_PTR> settingsResult{IDCANCEL};
  std::deque<bool> labelResults;
  std::vector<std::string> calls;
  std::mutex mutex_;
  HWND window_ = nullptr;
};

struct ButtonPlace {
  int id;
  UINT bitmap;
  int left;  // from the client area's right edge when fromRight
  bool fromRight;
  const wchar_t* tip;
};

const ButtonPlace kPlaces[] = {
    {IDC_FM_IMPORT, IDB_IMPORT_NORMAL, 180, false, L"Import file"},
    {IDC_FM_EXPORT, IDB_EXPORT_NORMAL, 225, false, L"Export file"},
    {IDC_FM_VIEW, IDB_VIEW_NORMAL, 270, false, L"View"},
    {IDC_FM_BACKUP, IDB_BACKUP_NORMAL, 315, false, L"Backup All"},
    {IDC_FM_SETTINGS, IDB_SETTINGS_NORMAL, 360, false, L"Settings"},
    {IDC_FM_FIND, IDB_FIND_NORMAL, 405, false, L"Search"},
    {IDC_FM_LOCK, IDB_LOCK_NORMAL, 88, true, L"Lock"},
    {IDC_FM_MINIMIZE, IDB_MINIMIZE_NORMAL, 71, true, L"Minimize"},
    {IDC_FM_MAXIMIZE, IDB_MAXIMIZE_NORMAL, 54, true, L"Maximize"},
    {IDC_FM_RESTORE, IDB_RESTORE_NORMAL, 54, true, L"Restore Down"},
    {IDC_FM_CLOSE, IDB_CLOSE_NORMAL, 37, true, L"Close"},
};

void ExpectButtonsPlaced(HWND h) {
  const int w = ClientWidth(h);
  for (const ButtonPlace& b : kPlaces) {
    SCOPED_TRACE(b.id);
    const RECT expected = Expected(b.fromRight ? w - b.left : b.left, b.fromRight ? 13 : 10, BitmapSize(b.bitmap));
    const RECT placed = ItemRect(h, b.id);
    EXPECT_TRUE(::EqualRect(&expected, &placed)) << "expected " << Show(expected) << ", placed " << Show(placed);
  }
}

void ExpectPanesPlaced(HWND h) {
  RECT client = {};
  ::GetClientRect(h, &client);
  const FileManagerLayout layout = ComputeFileManagerLayout(client.right, client.bottom, FileManagerWindow::splitter());
  const std::pair<int, PaneRect> panes[] = {{IDC_FM_TREE, layout.tree}, {IDC_FM_LIST, layout.list}};
  for (const auto& [id, pane] : panes) {
    const RECT expected = {pane.left, pane.top, pane.left + pane.width, pane.top + pane.height};
    const RECT placed = ItemRect(h, id);
    EXPECT_TRUE(::EqualRect(&expected, &placed))
        << id << ": expected " << Show(expected) << ", placed " << Show(placed);
  }
}

// At init: 565 x 330, centred, titled with the instance name; the eleven
// buttons at their places in their bitmaps' sizes with their tooltips,
// Restore hidden; the tree shows the area's root, the list is empty; the
// drive watcher runs on the area's drive. After a resize the title-bar
// buttons and the panes follow the right edge.
TEST_F(FileManagerTest, ButtonsAndPanesSitAtTheirPlacesAfterInitAndAfterAResize) {
  Run([&](FileManagerWindow& w, HWND h) {
    RECT rc = {};
    ::GetWindowRect(h, &rc);
    EXPECT_EQ(565, rc.right - rc.left);
    EXPECT_EQ(330, rc.bottom - rc.top);
    EXPECT_NEAR((::GetSystemMetrics(SM_CXSCREEN) - 565) / 2, rc.left, 1);
    EXPECT_NEAR((::GetSystemMetrics(SM_CYSCREEN) - 330) / 2, rc.top, 1);
    EXPECT_EQ(std::wstring(kTitle), fw::testing::WindowText(h));
    const LONG style = ::GetWindowLongW(h, GWL_STYLE);
    EXPECT_EQ(static_cast<LONG>(WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU),
              style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU | WS_CAPTION));
    EXPECT_TRUE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_APPWINDOW) << "not in the task bar";

    ExpectButtonsPlaced(h);
    ExpectPanesPlaced(h);
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_MAXIMIZE)));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_RESTORE)));
    for (const ButtonPlace& b : kPlaces) EXPECT_EQ(std::wstring(b.tip), TooltipText(h, b.id)) << b.id;

    HWND tree = w.tree().hwnd();
    EXPECT_EQ(1, static_cast<int>(::SendMessageW(tree, TVM_GETCOUNT, 0, 0)));
    wchar_t text[64] = {};
    TVITEMW item = {};
    item.mask = TVIF_TEXT;
    item.hItem = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    item.pszText = text;
    item.cchTextMax = 64;
    ASSERT_NE(nullptr, item.hItem) << "the root is not selected";
    ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(std::wstring(L"Cordwain"), text);
    EXPECT_EQ(0, static_cast<int>(::SendMessageW(w.list().hwnd(), LVM_GETITEMCOUNT, 0, 0)));
    EXPECT_EQ(1, Count("watch Y:"));

    ::SetWindowPos(h, nullptr, 0, 0, 800, 500, SWP_NOMOVE | SWP_NOZORDER);
    SCOPED_TRACE("800 x 500");
    ExpectButtonsPlaced(h);
    ExpectPanesPlaced(h);
  });
}

// The colour of pixel (x, y) of bitmap resource `id`.
COLORREF BitmapPixel(UINT id, int x, int y) {
  fw::UniqueGdiObject bitmap(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
  fw::UniqueMemoryDc dc(::CreateCompatibleDC(nullptr));
  HGDIOBJ old = ::SelectObject(dc.get(), bitmap.get());
  const COLORREF c = ::GetPixel(dc.get(), x, y);
  ::SelectObject(dc.get(), old);
  return c;
}

// The background is painted from the skin's bands when it is erased: the
// top band's ends unstretched and its middle stretched, the bottom band's
// corners and middle, the side strips, and the skin's colour in between
// (also in the splitter's gap down to the bottom band).
TEST_F(FileManagerTest, BackgroundIsPaintedFromTheBands) {
  Run([&](FileManagerWindow&, HWND h) {
    RECT client = {};
    ::GetClientRect(h, &client);
    const int w = client.right;
    const int ht = client.bottom;
    HDC screen = ::GetDC(nullptr);
    fw::UniqueMemoryDc dc(::CreateCompatibleDC(screen));
    fw::UniqueGdiObject canvas(::CreateCompatibleBitmap(screen, w, ht));
    ::ReleaseDC(nullptr, screen);
    HGDIOBJ old = ::SelectObject(dc.get(), canvas.get());
    ::SendMessageW(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc.get()), 0);
    const int s = FileManagerWindow::splitter();
    struct Probe {
      const char* what;
      int x, y;         // in the client area
      UINT bitmap;
      int bx, by;       // in the bitmap
    };
    const Probe probes[] = {
        {"top band, left end", 20, 25, IDB_FM_TOP, 20, 25},
        {"top band, left end's last column", 151, 48, IDB_FM_TOP, 151, 48},
        {"top band, right end", w - 1, 40, IDB_FM_TOP, 534, 40},
        {"top band, right end's first column", w - 55, 48, IDB_FM_TOP, 480, 48},
        {"top band, middle", w / 2, 48, IDB_FM_TOP, 300, 48},
        {"bottom-left corner", 0, ht - 1, IDB_FM_BOTTOM, 0, 16},
        {"bottom-right corner", w - 1, ht - 1, IDB_FM_BOTTOM, 44, 16},
        {"bottom middle", w / 2, ht - 1, IDB_FM_BOTTOM, 22, 16},
        {"left side", 0, 100, IDB_FM_SIDES, 0, 10},
        {"left side's inner column", 13, 100, IDB_FM_SIDES, 13, 10},
        {"right side", w - 14, 100, IDB_FM_SIDES, 19, 10},
        {"right side's outer column", w - 1, 100, IDB_FM_SIDES, 32, 10},
        {"between the sides", w / 2, 100, IDB_FM_SIDES, 16, 10},
        {"splitter gap above the bottom band", s + 1, ht - 15, IDB_FM_SIDES, 16, 10},
    };
    for (const Probe& p : probes) {
      EXPECT_EQ(BitmapPixel(p.bitmap, p.bx, p.by), ::GetPixel(dc.get(), p.x, p.y)) << p.what;
    }
    ::SelectObject(dc.get(), old);
  });
}

// Maximize shows Restore in its place; Restore brings Maximize back.
TEST_F(FileManagerTest, MaximizeAndRestoreSwapTheirButtons) {
  Run([&](FileManagerWindow&, HWND h) {
    Press(h, IDC_FM_MAXIMIZE);
    EXPECT_TRUE(::IsZoomed(h));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_MAXIMIZE)));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_RESTORE)));
    ExpectButtonsPlaced(h);
    Press(h, IDC_FM_RESTORE);
    EXPECT_FALSE(::IsZoomed(h));
    EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_MAXIMIZE)));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(h, IDC_FM_RESTORE)));
    RECT rc = {};
    ::GetWindowRect(h, &rc);
    EXPECT_EQ(565, rc.right - rc.left);
  });
}

// Dragging the splitter moves it by the mouse's distance; a place below 120
// or nearer than 200 pixels to the right edge is refused and the bar stays
// where it last was. The panes follow it.
TEST_F(FileManagerTest, SplitterIsRefusedBelow120AndWithin200OfTheRightEdge) {
  Run([&](FileManagerWindow&, HWND h) {
    const int start = FileManagerWindow::splitter();
    const int w = ClientWidth(h);
    const int grab = start + 1;
    ::SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(grab, 100));
    struct Step {
      int to;        // the splitter place the mouse asks for
      int expected;  // where it stands after the move
    };
    const Step steps[] = {{150, 150}, {119, 150}, {120, 120}, {w - 199, 120}, {w - 200, w - 200}, {60, w - 200},
                          {start, start}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.to);
      ::SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(grab + s.to - start, 100));
      EXPECT_EQ(s.expected, FileManagerWindow::splitter());
      ExpectPanesPlaced(h);
    }
    ::SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(grab, 100));
    // A move with the button up drags nothing.
    ::SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(grab + 30, 100));
    EXPECT_EQ(start, FileManagerWindow::splitter());
  });
}

// At the smallest size nothing lies over anything else or outside the
// window, and the window cannot be made smaller.
TEST_F(FileManagerTest, LayoutIsCleanAtTheSmallestSize) {
  Run([&](FileManagerWindow&, HWND h) {
    ::SetWindowPos(h, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
    RECT rc = {};
    ::GetWindowRect(h, &rc);
    EXPECT_EQ(565, rc.right - rc.left);
    EXPECT_EQ(330, rc.bottom - rc.top);
    for (const std::wstring& fault : fw::testing::LayoutFaults(h)) {
      std::string text;
      for (wchar_t c : fault) text.push_back(static_cast<char>(c));
      ADD_FAILURE() << text;
    }
  });
}

// "Auto lock" on with 1 minute: six ticks without activity lock the window
// (without asking), a click in between starts the count again.
TEST_F(FileManagerTest, AutoLockAfterSixTicksAndAClickRestartsTheCount) {
  Record().record.set_lock_options(kAutoLockOneMinute);
  Run([&](FileManagerWindow& w, HWND h) {
    EXPECT_TRUE(w.autoLockRunning());
    EXPECT_EQ(6, w.countdown());
    for (int i = 0; i < 5; ++i) Tick(h);
    EXPECT_EQ(1, w.countdown());
    Click(h, 100, 40);
    EXPECT_EQ(6, w.countdown()) << "the click did not restart the count";
    for (int i = 0; i < 5; ++i) Tick(h);
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("unmount"));
    ClearCalls();
    Tick(h);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h)) << "six ticks did not lock";
    EXPECT_EQ((std::vector<std::string>{"keep label", "stop watch", "in use?", "unmount", "log 62265/0", "login",
                                        "stop watch", "unmount"}),
              Calls());
  });
}

// With "Auto lock" off no timer runs and ticks do nothing.
TEST_F(FileManagerTest, NoAutoLockWhenItIsOff) {
  Record().record.set_lock_options(kAutoLockOneMinute & ~0x01);
  Run([&](FileManagerWindow& w, HWND h) {
    EXPECT_FALSE(w.autoLockRunning());
    for (int i = 0; i < 12; ++i) Tick(h);
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("unmount"));
  });
}

// An auto lock while files are open asks nothing: the window hides, the
// login window comes back, and three ticks later it tries again; once the
// files are closed that lock takes the drive away.
TEST_F(FileManagerTest, FailedAutoLockRetriesAfterThreeTicksWithoutAsking) {
  Record().record.set_lock_options(kAutoLockOneMinute);
  inUse = kVolumeFilesOpen;
  Run([&](FileManagerWindow& w, HWND h) {
    for (int i = 0; i < 6; ++i) Tick(h);
    ASSERT_TRUE(WaitFor([&] { return Count("login") == 1; })) << "the login window was not shown again";
    EXPECT_EQ(nullptr, AnswerMessageBox(IDYES, 300).hwnd) << "an auto lock asked";
    EXPECT_TRUE(::IsWindow(h));
    EXPECT_FALSE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("unmount"));
    EXPECT_EQ(1, Count("log 62265/0"));
    EXPECT_EQ(3, w.countdown());
    EXPECT_TRUE(w.autoLockRunning());

    inUse = 0;
    Tick(h);
    Tick(h);
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindow(h));
    Tick(h);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h)) << "the retry did not lock";
    EXPECT_EQ(nullptr, AnswerMessageBox(IDYES, 300).hwnd) << "the retry asked";
    EXPECT_EQ(2, Count("login"));
  });
}

// Lock while files on the drive are open asks 62284; No keeps the window
// unlocked (the watcher runs again), Yes locks: the drive goes, the login
// window comes back, the window is destroyed.
TEST_F(FileManagerTest, LockWithFilesOpenAsksAndNoKeepsTheWindow) {
  inUse = kVolumeFilesOpen;
  Run([&](FileManagerWindow&, HWND h) {
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    const MessageBoxSeen no = AnswerMessageBox(IDNO);
    ASSERT_NE(nullptr, no.hwnd) << "Lock did not ask";
    EXPECT_EQ(std::wstring(kFilesOpenText), no.text);
    EXPECT_EQ(std::wstring(L"Cordwain"), no.caption);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), no.icon);
    EXPECT_EQ((std::vector<int>{IDYES, IDNO}), no.buttons);
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("unmount"));
    EXPECT_EQ(0, Count("login"));
    EXPECT_EQ(2, Count("watch Y:")) << "the watcher was not started again";

    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    ASSERT_NE(nullptr, AnswerMessageBox(IDYES).hwnd);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h));
    EXPECT_EQ(1, Count("login"));
    EXPECT_EQ(1, Count("log 62265/0"));
    EXPECT_GE(Count("unmount"), 1);
  });
}

// While the question about open files is up, the countdown's ticks and
// another Lock start nothing: one question, and No keeps the window.
TEST_F(FileManagerTest, NothingStartsAnotherLockWhileTheQuestionIsUp) {
  Record().record.set_lock_options(kAutoLockOneMinute);
  inUse = kVolumeFilesOpen;
  Run([&](FileManagerWindow& w, HWND h) {
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor([&] { return Count("in use?") == 1; }));
    EXPECT_FALSE(w.autoLockRunning()) << "the countdown runs under the question";
    for (int i = 0; i < 7; ++i) Tick(h);
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    ASSERT_NE(nullptr, AnswerMessageBox(IDNO).hwnd);
    EXPECT_EQ(nullptr, AnswerMessageBox(IDNO, 500).hwnd) << "a second question came";
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(1, Count("in use?"));
    EXPECT_EQ(0, Count("unmount"));
    EXPECT_EQ(6, w.countdown());
    EXPECT_TRUE(w.autoLockRunning());
  });
}

// Close asks 62255 with files open: No stays, Yes hides the window, logs
// the end of the session once and ends the program. The system's Close
// does the same.
TEST_F(FileManagerTest, CloseAsksWithFilesOpenAndEndsTheProgram) {
  inUse = kVolumeFilesOpen;
  Run([&](FileManagerWindow&, HWND h) {
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_CLOSE, BN_CLICKED), 0);
    const MessageBoxSeen no = AnswerMessageBox(IDNO);
    ASSERT_NE(nullptr, no.hwnd) << "Close did not ask";
    EXPECT_EQ(std::wstring(kFilesOpenText), no.text);
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("end"));

    ::PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_NE(nullptr, AnswerMessageBox(IDYES).hwnd) << "the system's Close did not ask";
    ASSERT_TRUE(WaitFor([&] { return Count("end") == 1; }));
    EXPECT_FALSE(::IsWindowVisible(h));
    EXPECT_EQ(1, Count("log 62265/0"));
    EXPECT_EQ(0, Count("login"));
    EXPECT_EQ(1, Count("unmount"));
  });
}

// The label is set at init; a refusal is retried by timer 1234 until the
// drive takes it. Lock copies the drive's label back before the drive goes.
TEST_F(FileManagerTest, LabelAppliedAtInitRetriedByItsTimerAndKeptAtLock) {
  labelResults = {false, true};
  Run([&](FileManagerWindow&, HWND h) {
    EXPECT_EQ(1, Count("label"));
    // The window's own timer, a second later.
    EXPECT_TRUE(WaitFor([&] { return Count("label") == 2; }, 4000)) << "no retry";
    fw::testing::PressButton(h, IDC_FM_LOCK);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h));
    const std::vector<std::string> c = Calls();
    const auto keep = std::find(c.begin(), c.end(), "keep label");
    const auto unmount = std::find(c.begin(), c.end(), "unmount");
    ASSERT_NE(c.end(), keep) << "the label was not kept";
    EXPECT_LT(keep - c.begin(), unmount - c.begin()) << "the label was read after the drive went";
  });
}

// Settings opens the settings window over this one; a drive change reaches
// its service once even when another arrives while it is handled.
TEST_F(FileManagerTest, SettingsAndDriveChangesReachTheirServices) {
  Run([&](FileManagerWindow&, HWND h) {
    Press(h, IDC_FM_SETTINGS);
    EXPECT_EQ(1, Count("settings"));
    ::SendMessageW(h, WM_FOLDER_CHANGED, L'Y', 0);
    EXPECT_EQ(1, Count("changed Y"));
    ::SendMessageW(h, WM_FOLDER_CHANGED, L'Y', 0);
    EXPECT_EQ(2, Count("changed Y"));
  });
}

// Reallocate chosen in the settings window locks the area as Lock does
// (asking about open files: No keeps it open and asks for no reallocation),
// then has the login window ask for the password with a reallocation
// request, after the login window is back.
TEST_F(FileManagerTest, ReallocateFromTheSettingsLocksThenAsksForThePassword) {
  settingsResult = kSettingsReallocate;
  inUse = kVolumeFilesOpen;
  Run([&](FileManagerWindow&, HWND h) {
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_SETTINGS, BN_CLICKED), 0);
    ASSERT_NE(nullptr, AnswerMessageBox(IDNO).hwnd) << "reallocating did not ask about the open files";
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_TRUE(::IsWindowVisible(h));
    EXPECT_EQ(0, Count("unmount"));
    EXPECT_EQ(0, Count("reallocate"));

    inUse = 0;
    ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_FM_SETTINGS, BN_CLICKED), 0);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h));
    const std::vector<std::string> c = Calls();
    const auto unmount = std::find(c.begin(), c.end(), "unmount");
    const auto login = std::find(c.begin(), c.end(), "login");
    const auto reallocate = std::find(c.begin(), c.end(), "reallocate");
    ASSERT_NE(c.end(), reallocate) << "no reallocation was requested";
    EXPECT_LT(unmount - c.begin(), login - c.begin());
    EXPECT_LT(login - c.begin(), reallocate - c.begin());
    EXPECT_EQ(1, Count("log 62265/0"));
  });
}

// Selecting a folder in the tree (as a double-clicked folder row does)
// stops the drive watcher, has the list show the folder and watches the
// folder's drive again; a change on the drive brings the tree up to date
// before the drive-change service runs.
TEST_F(FileManagerTest, TreeSelectionBrowsesAndRewatchesAndDriveChangesRefreshTheTree) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  areaRoot = std::wstring(temp) + L"cw_fm_tree_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
  ASSERT_TRUE(::CreateDirectoryW(areaRoot.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs\\Letters").c_str(), nullptr));
  const std::string drive = "watch " + std::string(1, static_cast<char>(areaRoot[0])) + ":";
  Run([&](FileManagerWindow& w, HWND h) {
    EXPECT_EQ(areaRoot, w.browsedFolder());
    EXPECT_EQ(1, Count(drive));
    ClearCalls();

    EXPECT_TRUE(w.SelectFolder(areaRoot + L"docs\\letters"));
    EXPECT_EQ(areaRoot + L"Docs\\Letters", w.browsedFolder());
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("stop watch", calls.front());
    EXPECT_EQ(drive, calls.back());
    EXPECT_FALSE(w.SelectFolder(areaRoot + L"Docs\\Missing"));
    EXPECT_EQ(areaRoot + L"Docs\\Letters", w.browsedFolder());

    ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs\\Bills").c_str(), nullptr));
    ::SendMessageW(h, WM_FOLDER_CHANGED, areaRoot[0], 0);
    HWND tree = w.tree().hwnd();
    HTREEITEM docs = TreeView_GetChild(tree, w.tree().root());
    HTREEITEM first = TreeView_GetChild(tree, docs);
    EXPECT_EQ(areaRoot + L"Docs\\Bills", w.tree().PathOf(first));
    EXPECT_EQ(areaRoot + L"Docs\\Letters", w.tree().PathOf(w.tree().Selected())) << "the selection moved";
  });
  DeleteFolderRaw(areaRoot);
}

// The list shows the browsed folder; a folder row opened in the list is
// selected in the tree, which browses it; locking stops the list's folder
// watcher with the drive's.
TEST_F(FileManagerTest, ListShowsTheTreesFolderAndAnOpenedFolderRowSelectsItInTheTree) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  areaRoot = std::wstring(temp) + L"cw_fm_list_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
  ASSERT_TRUE(::CreateDirectoryW(areaRoot.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs\\Letters").c_str(), nullptr));
  Run([&](FileManagerWindow& w, HWND h) {
    EXPECT_EQ(areaRoot, w.list().currentFolder());
    EXPECT_EQ(1, w.list().rowCount()) << "the root's one folder";
    EXPECT_TRUE(w.list().watching());

    w.list().onFolderOpened(areaRoot + L"Docs");
    EXPECT_TRUE(WaitFor([&] { return w.browsedFolder() == areaRoot + L"Docs"; })) << "the tree did not follow";
    ::SendMessageW(h, WM_NULL, 0, 0);
    EXPECT_EQ(areaRoot + L"Docs", w.list().currentFolder());
    EXPECT_EQ(areaRoot + L"Docs", w.tree().PathOf(w.tree().Selected()));

    fw::testing::PressButton(h, IDC_FM_LOCK);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(h));
    EXPECT_FALSE(w.list().watching()) << "the list's watcher outlived the lock";
  });
  DeleteFolderRaw(areaRoot);
}

bool WriteFile(const std::wstring& path, std::size_t bytes) {
  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  const std::string data(bytes, 'x');
  DWORD written = 0;
  return ::WriteFile(file.get(), data.data(), static_cast<DWORD>(bytes), &written, nullptr) && written == bytes;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Presses button `id` and answers the message box it shows with OK; done
// when the command has ended. No window in what is returned when none came.
MessageBoxSeen PressAndAnswer(HWND h, int id) {
  ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
  const MessageBoxSeen seen = AnswerMessageBox(IDOK);
  ::SendMessageW(h, WM_NULL, 0, 0);
  return seen;
}

// Selects row `index` of the list, or every row for -1.
void SelectRows(FileListView& list, int index) {
  LVITEMW item = {};
  item.stateMask = LVIS_SELECTED;
  item.state = LVIS_SELECTED;
  ::SendMessageW(list.hwnd(), LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

// Import copies the chosen files into the browsed folder when they fit the
// area, also when they fill it exactly; one byte too many is refused with
// 62323 (information icon) before anything is copied.
TEST_F(FileManagerTest, ImportCopiesChosenFilesIntoTheBrowsedFolderOnlyWhenTheyFit) {
  UseTempArea(L"import");
  const std::wstring outside = areaRoot + L"..\\cw_fm_import_src_" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(WriteFile(outside + L"\\a.txt", 300));
  ASSERT_TRUE(WriteFile(outside + L"\\b.txt", 200));
  importFiles = {outside + L"\\a.txt", outside + L"\\b.txt"};
  freeBytes = 499;
  Run([&](FileManagerWindow&, HWND h) {
    const MessageBoxSeen refused = PressAndAnswer(h, IDC_FM_IMPORT);
    ASSERT_NE(nullptr, refused.hwnd) << "an import over the free space was not refused";
    EXPECT_EQ(std::wstring(L"Insufficient disk space to import the file.\nPlease backup the data in Cordwain and "
                           L"allocate   \nmore disk space for Cordwain to import the file."),
              refused.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONINFORMATION), refused.icon);
    EXPECT_FALSE(Exists(areaRoot + L"a.txt")) << "copied before the refusal";
    EXPECT_FALSE(Exists(areaRoot + L"b.txt"));

    freeBytes = 500;
    Press(h, IDC_FM_IMPORT);
    EXPECT_TRUE(Exists(areaRoot + L"a.txt"));
    EXPECT_TRUE(Exists(areaRoot + L"b.txt"));
    EXPECT_TRUE(Exists(outside + L"\\a.txt")) << "a copy moved the source";
    EXPECT_EQ(2, Count("choose import"));
  });
  DeleteFolderRaw(outside);
  DeleteFolderRaw(areaRoot);
}

// With "Delete source files after importing them" an import moves: the
// sources are gone afterwards.
TEST_F(FileManagerTest, ImportMovesWhenTheOptionSaysToDeleteTheSources) {
  UseTempArea(L"move");
  const std::wstring outside = areaRoot + L"..\\cw_fm_move_src_" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(WriteFile(outside + L"\\a.txt", 30));
  importFiles = {outside + L"\\a.txt"};
  Record().record.set_options(Record().record.options() | kOptionMoveOnImport);
  Run([&](FileManagerWindow&, HWND h) {
    Press(h, IDC_FM_IMPORT);
    EXPECT_TRUE(Exists(areaRoot + L"a.txt"));
    EXPECT_FALSE(Exists(outside + L"\\a.txt")) << "the source stayed";
  });
  DeleteFolderRaw(outside);
  DeleteFolderRaw(areaRoot);
}

// An import aimed at a list row goes into that row's folder, or into the
// list's folder when the row is a file or none is given; one aimed at the
// tree goes into the tree's selected folder, after the same size checks.
TEST_F(FileManagerTest, ImportGoesIntoTheTargetRowsFolderOrTheTreesFolder) {
  UseTempArea(L"target");
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Sub").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Sub\\Deep").c_str(), nullptr));
  ASSERT_TRUE(WriteFile(areaRoot + L"file.txt", 5));
  const std::wstring outside = areaRoot + L"..\\cw_fm_target_src_" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt", L"d.txt", L"e.txt"}) {
    ASSERT_TRUE(WriteFile(outside + L"\\" + name, 10));
  }
  Run([&](FileManagerWindow& w, HWND) {
    const auto rowOf = [&](const std::wstring& name) {
      for (int i = 0; i < w.list().rowCount(); ++i) {
        if (const FileItem* item = w.list().ItemAt(i); item != nullptr && ToWide(item->name) == name) return i;
      }
      return -1;
    };
    ASSERT_GE(rowOf(L"Sub"), 0);
    ASSERT_GE(rowOf(L"file.txt"), 0);
    const struct {
      const wchar_t* source;
      int row;
      const wchar_t* landsIn;
    } cases[] = {
        {L"a.txt", rowOf(L"Sub"), L"Sub\\"},
        {L"b.txt", rowOf(L"file.txt"), L""},
        {L"c.txt", -1, L""},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(0, w.ImportIntoFolder({outside + L"\\" + c.source}, 2, c.row)) << c.source;
      EXPECT_TRUE(Exists(areaRoot + c.landsIn + c.source)) << c.source << " is not in its folder";
    }

    // The tree's folder, not the one the list shows.
    ASSERT_TRUE(w.SelectFolder(areaRoot + L"Sub\\Deep"));
    ASSERT_EQ(0, w.list().Browse(areaRoot));
    EXPECT_EQ(0, w.ImportIntoTreeFolder({outside + L"\\d.txt"}, 2));
    EXPECT_TRUE(Exists(areaRoot + L"Sub\\Deep\\d.txt"));
    EXPECT_TRUE(Exists(outside + L"\\d.txt")) << "a copy moved the source";

    freeBytes = 9;
    MessageBoxSeen refused;
    std::thread answer([&] { refused = AnswerMessageBox(IDOK, 10000); });
    EXPECT_EQ(-1, w.ImportIntoTreeFolder({outside + L"\\e.txt"}, 2));
    answer.join();
    EXPECT_NE(nullptr, refused.hwnd) << "an import over the free space was not refused";
    EXPECT_FALSE(Exists(areaRoot + L"Sub\\Deep\\e.txt"));
  });
  DeleteFolderRaw(outside);
  DeleteFolderRaw(areaRoot);
}

// Export copies the selected search results that still exist into the
// chosen folder; a result whose file went away is dropped from the list.
TEST_F(FileManagerTest, ExportCopiesTheSelectedRowsThatExistAndDropsVanishedResults) {
  UseTempArea(L"exportsel");
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs").c_str(), nullptr));
  ASSERT_TRUE(WriteFile(areaRoot + L"Docs\\a.cwexp", 10));
  ASSERT_TRUE(WriteFile(areaRoot + L"b.cwexp", 20));
  exportFolder = areaRoot + L"..\\cw_fm_export_to_" + std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(exportFolder.c_str(), nullptr));
  searchPattern = u"*.cwexp";
  Run([&](FileManagerWindow& w, HWND h) {
    Press(h, IDC_FM_FIND);
    ASSERT_EQ(2, w.list().rowCount());
    SelectRows(w.list(), -1);
    ASSERT_TRUE(::DeleteFileW((areaRoot + L"b.cwexp").c_str()));
    Press(h, IDC_FM_EXPORT);
    EXPECT_TRUE(Exists(exportFolder + L"\\a.cwexp"));
    EXPECT_FALSE(Exists(exportFolder + L"\\b.cwexp"));
    ASSERT_EQ(1, w.list().rowCount()) << "the vanished result stayed";
    const FileItem* left = w.list().ItemAt(0);
    ASSERT_NE(nullptr, left);
    EXPECT_EQ(areaRoot + L"Docs\\a.cwexp", ToWide(left->path));
    EXPECT_EQ(1, Count("choose export"));
  });
  DeleteFolderRaw(exportFolder);
  DeleteFolderRaw(areaRoot);
}

// Export with no row selected says so and asks for no folder.
TEST_F(FileManagerTest, ExportWithNothingSelectedSaysSo) {
  UseTempArea(L"export");
  ASSERT_TRUE(WriteFile(areaRoot + L"a.txt", 10));
  Run([&](FileManagerWindow&, HWND h) {
    const MessageBoxSeen seen = PressAndAnswer(h, IDC_FM_EXPORT);
    ASSERT_NE(nullptr, seen.hwnd) << "Export with nothing selected said nothing";
    EXPECT_EQ(std::wstring(L"You haven't selected anything."), seen.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), seen.icon);
    EXPECT_EQ(0, Count("choose export"));
  });
  DeleteFolderRaw(areaRoot);
}

// View of a selected file whose type no program opens says so with the
// stop icon.
TEST_F(FileManagerTest, ViewOfAFileWithNoProgramSaysSo) {
  UseTempArea(L"view");
  ASSERT_TRUE(WriteFile(areaRoot + L"a.cwnoprogram", 10));
  Run([&](FileManagerWindow& w, HWND h) {
    ASSERT_EQ(1, w.list().rowCount());
    SelectRows(w.list(), 0);
    const MessageBoxSeen seen = PressAndAnswer(h, IDC_FM_VIEW);
    ASSERT_NE(nullptr, seen.hwnd) << "View said nothing";
    EXPECT_EQ(std::wstring(L"Cannot find a program to open this file.   "), seen.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), seen.icon);
  });
  DeleteFolderRaw(areaRoot);
}

void ExpectFindImages(FileManagerWindow& w, bool pressed) {
  const FileManagerWindow::ButtonImages images = w.findImages();
  EXPECT_EQ(pressed ? IDB_FIND_PRESSED : IDB_FIND_NORMAL, images.normal);
  EXPECT_EQ(pressed ? IDB_FIND_PRESSED : IDB_FIND_HOT, images.hot);
  EXPECT_EQ(static_cast<UINT>(IDB_FIND_PRESSED), images.pressed);
}

// A search that finds files shows them with the Find button held down; Find
// again, a folder selected in the tree or a right click in the tree goes
// back to the folder (the click lets the button up). A
// search that finds nothing says so and stays in the folder.
TEST_F(FileManagerTest, FindShowsResultsUntilFindOrTheTreeAndSaysWhenNothingIsFound) {
  UseTempArea(L"find");
  ASSERT_TRUE(::CreateDirectoryW((areaRoot + L"Docs").c_str(), nullptr));
  ASSERT_TRUE(WriteFile(areaRoot + L"Docs\\a.cwfind", 10));
  searchPattern = u"*.cwfind";
  Run([&](FileManagerWindow& w, HWND h) {
    ExpectFindImages(w, false);
    Press(h, IDC_FM_FIND);
    EXPECT_TRUE(w.searchResults());
    EXPECT_TRUE(w.list().searchMode());
    EXPECT_EQ(1, w.list().rowCount());
    ExpectFindImages(w, true);

    const MessageBoxSeen import = PressAndAnswer(h, IDC_FM_IMPORT);
    ASSERT_NE(nullptr, import.hwnd) << "Import in the results said nothing";
    EXPECT_EQ(std::wstring(L"This is a result view of 'Find files'.\n\nPlease click the 'Search' button again to "
                           L"return to stardard mode.    "),
              import.text);
    EXPECT_EQ(0, Count("choose import"));

    Press(h, IDC_FM_FIND);
    EXPECT_FALSE(w.searchResults());
    EXPECT_FALSE(w.list().searchMode());
    EXPECT_EQ(areaRoot, w.list().currentFolder());
    EXPECT_EQ(1, w.list().rowCount()) << "the root's one folder";
    ExpectFindImages(w, false);
    EXPECT_EQ(1, Count("choose search")) << "Find in the results asked again";

    Press(h, IDC_FM_FIND);
    ASSERT_TRUE(w.searchResults());
    EXPECT_TRUE(w.SelectFolder(areaRoot + L"Docs"));
    EXPECT_FALSE(w.searchResults());
    EXPECT_FALSE(w.list().searchMode());
    ExpectFindImages(w, false);

    Press(h, IDC_FM_FIND);
    ASSERT_TRUE(w.searchResults());
    // Away from the tree's folders: a right click on one brings up its menu.
    ::SetCursorPos(0, 0);
    NMHDR rightClick = {w.tree().hwnd(), static_cast<UINT_PTR>(IDC_FM_TREE), static_cast<UINT>(NM_RCLICK)};
    ::SendMessageW(h, WM_NOTIFY, IDC_FM_TREE, reinterpret_cast<LPARAM>(&rightClick));
    EXPECT_FALSE(w.searchResults()) << "a right click in the tree kept the results";
    ExpectFindImages(w, false);

    searchPattern = u"*.cwnothing";
    const MessageBoxSeen none = PressAndAnswer(h, IDC_FM_FIND);
    ASSERT_NE(nullptr, none.hwnd) << "a search that found nothing said nothing";
    EXPECT_EQ(std::wstring(L"Cannot find the file you're searching for.  "), none.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), none.icon);
    EXPECT_FALSE(w.searchResults());
    EXPECT_FALSE(w.list().searchMode());
    EXPECT_EQ(areaRoot + L"Docs", w.list().currentFolder());
    EXPECT_EQ(1, w.list().rowCount());
    ExpectFindImages(w, false);
  });
  DeleteFolderRaw(areaRoot);
}

}  // namespace
}  // namespace cw
