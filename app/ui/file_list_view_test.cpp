// The file list under Windows, on a drive letter of its own whose root is a
// fresh folder (CW_SPARE_DRIVES, set by the script that runs the test): the
// rows and columns of a browsed folder, sorting from the header, the sort
// state shared by lists, the folder watcher and its coalesced refreshes,
// New Folder and renaming through the label, deleting, search results and
// the context menu's enabling.
#include "file_list_view.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app_messages.h"
#include "file_size_text.h"
#include "handles.h"
#include "resource.h"
#include "resources.h"
#include "test_files.h"
#include "ui_driver.h"
#include "wide.h"
#include "ole_test_environment.h"

namespace cw {
namespace {

const ::testing::Environment* const kOle = ::testing::AddGlobalTestEnvironment(new OleTestEnvironment);

constexpr int kListId = 100;

using fw::testing::PumpUntil;

void PumpFor(DWORD ms) { PumpUntil([] { return false; }, ms); }

bool MakeFile(const std::wstring& path, std::size_t size) {
  return cw::testing::WriteFileBytes(path, std::vector<std::uint8_t>(size, 0x5A));
}

void RemoveTree(const std::wstring& path) { DeleteFolderTree(path, -1); }

// Answers the shell's questions with Yes from a second thread while it lives.
class ShellYesAnswerer {
 public:
  ShellYesAnswerer()
      : thread_([this] {
          while (!stop_) {
            HWND box = fw::testing::WaitForWindow(L"#32770", nullptr, 50);
            if (box == nullptr || ::GetDlgItem(box, IDYES) == nullptr) continue;
            fw::testing::PressButton(box, IDYES);
            fw::testing::WaitForWindowGone(box, 2000);
          }
        }) {}
  ~ShellYesAnswerer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::wstring SpareDriveRoot() {
  const char* letters = std::getenv("CW_SPARE_DRIVES");
  if (letters == nullptr || *letters == '\0') return {};
  return std::wstring(1, static_cast<wchar_t>(letters[0])) + L":\\";
}

// `names` without the fixture's two folders.
std::wstring WithoutFolders(std::wstring names) {
  for (const wchar_t* folder : {L"Beta ", L"Sub "}) {
    const std::size_t at = names.find(folder);
    if (at != std::wstring::npos) names.erase(at, std::wcslen(folder));
  }
  return names;
}

std::wstring ShellTypeName(const std::wstring& path) {
  SHFILEINFOW info = {};
  ::SHGetFileInfoW(path.c_str(), 0, &info, sizeof(info), SHGFI_TYPENAME);
  return info.szTypeName;
}

std::wstring ModifiedText(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  const std::time_t t = static_cast<std::time_t>(ticks / 10000000ull - 11644473600ull);
  wchar_t text[64] = {};
  std::wcsftime(text, 64, L"%b/%d/%Y  %p%I:%M", std::localtime(&t));
  return text;
}

// A top-level window holding a list, and the folder "list" on the spare
// drive with two folders and four files of known sizes:
//   Sub\ (holding deep.txt), Beta\, b.txt 5 B, a.dat 1.5 MB, zero.bin 0 B,
//   été.txt 512 B.
class FileListViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = SpareDriveRoot();
    if (root_.empty()) GTEST_SKIP() << "CW_SPARE_DRIVES not set: run through drive_tools_wine_test.sh";
    folder_ = root_ + L"list";
    RemoveTree(folder_);
    ASSERT_TRUE(::CreateDirectoryW(folder_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder_ + L"\\Sub").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder_ + L"\\Beta").c_str(), nullptr));
    ASSERT_TRUE(MakeFile(folder_ + L"\\Sub\\deep.txt", 3));
    ASSERT_TRUE(MakeFile(folder_ + L"\\b.txt", 5));
    ASSERT_TRUE(MakeFile(folder_ + L"\\a.dat", 1572864));
    ASSERT_TRUE(MakeFile(folder_ + L"\\zero.bin", 0));
    ASSERT_TRUE(MakeFile(folder_ + L"\\\u00e9t\u00e9.txt", 512));
    // Files ordered by time: b.txt oldest, then a.dat, zero.bin, été.txt.
    SetModified(L"b.txt", 1000000000);
    SetModified(L"a.dat", 1100000000);
    SetModified(L"zero.bin", 1200000000);
    SetModified(L"\u00e9t\u00e9.txt", 1300000000);
    parent_ = ::CreateWindowExW(0, L"STATIC", L"list test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600, 400,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, parent_);
    ASSERT_TRUE(list_.Create(parent_, kListId));
    ::MoveWindow(list_.hwnd(), 0, 0, 580, 360, TRUE);
    list_.log = [this](const std::wstring& text, int code) { logged_.push_back({text, code}); };
    SharedSortState() = SortState{};
  }

  void TearDown() override {
    if (parent_ != nullptr) ::DestroyWindow(parent_);
    if (!folder_.empty()) RemoveTree(folder_);
  }

  void SetModified(const std::wstring& name, std::int64_t seconds) {
    fw::UniqueHandle file(::CreateFileW((folder_ + L"\\" + name).c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(static_cast<bool>(file));
    const std::uint64_t ticks = (static_cast<std::uint64_t>(seconds) + 11644473600ull) * 10000000ull;
    FILETIME t = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &t));
  }

  std::wstring CellText(HWND list, int row, int column) const {
    wchar_t text[260] = {};
    LVITEMW item = {};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 260;
    ::SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
  }

  // The Name column of every row, in display order, blank-separated.
  std::wstring Names(HWND list) const {
    std::wstring names;
    const int n = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) names += CellText(list, i, 0) + L" ";
    return names;
  }
  std::wstring Names() const { return Names(list_.hwnd()); }

  int RowOf(const std::wstring& name) const {
    for (int i = 0; i < list_.rowCount(); ++i) {
      if (CellText(list_.hwnd(), i, 0) == name) return i;
    }
    return -1;
  }

  void Select(int row) {
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED;
    ::SendMessageW(list_.hwnd(), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
    item.state = LVIS_SELECTED;
    ::SendMessageW(list_.hwnd(), LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&item));
  }

  // Sets the state bits `state` of row `row` (selected, focused) on top of
  // its others.
  void SetRowState(int row, UINT state) {
    LVITEMW item = {};
    item.stateMask = state;
    item.state = state;
    ::SendMessageW(list_.hwnd(), LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&item));
  }

  // A click on column `column`'s header, as the mouse gives it.
  void ClickHeader(HWND list, int column) {
    HWND header = reinterpret_cast<HWND>(::SendMessageW(list, LVM_GETHEADER, 0, 0));
    RECT rc = {};
    ::SendMessageW(header, HDM_GETITEMRECT, column, reinterpret_cast<LPARAM>(&rc));
    const LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
    ::SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(header, WM_LBUTTONUP, 0, at);
  }

  std::wstring root_;
  std::wstring folder_;
  HWND parent_ = nullptr;
  FileListView list_;
  std::vector<std::pair<std::wstring, int>> logged_;
};

TEST_F(FileListViewTest, BrowseShowsFilesAndFoldersWithTheirColumns) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ASSERT_EQ(6, list_.rowCount()) << Names();

  HWND header = reinterpret_cast<HWND>(::SendMessageW(list_.hwnd(), LVM_GETHEADER, 0, 0));
  const wchar_t* titles[4] = {L"Name", L"Size", L"Type", L"Modified"};
  for (int i = 0; i < 4; ++i) {
    wchar_t text[64] = {};
    HDITEMW item = {};
    item.mask = HDI_TEXT;
    item.pszText = text;
    item.cchTextMax = 64;
    ::SendMessageW(header, HDM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
    EXPECT_STREQ(titles[i], text);
  }

  struct Expected {
    const wchar_t* name;
    const wchar_t* size;
  } rows[] = {{L"Beta", L""},          {L"Sub", L""},           {L"a.dat", L"1.50MB"},
              {L"b.txt", L"1KB"},      {L"zero.bin", L"0KB"},   {L"\u00e9t\u00e9.txt", L"0.50KB"}};
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.name);
    const int i = RowOf(row.name);
    ASSERT_GE(i, 0) << Names();
    const std::wstring path = folder_ + L"\\" + row.name;
    EXPECT_EQ(row.size, CellText(list_.hwnd(), i, 1));
    EXPECT_EQ(ShellTypeName(path), CellText(list_.hwnd(), i, 2));
    EXPECT_FALSE(CellText(list_.hwnd(), i, 2).empty());
    EXPECT_EQ(ModifiedText(path), CellText(list_.hwnd(), i, 3));
    const FileItem* item = list_.ItemAt(i);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(kFileItemMagic, item->magic);
    EXPECT_EQ(ToU16(path), item->path);
    EXPECT_NE(0u, item->resolved & kFileItemTypeResolved) << "the type was looked up for display";
  }
  // The size as the program writes it, for a size the table does not list.
  EXPECT_EQ(FormatFileSize(1572864), ToU16(CellText(list_.hwnd(), RowOf(L"a.dat"), 1)));
}

// The dates fit their column in the list's font: none is cut short.
TEST_F(FileListViewTest, TheModifiedColumnHoldsWholeDates) {
  SetModified(L"b.txt", 1854000000);  // Sep/30/2028  PM08:40 in most zones: wide digits and letters
  ASSERT_EQ(0, list_.Browse(folder_));
  const int width = static_cast<int>(::SendMessageW(list_.hwnd(), LVM_GETCOLUMNWIDTH, 3, 0));
  EXPECT_GE(width, 100);
  for (int row = 0; row < list_.rowCount(); ++row) {
    const std::wstring text = CellText(list_.hwnd(), row, 3);
    const int needed =
        static_cast<int>(::SendMessageW(list_.hwnd(), LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
    EXPECT_LE(needed + 12, width) << "\"" << text << "\" does not fit";
  }
}

TEST_F(FileListViewTest, RowsWithoutTheMagicAreIgnoredByTheDisplay) {
  ASSERT_EQ(0, list_.Browse(folder_));
  const int row = RowOf(L"b.txt");
  ASSERT_GE(row, 0);
  auto* item = const_cast<FileItem*>(list_.ItemAt(row));
  ASSERT_NE(nullptr, item);
  item->magic = 0;
  EXPECT_EQ(nullptr, list_.ItemAt(row));
  EXPECT_EQ(L"", CellText(list_.hwnd(), row, 0));
  EXPECT_EQ(L"", CellText(list_.hwnd(), row, 1));
  item->magic = kFileItemMagic;  // the list frees it as its own again
  EXPECT_EQ(L"b.txt", CellText(list_.hwnd(), row, 0));
}

TEST_F(FileListViewTest, HeaderClicksSortEachColumnBothWaysWithFoldersFirst) {
  ASSERT_EQ(0, list_.Browse(folder_));
  EXPECT_EQ(L"Beta Sub a.dat b.txt zero.bin \u00e9t\u00e9.txt ", Names());
  EXPECT_EQ(0, list_.SortMark(0));
  struct Click {
    int column;
    int mark;  // 0 up, 1 down
    const wchar_t* names;
  } clicks[] = {
      {0, 1, L"\u00e9t\u00e9.txt zero.bin b.txt a.dat Sub Beta "},
      {0, 0, L"Beta Sub a.dat b.txt zero.bin \u00e9t\u00e9.txt "},
      {1, 0, L"zero.bin b.txt \u00e9t\u00e9.txt a.dat "},
      {1, 1, L"a.dat \u00e9t\u00e9.txt b.txt zero.bin "},
      // Another column keeps the direction.
      {3, 1, L"\u00e9t\u00e9.txt zero.bin a.dat b.txt "},
      {3, 0, L"b.txt a.dat zero.bin \u00e9t\u00e9.txt "},
      {2, 0, nullptr},
      {2, 1, nullptr},
  };
  for (const Click& click : clicks) {
    SCOPED_TRACE(::testing::Message() << "column " << click.column << " mark " << click.mark);
    ClickHeader(list_.hwnd(), click.column);
    EXPECT_EQ(click.mark, list_.SortMark(click.column));
    for (int other = 0; other < 4; ++other) {
      if (other != click.column) {
        EXPECT_EQ(-1, list_.SortMark(other)) << "column " << other;
      }
    }
    const std::wstring names = Names();
    if (click.column == 1 || click.column == 3) {
      // The two folders have equal sizes, and times that the system gave
      // them: compare the files, in the order the fixture fixed.
      EXPECT_EQ(click.names, WithoutFolders(names));
    } else if (click.names != nullptr) {
      EXPECT_EQ(click.names, names);
    }
    // Folders first ascending, last descending, whatever the column.
    const std::size_t beta = names.find(L"Beta"), file = names.find(L"b.txt");
    EXPECT_EQ(click.mark == 0, beta < file) << names;
  }
}

TEST_F(FileListViewTest, TheSortStateIsSharedByEveryList) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ClickHeader(list_.hwnd(), 1);
  ClickHeader(list_.hwnd(), 1);
  ASSERT_EQ(1, list_.SortMark(1));
  FileListView second;
  ASSERT_TRUE(second.Create(parent_, kListId + 1));
  ASSERT_EQ(0, second.Browse(folder_));
  EXPECT_EQ(1, second.SortMark(1)) << "a browse sorts as last chosen, in any list";
  EXPECT_EQ(L"a.dat \u00e9t\u00e9.txt b.txt zero.bin ", WithoutFolders(Names(second.hwnd())));
  // Browsing again keeps the direction (it does not reverse it).
  ASSERT_EQ(0, list_.Browse(std::wstring()));
  EXPECT_EQ(1, list_.SortMark(1));
  EXPECT_EQ(L"a.dat \u00e9t\u00e9.txt b.txt zero.bin ", WithoutFolders(Names()));
}

TEST_F(FileListViewTest, WatcherRefreshesOnceForABurstAndNotForASubfolder) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ASSERT_TRUE(list_.watching());
  // A change inside a subfolder is not the list's business.
  ASSERT_TRUE(MakeFile(folder_ + L"\\Sub\\other.txt", 10));
  PumpFor(1300);
  EXPECT_EQ(0, list_.refreshCount());

  // A burst from another thread, well inside one second.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) MakeFile(folder_ + L"\\burst" + std::to_wstring(i) + L".txt", 100 + i);
    ::DeleteFileW((folder_ + L"\\b.txt").c_str());
  });
  writer.join();
  ASSERT_TRUE(PumpUntil([&] { return list_.rowCount() == 6 + 20 - 1; }, 5000)) << list_.rowCount();
  PumpFor(1200);
  EXPECT_EQ(1, list_.refreshCount()) << "one refresh for the burst";
  EXPECT_EQ(-1, RowOf(L"b.txt"));
  const int row = RowOf(L"burst7.txt");
  ASSERT_GE(row, 0);
  EXPECT_EQ(FormatFileSize(107), ToU16(CellText(list_.hwnd(), row, 1)));

  // A later change is refreshed as well (not held back for ever).
  ASSERT_TRUE(MakeFile(folder_ + L"\\late.txt", 1));
  EXPECT_TRUE(PumpUntil([&] { return RowOf(L"late.txt") >= 0; }, 4000));
  EXPECT_EQ(2, list_.refreshCount());
}

TEST_F(FileListViewTest, NewFolderTakesTheNextFreeNameAndItsLabelRenamesIt) {
  ASSERT_TRUE(::CreateDirectoryW((folder_ + L"\\Cordwain").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((folder_ + L"\\Cordwain 2").c_str(), nullptr));
  ASSERT_EQ(0, list_.Browse(folder_));
  ::SetForegroundWindow(parent_);
  EXPECT_EQ(folder_ + L"\\Cordwain 3", list_.NewFolder());
  const int row = RowOf(L"Cordwain 3");
  ASSERT_GE(row, 0) << Names();
  HWND edit = reinterpret_cast<HWND>(::SendMessageW(list_.hwnd(), LVM_GETEDITCONTROL, 0, 0));
  ASSERT_NE(nullptr, edit) << "the new folder's name is being edited";
  ::SetWindowTextW(edit, L"Letters");
  ::SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  PumpUntil([&] { return ::SendMessageW(list_.hwnd(), LVM_GETEDITCONTROL, 0, 0) == 0; }, 2000);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\Letters").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\Cordwain 3").c_str()));
  EXPECT_EQ(L"Letters", CellText(list_.hwnd(), row, 0));
  ASSERT_NE(nullptr, list_.ItemAt(row));
  EXPECT_EQ(ToU16(folder_ + L"\\Letters"), list_.ItemAt(row)->path);
  ASSERT_EQ(1u, logged_.size());
  EXPECT_EQ(L"Rename \"\\list\\Cordwain 3\"->\"\\list\\Letters\"", logged_[0].first);
}

TEST_F(FileListViewTest, AChangeNotedWhileARenameHoldsTheListWaitsForTheTimer) {
  ASSERT_EQ(0, list_.Browse(folder_));
  // One refresh first, then a new second, so that the next notification
  // would refresh at once.
  ASSERT_TRUE(MakeFile(folder_ + L"\\first.txt", 1));
  ASSERT_TRUE(PumpUntil([&] { return RowOf(L"first.txt") >= 0; }, 4000));
  const std::time_t refreshed = std::time(nullptr);
  PumpUntil([&] { return std::time(nullptr) != refreshed; }, 1100);
  const int done = list_.refreshCount();

  // The rename's log line comes while the rename holds the list; a change
  // noted then must not wait for the list on its own thread.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !finished; ++i) ::Sleep(100);
    if (!finished) {
      std::fputs("the list waited for itself during a rename\n", stderr);
      std::_Exit(1);
    }
  });
  list_.log = [&](const std::wstring&, int) {
    ASSERT_TRUE(MakeFile(folder_ + L"\\second.txt", 1));
    ::SendMessageW(list_.hwnd(), WM_FOLDER_CHANGED, 0, 0);
  };
  const int row = RowOf(L"b.txt");
  ASSERT_GE(row, 0);
  ::SetFocus(list_.hwnd());
  HWND edit = reinterpret_cast<HWND>(::SendMessageW(list_.hwnd(), LVM_EDITLABELW, row, 0));
  ASSERT_NE(nullptr, edit);
  ::SetWindowTextW(edit, L"c.txt");
  ::SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  finished = true;
  watchdog.join();
  EXPECT_EQ(L"c.txt", CellText(list_.hwnd(), row, 0));
  EXPECT_TRUE(PumpUntil([&] { return RowOf(L"second.txt") >= 0; }, 4000)) << "the held-back refresh came";
  EXPECT_GT(list_.refreshCount(), done);
}

// A rename the shell refuses (the name belongs to another file) leaves the
// row with its own file: the other file keeps its one row.
TEST_F(FileListViewTest, ARenameOntoAnotherFilesNameKeepsTheRowsFile) {
  ASSERT_EQ(0, list_.Browse(folder_));
  const int row = RowOf(L"a.dat");
  ASSERT_GE(row, 0);
  // Whatever the shell asks or reports is answered with No, or OK.
  std::atomic<bool> stop{false};
  std::wstring asked;
  std::thread answerer([&] {
    while (!stop) {
      HWND box = fw::testing::WaitForWindow(L"#32770", nullptr, 50);
      if (box == nullptr) continue;
      asked = fw::testing::WindowText(box);
      fw::testing::PressButton(box, ::GetDlgItem(box, IDNO) != nullptr ? IDNO : IDOK);
      fw::testing::WaitForWindowGone(box, 2000);
    }
  });
  ::SetFocus(list_.hwnd());
  HWND edit = reinterpret_cast<HWND>(::SendMessageW(list_.hwnd(), LVM_EDITLABELW, row, 0));
  ASSERT_NE(nullptr, edit);
  ::SetWindowTextW(edit, L"b.txt");
  ::SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  stop = true;
  answerer.join();
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\a.dat").c_str())) << "the shell renamed (it asked: " << asked << ")";
  EXPECT_EQ(L"a.dat", CellText(list_.hwnd(), row, 0)) << Names();
  ASSERT_NE(nullptr, list_.ItemAt(row));
  EXPECT_EQ(ToU16(folder_ + L"\\a.dat"), list_.ItemAt(row)->path);
  EXPECT_EQ(1572864u, list_.ItemAt(row)->size);
  int others = 0;
  for (int i = 0; i < list_.rowCount(); ++i) others += CellText(list_.hwnd(), i, 0) == L"b.txt" ? 1 : 0;
  EXPECT_EQ(1, others) << Names();
  EXPECT_TRUE(logged_.empty()) << "a refused rename was logged";
}

TEST_F(FileListViewTest, DoubleClickOpensAFolderInTheWindowAndAFileThroughTheShell) {
  ASSERT_TRUE(MakeFile(folder_ + L"\\orphan.cwzq", 4));
  ASSERT_EQ(0, list_.Browse(folder_));
  std::vector<std::wstring> opened;
  list_.onFolderOpened = [&](const std::wstring& path) { opened.push_back(path); };
  auto doubleClick = [&](int row) {
    RECT rc = {};
    rc.left = LVIR_LABEL;
    ::SendMessageW(list_.hwnd(), LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
    const LPARAM at = MAKELPARAM(rc.left + 4, (rc.top + rc.bottom) / 2);
    ::SendMessageW(list_.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(list_.hwnd(), WM_LBUTTONUP, 0, at);
    ::SendMessageW(list_.hwnd(), WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    ::SendMessageW(list_.hwnd(), WM_LBUTTONUP, 0, at);
  };
  doubleClick(RowOf(L"Sub"));
  EXPECT_EQ(std::vector<std::wstring>{folder_ + L"\\Sub"}, opened);

  // A file no program opens: the message, and the "Running" line anyway.
  fw::testing::MessageBoxSeen seen;
  std::thread answerer([&] { seen = fw::testing::AnswerMessageBox(IDOK, 10000); });
  doubleClick(RowOf(L"orphan.cwzq"));
  answerer.join();
  EXPECT_EQ(fw::LoadStr(IDS_OPEN_NO_PROGRAM), seen.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), seen.icon);
  ASSERT_EQ(1u, logged_.size());
  EXPECT_EQ(L"Running \"\\list\\orphan.cwzq\".", logged_[0].first);
  EXPECT_EQ(1u, opened.size()) << "a file is not a folder to select";
}

TEST_F(FileListViewTest, DeleteKeyDeletesTheSelectionAfterTheShellsQuestion) {
  ASSERT_EQ(0, list_.Browse(folder_));
  Select(RowOf(L"a.dat"));
  {
    ShellYesAnswerer answerer;
    ::SendMessageW(list_.hwnd(), WM_KEYDOWN, VK_DELETE, 0);
  }
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\a.dat").c_str()));
  EXPECT_TRUE(PumpUntil([&] { return RowOf(L"a.dat") < 0; }, 4000)) << "the watcher takes the row away";
  ASSERT_EQ(1u, logged_.size());
  EXPECT_EQ(L"Delete \"\\list\\a.dat\"", logged_[0].first);
}

TEST_F(FileListViewTest, CtrlASelectsEveryRow) {
  ASSERT_EQ(0, list_.Browse(folder_));
  Select(RowOf(L"b.txt"));
  BYTE keys[256] = {};
  ASSERT_TRUE(::GetKeyboardState(keys));
  keys[VK_CONTROL] = 0x80;
  ::SetKeyboardState(keys);
  ::SendMessageW(list_.hwnd(), WM_KEYDOWN, 'A', 0);
  keys[VK_CONTROL] = 0;
  ::SetKeyboardState(keys);
  EXPECT_EQ(6u, list_.SelectedPaths().size());
}

TEST_F(FileListViewTest, SearchResultsShowPathsBelowTheDriveAndNarrowTheMenu) {
  ASSERT_EQ(0, list_.Browse(folder_ + L"\\Beta"));
  SearchCriteria criteria;
  criteria.pattern = u"*.txt";
  EXPECT_EQ(3, list_.Search(criteria));
  EXPECT_TRUE(list_.searchMode());
  EXPECT_FALSE(list_.watching());
  EXPECT_GE(RowOf(L"\\list\\b.txt"), 0) << Names();
  EXPECT_GE(RowOf(L"\\list\\\u00e9t\u00e9.txt"), 0) << Names();
  const int deep = RowOf(L"\\list\\Sub\\deep.txt");
  ASSERT_GE(deep, 0) << Names();
  EXPECT_EQ(u"deep.txt", list_.ItemAt(deep)->name);

  // Deleting in search results takes the vanished row away at once.
  ASSERT_TRUE(::DeleteFileW((folder_ + L"\\Sub\\deep.txt").c_str()));
  Select(RowOf(L"\\list\\b.txt"));
  {
    ShellYesAnswerer answerer;
    list_.DeleteSelection();
  }
  EXPECT_EQ(-1, RowOf(L"\\list\\b.txt"));
  EXPECT_EQ(-1, RowOf(L"\\list\\Sub\\deep.txt"));
  EXPECT_EQ(1, list_.rowCount());

  // Browsing ends the result mode and restarts the watcher.
  ASSERT_EQ(0, list_.Browse(std::wstring()));
  EXPECT_FALSE(list_.searchMode());
  EXPECT_TRUE(list_.watching());
  EXPECT_EQ(0, list_.rowCount()) << Names();
}

// The control keeps which rows are selected and focused by their place;
// the files stay selected when the rows move under them: re-sorted by a
// header click, or shifted by a refresh that takes rows away above them.
TEST_F(FileListViewTest, TheSelectionStaysOnItsFilesAcrossASortAndARefreshThatRemovesRows) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ClickHeader(list_.hwnd(), 1);  // by size: Beta Sub zero.bin b.txt été.txt a.dat
  const int ete = RowOf(L"\u00e9t\u00e9.txt"), big = RowOf(L"a.dat");
  ASSERT_EQ(4, ete) << Names();
  ASSERT_EQ(5, big) << Names();
  SetRowState(ete, LVIS_SELECTED);
  SetRowState(big, LVIS_SELECTED | LVIS_FOCUSED);
  const std::vector<std::wstring> chosen = {folder_ + L"\\\u00e9t\u00e9.txt", folder_ + L"\\a.dat"};
  const auto selectedNames = [&] {
    std::wstring names;
    for (const std::wstring& path : list_.SelectedPaths()) names += path.substr(folder_.size() + 1) + L" ";
    return names;
  };
  const auto focusedName = [&] {
    const int row = static_cast<int>(::SendMessageW(list_.hwnd(), LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    return row < 0 ? std::wstring(L"(none)") : CellText(list_.hwnd(), row, 0);
  };

  ClickHeader(list_.hwnd(), 1);  // descending: a.dat été.txt b.txt zero.bin ...
  ASSERT_EQ(0, RowOf(L"a.dat")) << Names();
  EXPECT_EQ(L"a.dat \u00e9t\u00e9.txt ", selectedNames()) << Names();
  EXPECT_EQ(L"a.dat", focusedName());

  ClickHeader(list_.hwnd(), 1);  // ascending again
  // Behind the list's back: two rows above the selected ones go.
  ASSERT_TRUE(::DeleteFileW((folder_ + L"\\zero.bin").c_str()));
  ASSERT_TRUE(::RemoveDirectoryW((folder_ + L"\\Beta").c_str()));
  ASSERT_TRUE(PumpUntil([&] { return list_.rowCount() == 4; }, 4000)) << Names();
  EXPECT_EQ(L"Sub b.txt \u00e9t\u00e9.txt a.dat ", Names());
  EXPECT_EQ(L"\u00e9t\u00e9.txt a.dat ", selectedNames());
  EXPECT_EQ(L"a.dat", focusedName());
  EXPECT_EQ(chosen, list_.SelectedPaths());

  // Every row selected (Ctrl+A) stays every row through a sort.
  list_.SelectAll();
  ClickHeader(list_.hwnd(), 0);
  EXPECT_EQ(4u, list_.SelectedPaths().size());
}

// Label editing renames the file of the row it began on: after a sort, and
// when the rows move while the label is being edited (the control names
// the row by the place it had when editing began).
TEST_F(FileListViewTest, ALabelEditRenamesTheFileItBeganOnWhereverItsRowMoved) {
  const struct {
    const char* what;
    bool sortBefore;
    bool sortDuring;
    bool removeAboveDuring;
  } cases[] = {
      {"after a sort", true, false, false},
      {"sorted while editing", false, true, false},
      {"a row above removed while editing", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedSortState() = SortState{};
    ASSERT_TRUE(MakeFile(folder_ + L"\\b.txt", 5));
    ::DeleteFileW((folder_ + L"\\c.txt").c_str());
    ASSERT_TRUE(MakeFile(folder_ + L"\\a.dat", 7));
    ASSERT_EQ(0, list_.Browse(folder_));
    list_.StopWatcher();  // the rows change only as the case says
    if (c.sortBefore) ClickHeader(list_.hwnd(), 0);
    const int row = RowOf(L"b.txt");
    ASSERT_GE(row, 0) << Names();
    ::SetFocus(list_.hwnd());
    HWND edit = reinterpret_cast<HWND>(::SendMessageW(list_.hwnd(), LVM_EDITLABELW, row, 0));
    ASSERT_NE(nullptr, edit);
    if (c.sortDuring) list_.SortByColumn(0);
    if (c.removeAboveDuring) {
      ASSERT_TRUE(::DeleteFileW((folder_ + L"\\a.dat").c_str()));
      list_.RemoveVanishedRows();
    }
    ::SetWindowTextW(edit, L"c.txt");
    ::SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
    PumpUntil([&] { return ::SendMessageW(list_.hwnd(), LVM_GETEDITCONTROL, 0, 0) == 0; }, 2000);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\c.txt").c_str())) << Names();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\b.txt").c_str())) << Names();
    for (const wchar_t* kept : {L"zero.bin", L"\u00e9t\u00e9.txt"}) {
      EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"\\" + kept).c_str())) << kept;
    }
    const int renamed = RowOf(L"c.txt");
    ASSERT_GE(renamed, 0) << Names();
    ASSERT_NE(nullptr, list_.ItemAt(renamed));
    EXPECT_EQ(ToU16(folder_ + L"\\c.txt"), list_.ItemAt(renamed)->path);
    EXPECT_EQ(-1, RowOf(L"b.txt")) << Names();
    ::MoveFileW((folder_ + L"\\c.txt").c_str(), (folder_ + L"\\b.txt").c_str());
  }
}

// A drop finds the row under the pointer: onto a folder row it goes into
// that folder, which is shown as the target while the drag is over it.
TEST_F(FileListViewTest, ADropOnAFolderRowGoesIntoThatRowsFolderAfterASort) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ClickHeader(list_.hwnd(), 0);  // descending: folders last, Sub before Beta
  const int sub = RowOf(L"Sub");
  ASSERT_EQ(4, sub) << Names();
  std::wstring importedInto;
  list_.onImport = [&](const std::vector<std::wstring>&, int, const std::wstring& folder) { importedInto = folder; };
  IDropTarget* target = list_.dropTarget();
  ASSERT_NE(nullptr, target);
  RECT rc = {};
  rc.left = LVIR_LABEL;
  ::SendMessageW(list_.hwnd(), LVM_GETITEMRECT, sub, reinterpret_cast<LPARAM>(&rc));
  POINT at = {rc.left + 4, (rc.top + rc.bottom) / 2};
  ::ClientToScreen(list_.hwnd(), &at);
  const POINTL screen = {at.x, at.y};
  IDataObject* data = NewFileDropData({root_ + L"elsewhere.txt"});
  ASSERT_NE(nullptr, data);
  DWORD effect = DROPEFFECT_COPY;
  target->DragEnter(data, MK_LBUTTON, screen, &effect);
  effect = DROPEFFECT_COPY;
  target->DragOver(MK_LBUTTON, screen, &effect);
  for (int row = 0; row < list_.rowCount(); ++row) {
    const UINT state = static_cast<UINT>(::SendMessageW(list_.hwnd(), LVM_GETITEMSTATE, row, LVIS_DROPHILITED));
    EXPECT_EQ(row == sub, state == LVIS_DROPHILITED) << "row " << row << " " << CellText(list_.hwnd(), row, 0);
  }
  effect = DROPEFFECT_COPY;
  target->Drop(data, 0, screen, &effect);
  data->Release();
  EXPECT_EQ(folder_ + L"\\Sub", importedInto);
  EXPECT_EQ(0u, static_cast<UINT>(::SendMessageW(list_.hwnd(), LVM_GETITEMSTATE, sub, LVIS_DROPHILITED)))
      << "the highlight outlived the drop";
}

// Typing a name's first letters selects its row; the list answers the
// control's find requests from its own rows.
TEST_F(FileListViewTest, TypingTheFirstLettersOfANameSelectsItsRow) {
  ASSERT_EQ(0, list_.Browse(folder_));
  ClickHeader(list_.hwnd(), 0);  // descending, so that the rows are not in the folder's order
  ::SetFocus(list_.hwnd());
  // As the keyboard sends them: the repeat count in the key data.
  for (wchar_t c : std::wstring(L"ze")) ::SendMessageW(list_.hwnd(), WM_CHAR, c, 1);
  EXPECT_EQ(std::vector<std::wstring>{folder_ + L"\\zero.bin"}, list_.SelectedPaths()) << Names();

  const struct {
    const wchar_t* text;
    UINT flags;
    int start;
    const wchar_t* found;  // nullptr: none
  } finds[] = {
      // Rows: été.txt zero.bin b.txt a.dat Sub Beta.
      {L"sub", LVFI_STRING, -1, L"Sub"},
      {L"b", LVFI_PARTIAL | LVFI_STRING, -1, L"b.txt"},
      {L"b", LVFI_PARTIAL | LVFI_STRING, 3, L"Beta"},
      {L"Z", LVFI_PARTIAL | LVFI_WRAP, 3, L"zero.bin"},
      {L"b.t", LVFI_STRING, -1, nullptr},
      {L"nothing", LVFI_PARTIAL | LVFI_STRING | LVFI_WRAP, -1, nullptr},
  };
  for (const auto& f : finds) {
    SCOPED_TRACE(::testing::Message() << "find " << f.text << " from " << f.start);
    LVFINDINFOW info = {};
    info.flags = f.flags;
    info.psz = f.text;
    const int row = static_cast<int>(
        ::SendMessageW(list_.hwnd(), LVM_FINDITEMW, static_cast<WPARAM>(f.start), reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(f.found == nullptr ? -1 : RowOf(f.found), row) << Names();
  }
}

// Another thread (a helper driving the window) reads the rows on the
// list's own thread, after whatever pass that thread is in: never a vector
// being changed under it.
TEST_F(FileListViewTest, RowsReadFromAnotherThreadWaitForTheListsThread) {
  ASSERT_EQ(0, list_.Browse(folder_));
  list_.StopWatcher();
  fw::UniqueHandle asking(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> seen{-1};
  std::atomic<bool> itemSeen{false};
  std::thread reader([&] {
    ::SetEvent(asking.get());
    seen = list_.rowCount();
    itemSeen = list_.ItemAt(0) != nullptr;
  });
  // The list's thread is busy (it takes no messages) while it removes a row.
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(asking.get(), 5000));
  ::Sleep(100);
  ASSERT_TRUE(::DeleteFileW((folder_ + L"\\b.txt").c_str()));
  list_.RemoveVanishedRows();
  PumpUntil([&] { return itemSeen.load(); }, 5000);
  reader.join();
  EXPECT_EQ(5, seen.load()) << "the count was read while the list's thread was busy";
  EXPECT_TRUE(itemSeen.load());
}

TEST(FileListContextMenu, EnablingFollowsSelectionClipboardAndSearchResults) {
  struct Case {
    bool selection, clipboard, search;
    const char* enabled;  // New Folder, Open, Delete, Rename, Copy, Paste, Backup
  } cases[] = {
      {false, false, false, "1000000"}, {true, false, false, "1111101"}, {true, true, false, "1111111"},
      {true, false, true, "0110100"},   {false, true, true, "0000010"},
  };
  const UINT order[] = {kCmdNewFolder, kCmdOpen, kCmdDelete, kCmdRename, kCmdCopy, kCmdPaste, kCmdBackup};
  for (const Case& c : cases) {
    const std::vector<ContextMenuEntry> entries = ListContextMenuEntries(c.selection, c.clipboard, c.search);
    std::string enabled;
    for (UINT command : order) {
      for (const ContextMenuEntry& e : entries) {
        if (e.command == command) enabled += e.enabled ? '1' : '0';
      }
    }
    EXPECT_EQ(c.enabled, enabled) << "selection " << c.selection << " clipboard " << c.clipboard << " search "
                                  << c.search;
    for (const ContextMenuEntry& e : entries) EXPECT_NE(static_cast<UINT>(kCmdCut), e.command) << "Cut is never shown";
  }
}

}  // namespace
}  // namespace cw
