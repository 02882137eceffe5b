// Cordwain.exe as a process: the work folder, one instance per mode, the
// watcher thread and vprobe, shutdown.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "handles.h"
#include "test_files.h"
#include "test_log_records.h"
#include "ui_driver.h"

namespace {

using cw::testing::ReadFileBytes;
using cw::testing::WriteFileBytes;

const wchar_t kTitle[] = L"Cordwain3.0_Desktop";
const wchar_t kProbeTitle[] = L"Cordwain3.0_DesktopSub";

class CordwainProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // Installed under a folder with blanks, as in "C:\\Program Files\\": every
    // command line the program builds must keep such paths whole.
    folder_ = std::wstring(temp) + L"Cordwain exe test " + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(CW_CORDWAIN_EXE, (folder_ + L"Cordwain.exe").c_str(), FALSE));
    work_ = folder_ + L"Cordwain\\";
  }
  void TearDown() override {
    for (HANDLE p : started_) {
      if (::WaitForSingleObject(p, 0) != WAIT_OBJECT_0) ::TerminateProcess(p, 1);
      ::CloseHandle(p);
    }
    started_.clear();
    if (HWND probe = ::FindWindowW(nullptr, kProbeTitle)) ::PostMessageW(probe, WM_CLOSE, 0, 0);
    CleanWorkFolder();
    ::DeleteFileW((folder_ + L"Cordwain.exe").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  void CleanWorkFolder() {
    for (const wchar_t* name :
         {L"vprobe.exe", L"probe_log.txt", L"Cordwain.dat", L"vx.img", L"Sealcore.DLL", L"vxcfgf.vxf", L"VXlog.log"}) {
      ::SetFileAttributesW((work_ + name).c_str(), FILE_ATTRIBUTE_NORMAL);
      for (int i = 0; i < 50 && !::DeleteFileW((work_ + name).c_str()) &&
                      ::GetFileAttributesW((work_ + name).c_str()) != INVALID_FILE_ATTRIBUTES;
           ++i) {
        ::Sleep(20);
      }
    }
    ::SetFileAttributesW(work_.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::RemoveDirectoryW(work_.c_str());
  }

  HANDLE Start() { return StartProgram(folder_ + L"Cordwain.exe", L""); }

  // Starts `program` (its path quoted) with `arguments` in the program folder.
  HANDLE StartProgram(const std::wstring& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi)) {
      return nullptr;
    }
    ::CloseHandle(pi.hThread);
    started_.push_back(pi.hProcess);
    return pi.hProcess;
  }

  // An image whose header is plain ("MSDOS5.0" at byte 3), the engine
  // library, and a record (version 5, serial 0x5F000001, option flags
  // `options`) with the verifier of "Right123", or the unset verifier.
  void PlainImageAndRecord(bool passwordSet, std::vector<std::uint8_t>* image, std::uint8_t options = 0x01) {
    ::CreateDirectoryW(work_.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(CW_SEALCORE_DLL, (work_ + L"Sealcore.DLL").c_str(), FALSE));
    image->assign(4096, 0);
    for (std::size_t i = 0; i < image->size(); ++i) (*image)[i] = static_cast<std::uint8_t>(i * 13);
    std::memcpy(image->data() + 3, "MSDOS5.0", 8);
    ASSERT_TRUE(WriteFileBytes(work_ + L"vx.img", *image));
    std::vector<std::uint8_t> record(76, 0);
    std::memcpy(record.data(), "TS/VX\x05", 6);
    record[6] = options;
    const std::uint8_t serial[] = {0x01, 0x00, 0x00, 0x5F};
    std::memcpy(record.data() + 8, serial, 4);
    if (passwordSet) {
      const std::uint8_t verifier[] = {0x06, 0x0e, 0x01, 0x0a, 0x54, 0x54, 0x5f, 0x05};
      std::memcpy(record.data() + 12, verifier, 8);
    }
    ASSERT_TRUE(WriteFileBytes(work_ + L"Cordwain.dat", record));
  }

  bool HeaderIsPlain() const {
    const std::vector<std::uint8_t> now = ReadFileBytes(work_ + L"vx.img");
    return now.size() >= 11 && std::memcmp(now.data() + 3, "MSDOS5.0", 8) == 0;
  }

  static HWND WaitForTopWindow(const wchar_t* title, HWND except = nullptr, DWORD timeoutMs = 10000) {
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < timeoutMs) {
      HWND h = ::FindWindowW(nullptr, title);
      if (h != nullptr && h != except) return h;
      ::Sleep(20);
    }
    return nullptr;
  }

  std::vector<std::string> ProbeLog() const {
    std::vector<std::string> lines;
    fw::UniqueHandle file(::CreateFileW((work_ + L"probe_log.txt").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    if (!file) return lines;
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return lines;
    std::string line;
    for (DWORD i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        lines.push_back(line);
        line.clear();
      } else if (buffer[i] != '\r') {
        line.push_back(buffer[i]);
      }
    }
    return lines;
  }

  bool WaitForLogLines(std::size_t count, DWORD timeoutMs = 5000) const {
    const DWORD start = ::GetTickCount();
    while (ProbeLog().size() < count) {
      if (::GetTickCount() - start > timeoutMs) return false;
      ::Sleep(20);
    }
    return true;
  }

  std::wstring folder_, work_;
  std::vector<HANDLE> started_;
};

TEST_F(CordwainProcess, SecondInstanceBringsTheFirstBackAndEnds) {
  HANDLE first = Start();
  ASSERT_NE(nullptr, first);
  HWND login = WaitForTopWindow(kTitle);
  ASSERT_NE(nullptr, login);

  const DWORD attributes = ::GetFileAttributesW(work_.c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_SYSTEM);

  // The window is found as soon as it is made; the dialog manager shows it
  // (restored) a moment later, which undoes a minimize that came first.
  for (int i = 0; i < 500 && !::IsWindowVisible(login); ++i) ::Sleep(20);
  ASSERT_TRUE(::IsWindowVisible(login));
  ::WaitForInputIdle(first, 10000);
  ::ShowWindow(login, SW_MINIMIZE);
  for (int i = 0; i < 100 && !::IsIconic(login); ++i) ::Sleep(20);
  ASSERT_TRUE(::IsIconic(login));

  HANDLE second = Start();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(second, 10000));
  for (int i = 0; i < 100 && ::IsIconic(login); ++i) ::Sleep(20);
  EXPECT_FALSE(::IsIconic(login));
  EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(first, 0));

  ::PostMessageW(login, WM_COMMAND, MAKEWPARAM(1033, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(first, 10000));
}

TEST_F(CordwainProcess, WatcherRestartsVprobeSendsTheMaskAndDisarmsItAtExit) {
  ::CreateDirectoryW(work_.c_str(), nullptr);
  ASSERT_TRUE(::CopyFileW(CW_PROBE_RECORDER_EXE, (work_ + L"vprobe.exe").c_str(), FALSE));
  HANDLE program = Start();
  ASSERT_NE(nullptr, program);
  HWND login = WaitForTopWindow(kTitle);
  ASSERT_NE(nullptr, login);

  // Started by the watcher, then told the (empty) drive mask.
  HWND probe = WaitForTopWindow(kProbeTitle);
  ASSERT_NE(nullptr, probe);
  ASSERT_TRUE(WaitForLogLines(2));
  EXPECT_EQ((std::vector<std::string>{"start", "1145 1 0"}), ProbeLog());

  // Killed: started again within moments and told the mask again.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(probe, &pid);
  fw::UniqueHandle probeProcess(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(probeProcess.valid());
  ASSERT_TRUE(::TerminateProcess(probeProcess.get(), 9));
  ::WaitForSingleObject(probeProcess.get(), 5000);
  HWND again = WaitForTopWindow(kProbeTitle, probe, 5000);
  ASSERT_NE(nullptr, again);
  ASSERT_TRUE(WaitForLogLines(4));
  EXPECT_EQ((std::vector<std::string>{"start", "1145 1 0", "start", "1145 1 0"}), ProbeLog());

  // A normal exit disarms and closes it.
  ::PostMessageW(login, WM_COMMAND, MAKEWPARAM(1033, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program, 10000));
  ASSERT_TRUE(WaitForLogLines(6));
  EXPECT_EQ((std::vector<std::string>{"start", "1145 1 0", "start", "1145 1 0", "1145 0 0", "close"}), ProbeLog());
}

// The program carries both driver images, byte for byte, as resources 229
// and 250 of type "SYS".
TEST(CordwainImage, CarriesBothDriversAsResources) {
  struct Case {
    UINT id;
    const wchar_t* file;
  };
  const std::vector<Case> cases = {
#ifdef CW_DISK_DRIVER_SYS
      {229, CW_DISK_DRIVER_SYS},
#endif
#ifdef CW_FILTER_DRIVER_SYS
      {250, CW_FILTER_DRIVER_SYS},
#endif
  };
  HMODULE image = ::LoadLibraryExW(CW_CORDWAIN_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(2u, cases.size()) << "a driver target is missing from the build";
  for (const Case& c : cases) {
    HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(c.id), L"SYS");
    ASSERT_NE(nullptr, found) << c.id;
    const DWORD size = ::SizeofResource(image, found);
    const void* data = ::LockResource(::LoadResource(image, found));
    fw::UniqueHandle file(::CreateFileW(c.file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid()) << c.id;
    std::vector<std::uint8_t> bytes(::GetFileSize(file.get(), nullptr));
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr));
    ASSERT_EQ(bytes.size(), size) << c.id;
    EXPECT_EQ(0, std::memcmp(bytes.data(), data, size)) << c.id;
    EXPECT_EQ('M', bytes[0]);
    EXPECT_EQ('Z', bytes[1]);
  }
  ::FreeLibrary(image);
}

#ifdef CW_SEALCORE_DLL
// A plain header left behind (by a kill while the area was mounted) is
// enciphered again with the key of the stored password as soon as the
// program starts, before its login window shows, and stays so at its exit;
// with no password set it stays plain. The rest of the image is untouched.
TEST_F(CordwainProcess, PlainHeaderIsEncipheredAtStartOnlyWhenAPasswordIsSet) {
  struct Case {
    const char* name;
    bool passwordSet;
    bool expectEnciphered;
  } const cases[] = {{"password set", true, true}, {"no password", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(PlainImageAndRecord(c.passwordSet, &image));

    HANDLE program = Start();
    ASSERT_NE(nullptr, program);
    HWND login = WaitForTopWindow(kTitle);
    ASSERT_NE(nullptr, login);
    const std::vector<std::uint8_t> atLogin = ReadFileBytes(work_ + L"vx.img");
    ::PostMessageW(login, WM_COMMAND, MAKEWPARAM(1033, BN_CLICKED), 0);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program, 10000));
    const std::vector<std::uint8_t> after = ReadFileBytes(work_ + L"vx.img");

    ASSERT_EQ(image.size(), atLogin.size());
    EXPECT_EQ(c.expectEnciphered, std::memcmp(atLogin.data() + 3, "MSDOS5.0", 8) != 0)
        << "header state when the login window showed";
    // Enciphered once: the exit step leaves an enciphered header alone.
    EXPECT_EQ(atLogin, after);
    EXPECT_EQ(c.expectEnciphered, std::memcmp(after.data(), image.data(), 128) != 0);
    EXPECT_EQ(0, std::memcmp(after.data() + 128, image.data() + 128, image.size() - 128));
    CleanWorkFolder();
  }
}

// A vprobe still running from a killed instance has that instance's drive
// to unmount, and does so only while no window has the program's title. The
// new instance waits for it to end before it touches the header or shows
// its login window.
TEST_F(CordwainProcess, StartWaitsForTheKilledInstancesProbeBeforeTheHeader) {
  std::vector<std::uint8_t> image;
  ASSERT_NO_FATAL_FAILURE(PlainImageAndRecord(true, &image));
  ASSERT_TRUE(::CopyFileW(CW_PROBE_RECORDER_EXE, (work_ + L"vprobe.exe").c_str(), FALSE));
  HANDLE earlier = StartProgram(work_ + L"vprobe.exe", std::wstring(L"/V+ ") + kTitle);
  ASSERT_NE(nullptr, earlier);
  HWND earlierProbe = WaitForTopWindow(kProbeTitle);
  ASSERT_NE(nullptr, earlierProbe);

  HANDLE program = Start();
  ASSERT_NE(nullptr, program);
  // While the earlier probe runs: no login window, the header untouched.
  EXPECT_EQ(nullptr, WaitForTopWindow(kTitle, nullptr, 1500));
  EXPECT_TRUE(HeaderIsPlain());
  EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(program, 0));

  // Its work done, it ends; then the header is enciphered and the login
  // window shows.
  ::PostMessageW(earlierProbe, WM_CLOSE, 0, 0);
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(earlier, 5000));
  HWND login = WaitForTopWindow(kTitle);
  ASSERT_NE(nullptr, login);
  EXPECT_FALSE(HeaderIsPlain());
  ::PostMessageW(login, WM_COMMAND, MAKEWPARAM(1033, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program, 10000));
}

// The running program writes its login lines to the activity log when
// "Write log" (option bit 0x80) is on: a wrong and then the right password
// give "Wrong password." (code 3) and "Correct password." (code 1). The
// area does not open here (its serial does not match the record), so
// closing adds no "Close Cordwain.".
TEST_F(CordwainProcess, LoginWritesWrongThenCorrectPasswordToTheLog) {
  std::vector<std::uint8_t> image;
  ASSERT_NO_FATAL_FAILURE(PlainImageAndRecord(true, &image, 0x81));
  HANDLE program = Start();
  ASSERT_NE(nullptr, program);
  HWND login = WaitForTopWindow(kTitle);
  ASSERT_NE(nullptr, login);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(login, &pid);
  fw::testing::DriveProcess(pid);

  const auto before = static_cast<std::int32_t>(std::time(nullptr));
  std::vector<fw::testing::MessageBoxSeen> boxes;
  // The wrong password's notice (OK), then the question about the damaged
  // area (Cancel).
  const struct {
    const wchar_t* password;
    int answer;
  } entries[] = {{L"Wrong123", IDOK}, {L"Right123", IDCANCEL}};
  for (const auto& entry : entries) {
    ::PostMessageW(login, WM_LBUTTONUP, 0, MAKELPARAM(150, 150));
    HWND pane = fw::testing::WaitForChildDialog(login);
    ASSERT_NE(nullptr, pane) << "no password pane";
    fw::testing::SetItemText(pane, 1023, entry.password);
    fw::testing::PressButton(pane, IDOK);
    boxes.push_back(fw::testing::AnswerMessageBox(entry.answer, 15000));
  }
  ::PostMessageW(login, WM_COMMAND, MAKEWPARAM(1033, BN_CLICKED), 0);
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(program, 10000));
  fw::testing::DriveProcess(0);
  const auto after = static_cast<std::int32_t>(std::time(nullptr));
  ASSERT_EQ(2u, boxes.size());
  EXPECT_EQ(std::vector<int>{IDOK}, boxes[0].buttons);
  EXPECT_EQ((std::vector<int>{IDOK, IDCANCEL}), boxes[1].buttons);

  const std::vector<std::uint8_t> log = ReadFileBytes(work_ + L"VXlog.log");
  std::size_t used = 0;
  const std::vector<cw::LogRecord> records = cw::testing::ReadLogRecords(log, 1 << 20, &used);
  EXPECT_EQ(log.size(), used) << "bytes after the last whole record";
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(u"Wrong password.", records[0].text);
  EXPECT_EQ(3, records[0].code);
  EXPECT_EQ(u"Correct password.", records[1].text);
  EXPECT_EQ(1, records[1].code);
  for (const cw::LogRecord& record : records) {
    EXPECT_GE(record.time, before);
    EXPECT_LE(record.time, after);
  }
}
#endif

}  // namespace
