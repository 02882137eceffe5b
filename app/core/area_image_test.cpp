// Creating the area's image file and formatting it through a stand-in of the
// system's format library (fmifs.dll beside this test program).
#include "area_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state.h"
#include "debug_capture.h"
#include "handles.h"
#include "security_record.h"

namespace cw {
namespace {

class AreaImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"cw_area_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    image_ = folder_ + L"vx.img";
  }
  void TearDown() override {
    ::DeleteFileW(image_.c_str());
    ::DeleteFileW((folder_ + L"format.log").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }

  static std::uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  static std::vector<std::uint8_t> ReadStart(const std::wstring& path, DWORD size) {
    fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::vector<std::uint8_t> bytes(size);
    DWORD read = 0;
    if (file) ::ReadFile(file.get(), bytes.data(), size, &read, nullptr);
    bytes.resize(read);
    return bytes;
  }

  std::wstring folder_;
  std::wstring image_;
  SecurityRecord record_ = SecurityRecord::Fresh(0x1234);
};

TEST_F(AreaImageTest, ReplacesTheOldImageAndClearsTheRecordSerial) {
  for (const bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "sparse" : "block by block");
    {
      fw::UniqueHandle old(::CreateFileW(image_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
      DWORD written = 0;
      ASSERT_TRUE(::WriteFile(old.get(), "old area", 8, &written, nullptr));
    }
    record_.set_serial(0x1234);
    std::vector<int> ranges, positions;
    const ImageProgress progress{[&](int max) { ranges.push_back(max); },
                                 [&](int position) { positions.push_back(position); }};

    ASSERT_EQ(kImageCreated, CreateAreaImage(image_, 3, record_, progress, sparse));
    EXPECT_EQ(3ull << 20, FileSize(image_));
    EXPECT_EQ(std::vector<std::uint8_t>(8, 0), ReadStart(image_, 8));
    EXPECT_EQ(0u, record_.serial());
    if (sparse) {
      EXPECT_EQ(std::vector<int>{100}, ranges);
      EXPECT_TRUE(positions.empty());
      EXPECT_EQ(0, Formatting().progressBase);
    } else {
      // Writing covers 0..30, the format 30..130.
      EXPECT_EQ((std::vector<int>{100, 130}), ranges);
      EXPECT_EQ((std::vector<int>{10, 20, 30}), positions);
      EXPECT_EQ(30, Formatting().progressBase);
    }
  }
}

TEST_F(AreaImageTest, ImageThatCannotBeCreatedIsReported) {
  testing::DebugCapture capture;
  EXPECT_EQ(kImageNotCreated, CreateAreaImage(folder_ + L"missing\\vx.img", 35, record_, ImageProgress{}));
  ASSERT_EQ(1u, capture.Lines().size());
  EXPECT_EQ(0u, capture.Lines()[0].find(L"img Create- Error("));
}

// Formats drive Q: with the stand-in library and collects what the format
// thread posts to a window of this thread, until its result arrives.
struct FormatRun {
  std::vector<int> percents;
  int result = 1;
  std::string log;
};

FormatRun RunFormat(const std::wstring& logPath, bool cancelAtFirstProgress) {
  FormatRun run;
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS_LOG", logPath.c_str());
  FormatState& state = Formatting();
  state.window = window;
  state.running = true;
  fw::UniqueHandle thread(StartFormatThread('Q' - 'A'));
  const DWORD deadline = ::GetTickCount() + 10000;
  bool ended = false;
  while (!ended && ::GetTickCount() < deadline) {
    MSG msg;
    if (!::PeekMessageW(&msg, window, kFormatMessage, kFormatMessage, PM_REMOVE)) {
      ::Sleep(5);
      continue;
    }
    if (msg.wParam == kFormatProgress) {
      run.percents.push_back(static_cast<int>(msg.lParam));
      if (cancelAtFirstProgress) state.running = false;
    } else {
      run.result = static_cast<int>(msg.lParam);
      ended = true;
    }
  }
  ::WaitForSingleObject(thread.get(), 10000);
  state.running = false;
  state.window = nullptr;
  ::DestroyWindow(window);
  fw::UniqueHandle file(::CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  char text[256] = {};
  DWORD read = 0;
  if (file) ::ReadFile(file.get(), text, sizeof text - 1, &read, nullptr);
  run.log.assign(text, read);
  return run;
}

TEST_F(AreaImageTest, FormatThreadReportsProgressAndItsResult) {
  const std::wstring log = folder_ + L"format.log";
  const std::vector<int> all = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  {
    SCOPED_TRACE("formatted");
    ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", L"ok");
    const FormatRun run = RunFormat(log, false);
    EXPECT_EQ(kFormatDone, run.result);
    EXPECT_EQ(all, run.percents);
    // Root, fixed disk, FAT32, no label, full format, default clusters.
    EXPECT_EQ("Q:\\ 12 FAT32 [] 0 0 -1", run.log);
  }
  {
    SCOPED_TRACE("the library reports failure");
    ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", L"fail");
    const FormatRun run = RunFormat(log, false);
    EXPECT_EQ(kFormatFailed, run.result);
    EXPECT_EQ(all, run.percents);
  }
  {
    SCOPED_TRACE("cancelled");
    ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", L"ok");
    const FormatRun run = RunFormat(log, true);
    EXPECT_EQ(kFormatStopped, run.result);
    ASSERT_FALSE(run.percents.empty());
    EXPECT_LT(run.percents.back(), 100);
    const std::size_t blank = run.log.rfind(' ');
    ASSERT_NE(std::string::npos, blank);
    EXPECT_NE("-1", run.log.substr(blank + 1));  // the library was told to stop
  }
}

}  // namespace
}  // namespace cw
