// Windows-side tests of the core: debug output lines, driver files and
// services, the record file, the configuration file and the header
// routines with the real engine library.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_state.h"
#include "debug_capture.h"
#include "test_files.h"
#include "test_folders.h"
#include "debug_output.h"
#include "device_library.h"
#include "driver_install.h"
#include "header_env_win32.h"
#include "record_store.h"
#include "resources.h"
#include "win32_config.h"

namespace cw {
namespace {

// --- Debug output, captured as a debugger would see it -------------------

// The lines written while `action` runs.
template <typename Action>
std::vector<std::wstring> CaptureLines(Action action) {
  testing::DebugCapture capture;
  action();
  return capture.Lines();
}

std::wstring SystemText(DWORD code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring s = text != nullptr ? text : L"";
  ::LocalFree(text);
  return s;
}

TEST(DebugOutput, WritesTheThreeFormats) {
  const std::vector<std::wstring> lines = CaptureLines([] {
    Report(L"Mount %ws failed: %d\n", L"Z:", -2);
    ReportErrorCode(ERROR_ACCESS_DENIED);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    ReportLastError(L"CreateFile");
    ReportErrorCode(0x2FFFFFFF);  // no system text
  });
  ASSERT_FALSE(SystemText(ERROR_ACCESS_DENIED).empty());
  const std::vector<std::wstring> expected = {
      L"Mount Z: failed: -2\n",
      L" Error(5) : " + SystemText(ERROR_ACCESS_DENIED) + L"\n",
      L"CreateFile- Error(2) : " + SystemText(ERROR_FILE_NOT_FOUND) + L"\n",
      L"Unknown Error\n",
  };
  EXPECT_EQ(expected, lines);
}

TEST(DebugOutput, LongReportsAreCutToTheBuffer) {
  const std::wstring big(3000, L'x');
  const std::vector<std::wstring> lines = CaptureLines([&] { Report(L"%ws", big.c_str()); });
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(static_cast<std::size_t>(kReportBufferChars - 1), lines[0].size());
}

// --- Driver files and services ----------------------------------------------

class SystemRootGuard {
 public:
  SystemRootGuard() {
    wchar_t buffer[520] = {};
    had_ = ::GetEnvironmentVariableW(L"SYSTEMROOT", buffer, 520) != 0;
    saved_ = buffer;
  }
  ~SystemRootGuard() { ::SetEnvironmentVariableW(L"SYSTEMROOT", had_ ? saved_.c_str() : nullptr); }
  const std::wstring& saved() const { return saved_; }

 private:
  bool had_ = false;
  std::wstring saved_;
};

TEST(DriverInstall, WritesTheResourceOrReportsWhyNot) {
  SystemRootGuard guard;
  const std::wstring written = guard.saved() + L"\\system32\\drivers\\CwTestDriver.sys";
  ::DeleteFileW(written.c_str());

  EXPECT_EQ(kDriverNotWritten, WriteDriverFile(L"CwTestDriver.sys", 9999));  // no such resource
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(written.c_str()));

  ASSERT_EQ(kDriverWritten, WriteDriverFile(L"CwTestDriver.sys", 300));
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(300), L"SYS");
  ASSERT_NE(nullptr, found);
  const DWORD size = ::SizeofResource(nullptr, found);
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(nullptr, found)));
  fw::UniqueHandle file(::CreateFileW(written.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  std::vector<char> content(size + 10);
  DWORD got = 0;
  ::ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  file.reset();
  EXPECT_EQ(size, got);
  EXPECT_EQ(0, std::memcmp(data, content.data(), size));
  // Rewritten on every call.
  EXPECT_EQ(kDriverWritten, WriteDriverFile(L"CwTestDriver.sys", 300));
  ::DeleteFileW(written.c_str());

  ::SetEnvironmentVariableW(L"SYSTEMROOT", L"Q:\\no\\such\\root");
  EXPECT_EQ(kDriverNotWritten, WriteDriverFile(L"CwTestDriver.sys", 300));
  ::SetEnvironmentVariableW(L"SYSTEMROOT", nullptr);
  EXPECT_EQ(kDriverNoSystemRoot, WriteDriverFile(L"CwTestDriver.sys", 300));
}

TEST(DriverInstall, RegistersTheServiceOnceAndOpensItAfterwards) {
  const wchar_t name[] = L"CwTestDriverSvc";
  EXPECT_EQ(kServiceStarted, RegisterDriverService(name, L"CwTestDriverSvc.sys"));
  EXPECT_EQ(kServiceStarted, RegisterDriverService(name, L"CwTestDriverSvc.sys"));

  fw::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager.valid());
  fw::UniqueServiceHandle service(::OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service.valid());
  std::vector<std::uint8_t> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_KERNEL_DRIVER), config->dwServiceType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config->dwStartType);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config->dwErrorControl);
  EXPECT_NE(nullptr, std::wcsstr(config->lpBinaryPathName, L"DRIVERS\\CwTestDriverSvc.sys"));
  EXPECT_STREQ(name, config->lpDisplayName);
  ::DeleteService(service.get());
}

// --- Files of the work folder -----------------------------------------------

class WorkFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"cw_core_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    App().SetProgramFolder(folder_);
    ::CreateDirectoryW(App().workFolder.c_str(), nullptr);
    App().removable = false;
    App().deviceLibrary.reset();
    Record().record = SecurityRecord();
    Record().loaded = false;
  }
  void TearDown() override {
    testing::RemoveProgramFolder(folder_);
    App().removable = false;
  }

  static void WriteFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
  }
  static std::vector<std::uint8_t> ReadFile(const std::wstring& path) { return testing::ReadFileBytes(path); }

  static DWORD HiddenSystem(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a == INVALID_FILE_ATTRIBUTES ? a : a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }

  std::wstring folder_;
};

TEST_F(WorkFolder, RecordSavesHiddenAndSystemAndLoadsBack) {
  EXPECT_EQ(-1, Record().Save());  // nothing loaded, nothing written
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(App().recordPath.c_str()));

  Record().record = SecurityRecord::Fresh(0xA1B2C3D4);
  Record().record.set_verifier(ComputeVerifier(u"Secret12"));
  Record().record.set_label(u"Vault");
  Record().loaded = true;
  ASSERT_EQ(0, Record().Save());
  const DWORD both = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  EXPECT_EQ(both, HiddenSystem(App().recordPath));
  EXPECT_EQ(kRecordSize, ReadFile(App().recordPath).size());

  // The user takes the attributes away (and makes it read-only): the next
  // save recreates the file with hidden and system.
  ASSERT_TRUE(::SetFileAttributesW(App().recordPath.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(0, Record().Save());
  EXPECT_EQ(both, HiddenSystem(App().recordPath));

  const SecurityRecord saved = Record().record;
  Record().record = SecurityRecord();
  Record().loaded = false;
  ASSERT_EQ(kRecordLoaded, Record().Load());
  EXPECT_TRUE(Record().loaded);
  EXPECT_EQ(saved.bytes(), Record().record.bytes());
}

TEST_F(WorkFolder, RecordFilesOfAnyContentLoadOrAreRefused) {
  std::vector<std::uint8_t> ten(10, 0);
  std::memcpy(ten.data(), "TS/VX\x05", 6);
  std::vector<std::uint8_t> v7 = ten;
  v7[5] = 7;
  std::vector<std::uint8_t> noise(1000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 17);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int expected;
  } const cases[] = {
      {"empty file", {}, kRecordUnreadable},
      {"ten bytes", ten, kRecordLoaded},
      {"version 7", v7, kRecordBadVersion},
      {"noise", noise, kRecordBadMagic},
      {"one byte", {'T'}, kRecordBadMagic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(App().recordPath, c.bytes);
    Record().loaded = false;
    EXPECT_EQ(c.expected, Record().Load());
    EXPECT_EQ(c.expected == kRecordLoaded, Record().loaded);
  }
  ::DeleteFileW(App().recordPath.c_str());
  Record().loaded = false;
  EXPECT_EQ(kRecordUnreadable, Record().Load());
}

TEST_F(WorkFolder, Version4RecordMovesItsSettingsIntoTheConfigurationFile) {
  std::vector<std::uint8_t> v4(kRecordSize, 0);
  std::memcpy(v4.data(), "TS/VX\x04", 6);
  v4[8] = 0x44;
  const std::uint32_t localTime = 1600000000, officeTime = 1650000000;
  std::memcpy(v4.data() + 28, &localTime, 4);
  std::memcpy(v4.data() + 32, &officeTime, 4);
  std::memcpy(v4.data() + 36, "10.1.2.3", 8);
  std::memcpy(v4.data() + 52, "owner", 5);
  WriteFile(App().recordPath, v4);
  ASSERT_EQ(kRecordLoaded, Record().Load());
  EXPECT_EQ(5, Record().record.version());
  EXPECT_EQ(0x44u, Record().record.serial());

  const std::wstring ini = App().WorkPath(L"vxcfgf.vxf");
  wchar_t text[520] = {};
  ::GetPrivateProfileStringW(L"CordwainBackup", L"LocalBackupTime", L"", text, 520, ini.c_str());
  EXPECT_STREQ(L"1600000000", text);
  ::GetPrivateProfileStringW(L"CordwainOffice", L"OfficeBackupTime", L"", text, 520, ini.c_str());
  EXPECT_STREQ(L"1650000000", text);
  ::GetPrivateProfileStringW(L"CordwainOffice", L"OfficeIP", L"", text, 520, ini.c_str());
  EXPECT_STREQ(L"10.1.2.3", text);
  ::GetPrivateProfileStringW(L"CordwainOffice", L"OfficeID", L"", text, 520, ini.c_str());
  EXPECT_STREQ(L"owner", text);
}

TEST_F(WorkFolder, ResetKeepsTheSerialAndDeletesLogAndConfiguration) {
  Record().record = SecurityRecord::Fresh(777);
  Record().record.set_verifier(ComputeVerifier(u"Secret12"));
  Record().record.set_options(0xFF);
  WriteFile(App().WorkPath(L"VXlog.log"), {1, 2, 3});
  WriteFile(App().WorkPath(L"vxcfgf.vxf"), {'[', 'x', ']'});
  Record().Reset();
  EXPECT_EQ(SecurityRecord::Fresh(777).bytes(), Record().record.bytes());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(App().WorkPath(L"VXlog.log").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(App().WorkPath(L"vxcfgf.vxf").c_str()));
}

// Without the device library the record can be neither loaded nor saved,
// and the caller learns what to tell the user; no file is written instead.
TEST_F(WorkFolder, DeviceRecordWithoutALibraryTellsTheCaller) {
  App().removable = true;
  const int loaded = Record().Load();
  EXPECT_EQ(kRecordNoLibrary, loaded);
  EXPECT_EQ(L"Dll initialize error!", RecordFailureText(kRecordLoading, loaded));
  Record().loaded = true;
  const int saved = Record().Save();
  EXPECT_EQ(kRecordNoExport, saved);
  EXPECT_EQ(L"WriteData  Found fail...", RecordFailureText(kRecordSaving, saved));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(App().recordPath.c_str()));
}

// Only the device library's failures are worth a message: a record of
// another version or an unreadable file is dealt with by the caller.
TEST(RecordFailureText, TellsOfTheDeviceLibraryOnly) {
  const struct {
    RecordAccess access;
    int result;
    const wchar_t* text;
  } cases[] = {
      {kRecordLoading, kRecordNoLibrary, L"Dll initialize error!"},
      {kRecordLoading, kRecordNoExport, L"ReadData  Found fail..."},
      {kRecordLoading, kRecordNoMemory, L"memory allocation error!"},
      {kRecordSaving, kRecordNoExport, L"WriteData  Found fail..."},
      {kRecordSaving, kRecordNoMemory, L"memory allocation error!"},
      {kRecordLoading, kRecordBadVersion, L""},
      {kRecordLoading, kRecordLoaded, L""},
      {kRecordLoading, kRecordUnreadable, L""},
      {kRecordLoading, kRecordBadMagic, L""},
      {kRecordSaving, 0, L""},
      {kRecordSaving, -1, L""},  // nothing loaded, or the file refused the write
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, RecordFailureText(c.access, c.result)) << c.access << " " << c.result;
  }
}

// The record on the device, through the device library's ReadData and
// WriteData: the record is the first 76 bytes of 512.
TEST_F(WorkFolder, DeviceRecordGoesThroughReadDataAndWriteData) {
  const std::wstring device = folder_ + L"device.bin";
  ::SetEnvironmentVariableW(L"CW_DEVICE_FILE", device.c_str());
  App().removable = true;
  App().deviceLibrary.reset(::LoadLibraryW(CW_DEVICE_LIBRARY_DLL));
  ASSERT_TRUE(App().deviceLibrary.valid());

  EXPECT_EQ(kRecordUnreadable, Record().Load());  // the device does not answer yet

  Record().record = SecurityRecord::Fresh(0x0BADF00D);
  Record().record.set_verifier(ComputeVerifier(u"Secret12"));
  Record().loaded = true;
  ASSERT_EQ(0, Record().Save());
  const std::vector<std::uint8_t> data = ReadFile(device);
  ASSERT_EQ(kDeviceDataSize, data.size());
  EXPECT_EQ(0, std::memcmp(Record().record.bytes().data(), data.data(), kRecordSize));
  for (std::size_t i = kRecordSize; i < data.size(); ++i) EXPECT_EQ(0, data[i]) << i;
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(App().recordPath.c_str()));  // no file in this mode

  const SecurityRecord saved = Record().record;
  Record().record = SecurityRecord();
  Record().loaded = false;
  ASSERT_EQ(kRecordLoaded, Record().Load());
  EXPECT_EQ(saved.bytes(), Record().record.bytes());

  // A device that holds something else than a record.
  WriteFile(device, std::vector<std::uint8_t>(512, 0x77));
  Record().loaded = false;
  EXPECT_EQ(kRecordBadMagic, Record().Load());

  // A library without ReadData.
  App().deviceLibrary.reset(::LoadLibraryW(L"version.dll"));
  ASSERT_TRUE(App().deviceLibrary.valid());
  EXPECT_EQ(kRecordNoExport, Record().Load());

  App().deviceLibrary.reset();
  ::SetEnvironmentVariableW(L"CW_DEVICE_FILE", nullptr);
  ::DeleteFileW(device.c_str());
}

// InitLibrary and GetDeviceInfo through their wrappers: a library that
// answers, one that refuses, one without the exports and none at all.
TEST(DeviceLibrary, WrappersReportEachFailureAndKeepTheInfoBlock) {
  fw::UniqueModule double_(::LoadLibraryW(CW_DEVICE_LIBRARY_DLL));
  ASSERT_TRUE(double_.valid());
  fw::UniqueModule noExports(::LoadLibraryW(L"version.dll"));
  ASSERT_TRUE(noExports.valid());
  using LastWindowFn = HWND(__cdecl*)();
  const auto lastWindow = reinterpret_cast<LastWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(double_.get(), "LastInitWindow")));
  ASSERT_NE(nullptr, lastWindow);
  HWND window = ::GetDesktopWindow();

  const struct {
    const char* name;
    HMODULE library;
    bool refuses;
    int init;
    int info;
    std::uint8_t infoByte;  // what the block holds afterwards
  } cases[] = {
      {"answering", double_.get(), false, 0, 0, 0x44},
      {"refusing", double_.get(), true, kDeviceNoLibrary, kDeviceInfoFailed, 0},
      {"no exports", noExports.get(), false, kDeviceNoExport, kDeviceNoExport, 0},
      {"no library", nullptr, false, kDeviceNoLibrary, kDeviceNoLibrary, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::SetEnvironmentVariableW(L"CW_DEVICE_REFUSES", c.refuses ? L"1" : nullptr);
    EXPECT_EQ(c.init, InitDeviceLibrary(c.library, window));
    std::vector<std::uint8_t> block;
    EXPECT_EQ(c.info, GetDeviceInfo(c.library, &block));
    // The block exists even when the call failed.
    ASSERT_EQ(kDeviceInfoSize, block.size());
    for (std::uint8_t b : block) ASSERT_EQ(c.infoByte, b);
  }
  ::SetEnvironmentVariableW(L"CW_DEVICE_REFUSES", nullptr);
  InitDeviceLibrary(double_.get(), window);
  EXPECT_EQ(window, lastWindow()) << "InitLibrary gets the caller's window";

  EXPECT_EQ(L"InitLibrary  Found fail...", DeviceFailureText(kDeviceInitCall, kDeviceNoExport));
  EXPECT_EQ(L"GetDeviceInfo Found fail...", DeviceFailureText(kDeviceInfoCall, kDeviceNoExport));
  for (int result : {0, kDeviceNoLibrary, kDeviceNoMemory, kDeviceInfoFailed}) {
    EXPECT_EQ(L"", DeviceFailureText(kDeviceInitCall, result)) << result;
    EXPECT_EQ(L"", DeviceFailureText(kDeviceInfoCall, result)) << result;
  }
}

TEST_F(WorkFolder, ConfigurationFileWithGarbageReadsAsDefaults) {
  std::vector<std::uint8_t> garbage(3000);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>((i * 37) ^ 0x5A);
  const std::wstring ini = App().WorkPath(L"vxcfgf.vxf");
  WriteFile(ini, garbage);
  WorkConfig config(App().workFolder);
  std::uint32_t time = 5;
  std::u16string computer = u"kept", path = u"kept";
  config->ReadBackupSettings(&time, &computer, &path);
  EXPECT_EQ(0u, time);
  EXPECT_EQ(u"kept", computer);
  EXPECT_EQ(u"kept", path);

  ::DeleteFileW(ini.c_str());
  config->WriteBackupSettings(0, u"", u"");
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(ini.c_str()));  // nothing set, nothing written
  config->WriteBackupSettings(42, u"PC", u"D:\\Backups");
  config->ReadBackupSettings(&time, &computer, &path);
  EXPECT_EQ(42u, time);
  EXPECT_EQ(u"PC", computer);
  EXPECT_EQ(u"D:\\Backups", path);
}

#ifdef CW_SEALCORE_DLL
// The header routines with the engine library itself.
TEST_F(WorkFolder, HeaderRoundTripWithTheEngineLibraryAndWithoutIt) {
  std::vector<std::uint8_t> image(2048);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  std::memcpy(image.data() + 3, "MSDOS5.0", 8);
  WriteFile(App().imagePath, image);
  const Verifier right = ComputeVerifier(u"Right123"), wrong = ComputeVerifier(u"Wrong123");

  // No library, then a broken one: nothing changes.
  EXPECT_EQ(kHeaderNoLibrary, EncipherImageHeader(App(), right));
  WriteFile(App().WorkPath(L"Sealcore.DLL"), {'M', 'Z', 0, 1, 2, 3});
  EXPECT_EQ(kHeaderNoLibrary, EncipherImageHeader(App(), right));
  EXPECT_EQ(image, ReadFile(App().imagePath));

  ASSERT_TRUE(::CopyFileW(CW_SEALCORE_DLL, App().WorkPath(L"Sealcore.DLL").c_str(), FALSE));
  ASSERT_EQ(kHeaderDone, EncipherImageHeader(App(), right));
  const std::vector<std::uint8_t> enciphered = ReadFile(App().imagePath);
  EXPECT_NE(0, std::memcmp(image.data(), enciphered.data(), 128));
  EXPECT_EQ(0, std::memcmp(image.data() + 128, enciphered.data() + 128, image.size() - 128));
  EXPECT_EQ(kHeaderUnreadable, EncipherImageHeader(App(), right));
  EXPECT_EQ(kHeaderWrongKey, DecipherImageHeader(App(), right, wrong));
  EXPECT_EQ(enciphered, ReadFile(App().imagePath));
  EXPECT_EQ(kHeaderDone, DecipherImageHeader(App(), right, right));
  EXPECT_EQ(image, ReadFile(App().imagePath));
  // The library was released: it can be deleted now.
  EXPECT_TRUE(::DeleteFileW(App().WorkPath(L"Sealcore.DLL").c_str()));
}
#endif

}  // namespace
}  // namespace cw
