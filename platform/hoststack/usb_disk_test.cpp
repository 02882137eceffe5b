// Windows-side test of usbdisk.exe under Wine, run by usb_disk_test.sh with
// a storage stand-in of its own: a USB disk plugged in is a drive of the
// prefix whose storage property query answers bus type 7; pulling it out
// tells every top-level window of the prefix, while the drive is still
// there, and then takes the drive away.
#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_client.h"
#include "volume_access.h"
#include "wine_drive.h"

namespace {

using cw::hoststack::ControlClient;
namespace control = cw::hoststack::control;

// Drive letter the tool is given throughout; its bit in a drive mask is 1u << ('U' - 'A'), which
// is 1 << 20 (0x100000).
constexpr char kLetter = 'U';
constexpr wchar_t kImage[] = L"C:\\cwusbtest\\usb.img";

// One WM_DEVICECHANGE as the test window received it; the fields stay 0 when the message carries
// no lParam.
struct Notice {
  WPARAM event = 0;
  DWORD size = 0, deviceType = 0, unitMask = 0;
  bool fileThere = false;  // the disk's file could still be read then
};
// Global because TestWindowProc is a free function; SetUp clears it so each test sees only the
// messages from its own run.
std::vector<Notice> gNotices;

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    Notice notice;
    notice.event = wParam;
    // Reads lParam as a volume broadcast whatever its header says; the removal test then checks
    // deviceType and size to confirm it was one.
    if (const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam); volume != nullptr) {
      notice.size = volume->dbcv_size;
      notice.deviceType = volume->dbcv_devicetype;
      notice.unitMask = volume->dbcv_unitmask;
    }
    // Checked inside the handler, so the result shows whether U: still served the file at the
    // moment the window was told.
    notice.fileThere = ::GetFileAttributesW(L"U:\\Before.txt") != INVALID_FILE_ATTRIBUTES;
    gNotices.push_back(notice);
    return TRUE;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

class UsbDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tool[MAX_PATH] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"CW_USBDISK_PATH", tool, MAX_PATH), 0u) << "CW_USBDISK_PATH not set";
    tool_ = tool;
    ASSERT_TRUE(client_.Connect("C:\\hoststack.port")) << "no storage stand-in";
    ::CreateDirectoryW(L"C:\\cwusbtest", nullptr);
    gNotices.clear();
  }
  void TearDown() override {
    // Runs even after a failed assertion, so the next test starts without a U: device or Wine
    // definition; the results are ignored.
    if (window_ != nullptr) ::DestroyWindow(window_);
    client_.RemoveDevice(kLetter);
    cw::hoststack::RemoveWineDrive(kLetter);
  }

  // Runs usbdisk.exe with `arguments`, answering the messages sent to this
  // thread's windows until it ends; its exit code.
  DWORD Run(const std::wstring& arguments) {
    // The child's stdout and stderr go to this file in the temp folder; CREATE_ALWAYS empties it
    // on each run, and the inheritable handle is what lets the child write to it.
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring outputPath = std::wstring(temp) + L"usbdisk-output.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = ::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                                  nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + tool_ + L"\" " + arguments;
    const BOOL started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                          nullptr, nullptr, &startup, &process);
    // Saved before CloseHandle can overwrite the last error of CreateProcessW.
    const DWORD startError = ::GetLastError();
    ::CloseHandle(output);
    EXPECT_TRUE(started) << "error " << startError;
    // ~DWORD{0} is 0xFFFFFFFF, which matches none of the codes the tests expect (0, 1 or 2).
    if (!started) return ~DWORD{0};
    ::CloseHandle(process.hThread);
    // Messages are pumped while waiting, so the tool's WM_DEVICECHANGE to the test window is
    // answered during the removal rather than after it. Any result other than "input arrived" ends
    // the wait: WAIT_OBJECT_0 when the process exits, and WAIT_TIMEOUT after 60 s. In the timeout
    // case the process may still be running, so GetExitCodeProcess reports STILL_ACTIVE (259) and
    // the test's expected 0 fails.
    for (;;) {
      const DWORD woken = ::MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 60000, QS_ALLINPUT);
      if (woken != WAIT_OBJECT_0 + 1) break;
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    DWORD code = ~DWORD{0};
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    return code;
  }
  void Insert() {
    // Later tests call this the 40 MiB disk; the insert without a number, further down, brings
    // back the existing image.
    ASSERT_EQ(0u, Run(L"insert U: " + std::wstring(kImage) + L" 40"));
    // Before.txt is the file that the window procedure and the tests probe to see whether the disk
    // is present.
    HANDLE file = ::CreateFileW(L"U:\\Before.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    DWORD written = 0;
    ::WriteFile(file, "kept", 4, &written, nullptr);
    ::CloseHandle(file);
  }
  bool AnswersUsb(char letter) {
    // Twelve zero bytes form a standard storage property query (property 0, query type 0). The
    // reply length is checked before reading the 4-byte bus type at its offset.
    const std::uint8_t query[12] = {};
    const auto reply = client_.VolumeControl(letter, control::kIoctlStorageQueryProperty, query, 12, 551);
    return reply.status == 0 && reply.data.size() >= control::kDescriptorBusTypeOffset + 4 &&
           control::Get32(reply.data.data() + control::kDescriptorBusTypeOffset) == control::kBusTypeUsb;
  }
  void OpenTestWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"UsbDiskTestWindow";
    ::RegisterClassW(&windowClass);
    // It has no parent, so it is a top-level window of the prefix, which is what a removal
    // notifies. It is never shown.
    window_ = ::CreateWindowExW(0, L"UsbDiskTestWindow", L"usb disk test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  bool DriveThere(char letter) {
    return (client_.LogicalDrives().information & (1u << (letter - 'A'))) != 0;
  }

  std::wstring tool_;
  ControlClient client_;
  HWND window_ = nullptr;
};

TEST_F(UsbDisk, PluggedInDiskIsADriveThatAnswersBusTypeUsb) {
  Insert();
  EXPECT_TRUE(AnswersUsb(kLetter));
  char text[8] = {};
  // Opened with an upper-case name to show that the lookup ignores case. The zero-filled buffer
  // terminates the 4 bytes read, so STREQ can compare them.
  HANDLE file = ::CreateFileW(L"U:\\BEFORE.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  ::ReadFile(file, text, sizeof text, &got, nullptr);
  ::CloseHandle(file);
  EXPECT_STREQ("kept", text);
  // Plugged in again later, the same image comes back with its files.
  ASSERT_EQ(0u, Run(L"remove U:"));
  ASSERT_EQ(0u, Run(L"insert U: " + std::wstring(kImage)));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\Before.txt"));
}

TEST_F(UsbDisk, RemovalTellsTheWindowsWhileTheDriveIsThereThenTakesItAway) {
  Insert();
  OpenTestWindow();
  ASSERT_EQ(0u, Run(L"remove U:"));
  // Exactly one message, so the window received no query or pending step before the completed
  // removal.
  ASSERT_EQ(1u, gNotices.size()) << "WM_DEVICECHANGE messages to the test window";
  const Notice& notice = gNotices[0];
  EXPECT_EQ(static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE), notice.event);
  EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_VOLUME), notice.deviceType);
  // 20 is sizeof(DEV_BROADCAST_VOLUME): four DWORDs plus a WORD of flags, padded.
  EXPECT_EQ(20u, notice.size);
  EXPECT_EQ(1u << (kLetter - 'A'), notice.unitMask);
  EXPECT_TRUE(notice.fileThere) << "the drive went before the windows were told";

  EXPECT_FALSE(DriveThere(kLetter));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\Before.txt"));
  EXPECT_NE(0, client_.QueryLetter(kLetter).status);
}

TEST_F(UsbDisk, OnlyAUsbDiskIsRemovedAndNobodyIsToldOtherwise) {
  ASSERT_EQ(0, client_.MountImage(0, 'X', 40ull << 20, false, "C:\\cwusbtest\\vx.img").status);
  ASSERT_EQ(0, client_.Format('X', true, [](std::uint32_t) { return true; }).status);
  EXPECT_FALSE(AnswersUsb('X'));
  OpenTestWindow();
  // Exit code 1 both for a drive that is not USB and for a letter with no disk; neither run may
  // send a notice or take X away.
  EXPECT_EQ(1u, Run(L"remove X:"));
  EXPECT_EQ(1u, Run(L"remove U:")) << "no disk on U:";
  EXPECT_TRUE(gNotices.empty());
  EXPECT_TRUE(DriveThere('X'));
  // X is cleaned up here because TearDown only takes back U:.
  EXPECT_EQ(0, client_.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status);  // close image
  EXPECT_EQ(0, client_.RemoveLetter('X').status);
}

// The program's mode decision asks the volume module, whose stand-in
// backend passes the query on for the stand-in's drives and leaves the
// others to the system.
TEST_F(UsbDisk, TheVolumeModuleTellsTheUsbDiskFromTheOtherDrives) {
  Insert();
  ASSERT_EQ(0, client_.MountImage(0, 'X', 40ull << 20, false, "C:\\cwusbtest\\vx.img").status);
  ASSERT_EQ(0, client_.Format('X', true, [](std::uint32_t) { return true; }).status);
  cw::SelectVolumeBackend();
  struct Case {
    wchar_t letter;
    bool usb;
  };
  for (const Case& c : {Case{L'U', true}, Case{L'u', true}, Case{L'X', false}, Case{L'C', false},
                        Case{L'Q', false}}) {
    EXPECT_EQ(c.usb, cw::IsUsbVolume(c.letter)) << "drive " << static_cast<char>(c.letter);
  }
  ASSERT_EQ(0u, Run(L"remove U:"));
  EXPECT_FALSE(cw::IsUsbVolume(L'U')) << "after its removal";
  EXPECT_EQ(0, client_.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status);  // close image
  EXPECT_EQ(0, client_.RemoveLetter('X').status);
}

// The device library run from the USB disk describes that disk as the
// storage stand-in serves it (bus, size, serials) and keeps its data on it.
TEST_F(UsbDisk, TheDeviceLibraryDescribesTheUsbDiskItRunsFrom) {
  wchar_t library[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"CW_TALONBZ_PATH", library, MAX_PATH), 0u) << "CW_TALONBZ_PATH not set";
  Insert();
  ASSERT_TRUE(::CreateDirectoryW(L"U:\\Cordwain", nullptr));
  ASSERT_TRUE(::CopyFileW(library, L"U:\\Cordwain\\TalonBZ.DLL", FALSE)) << ::GetLastError();
  // Loaded from its copy on U:, so the library runs from the USB disk.
  HMODULE module = ::LoadLibraryW(L"U:\\Cordwain\\TalonBZ.DLL");
  ASSERT_NE(nullptr, module) << ::GetLastError();
  using InfoFn = int(__cdecl*)(void*);
  using DataFn = int(__cdecl*)(void*, int, int);
  const auto getInfo = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(::GetProcAddress(module, "GetDeviceInfo")));
  const auto readData = reinterpret_cast<DataFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ReadData")));
  const auto writeData = reinterpret_cast<DataFn>(reinterpret_cast<void*>(::GetProcAddress(module, "WriteData")));
  ASSERT_TRUE(getInfo != nullptr && readData != nullptr && writeData != nullptr);

  // The 44-byte block is read at these offsets: size at 0, bus type at 4, a 64-bit total at 8, the
  // volume serial at 16, flags at 20 (bit 0 meaning removable) and a NUL-terminated device serial
  // at 24.
  std::uint8_t block[44] = {};
  ASSERT_EQ(1, getInfo(block));
  EXPECT_EQ(44u, control::Get32(block));
  EXPECT_EQ(control::kBusTypeUsb, control::Get32(block + 4)) << "bus type";
  std::uint64_t total = 0;
  std::memcpy(&total, block + 8, sizeof total);
  // The bounds are 31457280 < total <= 41943040 bytes. The volume is smaller than the image, but
  // not by more than 10 MiB.
  EXPECT_GT(total, 30ull << 20) << "the 40 MiB disk's volume";
  EXPECT_LE(total, 40ull << 20);
  const auto volume = client_.QueryVolume(kLetter);
  ASSERT_EQ(0, volume.status);
  EXPECT_EQ(control::Get32(volume.data.data()), control::Get32(block + 16)) << "volume serial";
  EXPECT_NE(0u, control::Get32(block + 20) & 1u) << "removable media";
  const std::uint8_t query[12] = {};
  const auto descriptor = client_.VolumeControl(kLetter, control::kIoctlStorageQueryProperty, query, 12, 551);
  ASSERT_EQ(0, descriptor.status);
  // The serial's position comes from the descriptor itself and is bounds-checked before the string
  // is built from it.
  const std::uint32_t serialAt = control::Get32(descriptor.data.data() + control::kDescriptorSerialOffset);
  ASSERT_LT(serialAt, descriptor.data.size());
  const std::string serial(reinterpret_cast<const char*>(descriptor.data.data() + serialAt));
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(serial, std::string(reinterpret_cast<const char*>(block + 24))) << "device serial";

  // The data is kept on the disk itself.
  std::uint8_t data[512];
  // A pattern that is not all one byte; i = 20 gives 260, stored as 4.
  for (int i = 0; i < 512; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(1, writeData(data, 0, 1));
  std::uint8_t back[512] = {};
  ASSERT_EQ(1, readData(back, 0, 1));
  EXPECT_EQ(0, std::memcmp(data, back, sizeof data));
  // The library's data lands in this file on U:, which is the evidence that the data lives on the
  // disk.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(L"U:\\TALONBZ.REC"));
  ::FreeLibrary(module);
}

// An area's image on the USB disk: a drive of its own that programs of the
// prefix use while the disk's own drive is busy too; pulling the disk out
// takes that drive away with it, from the stand-in and from Wine.
TEST_F(UsbDisk, ADriveWhoseImageLiesOnTheDiskGoesWithIt) {
  ::DeleteFileW(kImage);
  // The old image is deleted first so this insert makes a new one, large enough to hold X's 40 MiB
  // image.
  ASSERT_EQ(0u, Run(L"insert U: " + std::wstring(kImage) + L" 96"));
  ASSERT_EQ(0, client_.MountImage(0, 'X', 40ull << 20, false, "U:\\area.img").status);
  ASSERT_EQ(0, client_.Format('X', true, [](std::uint32_t) { return true; }).status);
  ASSERT_TRUE(cw::hoststack::DefineShownDrive(client_, 'X'));
  // Eight 64 KiB files on each drive, alternating between X: and U:, so both drives are busy
  // before the removal; F3.bin, for example, is all 'd'.
  for (int i = 0; i < 8; ++i) {
    const std::wstring name = L"\\F" + std::to_wstring(i) + L".bin";
    for (const wchar_t* drive : {L"X:", L"U:"}) {
      HANDLE file = ::CreateFileW((drive + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, file) << ::GetLastError();
      const std::vector<char> block(64 << 10, static_cast<char>('a' + i));
      DWORD written = 0;
      EXPECT_TRUE(::WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
      ::CloseHandle(file);
    }
  }
  EXPECT_NE(0u, ::GetLogicalDrives() & (1u << ('X' - 'A')));
  ASSERT_EQ(0u, Run(L"remove U:"));
  EXPECT_FALSE(DriveThere('X'));
  EXPECT_FALSE(DriveThere(kLetter));
  // Both bits must be gone from Wine's mask: 0x800000 for X and 0x100000 for U.
  EXPECT_EQ(0u, ::GetLogicalDrives() & ((1u << ('X' - 'A')) | (1u << (kLetter - 'A')))) << "left in Wine's list";
}

TEST_F(UsbDisk, WrongCommandLinesChangeNothing) {
  // Each case is malformed: a missing or extra argument, a bad letter, an unknown verb, or a size
  // of 0. Each must exit with 2 and leave U: absent.
  for (const wchar_t* arguments : {L"", L"remove", L"remove UU", L"eject U:", L"insert U:", L"remove U: extra",
                                   L"insert U: C:\\cwusbtest\\usb.img 0"}) {
    // The wide text is narrowed byte by byte for the message, which is enough for these ASCII
    // arguments.
    EXPECT_EQ(2u, Run(arguments)) << "arguments: " << std::string(arguments, arguments + wcslen(arguments));
  }
  EXPECT_FALSE(DriveThere(kLetter));
}

}  // namespace
