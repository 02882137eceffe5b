// The vault end to end under Wine with the storage stand-in: Cordwain.exe
// as a user meets it, from the first password to the drive letter and back.
// The test starts the program from a folder laid out like dist/ and works
// its windows from outside, as a person would.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd_output.h"
#include "control_client.h"
#include "folder_delete.h"
#include "drop_list.h"
#include "early_writer.h"
#include "file_size_text.h"
#include "file_list_rules.h"
#include "filter_attach.h"
#include "handles.h"
#include "remote_controls.h"
#include "resource.h"
#include "test_files.h"
#include "test_log_records.h"
#include "seed.h"
#include "ui_driver.h"
#include "wide.h"

namespace {

using cw::testing::ReadFileBytes;
using cw::testing::WriteFileBytes;
using fw::testing::AnswerMessageBox;
using fw::testing::MessageBoxSeen;

const wchar_t kTitle[] = L"Cordwain3.0_Desktop";
const wchar_t kSizeTitle[] = L"Allocate Memory Space to Cordwain";
// Installed as a user would, under a folder with blanks: every command line
// the program builds (the mount tool, vprobe) must keep such paths whole.
const wchar_t kFolder[] = L"C:\\Program Files\\Cordwain Test\\";
const wchar_t kPassword[] = L"Vault2026";
constexpr DWORD kLetterWaitMs = 20000;

// The filter's queries: whether a drive is attached, whether encryption is on.
constexpr std::uint32_t kFilterIsAttached = 0x870800D0;
constexpr std::uint32_t kFilterQueryEnabled = 0x87080008;

// Waits until the program has handed the sector key for `letter` to the
// filter and switched encryption on, as the storage stand-in reports. The
// letter is defined by the mount tool a moment before that, and a file
// written in between would lie plain.
bool WaitForKeyHandedOver(wchar_t letter, DWORD timeoutMs = 10000) {
  cw::hoststack::ControlClient client;
  if (!client.Connect("C:\\hoststack.port")) return false;
  const std::uint32_t index = static_cast<std::uint32_t>(letter - L'A');
  const DWORD start = ::GetTickCount();
  while (::GetTickCount() - start < timeoutMs) {
    const auto attached = client.FilterControl(kFilterIsAttached, &index, sizeof index, 4);
    const auto enabled = client.FilterControl(kFilterQueryEnabled, nullptr, 0, 4);
    if (attached.status == 0 && enabled.status == 0 && attached.data.size() == 4 && enabled.data.size() == 4 &&
        attached.data[0] == 1 && enabled.data[0] == 1) {
      return true;
    }
    ::Sleep(20);
  }
  return false;
}

// The plain test file: 100 bytes, six cipher blocks and a four-byte tail.
std::vector<std::uint8_t> Pattern() {
  std::vector<std::uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x41 + (i * 7) % 26);
  return bytes;
}

// Whole 16-byte blocks as the filter lays them down: each SEED-enciphered
// under the sector key.
std::vector<std::uint8_t> EncipheredBlocks(std::vector<std::uint8_t> bytes) {
  std::uint8_t key[cw::kSectorKeySize] = {};
  std::memcpy(key, cw::kSectorKeyText, sizeof cw::kSectorKeyText - 1);
  SeedRoundKeys rk;
  SeedKeySchedule(&rk, key);
  for (std::size_t block = 0; block + 16 <= bytes.size(); block += 16) SeedEncryptBlock(bytes.data() + block, &rk);
  SeedWipeRoundKeys(&rk);
  return bytes;
}

// How the filter lays a 100-byte file down: the whole blocks enciphered,
// the tail XORed with 4, 3, 2, 1.
std::vector<std::uint8_t> Enciphered(std::vector<std::uint8_t> bytes) {
  bytes = EncipheredBlocks(std::move(bytes));
  const std::uint8_t tail[4] = {4, 3, 2, 1};
  for (int i = 0; i < 4; ++i) bytes[96 + i] ^= tail[i];
  return bytes;
}

std::vector<std::uint8_t> EncipheredPattern() { return Enciphered(Pattern()); }

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  if (needle.empty() || haystack.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); i += 512) {  // files start on sectors
    if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

// What the driven program shows: its visible top-level windows with their
// titles and, for message boxes, their text. For failure reports.
struct WindowWalk {
  DWORD pid;
  std::string text;
};

BOOL CALLBACK DescribeWindow(HWND hwnd, LPARAM param) {
  auto* w = reinterpret_cast<WindowWalk*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != w->pid || !::IsWindowVisible(hwnd)) return TRUE;
  char title[256] = {}, text[1024] = {};
  ::GetWindowTextA(hwnd, title, sizeof title);
  ::GetDlgItemTextA(hwnd, 0xFFFF, text, sizeof text);
  w->text += std::string(" [") + title + (text[0] != 0 ? std::string(": ") + text : std::string()) + "]";
  return TRUE;
}

std::string VisibleWindows(DWORD processId) {
  WindowWalk walk{processId, {}};
  ::EnumWindows(DescribeWindow, reinterpret_cast<LPARAM>(&walk));
  return walk.text.empty() ? " none" : walk.text;
}

// The drive letters from D: to Y: and what each names. For failure reports.
std::string DefinedDrives() {
  std::string out;
  for (char letter = 'D'; letter <= 'Y'; ++letter) {
    const char name[3] = {letter, ':', 0};
    char target[512] = {};
    if (::QueryDosDeviceA(name, target, sizeof target) != 0) out += std::string(" ") + name + " -> " + target;
  }
  return out.empty() ? " none" : out;
}

// The file-manager window's auto-lock timer: one tick every ten seconds.
constexpr UINT_PTR kAutoLockTimer = 223;

// The program's file-manager window: a top-level window with the program's
// title that holds the Lock button, once it is shown; nullptr after
// timeoutMs.
struct ManagerSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindManagerWindow(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<ManagerSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != s->pid || !::IsWindowVisible(hwnd) || ::GetDlgItem(hwnd, IDC_FM_LOCK) == nullptr) return TRUE;
  s->found = hwnd;
  return FALSE;
}

HWND WaitForManager(DWORD processId, DWORD timeoutMs = 15000, HWND except = nullptr) {
  const DWORD start = ::GetTickCount();
  do {
    ManagerSearch search{processId, nullptr};
    ::EnumWindows(FindManagerWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr && search.found != except) return search.found;
    ::Sleep(20);
  } while (::GetTickCount() - start < timeoutMs);
  return nullptr;
}

// Gives the drive of `letter` a new volume label as a user renaming it
// would. Wine cannot write a FAT volume's label, so the stand-in's control
// channel takes the place of the system's label call, as in the program.
bool RenameDrive(wchar_t letter, const std::string& label) {
  cw::hoststack::ControlClient client;
  return client.Connect("C:\\hoststack.port") && client.SetLabel(static_cast<char>(letter), label).status == 0;
}

// Puts a file-drop list of `paths` on the clipboard, as a file manager's
// Copy does.
bool PutDropListOnClipboard(const std::vector<std::wstring>& paths) {
  std::vector<std::u16string> wide;
  for (const std::wstring& path : paths) wide.push_back(cw::ToU16(path));
  const std::vector<std::uint8_t> block = cw::BuildDropList(wide);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, block.size());
  if (memory == nullptr) return false;
  std::memcpy(::GlobalLock(memory), block.data(), block.size());
  ::GlobalUnlock(memory);
  if (!::OpenClipboard(nullptr)) {
    ::GlobalFree(memory);
    return false;
  }
  ::EmptyClipboard();
  const bool put = ::SetClipboardData(CF_HDROP, memory) != nullptr;
  if (!put) ::GlobalFree(memory);  // the clipboard owns it only once set
  ::CloseClipboard();
  return put;
}

// UTF-8 of a wide text, for failure reports.
std::string Narrow(const std::wstring& w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The volume label of `root` ("Y:\\"), empty when it has none.
std::wstring VolumeLabel(const std::wstring& root) {
  wchar_t label[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) return L"?";
  return label;
}

bool WaitForVolumeLabel(const std::wstring& root, const std::wstring& label) {
  for (int i = 0; i < 150; ++i) {
    if (VolumeLabel(root) == label) return true;
    ::Sleep(20);
  }
  return false;
}

// The login window as the user sees it: shown and larger than the 1 x 1
// pixel it shrinks to while the file-manager window is up.
bool LoginShown(HWND login) {
  RECT r = {};
  return ::IsWindowVisible(login) && ::GetWindowRect(login, &r) && r.right - r.left > 1 && r.bottom - r.top > 1;
}

class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::wstring(kFolder) + L"Cordwain\\";
    drivesBefore_ = ::GetLogicalDrives();
    RemoveFolder();
    ::CreateDirectoryW(kFolder, nullptr);
    ::CreateDirectoryW(work_.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(CW_CORDWAIN_EXE, (std::wstring(kFolder) + L"Cordwain.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(CW_VD_EXE, (work_ + L"vd.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(CW_VPROBE_EXE, (work_ + L"vprobe.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(CW_SEALCORE_DLL, (work_ + L"Sealcore.DLL").c_str(), FALSE));
  }

  void TearDown() override {
    // A program still running is closed as a user would, or ended; either
    // way its drive must be gone before the next test (vprobe unmounts it
    // after a kill), or that test would find the disk device taken.
    if (program_ != nullptr && ::WaitForSingleObject(program_, 0) != WAIT_OBJECT_0) {
      if (HWND login = ::FindWindowW(nullptr, kTitle)) fw::testing::PressButton(login, IDC_LOGIN_CLOSE);
      if (::WaitForSingleObject(program_, 10000) != WAIT_OBJECT_0) ::TerminateProcess(program_, 1);
    }
    const DWORD start = ::GetTickCount();
    while ((::GetLogicalDrives() & ~drivesBefore_) != 0 && ::GetTickCount() - start < 5000) ::Sleep(50);
    // A writer still waiting for its letter is ended.
    if (writer_ != nullptr && ::WaitForSingleObject(writer_, 0) != WAIT_OBJECT_0) ::TerminateProcess(writer_, 1);
    writer_ = nullptr;
    for (HANDLE p : started_) ::CloseHandle(p);
    started_.clear();
    fw::testing::DriveProcess(0);
    if (HWND probe = ::FindWindowW(nullptr, L"Cordwain3.0_DesktopSub")) ::PostMessageW(probe, WM_CLOSE, 0, 0);
    ::Sleep(200);
    RemoveFolder();
  }

  void RemoveFolder() {
    for (const wchar_t* name : {L"vd.exe", L"vprobe.exe", L"Sealcore.DLL", L"Arcpack.DLL", L"vx.img", L"Cordwain.dat",
                               L"vxcfgf.vxf", L"VXlog.log"}) {
      const std::wstring path = work_ + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      for (int i = 0; i < 50 && !::DeleteFileW(path.c_str()) && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
           ++i) {
        ::Sleep(20);
      }
    }
    ::SetFileAttributesW(work_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(work_.c_str());
    ::DeleteFileW((std::wstring(kFolder) + L"Cordwain.exe").c_str());
    ::DeleteFileW((std::wstring(kFolder) + L"early.txt").c_str());
    ::RemoveDirectoryW(kFolder);
  }

  // Starts Cordwain.exe and waits for its login window.
  HWND Start() {
    std::wstring line = L"\"" + std::wstring(kFolder) + L"Cordwain.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, kFolder, &si, &pi)) return nullptr;
    ::CloseHandle(pi.hThread);
    started_.push_back(pi.hProcess);
    program_ = pi.hProcess;
    programId_ = pi.dwProcessId;
    fw::testing::DriveProcess(pi.dwProcessId);
    return fw::testing::WaitForWindow(L"#32770", kTitle, 15000);
  }

  // Types into a dialog's control once the dialog is up and shows the text
  // (a dialog found during its start-up may still set its controls).
  static void Type(HWND dialog, int id, const std::wstring& text) {
    for (int i = 0; i < 500 && !::IsWindowVisible(dialog); ++i) ::Sleep(10);
    for (int i = 0; i < 50; ++i) {
      fw::testing::SetItemText(dialog, id, text);
      ::Sleep(20);
      if (fw::testing::ItemText(dialog, id) == text) return;
    }
  }

  static void ClickLock(HWND login) { fw::testing::ClickThrough(login, IDC_LOGIN_PICTURE); }

  // First start: a new password, then the size dialog with 35 MiB.
  void CreatePasswordAndArea(HWND login) {
    ClickLock(login);
    HWND create = fw::testing::WaitForWindow(L"#32770", L"Create Password", 10000);
    ASSERT_NE(nullptr, create);
    Type(create, IDC_CREATE_FIRST, kPassword);
    Type(create, IDC_CREATE_SECOND, kPassword);
    fw::testing::PressButton(create, IDOK);
    HWND size = fw::testing::WaitForWindow(L"#32770", kSizeTitle, 10000);
    ASSERT_NE(nullptr, size) << "no size dialog";
    Type(size, IDC_SIZE_EDIT, L"35");
    fw::testing::PressButton(size, IDC_SIZE_OK);
    // Formatting shows its progress in the dialog's bar.
    int highest = 0;
    const DWORD start = ::GetTickCount();
    while (::IsWindow(size) && ::GetTickCount() - start < 60000) {
      const int position = static_cast<int>(::SendMessageW(::GetDlgItem(size, IDC_SIZE_PROGRESS), PBM_GETPOS, 0, 0));
      if (position > highest) highest = position;
      ::Sleep(5);
    }
    formatProgressSeen_ = highest;
  }

  // A first start up to the open area: the new password, a 35 MiB area,
  // its letter up and the sector key with the filter. Sets `login_` and
  // `letter_`; fails the test otherwise.
  void OpenFirstArea() {
    const DWORD before = ::GetLogicalDrives();
    login_ = Start();
    ASSERT_NE(nullptr, login_);
    CreatePasswordAndArea(login_);
    letter_ = WaitForNewLetter(before);
    ASSERT_NE(0, letter_) << "no drive letter appeared" << Showing();
    ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(letter_));
    // The highest free letter (Wine keeps Z: for its root).
    for (int i = letter_ - L'A' + 1; i < 26; ++i) EXPECT_TRUE(before & (1u << i)) << static_cast<char>('A' + i);
  }

  // The area after an unlock, on the drive of `letter`: the filter holds
  // its key and the file-manager window is up and has named the drive
  // `label`. The window names the drive as it opens; under Wine that
  // defines the drive once more, and a file opened on it in that moment
  // could miss it, so files of the drive are opened only after this.
  // Sets `manager` to the window when given.
  void WaitForAreaOpen(wchar_t letter, const wchar_t* label = L"CWDISK", HWND* manager = nullptr) {
    ASSERT_TRUE(WaitForKeyHandedOver(letter)) << Showing();
    HWND window = WaitForManager(programId_);
    ASSERT_NE(nullptr, window) << "no file-manager window after the unlock" << Showing();
    const std::wstring root = std::wstring(1, letter) + L":\\";
    EXPECT_TRUE(WaitForVolumeLabel(root, label)) << "label: " << Narrow(VolumeLabel(root)) << Showing();
    if (manager != nullptr) *manager = window;
  }

  void EnterPassword(HWND login, const wchar_t* text) {
    ClickLock(login);
    HWND pane = fw::testing::WaitForChildDialog(login, 10000);
    ASSERT_NE(nullptr, pane) << "no password pane";
    Type(pane, IDC_PANE_PASSWORD, text);
    fw::testing::PressButton(pane, IDOK);
  }

  // The letter that appears beside `before` (the drives there were), or 0.
  static wchar_t WaitForNewLetter(DWORD before, DWORD timeoutMs = kLetterWaitMs) {
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < timeoutMs) {
      const DWORD added = ::GetLogicalDrives() & ~before;
      for (int i = 25; i >= 0; --i) {
        if (added & (1u << i)) return static_cast<wchar_t>(L'A' + i);
      }
      ::Sleep(20);
    }
    return 0;
  }

  static bool WaitForLetterGone(wchar_t letter, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    while (::GetLogicalDrives() & (1u << (letter - L'A'))) {
      if (::GetTickCount() - start > timeoutMs) return false;
      ::Sleep(20);
    }
    return true;
  }

  bool CloseProgram(HWND login) {
    fw::testing::PressButton(login, IDC_LOGIN_CLOSE);
    return ::WaitForSingleObject(program_, 20000) == WAIT_OBJECT_0;
  }

  bool HeaderIsPlain() const {
    const std::vector<std::uint8_t> start = ReadImageStart();
    return start.size() >= 11 && std::memcmp(start.data() + 3, "MSDOS5.0", 8) == 0;
  }

  // Opens the settings window with the file-manager window's button.
  static HWND OpenSettings(HWND manager) {
    ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_SETTINGS, BN_CLICKED), 0);
    return fw::testing::WaitForWindow(L"#32770", L"Settings", 10000);
  }

  // Selects the settings tree's items in turn until the page that holds
  // control `id` shows; that page, or nullptr. A page shows a moment after
  // its item is selected.
  static HWND ShowSettingsPage(HWND settings, int id) {
    const auto shownPage = [&] {
      HWND shown = nullptr;
      for (HWND child = ::FindWindowExW(settings, nullptr, L"#32770", nullptr); child != nullptr;
           child = ::FindWindowExW(settings, child, L"#32770", nullptr)) {
        if (::IsWindowVisible(child)) shown = child;
      }
      return shown;
    };
    HWND tree = ::GetDlgItem(settings, IDC_SETTINGS_TREE);
    for (auto item = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)); item != nullptr;
         item = reinterpret_cast<HTREEITEM>(
             ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
      const HWND before = shownPage();
      ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
      HWND now = nullptr;
      for (int i = 0; i < 150; ++i) {
        now = shownPage();
        if (now != nullptr && (now != before || ::GetDlgItem(now, id) != nullptr)) break;
        ::Sleep(20);
      }
      if (now != nullptr && ::GetDlgItem(now, id) != nullptr) return now;
    }
    return nullptr;
  }

  // OK in the settings window, which closes it.
  void PressOk(HWND settings) {
    ::PostMessageW(settings, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(settings, 10000)) << "OK did not close the settings" << Showing();
  }

  // Lock in the file-manager window, with no file of the drive open: the
  // drive of `letter` goes and the login window comes back.
  void LockWithTheButton(HWND manager, wchar_t letter) {
    ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    ASSERT_TRUE(WaitForLetterGone(letter, 10000)) << "Lock did not take the drive away" << Showing();
    for (int i = 0; i < 250 && !LoginShown(login_); ++i) ::Sleep(20);
    ASSERT_TRUE(LoginShown(login_)) << "the login window did not come back" << Showing();
  }

  // Ticks the check box `id` of a settings page as a click would.
  static void Check(HWND page, int id) {
    ::SendMessageW(::GetDlgItem(page, id), BM_SETCHECK, BST_CHECKED, 0);
    ::SendMessageW(page, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(page, id)));
  }

  std::wstring Image() const { return work_ + L"vx.img"; }

  std::vector<std::uint8_t> ReadImageStart() const {
    std::vector<std::uint8_t> bytes(512);
    fw::UniqueHandle file(::CreateFileW(Image().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    DWORD got = 0;
    if (!file || !::ReadFile(file.get(), bytes.data(), 512, &got, nullptr)) got = 0;
    bytes.resize(got);
    return bytes;
  }

  std::wstring work_;
  HWND login_ = nullptr;
  wchar_t letter_ = 0;
  DWORD drivesBefore_ = 0;
  std::string Showing() const {
    return "; windows shown:" + VisibleWindows(programId_) + "; drives:" + DefinedDrives();
  }

  HANDLE program_ = nullptr;
  HANDLE writer_ = nullptr;
  DWORD programId_ = 0;
  std::vector<HANDLE> started_;
  int formatProgressSeen_ = 0;
};

TEST_F(Vault, FirstStartCreatesTheAreaAndARestartReopensIt) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  HWND login = login_;
  const wchar_t letter = letter_;
  EXPECT_GT(formatProgressSeen_, 0) << "no formatting progress was shown";

  const std::wstring root = std::wstring(1, letter) + L":\\";
  // The header is plain while the area is open.
  {
    const std::vector<std::uint8_t> start = ReadImageStart();
    ASSERT_GE(start.size(), 11u);
    EXPECT_EQ(0, std::memcmp(start.data() + 3, "MSDOS5.0", 8)) << "the header is not plain while open";
  }

  const std::vector<std::uint8_t> plain = Pattern();
  ASSERT_TRUE(WriteFileBytes(root + L"docs.txt", plain));
  EXPECT_EQ(plain, ReadFileBytes(root + L"docs.txt")) << "read back through the drive";

  // Every program of the prefix gets the drive's volume information, the
  // area's serial among it, and lists the drive.
  {
    const std::vector<std::uint8_t> start = ReadImageStart();
    ASSERT_GE(start.size(), 71u);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%02x%02x-%02x%02x", start[70], start[69], start[68], start[67]);
    const std::wstring outputPath = L"C:\\cwvault_cmd.txt";
    std::string output;
    EXPECT_EQ(0u, cw::testing::RunCmd(std::wstring(L"vol ") + letter + L":", outputPath, &output)) << output;
    for (char& c : output) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(std::string::npos, output.find(serial)) << output;
    EXPECT_EQ(0u, cw::testing::RunCmd(L"dir " + root, outputPath, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("docs.txt")) << output;
  }

  // Closing unmounts, removes the letter and enciphers the header again.
  ASSERT_TRUE(CloseProgram(login));
  EXPECT_TRUE(WaitForLetterGone(letter, 5000));
  std::vector<std::uint8_t> image = ReadFileBytes(Image());
  ASSERT_EQ(35u << 20, image.size());
  EXPECT_NE(0, std::memcmp(image.data() + 3, "MSDOS5.0", 8)) << "the header was left plain";
  EXPECT_TRUE(Contains(image, EncipheredPattern())) << "the file does not lie enciphered in the image";
  EXPECT_FALSE(Contains(image, plain)) << "the file lies plain in the image";

  // A new password leaves "Write log" off: that session logged nothing.
  const std::wstring logPath = work_ + L"VXlog.log";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(logPath.c_str())) << "logged with \"Write log\" off";
  // Switched on (option bit 0x80) for the next session.
  std::vector<std::uint8_t> record = ReadFileBytes(work_ + L"Cordwain.dat");
  ASSERT_EQ(76u, record.size());
  record[6] |= 0x80;
  ASSERT_TRUE(WriteFileBytes(work_ + L"Cordwain.dat", record));

  // The right password opens the same area again, with the file intact.
  const DWORD beforeRestart = ::GetLogicalDrives();
  login = Start();
  ASSERT_NE(nullptr, login);
  const DWORD entered = ::GetTickCount();
  EnterPassword(login, kPassword);
  const wchar_t again = WaitForNewLetter(beforeRestart);
  ASSERT_NE(0, again) << "the area was not mounted again" << Showing();
  ASSERT_TRUE(WaitForKeyHandedOver(again)) << Showing();
  std::printf("[ figure ] password to drive letter: %lu ms\n", static_cast<unsigned long>(::GetTickCount() - entered));
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(again));
  EXPECT_EQ(plain, ReadFileBytes(std::wstring(1, again) + L":\\docs.txt"));
  ASSERT_TRUE(CloseProgram(login));
  EXPECT_TRUE(WaitForLetterGone(again, 5000));

  // The session in the activity log: the password, the unlock, the close.
  const std::vector<cw::LogRecord> logged = cw::testing::ReadLogRecords(ReadFileBytes(logPath));
  std::vector<std::pair<std::u16string, int>> lines;
  for (const cw::LogRecord& r : logged) lines.push_back({r.text, r.code});
  EXPECT_EQ((std::vector<std::pair<std::u16string, int>>{
                {u"Correct password.", 1}, {u"Open Cordwain.", 0}, {u"Close Cordwain.", 0}}),
            lines);
}

// A program of the prefix that writes to the drive the moment its letter
// appears at login: the drive must not take anything before the filter
// holds the key, so every file it wrote reads back after the next login
// and lies enciphered in the image.
TEST_F(Vault, WritesMadeTheMomentTheLetterAppearsAreEnciphered) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  ASSERT_TRUE(CloseProgram(login_));
  ASSERT_TRUE(WaitForLetterGone(letter, 5000));

  // The writer waits for the letter; the login mounts the area on it again.
  const std::wstring report = std::wstring(kFolder) + L"early.txt";
  std::wstring line = L"\"" + std::wstring(CW_EARLY_WRITER_EXE) + L"\" " + std::wstring(1, letter) + L" \"" +
                      report + L"\" 25";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, kFolder, &si, &pi))
      << ::GetLastError();
  ::CloseHandle(pi.hThread);
  started_.push_back(pi.hProcess);
  writer_ = pi.hProcess;
  HWND login = Start();
  ASSERT_NE(nullptr, login);
  EnterPassword(login, kPassword);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 60000)) << "the writer did not finish" << Showing();
  DWORD writerExit = 1;
  ::GetExitCodeProcess(pi.hProcess, &writerExit);
  ASSERT_EQ(0u, writerExit) << "the writer wrote nothing" << Showing();
  ASSERT_EQ(letter, WaitForNewLetter(drivesBefore_)) << "the area came back on another letter";
  ASSERT_TRUE(WaitForKeyHandedOver(letter)) << Showing();
  const std::vector<std::uint8_t> listed = ReadFileBytes(report);
  std::vector<int> written;
  int n = 0;
  for (const std::uint8_t c : listed) {
    if (c == '\n') {
      written.push_back(n);
      n = 0;
    } else {
      n = n * 10 + (c - '0');
    }
  }
  ASSERT_FALSE(written.empty());
  ASSERT_TRUE(CloseProgram(login));
  ASSERT_TRUE(WaitForLetterGone(letter, 5000));

  // A new login: every file reads back as written.
  const DWORD before = ::GetLogicalDrives();
  login = Start();
  ASSERT_NE(nullptr, login);
  EnterPassword(login, kPassword);
  ASSERT_EQ(letter, WaitForNewLetter(before)) << Showing();
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(letter));
  const std::wstring root = std::wstring(1, letter) + L":\\";
  for (const int i : written) {
    EXPECT_EQ(cw::testing::EarlyWriterContent(i), ReadFileBytes(root + L"early" + std::to_wstring(i) + L".bin"))
        << "file " << i << " of " << written.size() << " reads back changed";
  }
  ASSERT_TRUE(CloseProgram(login));
  ASSERT_TRUE(WaitForLetterGone(letter, 5000));

  // And each lies enciphered in the image, none plain.
  const std::vector<std::uint8_t> image = ReadFileBytes(Image());
  for (const int i : written) {
    const std::vector<std::uint8_t> plain = cw::testing::EarlyWriterContent(i);
    EXPECT_TRUE(Contains(image, Enciphered(plain))) << "file " << i << " does not lie enciphered";
    EXPECT_FALSE(Contains(image, plain)) << "file " << i << " lies plain";
  }
}

// An area whose serial no longer matches the record is refused as damaged;
// the user is asked whether to create it again, and OK leads to the size
// dialog for a new one.
TEST_F(Vault, AnAreaWithAnotherSerialIsRefusedAndOfferedForRecreation) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  HWND login = login_;
  const wchar_t letter = letter_;
  ASSERT_TRUE(CloseProgram(login));
  ASSERT_TRUE(WaitForLetterGone(letter, 5000));

  // The record's volume serial (bytes 8..11) changed behind the program.
  const std::wstring recordPath = work_ + L"Cordwain.dat";
  std::vector<std::uint8_t> record = ReadFileBytes(recordPath);
  ASSERT_GE(record.size(), 12u);
  record[8] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(recordPath, record));

  login = Start();
  ASSERT_NE(nullptr, login);
  EnterPassword(login, kPassword);
  const MessageBoxSeen damaged = AnswerMessageBox(IDOK, 15000);
  ASSERT_NE(nullptr, damaged.hwnd) << "no question" << Showing();
  EXPECT_EQ(L"Your security area has been damaged.     \n\nDo you want to create the security area again? ",
            damaged.text);
  EXPECT_EQ((std::vector<int>{IDOK, IDCANCEL}), damaged.buttons);
  HWND size = fw::testing::WaitForWindow(L"#32770", kSizeTitle, 10000);
  ASSERT_NE(nullptr, size) << "no size dialog for the new area" << Showing();
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(Image().c_str())) << "the damaged image was kept";
  fw::testing::PressButton(size, IDCANCEL);
  EXPECT_TRUE(fw::testing::WaitForWindowGone(size));
  EXPECT_TRUE(CloseProgram(login));
  EXPECT_EQ(drivesBefore_, ::GetLogicalDrives()) << "a drive was left behind";
}

// Cordwain killed while the area is mounted: vprobe unmounts the drive, and
// what was written before lies in the image, which stays consistent (the
// script checks a copy with fsck.fat).
TEST_F(Vault, KillingTheProgramMakesTheProbeUnmountTheDrive) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  const std::wstring root = std::wstring(1, letter) + L":\\";
  ASSERT_TRUE(::CreateDirectoryW((root + L"papers").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(root + L"papers\\docs.txt", Pattern()));

  ASSERT_TRUE(::TerminateProcess(program_, 9));
  ::WaitForSingleObject(program_, 5000);
  const DWORD killed = ::GetTickCount();
  EXPECT_TRUE(WaitForLetterGone(letter, 5000)) << "vprobe did not unmount the drive";
  std::printf("[ figure ] kill to letter gone: %lu ms\n", static_cast<unsigned long>(::GetTickCount() - killed));

  const std::vector<std::uint8_t> image = ReadFileBytes(Image());
  EXPECT_TRUE(Contains(image, EncipheredPattern())) << "the file written before the kill is lost";
  ASSERT_TRUE(WriteFileBytes(CW_CHECK_COPY, image));
  ASSERT_GE(image.size(), 11u);
  EXPECT_EQ(0, std::memcmp(image.data() + 3, "MSDOS5.0", 8)) << "a kill leaves the header as it was while open";
}

// The header a kill left plain is enciphered as soon as the program starts
// again, before its login window shows, and the password still opens the
// area with its files. Started again at once after a kill, the program
// lets the killed instance's vprobe unmount that drive first.
TEST_F(Vault, AStartAfterAKillEnciphersTheHeaderLeftPlain) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  ASSERT_TRUE(WriteFileBytes(std::wstring(1, letter) + L":\\docs.txt", Pattern()));
  ASSERT_TRUE(::TerminateProcess(program_, 9));
  ::WaitForSingleObject(program_, 5000);
  ASSERT_TRUE(WaitForLetterGone(letter, 5000)) << "vprobe did not unmount the drive";
  ASSERT_TRUE(HeaderIsPlain()) << "the killed program left no plain header";

  const DWORD beforeRestart = ::GetLogicalDrives();
  HWND login = Start();
  ASSERT_NE(nullptr, login) << Showing();
  EXPECT_FALSE(HeaderIsPlain()) << "the header was still plain when the login window showed";
  EnterPassword(login, kPassword);
  const wchar_t again = WaitForNewLetter(beforeRestart);
  ASSERT_NE(0, again) << "the password no longer opens the area" << Showing();
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(again));
  EXPECT_EQ(Pattern(), ReadFileBytes(std::wstring(1, again) + L":\\docs.txt"));
  EXPECT_TRUE(HeaderIsPlain()) << "the header is not plain while open";

  // Killed again and started at once, before its vprobe has looked.
  ASSERT_TRUE(::TerminateProcess(program_, 9));
  ::WaitForSingleObject(program_, 5000);
  login = Start();
  ASSERT_NE(nullptr, login) << Showing();
  EXPECT_EQ(0u, ::GetLogicalDrives() & (1u << (again - L'A'))) << "the killed program's drive is still there" << Showing();
  EXPECT_FALSE(HeaderIsPlain()) << "the header was still plain when the login window showed";
  ASSERT_TRUE(CloseProgram(login));
  EXPECT_EQ(drivesBefore_, ::GetLogicalDrives()) << "a drive was left behind";
}

// The unlocked area in its file-manager window: Lock with a file of the
// drive held open asks first (No keeps the drive, Yes locks), the login
// window comes back, the next unlock shows the same area with its files in
// a new window, and Close ends the program and takes the drive away.
TEST_F(Vault, TheFileManagerWindowLocksAndClosesTheArea) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  HWND manager = WaitForManager(programId_);
  ASSERT_NE(nullptr, manager) << "no file-manager window after the unlock" << Showing();
  EXPECT_EQ(std::wstring(kTitle), fw::testing::WindowText(manager));
  // The login window shrinks out of sight right after the window shows.
  for (int i = 0; i < 250 && LoginShown(login_); ++i) ::Sleep(20);
  EXPECT_FALSE(LoginShown(login_)) << "the login window is still shown";
  // The drive carries the default name of a new record (OpenFirstArea saw
  // it); a name the user gives it while it is open is the area's name from
  // then on.
  const std::wstring root = std::wstring(1, letter) + L":\\";
  EXPECT_TRUE(RenameDrive(letter, "TRAVEL DOCS"));

  const std::wstring file = std::wstring(1, letter) + L":\\docs.txt";
  ASSERT_TRUE(WriteFileBytes(file, Pattern()));
  {
    fw::UniqueHandle held(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                        nullptr));
    ASSERT_TRUE(held.valid());
    ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    const MessageBoxSeen no = AnswerMessageBox(IDNO, 15000);
    ASSERT_NE(nullptr, no.hwnd) << "Lock with a file open did not ask" << Showing();
    EXPECT_EQ(L"Files in Cordwain or Cordwain virtual drive are currently open.\n\n\nIf you close the program now, "
              L"the files may be damaged.   \n\nAre you sure you want to close?",
              no.text);
    ::Sleep(300);
    EXPECT_TRUE(::GetLogicalDrives() & (1u << (letter - L'A'))) << "No took the drive away";
    EXPECT_TRUE(::IsWindowVisible(manager));
    EXPECT_FALSE(LoginShown(login_));

    ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
    ASSERT_NE(nullptr, AnswerMessageBox(IDYES, 15000).hwnd) << "the second Lock did not ask" << Showing();
    EXPECT_TRUE(WaitForLetterGone(letter, 10000)) << "Yes did not take the drive away" << Showing();
  }
  EXPECT_TRUE(fw::testing::WaitForWindowGone(manager, 5000)) << "the locked window stayed";
  for (int i = 0; i < 250 && !LoginShown(login_); ++i) ::Sleep(20);
  EXPECT_TRUE(LoginShown(login_)) << "the login window did not come back" << Showing();
  EXPECT_FALSE(HeaderIsPlain()) << "the lock left the header plain";

  // The next unlock: the same area, its file, a new window.
  const DWORD before = ::GetLogicalDrives();
  EnterPassword(login_, kPassword);
  const wchar_t again = WaitForNewLetter(before);
  ASSERT_EQ(letter, again) << Showing();
  HWND next = nullptr;
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(again, L"TRAVEL DOCS", &next));
  for (int i = 0; i < 250 && LoginShown(login_); ++i) ::Sleep(20);
  EXPECT_FALSE(LoginShown(login_));
  EXPECT_EQ(Pattern(), ReadFileBytes(file));

  // A "Recycled" folder that turns up at the drive's root (as the shell
  // makes one when a file of the drive is deleted) goes again.
  const std::wstring recycled = std::wstring(1, letter) + L":\\Recycled";
  ASSERT_TRUE(::CreateDirectoryW(recycled.c_str(), nullptr));
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    ::Sleep(20);
    gone = ::GetFileAttributesW(recycled.c_str()) == INVALID_FILE_ATTRIBUTES;
  }
  EXPECT_TRUE(gone) << "the Recycled folder stayed" << Showing();
  EXPECT_EQ(Pattern(), ReadFileBytes(file)) << "removing Recycled touched the user's file";

  // Close ends the program; the drive goes with it.
  ::PostMessageW(next, WM_COMMAND, MAKEWPARAM(IDC_FM_CLOSE, BN_CLICKED), 0);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program_, 20000)) << "Close did not end the program" << Showing();
  EXPECT_TRUE(WaitForLetterGone(letter, 5000));
  EXPECT_EQ(drivesBefore_, ::GetLogicalDrives()) << "a drive was left behind";
  // The saved record keeps the drive's name for the next start (UTF-16 at
  // offset 28).
  const std::vector<std::uint8_t> record = ReadFileBytes(work_ + L"Cordwain.dat");
  ASSERT_EQ(76u, record.size());
  const auto* field = reinterpret_cast<const wchar_t*>(record.data() + 28);
  const std::wstring label(field, ::wcsnlen(field, 24));
  EXPECT_EQ(L"TRAVEL DOCS", label);
}

// The password change of the settings window, in the running program: after
// OK and a lock the old password is refused, the new one opens the same
// area with its file.
TEST_F(Vault, APasswordChangedInTheSettingsOpensTheAreaInsteadOfTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  HWND manager = WaitForManager(programId_);
  ASSERT_NE(nullptr, manager) << Showing();
  const std::wstring file = std::wstring(1, letter) + L":\\kept.txt";
  ASSERT_TRUE(WriteFileBytes(file, Pattern()));

  HWND settings = OpenSettings(manager);
  ASSERT_NE(nullptr, settings) << "Settings opened nothing" << Showing();
  HWND page = ShowSettingsPage(settings, IDC_PASSWORD_OLD);
  ASSERT_NE(nullptr, page) << "the Password page did not show" << Showing();
  const wchar_t kNewPassword[] = L"Changed77";
  Type(page, IDC_PASSWORD_OLD, kPassword);
  Type(page, IDC_PASSWORD_NEW, kNewPassword);
  Type(page, IDC_PASSWORD_CONFIRM, kNewPassword);
  ASSERT_NO_FATAL_FAILURE(PressOk(settings));

  ASSERT_NO_FATAL_FAILURE(LockWithTheButton(manager, letter));

  // The old password is wrong now and opens nothing.
  const DWORD before = ::GetLogicalDrives();
  EnterPassword(login_, kPassword);
  const MessageBoxSeen wrong = AnswerMessageBox(IDOK, 10000);
  ASSERT_NE(nullptr, wrong.hwnd) << "the old password was not refused" << Showing();
  EXPECT_EQ(L"The password you entered is incorrect. Check if the Caps Lock is on as the password is "
            L"case-sensitive.",
            wrong.text);
  ::Sleep(500);
  EXPECT_EQ(before, ::GetLogicalDrives()) << "the old password mounted a drive";

  // The new one opens the same area, its file intact.
  EnterPassword(login_, kNewPassword);
  const wchar_t again = WaitForNewLetter(before);
  ASSERT_EQ(letter, again) << Showing();
  HWND next = nullptr;
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(again, L"CWDISK", &next));
  EXPECT_EQ(Pattern(), ReadFileBytes(file));
  ::PostMessageW(next, WM_COMMAND, MAKEWPARAM(IDC_FM_CLOSE, BN_CLICKED), 0);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program_, 20000)) << "Close did not end the program" << Showing();
  EXPECT_TRUE(WaitForLetterGone(letter, 5000));
}


// The settings window of the running program on the open area: every page
// shows, Capacity gives the vault drive's own sizes, the Logs page lists
// the events since "Write log" went on, newest first, and Delete All empties
// it; "Auto lock" with one minute locks after the sixth tick of its timer
// and not before.
TEST_F(Vault, TheSettingsShowTheAreasCapacityAndLogAndAutoLockLocksIt) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t letter = letter_;
  HWND manager = WaitForManager(programId_);
  ASSERT_NE(nullptr, manager) << Showing();
  const std::wstring root = std::wstring(1, letter) + L":\\";
  ASSERT_TRUE(WriteFileBytes(root + L"big.bin", std::vector<std::uint8_t>(3u << 20, 0x5A)));

  HWND settings = OpenSettings(manager);
  ASSERT_NE(nullptr, settings) << "Settings opened nothing" << Showing();
  for (int id : {IDC_PASSWORD_OLD, IDC_ABOUT_VERSION, IDC_LOG_LIST}) {
    EXPECT_NE(nullptr, ShowSettingsPage(settings, id)) << "no page with control " << id << Showing();
  }
  HWND capacity = ShowSettingsPage(settings, IDC_CAPACITY_TOTAL);
  ASSERT_NE(nullptr, capacity) << "the Capacity page did not show" << Showing();
  for (int i = 0; i < 250 && fw::testing::ItemText(capacity, IDC_CAPACITY_TOTAL).empty(); ++i) ::Sleep(20);
  ULARGE_INTEGER available = {}, total = {}, free = {};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free));
  EXPECT_EQ(L"Used: " + cw::ToWide(cw::FormatFileSize(total.QuadPart - free.QuadPart)),
            fw::testing::ItemText(capacity, IDC_CAPACITY_USED));
  EXPECT_EQ(L"Free: " + cw::ToWide(cw::FormatFileSize(free.QuadPart)),
            fw::testing::ItemText(capacity, IDC_CAPACITY_FREE));
  EXPECT_EQ(L"Capacity: " + cw::ToWide(cw::FormatFileSize(total.QuadPart)),
            fw::testing::ItemText(capacity, IDC_CAPACITY_TOTAL));

  HWND logs = ShowSettingsPage(settings, IDC_LOG_WRITE);
  ASSERT_NE(nullptr, logs) << Showing();
  Check(logs, IDC_LOG_WRITE);
  HWND general = ShowSettingsPage(settings, IDC_GENERAL_AUTO_LOCK);
  ASSERT_NE(nullptr, general) << Showing();
  Check(general, IDC_GENERAL_AUTO_LOCK);
  Type(general, IDC_GENERAL_MINUTES, L"1");
  ASSERT_NO_FATAL_FAILURE(PressOk(settings));

  // A lock and an unlock with the log on.
  ASSERT_NO_FATAL_FAILURE(LockWithTheButton(manager, letter));
  const DWORD before = ::GetLogicalDrives();
  EnterPassword(login_, kPassword);
  ASSERT_EQ(letter, WaitForNewLetter(before)) << Showing();
  ASSERT_NO_FATAL_FAILURE(WaitForAreaOpen(letter, L"CWDISK", &manager));

  settings = OpenSettings(manager);
  ASSERT_NE(nullptr, settings) << Showing();
  logs = ShowSettingsPage(settings, IDC_LOG_LIST);
  ASSERT_NE(nullptr, logs) << Showing();
  std::vector<std::wstring> texts;
  for (const auto& row : cw::testing::RemoteListRows(program_, ::GetDlgItem(logs, IDC_LOG_LIST), 3))
    texts.push_back(row[2]);
  EXPECT_EQ((std::vector<std::wstring>{L"Open Cordwain.", L"Correct password.", L"Close Cordwain."}), texts);
  const std::wstring logPath = work_ + L"VXlog.log";
  ::PostMessageW(logs, WM_COMMAND, MAKEWPARAM(IDC_LOG_DELETE_ALL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(logs, IDC_LOG_DELETE_ALL)));
  EXPECT_EQ(L"Are you sure you want to delete all logs?", AnswerMessageBox(IDYES, 10000).text) << Showing();
  for (int i = 0; i < 250 && ::GetFileAttributesW(logPath.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(20);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(logPath.c_str())) << "Delete All left the log file";
  EXPECT_TRUE(cw::testing::RemoteListRows(program_, ::GetDlgItem(logs, IDC_LOG_LIST), 3).empty());
  ::PostMessageW(settings, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  ASSERT_TRUE(fw::testing::WaitForWindowGone(settings, 10000)) << Showing();

  // Auto lock: the timer's ticks driven from here (one every ten seconds
  // in the running program); five leave the area open, the sixth locks it.
  for (int i = 0; i < 5; ++i) ::PostMessageW(manager, WM_TIMER, kAutoLockTimer, 0);
  ::Sleep(1000);
  EXPECT_TRUE(::GetLogicalDrives() & (1u << (letter - L'A'))) << "locked before the sixth tick";
  EXPECT_TRUE(::IsWindowVisible(manager));
  ::PostMessageW(manager, WM_TIMER, kAutoLockTimer, 0);
  EXPECT_TRUE(WaitForLetterGone(letter, 10000)) << "the sixth tick did not lock" << Showing();
  for (int i = 0; i < 250 && !LoginShown(login_); ++i) ::Sleep(20);
  EXPECT_TRUE(LoginShown(login_)) << "the login window did not come back" << Showing();
  std::vector<std::pair<std::u16string, int>> lines;
  for (const cw::LogRecord& r : cw::testing::ReadLogRecords(ReadFileBytes(logPath))) lines.push_back({r.text, r.code});
  EXPECT_EQ((std::vector<std::pair<std::u16string, int>>{{u"Close Cordwain.", 0}}), lines);
  ASSERT_TRUE(CloseProgram(login_));
  EXPECT_EQ(drivesBefore_, ::GetLogicalDrives()) << "a drive was left behind";
}

// ---------------------------------------------------------------------------
// The file manager at work: files brought in from C: through the window's own
// dialogs, shown, sorted, renamed, deleted, found and taken out again.

const wchar_t kImportFolder[] = L"C:\\cwvault_in";
const wchar_t kExportFolder[] = L"C:\\cwvault_out";
const wchar_t kFillFolder[] = L"C:\\cwvault_fill";
// A sparse file of 4 GiB the script makes on the host side.
const wchar_t kHugeFolder[] = L"C:\\cwvault_big";
const wchar_t kHugeName[] = L"huge.bin";

// A file to import: its folder below kImportFolder ("" or "docs"), name,
// size and local modification time.
struct SourceFile {
  const wchar_t* folder;
  const wchar_t* name;
  std::size_t size;
  WORD year, month, day, hour, minute;
};

const SourceFile kSources[] = {
    {L"", L"notes.txt", 100, 2024, 3, 10, 12, 0},
    {L"", L"\u00dcn\u00efc\u00f8d\u00e9 r\u00e9sum\u00e9.txt", 5000, 2024, 3, 12, 23, 59},
    {L"", L"\u65e5\u672c\u8a9e\u30e1\u30e2.txt", 2000, 2024, 3, 12, 0, 0},
    {L"", L"empty.dat", 0, 2024, 3, 9, 8, 30},
    {L"", L"big.bin", 3 * 1024 * 1024 + 512 * 1024, 2024, 3, 11, 9, 15},
    {L"docs", L"report.txt", 3000, 2024, 3, 13, 10, 0},
    {L"docs", L"small.txt", 10, 2024, 3, 14, 10, 0},
};

std::vector<std::uint8_t> SourceBytes(const SourceFile& f) {
  std::vector<std::uint8_t> bytes(f.size);
  const std::size_t seed = std::wcslen(f.name);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
  return bytes;
}

std::wstring SourcePath(const SourceFile& f) {
  return std::wstring(kImportFolder) + (f.folder[0] != 0 ? L"\\" + std::wstring(f.folder) : L"") + L"\\" + f.name;
}

bool SetLocalModified(const std::wstring& path, const SourceFile& f) {
  SYSTEMTIME local = {};
  local.wYear = f.year;
  local.wMonth = f.month;
  local.wDay = f.day;
  local.wHour = f.hour;
  local.wMinute = f.minute;
  FILETIME localTime = {}, utc = {};
  if (!::SystemTimeToFileTime(&local, &localTime) || !::LocalFileTimeToFileTime(&localTime, &utc)) return false;
  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return file && ::SetFileTime(file.get(), nullptr, nullptr, &utc);
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    if (done()) return true;
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(20);
  }
}

// A visible window of class "#32770" of process `pid` for which `match`
// holds; nullptr after timeoutMs.
struct DialogSearch {
  DWORD pid;
  std::function<bool(HWND)> match;
  HWND found;
};

BOOL CALLBACK FindDialogProc(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<DialogSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[32] = {};
  ::GetClassNameW(hwnd, cls, 32);
  if (pid != s->pid || !::IsWindowVisible(hwnd) || std::wcscmp(cls, L"#32770") != 0 || !s->match(hwnd)) return TRUE;
  s->found = hwnd;
  return FALSE;
}

HWND WaitForDialog(DWORD pid, const std::function<bool(HWND)>& match, DWORD timeoutMs) {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        DialogSearch s{pid, match, nullptr};
        ::EnumWindows(FindDialogProc, reinterpret_cast<LPARAM>(&s));
        found = s.found;
        return found != nullptr;
      },
      timeoutMs);
  return found;
}

struct ClassHunt {
  const wchar_t* cls;
  HWND found;
};

BOOL CALLBACK HuntClass(HWND child, LPARAM param) {
  auto* h = reinterpret_cast<ClassHunt*>(param);
  wchar_t name[64] = {};
  ::GetClassNameW(child, name, 64);
  if (std::wcscmp(name, h->cls) != 0) return TRUE;
  h->found = child;
  return FALSE;
}

// The first child window of `parent` (at any depth) of class `cls`.
HWND ChildOfClass(HWND parent, const wchar_t* cls) {
  ClassHunt hunt{cls, nullptr};
  ::EnumChildWindows(parent, HuntClass, reinterpret_cast<LPARAM>(&hunt));
  return hunt.found;
}

class VaultFiles : public Vault {
 protected:
  void SetUp() override {
    Vault::SetUp();
    cw::DeleteFolderRaw(kImportFolder);
    cw::DeleteFolderRaw(kExportFolder);
    cw::DeleteFolderRaw(kFillFolder);
    ASSERT_TRUE(::CreateDirectoryW(kImportFolder, nullptr));
    ASSERT_TRUE(::CreateDirectoryW((std::wstring(kImportFolder) + L"\\docs").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(kExportFolder, nullptr));
    ASSERT_TRUE(::CreateDirectoryW(kFillFolder, nullptr));
    for (const SourceFile& f : kSources) {
      ASSERT_TRUE(WriteFileBytes(SourcePath(f), SourceBytes(f)));
      ASSERT_TRUE(SetLocalModified(SourcePath(f), f));
    }
  }

  void TearDown() override {
    Vault::TearDown();
    cw::DeleteFolderRaw(kImportFolder);
    cw::DeleteFolderRaw(kExportFolder);
    cw::DeleteFolderRaw(kFillFolder);
  }

  HWND List() const { return ::GetDlgItem(manager_, IDC_FM_LIST); }
  HWND Tree() const { return ::GetDlgItem(manager_, IDC_FM_TREE); }
  std::wstring Root() const { return std::wstring(1, letter_) + L":\\"; }

  std::vector<std::vector<std::wstring>> Rows() const { return cw::testing::RemoteListRows(program_, List(), 4); }

  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const auto& row : Rows()) names.push_back(row[0]);
    return names;
  }

  int RowOf(const std::wstring& name) const {
    const std::vector<std::wstring> names = Names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }

  std::string NamesText() const {
    std::string out;
    for (const std::wstring& n : Names()) out += " [" + Narrow(n) + "]";
    return out.empty() ? " none" : out;
  }

  // The list shows exactly `names` (in any order).
  bool WaitForNames(std::vector<std::wstring> names, DWORD timeoutMs = 10000) const {
    std::sort(names.begin(), names.end());
    return WaitUntil(
        [&] {
          std::vector<std::wstring> shown = Names();
          std::sort(shown.begin(), shown.end());
          return shown == names;
        },
        timeoutMs);
  }

  void Command(int id) const { ::PostMessageW(manager_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

  // Import through the window's open-file dialog: the folder typed into the
  // file-name box and confirmed, which opens it, then the names, quoted.
  void ImportThroughDialog(const std::wstring& folder, const std::vector<std::wstring>& names) {
    Command(IDC_FM_IMPORT);
    HWND open = WaitForDialog(
        programId_, [](HWND h) { return fw::testing::WindowText(h) == L"Open"; }, 15000);
    ASSERT_NE(nullptr, open) << "Import showed no open-file dialog" << Showing();
    HWND box = ::GetDlgItem(open, 0x47c);                 // the file-name combo box
    if (box == nullptr) box = ::GetDlgItem(open, 0x480);  // or the plain edit
    ASSERT_NE(nullptr, box) << "the open-file dialog has no file-name box";
    ::SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()));
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0, SMTO_NORMAL, 10000, &ignored);
    ASSERT_TRUE(::IsWindow(open)) << "typing the folder ended the dialog" << Showing();
    std::wstring typed;
    for (const std::wstring& name : names) typed += (names.size() > 1 ? L"\"" + name + L"\" " : name);
    ::SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    ::PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ASSERT_TRUE(fw::testing::WaitForWindowGone(open, 10000)) << "the open-file dialog stayed" << Showing();
  }

  // Answers the shell's question (a dialog with a Yes button); its text.
  std::wstring AnswerShellYes() {
    HWND box = WaitForDialog(
        programId_, [](HWND h) { return ::GetDlgItem(h, IDYES) != nullptr; }, 10000);
    if (box == nullptr) return L"(no question)";
    std::wstring text = fw::testing::WindowText(box);
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDYES)));
    fw::testing::WaitForWindowGone(box, 5000);
    return text;
  }

  // A click on the list's header over column `column`.
  void ClickHeader(int column) const {
    HWND header = ChildOfClass(List(), WC_HEADERW);
    const RECT r = cw::testing::RemoteHeaderItemRect(program_, header, column);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ::PostMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::PostMessageW(header, WM_LBUTTONUP, 0, at);
  }

  // Turns "Write log" on in the settings window.
  void TurnLogOn() {
    HWND settings = OpenSettings(manager_);
    ASSERT_NE(nullptr, settings) << Showing();
    HWND page = ShowSettingsPage(settings, IDC_LOG_WRITE);
    ASSERT_NE(nullptr, page) << "no page with the Write log box";
    Check(page, IDC_LOG_WRITE);
    ASSERT_NO_FATAL_FAILURE(PressOk(settings));
  }

  // The tree's item for `name` below `parent`, waiting for it to show.
  HTREEITEM WaitForTreeChild(HTREEITEM parent, const std::wstring& name, DWORD timeoutMs = 10000) const {
    HTREEITEM found = nullptr;
    WaitUntil(
        [&] {
          for (const auto& child : cw::testing::RemoteTreeChildren(program_, Tree(), parent)) {
            if (child.text == name) found = child.item;
          }
          return found != nullptr;
        },
        timeoutMs);
    return found;
  }

  // The folder browser's item whose text holds `part`, searched below
  // `parent` down to `depth` levels, each level opened as the user would.
  HTREEITEM FindBrowserItem(HWND tree, HTREEITEM parent, const std::wstring& part, int depth) const {
    if (parent != nullptr) ::SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent));
    const auto children = cw::testing::RemoteTreeChildren(program_, tree, parent);
    for (const auto& child : children) {
      if (child.text.find(part) != std::wstring::npos) return child.item;
    }
    if (depth <= 0) return nullptr;
    for (const auto& child : children) {
      if (HTREEITEM deeper = FindBrowserItem(tree, child.item, part, depth - 1)) return deeper;
    }
    return nullptr;
  }

  HWND manager_ = nullptr;
};

// The record of a shown row for the order checks: name and type as shown,
// the rest from the vault itself.
cw::FileItem FactsOf(const std::wstring& folder, const std::vector<std::wstring>& row) {
  cw::FileItem item;
  item.name = cw::ToU16(row[0]);
  item.shownName = item.name;
  item.type = cw::ToU16(row[2]);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (::GetFileAttributesExW((folder + row[0]).c_str(), GetFileExInfoStandard, &data)) {
    item.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? cw::kFileItemFolder : 0;
    item.size = data.nFileSizeLow;
    item.modified = static_cast<std::int64_t>(
        ((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime) /
        10000000);
  }
  return item;
}

TEST_F(VaultFiles, TheWindowImportsShowsSortsChangesFindsAndExportsTheVaultsFiles) {
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  manager_ = WaitForManager(programId_);
  ASSERT_NE(nullptr, manager_) << "no file-manager window" << Showing();
  ASSERT_NO_FATAL_FAILURE(TurnLogOn());
  const DWORD started = ::GetTickCount();

  // Refusals before anything is copied: a file of 4 GiB, and a selection
  // one byte larger than the area's free space. (The boxes' icons are
  // system icons, whose handles differ from process to process under Wine;
  // the window's own tests check them.)
  {
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((std::wstring(kHugeFolder) + L"\\" + kHugeName).c_str()))
        << "the script made no 4 GiB file";
    ASSERT_NO_FATAL_FAILURE(ImportThroughDialog(kHugeFolder, {kHugeName}));
    const MessageBoxSeen huge = AnswerMessageBox(IDOK, 15000);
    ASSERT_NE(nullptr, huge.hwnd) << "a 4 GiB file was not refused" << Showing();
    EXPECT_EQ(L"Can not import the file larger than 4GB.   ", huge.text);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + kHugeName).c_str())) << "the huge file came in";
    // The folder that holds it, copied in another program and pasted into
    // the list with its menu: refused the same way, nothing of it copied.
    ASSERT_TRUE(PutDropListOnClipboard({kHugeFolder}));
    ::PostMessageW(List(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(List()), MAKELPARAM(-1, -1));
    HWND menu = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] { return (menu = ::FindWindowW(L"#32768", nullptr)) != nullptr && ::IsWindowVisible(menu); }, 10000))
        << "no context menu" << Showing();
    ::PostMessageW(menu, WM_CHAR, L'p', 0);
    const MessageBoxSeen hugeFolder = AnswerMessageBox(IDOK, 15000);
    ASSERT_NE(nullptr, hugeFolder.hwnd) << "a folder holding a 4 GiB file was not refused" << Showing();
    EXPECT_EQ(L"Can not import the file larger than 4GB.   ", hugeFolder.text);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"cwvault_big").c_str()))
        << "the folder came in";

    ULARGE_INTEGER free = {};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(Root().c_str(), &free, nullptr, nullptr));
    const std::wstring fill = std::wstring(kFillFolder) + L"\\fill.bin";
    {
      fw::UniqueHandle file(::CreateFileW(fill.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      ASSERT_TRUE(file.valid());
      LARGE_INTEGER end = {};
      end.QuadPart = static_cast<LONGLONG>(free.QuadPart + 1);
      ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get()));
    }
    ASSERT_NO_FATAL_FAILURE(ImportThroughDialog(kFillFolder, {L"fill.bin"}));
    const MessageBoxSeen full = AnswerMessageBox(IDOK, 15000);
    ASSERT_NE(nullptr, full.hwnd) << "a selection over the free space was not refused" << Showing();
    EXPECT_EQ(
        L"Insufficient disk space to import the file.\nPlease backup the data in Cordwain and allocate   \n"
        L"more disk space for Cordwain to import the file.",
        full.text);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"fill.bin").c_str())) << "the fill file came in";
    ULARGE_INTEGER after = {};
    ASSERT_TRUE(::GetDiskFreeSpaceExW(Root().c_str(), &after, nullptr, nullptr));
    EXPECT_EQ(free.QuadPart, after.QuadPart) << "something was copied";
    ::DeleteFileW(fill.c_str());
  }

  // The root's files through the open-file dialog, typed by name.
  std::vector<std::wstring> rootNames, docsNames;
  for (const SourceFile& f : kSources) (f.folder[0] == 0 ? rootNames : docsNames).push_back(f.name);
  ASSERT_NO_FATAL_FAILURE(ImportThroughDialog(kImportFolder, rootNames));
  ASSERT_TRUE(WaitForNames(rootNames)) << "the list shows" << NamesText() << Showing();

  // A new folder from the list's menu, named as it is made.
  ::PostMessageW(List(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(List()), MAKELPARAM(-1, -1));
  HWND menu = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] { return (menu = ::FindWindowW(L"#32768", nullptr)) != nullptr && ::IsWindowVisible(menu); }, 10000))
      << "no context menu" << Showing();
  HWND edit = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (::IsWindowVisible(menu)) ::PostMessageW(menu, WM_CHAR, L'n', 0);
        return (edit = ChildOfClass(List(), L"Edit")) != nullptr;
      },
      10000))
      << "New Folder started no name editing" << Showing();
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"Cordwain").c_str()));
  ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"docs"));
  ::PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  std::vector<std::wstring> withDocs = rootNames;
  withDocs.push_back(L"docs");
  ASSERT_TRUE(WaitForNames(withDocs)) << "the list shows" << NamesText() << Showing();

  // The tree shows the new folder; selecting it shows it in the list,
  // where the rest of the files come in.
  const auto roots = cw::testing::RemoteTreeChildren(program_, Tree(), nullptr);
  ASSERT_EQ(1u, roots.size());
  const HTREEITEM rootItem = roots[0].item;
  const HTREEITEM docsItem = WaitForTreeChild(rootItem, L"docs");
  ASSERT_NE(nullptr, docsItem) << "the tree does not show the new folder";
  ::SendMessageW(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(docsItem));
  ASSERT_TRUE(WaitForNames({})) << NamesText();
  ASSERT_NO_FATAL_FAILURE(ImportThroughDialog(std::wstring(kImportFolder) + L"\\docs", docsNames));
  ASSERT_TRUE(WaitForNames(docsNames)) << "the list shows" << NamesText() << Showing();

  // A file another program writes into the shown folder appears by itself.
  {
    const std::vector<std::uint8_t> outside(200, 'o');
    const DWORD written = ::GetTickCount();
    ASSERT_TRUE(WriteFileBytes(Root() + L"docs\\outside.txt", outside));
    std::vector<std::wstring> expected = docsNames;
    expected.push_back(L"outside.txt");
    ASSERT_TRUE(WaitForNames(expected, 5000)) << "a file written outside did not show:" << NamesText();
    const DWORD took = ::GetTickCount() - written;
    std::printf("[ figure ] a file written by another program shows after %lu ms\n", static_cast<unsigned long>(took));
    EXPECT_LE(took, 2500u) << "the change took too long to show";
    docsNames = expected;
  }

  // Back at the root: every file with its size, type and date; the folder
  // without a size.
  ::SendMessageW(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(rootItem));
  ASSERT_TRUE(WaitForNames(withDocs)) << NamesText();
  {
    std::map<std::wstring, std::vector<std::wstring>> byName;
    for (const auto& row : Rows()) byName[row[0]] = row;
    EXPECT_EQ(L"0KB", byName[L"empty.dat"][1]);
    EXPECT_EQ(L"3.50MB", byName[L"big.bin"][1]);
    EXPECT_EQ(L"0.09KB", byName[L"notes.txt"][1]);
    EXPECT_EQ(L"4.88KB", byName[kSources[1].name][1]);
    EXPECT_EQ(L"", byName[L"docs"][1]);
    EXPECT_EQ(L"Mar/10/2024  PM12:00", byName[L"notes.txt"][3]);
    EXPECT_EQ(L"Mar/12/2024  PM11:59", byName[kSources[1].name][3]);
    EXPECT_EQ(L"Mar/12/2024  AM12:00", byName[kSources[2].name][3]);
    for (const auto& [name, row] : byName) EXPECT_FALSE(row[2].empty()) << Narrow(name) << " shows no type";
    EXPECT_EQ(byName[L"notes.txt"][2], byName[kSources[2].name][2]) << "two text files, two types";
  }

  // Each column's header, clicked twice: both directions. A click on
  // another column keeps the direction, on the same one turns it.
  {
    int column = 0;
    bool descending = false;
    for (const int clicked : {0, 0, 1, 1, 2, 2, 3, 3}) {
      if (clicked == column) descending = !descending;
      column = clicked;
      ClickHeader(clicked);
      const auto sorted = [&] {
        const auto rows = Rows();
        if (rows.size() != withDocs.size()) return false;
        for (std::size_t i = 1; i < rows.size(); ++i) {
          if (cw::CompareFileItems(FactsOf(Root(), rows[i - 1]), FactsOf(Root(), rows[i]), column, descending) > 0) {
            return false;
          }
        }
        // Folders first ascending, last descending.
        return (rows.front()[0] == L"docs") != descending && (rows.back()[0] == L"docs") == descending;
      };
      EXPECT_TRUE(WaitUntil(sorted, 5000))
          << "column " << column << (descending ? " descending" : " ascending") << ":" << NamesText();
    }
  }

  // Rename in the list.
  {
    const int row = RowOf(L"notes.txt");
    ASSERT_GE(row, 0);
    auto renaming = reinterpret_cast<HWND>(::SendMessageW(List(), LVM_EDITLABELW, row, 0));
    ASSERT_NE(nullptr, renaming) << "no name editing for a row";
    ::SendMessageW(renaming, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"renamed notes.txt"));
    ::PostMessageW(renaming, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(WaitUntil([&] { return RowOf(L"renamed notes.txt") >= 0 && RowOf(L"notes.txt") < 0; }, 10000))
        << NamesText();
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"renamed notes.txt").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"notes.txt").c_str()));
  }

  // Delete with the Delete key, after the shell's question.
  {
    ASSERT_TRUE(cw::testing::RemoteSelectRows(program_, List(), {RowOf(L"empty.dat")}));
    ::PostMessageW(List(), WM_KEYDOWN, VK_DELETE, 0);
    const std::wstring question = AnswerShellYes();
    EXPECT_NE(L"(no question)", question) << "the shell did not ask" << Showing();
    EXPECT_TRUE(WaitUntil([&] { return RowOf(L"empty.dat") < 0; }, 10000)) << NamesText();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((Root() + L"empty.dat").c_str()));
  }

  // Export through the folder browser; the bytes come back unchanged.
  std::vector<std::wstring> exportedInOrder;
  {
    std::vector<int> rows = {RowOf(L"big.bin"), RowOf(kSources[1].name), RowOf(kSources[2].name)};
    ASSERT_TRUE(cw::testing::RemoteSelectRows(program_, List(), rows));
    // The copies go from the last selected row to the first.
    std::sort(rows.rbegin(), rows.rend());
    for (const int row : rows) exportedInOrder.push_back(Names()[row]);
    Command(IDC_FM_EXPORT);
    HWND browser = WaitForDialog(
        programId_,
        [](HWND h) { return ChildOfClass(h, WC_TREEVIEWW) != nullptr && ::GetDlgItem(h, IDC_FM_LIST) == nullptr; },
        15000);
    ASSERT_NE(nullptr, browser) << "Export showed no folder browser" << Showing();
    HWND tree = ChildOfClass(browser, WC_TREEVIEWW);
    HTREEITEM drive = FindBrowserItem(tree, nullptr, L"C:", 2);
    ASSERT_NE(nullptr, drive) << "the browser shows no C:";
    HTREEITEM target = FindBrowserItem(tree, drive, L"cwvault_out", 0);
    ASSERT_NE(nullptr, target) << "the browser shows no export folder";
    ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(target));
    ::PostMessageW(browser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    for (const int i : {4, 1, 2}) {
      const std::wstring copy = std::wstring(kExportFolder) + L"\\" + kSources[i].name;
      EXPECT_TRUE(WaitUntil([&] { return ReadFileBytes(copy) == SourceBytes(kSources[i]); }, 15000))
          << Narrow(kSources[i].name) << " did not come back unchanged" << Showing();
    }
  }

  // Find "*.txt" over the whole area from the root, then leave the results.
  const auto find = [&](const std::function<void(HWND)>& fill) {
    Command(IDC_FM_FIND);
    HWND dialog = fw::testing::WaitForWindow(L"#32770", L"Find File", 10000);
    if (dialog == nullptr) return false;
    fw::testing::SetItemText(dialog, IDC_FIND_PATTERN, L"*.txt");
    fill(dialog);
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return fw::testing::WaitForWindowGone(dialog, 10000);
  };
  const std::vector<std::wstring> allText = {L"\\renamed notes.txt",
                                             std::wstring(L"\\") + kSources[1].name,
                                             std::wstring(L"\\") + kSources[2].name,
                                             L"\\docs\\report.txt",
                                             L"\\docs\\small.txt",
                                             L"\\docs\\outside.txt"};
  ASSERT_TRUE(find([](HWND) {})) << Showing();
  EXPECT_TRUE(WaitForNames(allText)) << "the results are" << NamesText();
  Command(IDC_FM_FIND);
  EXPECT_TRUE(WaitForNames({L"renamed notes.txt", kSources[1].name, kSources[2].name, L"big.bin", L"docs"}))
      << "Find did not leave the results:" << NamesText();
  EXPECT_EQ(nullptr, fw::testing::WaitForWindow(L"#32770", L"Find File", 300)) << "Find opened the dialog again";

  // Modified after 12 March 2024 (a file of 00:00 that day counts) and
  // less than 3 KB (whole kilobytes: 3000 bytes are 2 KB).
  ASSERT_TRUE(find([&](HWND dialog) {
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_FIND_ADVANCED, BN_CLICKED), 0);
    ::SendMessageW(::GetDlgItem(dialog, IDC_FIND_DATE_CHECK), BM_SETCHECK, BST_CHECKED, 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_FIND_DATE_CHECK, BN_CLICKED), 0);
    ::CheckRadioButton(dialog, IDC_FIND_CREATED, IDC_FIND_MODIFIED, IDC_FIND_MODIFIED);
    ::CheckRadioButton(dialog, IDC_FIND_BEFORE, IDC_FIND_AFTER, IDC_FIND_AFTER);
    SYSTEMTIME day = {};
    day.wYear = 2024;
    day.wMonth = 3;
    day.wDay = 12;
    EXPECT_TRUE(cw::testing::RemoteSetDate(program_, ::GetDlgItem(dialog, IDC_FIND_DATE), day));
    ::SendMessageW(::GetDlgItem(dialog, IDC_FIND_SIZE_CHECK), BM_SETCHECK, BST_CHECKED, 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_FIND_SIZE_CHECK, BN_CLICKED), 0);
    ::CheckRadioButton(dialog, IDC_FIND_MORE, IDC_FIND_LESS, IDC_FIND_LESS);
    fw::testing::SetItemText(dialog, IDC_FIND_SIZE, L"2");
  })) << Showing();
  EXPECT_TRUE(WaitForNames(
      {std::wstring(L"\\") + kSources[2].name, L"\\docs\\report.txt", L"\\docs\\small.txt", L"\\docs\\outside.txt"}))
      << "the results are" << NamesText();
  // A click in the tree ends the results too.
  ::SendMessageW(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(docsItem));
  EXPECT_TRUE(WaitForNames(docsNames)) << NamesText();
  std::printf("[ figure ] the window's part took %lu ms\n", static_cast<unsigned long>(::GetTickCount() - started));

  // Lock: the imported files lie enciphered in the image, none plain. The
  // letter goes before the program enciphers the image's header, with the
  // image open to itself alone; the login window comes back once it is done.
  ASSERT_NO_FATAL_FAILURE(LockWithTheButton(manager_, letter_));
  const std::vector<std::uint8_t> image = ReadFileBytes(Image());
  ASSERT_EQ(35u << 20, image.size()) << "the image could not be read whole";
  for (const SourceFile& f : kSources) {
    if (f.size < 4096) continue;
    std::vector<std::uint8_t> head = SourceBytes(f);
    head.resize(4096);
    EXPECT_TRUE(Contains(image, EncipheredBlocks(head))) << Narrow(f.name) << " does not lie enciphered";
    EXPECT_FALSE(Contains(image, head)) << Narrow(f.name) << " lies plain";
  }

  // The log holds one line per file operation, as the window did them.
  std::vector<std::wstring> actions;
  for (const cw::LogRecord& r : cw::testing::ReadLogRecords(ReadFileBytes(work_ + L"VXlog.log"))) {
    if (r.code == cw::kLogCodeAction) actions.push_back(cw::ToWide(r.text));
  }
  std::vector<std::wstring> expected;
  for (const SourceFile& f : kSources) {
    if (f.folder[0] == 0) expected.push_back(L"Copy \"" + SourcePath(f) + L"\"->\"\\\\.\"");
  }
  expected.push_back(L"Rename \"\\Cordwain\"->\"\\docs\"");
  for (const SourceFile& f : kSources) {
    if (f.folder[0] != 0) expected.push_back(L"Copy \"" + SourcePath(f) + L"\"->\"\\docs\\.\"");
  }
  expected.push_back(L"Rename \"\\notes.txt\"->\"\\renamed notes.txt\"");
  expected.push_back(L"Delete \"\\empty.dat\"");
  for (const std::wstring& name : exportedInOrder) {
    expected.push_back(L"Copy \"\\" + name + L"\"->\"" + kExportFolder + L"\\.\"");
  }
  std::string shown;
  for (const std::wstring& a : actions) shown += "\n  " + Narrow(a);
  EXPECT_EQ(expected, actions) << "the log's file operations:" << shown;
}

// The tab page of the Backup/Restore dialog that holds control `id`.
HWND BackupPage(HWND dialog, int id) {
  HWND tabs = ::GetDlgItem(dialog, IDC_BACKUP_TABS);
  for (HWND page = ::GetWindow(tabs, GW_CHILD); page != nullptr; page = ::GetWindow(page, GW_HWNDNEXT)) {
    if (::GetDlgItem(page, id) != nullptr) return page;
  }
  return nullptr;
}

// "Backup All" on the real drive: the backup password set on the dialog's
// password tab, the whole area backed up into the folder the configuration
// names (on C:), files on the drive deleted and changed, and Restore with
// the backup password brings them back through the filter and the disk.
TEST_F(Vault, BackupAllAndRestoreBringTheDriveBack) {
  ASSERT_TRUE(::CopyFileW(CW_ARCPACK_DLL, (work_ + L"Arcpack.DLL").c_str(), FALSE));
  const std::wstring backups = L"C:\\cwvault_backups";
  const std::wstring backupFile = backups + L"\\Cordwain\\Cordwain.cwa";
  auto removeBackups = [&] {
    ::DeleteFileW(backupFile.c_str());
    ::RemoveDirectoryW((backups + L"\\Cordwain").c_str());
    ::RemoveDirectoryW(backups.c_str());
  };
  removeBackups();
  ASSERT_TRUE(::CreateDirectoryW(backups.c_str(), nullptr));
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const std::wstring root = std::wstring(1, letter_) + L":\\";
  HWND manager = WaitForManager(programId_);
  ASSERT_NE(nullptr, manager) << Showing();
  // The folder of an earlier backup: no folder dialog comes.
  ASSERT_TRUE(::WritePrivateProfileStringW(L"CordwainBackup", L"LocalPath", backups.c_str(),
                                           (work_ + L"vxcfgf.vxf").c_str()));

  const std::vector<std::uint8_t> letter(Pattern()), big(300000, 0x5A);
  ASSERT_TRUE(::CreateDirectoryW((root + L"Docs").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(root + L"Docs\\letter.txt", letter));
  ASSERT_TRUE(WriteFileBytes(root + L"big.bin", big));

  auto openDialog = [&]() -> HWND {
    ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_BACKUP, BN_CLICKED), 0);
    HWND dialog = fw::testing::WaitForWindow(L"#32770", L"Backup/Restore", 10000);
    if (dialog != nullptr) WaitUntil([&] { return ::IsWindowVisible(dialog) != FALSE; }, 5000);
    return dialog;
  };
  HWND dialog = openDialog();
  ASSERT_NE(nullptr, dialog) << "Backup All showed nothing" << Showing();
  HWND passwordTab = BackupPage(dialog, IDC_BACKUP_SET);
  ASSERT_NE(nullptr, passwordTab);
  Type(passwordTab, IDC_BACKUP_PASSWORD, L"Backup2026");
  Type(passwordTab, IDC_BACKUP_CONFIRM, L"Backup2026");
  fw::testing::PressButton(passwordTab, IDC_BACKUP_SET);
  ASSERT_NE(nullptr, AnswerMessageBox(IDYES, 10000).hwnd) << "no question" << Showing();
  EXPECT_EQ(L"Backup password setup complete.", AnswerMessageBox(IDOK, 10000).text);
  fw::testing::PressButton(dialog, IDCANCEL);
  ASSERT_TRUE(fw::testing::WaitForWindowGone(dialog, 10000));

  // Opened again, on the backup tab.
  dialog = openDialog();
  ASSERT_NE(nullptr, dialog);
  HWND backupTab = BackupPage(dialog, IDC_BACKUP_RUN);
  ASSERT_TRUE(::IsWindowVisible(backupTab)) << "not on the backup tab";
  fw::testing::PressButton(backupTab, IDC_BACKUP_RUN);
  EXPECT_TRUE(WaitUntil([&] { return !::IsWindowVisible(dialog); }, 10000)) << "the dialog stayed up";
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(dialog) != FALSE; }, 60000)) << "the backup did not end"
                                                                                     << Showing();
  const std::vector<std::uint8_t> backup = ReadFileBytes(backupFile);
  ASSERT_FALSE(backup.empty()) << "no backup in the folder" << Showing();
  EXPECT_FALSE(Contains(backup, letter)) << "the backup holds a file in plain";

  ASSERT_TRUE(::DeleteFileW((root + L"Docs\\letter.txt").c_str()));
  std::vector<std::uint8_t> changed = big;
  changed[1000] = 0;
  ASSERT_TRUE(WriteFileBytes(root + L"big.bin", changed));

  fw::testing::PressButton(backupTab, IDC_BACKUP_RESTORE);
  HWND ask = fw::testing::WaitForWindow(L"#32770", L"Restore", 10000);
  ASSERT_NE(nullptr, ask) << "no Restore dialog" << Showing();
  Type(ask, IDC_RESTORE_PASSWORD, L"Backup2026");
  fw::testing::PressButton(ask, IDOK);
  EXPECT_TRUE(WaitUntil([&] { return !::IsWindowVisible(dialog); }, 10000)) << "the dialog stayed up";
  ASSERT_TRUE(WaitUntil([&] { return ::IsWindowVisible(dialog) != FALSE; }, 60000)) << "the restore did not end"
                                                                                     << Showing();
  EXPECT_EQ(letter, ReadFileBytes(root + L"Docs\\letter.txt"));
  EXPECT_EQ(big, ReadFileBytes(root + L"big.bin"));
  fw::testing::PressButton(dialog, IDCANCEL);
  EXPECT_TRUE(fw::testing::WaitForWindowGone(dialog, 10000));

  ::PostMessageW(manager, WM_COMMAND, MAKEWPARAM(IDC_FM_CLOSE, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program_, 20000)) << "Close did not end the program" << Showing();
  EXPECT_TRUE(WaitForLetterGone(letter_, 5000));
  removeBackups();
}

}  // namespace

// Portable mode beside a desktop instance: Cordwain started from the
// stand-in's USB disk runs as its own instance with its record on the
// device (through the device library, no record file), creates and opens
// its area on the disk, and when the disk is pulled out every window of
// that instance unmounts and closes while the desktop instance and its
// drive carry on.
class PortableVault : public Vault {
 protected:
  static constexpr wchar_t kUsbTitle[] = L"Cordwain3.0_USB";
  static constexpr wchar_t kUsbImage[] = L"C:\\cwvault_usb.img";

  void SetUp() override {
    Vault::SetUp();
    ::DeleteFileW(kUsbImage);
    ASSERT_EQ(0u, UsbDisk(L"insert U: " + std::wstring(kUsbImage) + L" 128"));
    inserted_ = true;
    ASSERT_TRUE(::CreateDirectoryW(L"U:\\Cordwain", nullptr));
    ASSERT_TRUE(::CopyFileW(CW_CORDWAIN_EXE, L"U:\\Cordwain.exe", FALSE));
    for (const auto& [from, name] : {std::pair{CW_VD_EXE, L"vd.exe"}, std::pair{CW_VPROBE_EXE, L"vprobe.exe"},
                                     std::pair{CW_SEALCORE_DLL, L"Sealcore.DLL"},
                                     std::pair{CW_TALONBZ_DLL, L"TalonBZ.DLL"}}) {
      ASSERT_TRUE(::CopyFileW(from, (std::wstring(L"U:\\Cordwain\\") + name).c_str(), FALSE)) << ::GetLastError();
    }
  }
  void TearDown() override {
    if (usbProgram_ != nullptr) {
      if (::WaitForSingleObject(usbProgram_, 0) != WAIT_OBJECT_0) ::TerminateProcess(usbProgram_, 1);
      ::CloseHandle(usbProgram_);
    }
    if (HWND probe = ::FindWindowW(nullptr, L"Cordwain3.0_USBSub")) ::PostMessageW(probe, WM_CLOSE, 0, 0);
    if (inserted_) UsbDisk(L"remove U:");
    // The base closes the desktop instance.
    if (desktopProgram_ != nullptr) program_ = desktopProgram_;
    Vault::TearDown();
    ::DeleteFileW(kUsbImage);
  }

  // usbdisk.exe with `arguments`; its exit code.
  static DWORD UsbDisk(const std::wstring& arguments) {
    std::string output;
    const DWORD code =
        cw::testing::RunCmd(L"\"" + std::wstring(CW_USBDISK_EXE) + L"\" " + arguments, L"C:\\cwvault_usbdisk.txt",
                            &output);
    if (code != 0) std::printf("usbdisk %ls: %s\n", arguments.c_str(), output.c_str());
    return code;
  }

  // Starts U:\Cordwain.exe and waits for its login window (after the
  // device initialisation).
  HWND StartFromUsb() {
    std::wstring line = L"\"U:\\Cordwain.exe\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"U:\\", &si, &pi)) return nullptr;
    ::CloseHandle(pi.hThread);
    usbProgram_ = pi.hProcess;
    usbProgramId_ = pi.dwProcessId;
    fw::testing::DriveProcess(pi.dwProcessId);
    return fw::testing::WaitForWindow(L"#32770", kUsbTitle, 20000);
  }

  HANDLE usbProgram_ = nullptr;
  DWORD usbProgramId_ = 0;
  HANDLE desktopProgram_ = nullptr;
  bool inserted_ = false;
};

TEST_F(PortableVault, RunsBesideTheDesktopInstanceAndClosesWhenItsDiskIsPulledOut) {
  // The desktop instance with its area open.
  ASSERT_NO_FATAL_FAILURE(OpenFirstArea());
  const wchar_t desktopLetter = letter_;
  const std::wstring desktopFile = std::wstring(1, desktopLetter) + L":\\desk.txt";
  ASSERT_TRUE(WriteFileBytes(desktopFile, Pattern()));
  const HANDLE desktopProgram = program_;
  const DWORD desktopProgramId = programId_;
  desktopProgram_ = desktopProgram;

  // The instance on the USB disk: a second instance, by its own name.
  const DWORD before = ::GetLogicalDrives();
  HWND usbLogin = StartFromUsb();
  ASSERT_NE(nullptr, usbLogin) << "no login window of the USB instance" << Showing();
  EXPECT_EQ(desktopProgram, program_) << "the desktop instance was touched";
  program_ = usbProgram_;
  programId_ = usbProgramId_;
  ASSERT_NO_FATAL_FAILURE(CreatePasswordAndArea(usbLogin));
  const wchar_t usbLetter = WaitForNewLetter(before);
  ASSERT_NE(0, usbLetter) << "the USB instance mounted no area" << Showing();
  ASSERT_TRUE(WaitForKeyHandedOver(usbLetter)) << Showing();
  EXPECT_NE(desktopLetter, usbLetter);
  HWND usbManager = WaitForManager(usbProgramId_);
  ASSERT_NE(nullptr, usbManager) << "no file-manager window of the USB instance" << Showing();
  EXPECT_EQ(std::wstring(kUsbTitle), fw::testing::WindowText(usbManager));
  const std::wstring usbFile = std::wstring(1, usbLetter) + L":\\travel.txt";
  ASSERT_TRUE(WriteFileBytes(usbFile, Pattern()));
  EXPECT_EQ(Pattern(), ReadFileBytes(usbFile));

  // Its area and record live on the disk: the image in its work folder,
  // the record in the device library's file, no record file.
  const DWORD imageAttributes = ::GetFileAttributesW(L"U:\\Cordwain\\vx.img");
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, imageAttributes) << "no area on the USB disk";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\Cordwain\\Cordwain.dat")) << "a record file was written";
  const std::vector<std::uint8_t> device = ReadFileBytes(L"U:\\TALONBZ.REC");
  const std::vector<std::uint8_t> magic = {'T', 'S', '/', 'V', 'X'};
  EXPECT_NE(device.end(), std::search(device.begin(), device.end(), magic.begin(), magic.end()))
      << "the record is not on the device (" << device.size() << " bytes)";

  // Pulled out: every window of the USB instance unmounts and closes and
  // the program ends; the desktop instance keeps its window and drive.
  ASSERT_EQ(0u, UsbDisk(L"remove U:"));
  inserted_ = false;
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(usbProgram_, 20000)) << "the USB instance still runs" << Showing();
  DWORD exitCode = 0;
  ASSERT_TRUE(::GetExitCodeProcess(usbProgram_, &exitCode));
  EXPECT_EQ(0u, exitCode) << "the USB instance did not end as after its Close";
  EXPECT_FALSE(::IsWindow(usbManager));
  EXPECT_FALSE(::IsWindow(usbLogin));
  EXPECT_TRUE(WaitForLetterGone(usbLetter, 5000)) << "the USB instance's area stayed mounted";
  program_ = desktopProgram;
  programId_ = desktopProgramId;
  fw::testing::DriveProcess(desktopProgramId);
  EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(desktopProgram, 0)) << "the desktop instance ended";
  EXPECT_NE(nullptr, ::FindWindowW(nullptr, kTitle)) << "the desktop instance's window closed";
  EXPECT_EQ(Pattern(), ReadFileBytes(desktopFile)) << "the desktop drive is no longer readable";
  ASSERT_TRUE(CloseProgram(login_));
  EXPECT_TRUE(WaitForLetterGone(desktopLetter, 5000));
}

// A USB disk without the device library: the device initialisation gives
// up at its first read (the record's read tells of the library) and the
// program ends with 62244, having mounted nothing and written no record.
TEST_F(PortableVault, WithoutTheDeviceLibraryTheProgramEndsWithUsbInitializationFailure) {
  ASSERT_TRUE(::DeleteFileW(L"U:\\Cordwain\\TalonBZ.DLL"));
  const DWORD before = ::GetLogicalDrives();
  std::wstring line = L"\"U:\\Cordwain.exe\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"U:\\", &si, &pi));
  ::CloseHandle(pi.hThread);
  usbProgram_ = pi.hProcess;
  fw::testing::DriveProcess(pi.dwProcessId);
  const DWORD started = ::GetTickCount();
  // The record's read says why, then start-up gives up.
  const MessageBoxSeen why = AnswerMessageBox(IDOK, 15000);
  ASSERT_NE(nullptr, why.hwnd) << "no message" << Showing();
  EXPECT_EQ(L"Dll initialize error!", why.text);
  EXPECT_LT(::GetTickCount() - started, 4500u) << "waited for a device that has no library";
  const MessageBoxSeen failure = AnswerMessageBox(IDOK, 15000);
  ASSERT_NE(nullptr, failure.hwnd) << "no closing message" << Showing();
  EXPECT_EQ(L"USB initialization failure.   ", failure.text);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(usbProgram_, 10000)) << "the program did not end";
  EXPECT_EQ(before, ::GetLogicalDrives()) << "a drive was mounted";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\TALONBZ.REC"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\Cordwain\\Cordwain.dat"));
}
