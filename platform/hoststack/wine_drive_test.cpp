// Windows-side test of a hoststack drive under Wine, run by
// wine_drive_test.sh after vd.exe mounted a new image as W:. The format
// library named by CW_FMIFS_PATH formats it (first stopped by the
// callback, then to the end); then the drive takes files like any other.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_client.h"

namespace {

using FormatCallback = BOOLEAN(WINAPI*)(DWORD command, DWORD subAction, PVOID actionInfo);
using FormatExRoutine = void(WINAPI*)(PWCHAR, DWORD, PWCHAR, PWCHAR, BOOL, DWORD, FormatCallback);

struct Seen {
  std::vector<DWORD> progress;
  int done = 0;
  bool success = false;
  bool stopAtFirstProgress = false;
};
Seen gSeen;

BOOLEAN WINAPI Callback(DWORD command, DWORD, PVOID info) {
  if (command == 0) {
    gSeen.progress.push_back(*static_cast<PDWORD>(info));
    return gSeen.stopAtFirstProgress ? FALSE : TRUE;
  }
  if (command == 11) {
    ++gSeen.done;
    gSeen.success = *static_cast<PBOOLEAN>(info) != FALSE;
  }
  return TRUE;
}

class FormatLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"CW_FMIFS_PATH", path, MAX_PATH), 0u) << "CW_FMIFS_PATH not set";
    module = LoadLibraryW(path);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    formatEx = reinterpret_cast<FormatExRoutine>(reinterpret_cast<void*>(GetProcAddress(module, "FormatEx")));
    ASSERT_NE(formatEx, nullptr);
    ASSERT_NE(GetProcAddress(module, "EnableVolumeCompression"), nullptr);
    gSeen = Seen{};
  }
  void TearDown() override {
    if (module != nullptr) FreeLibrary(module);
  }
  void Format(bool quick) {
    wchar_t root[] = L"W:\\";
    wchar_t fs[] = L"FAT32";
    wchar_t label[] = L"";
    formatEx(root, 12, fs, label, quick ? TRUE : FALSE, 0, Callback);
  }
  HMODULE module = nullptr;
  FormatExRoutine formatEx = nullptr;
};

TEST_F(FormatLibrary, FalseFromTheCallbackStopsTheFormatAndReportsFailure) {
  gSeen.stopAtFirstProgress = true;
  Format(false);
  EXPECT_EQ(gSeen.progress.size(), 1u);
  EXPECT_EQ(gSeen.done, 1);
  EXPECT_FALSE(gSeen.success);
}

TEST_F(FormatLibrary, FullFormatReportsProgressThenDoneAndTheDriveTakesFiles) {
  Format(false);
  ASSERT_EQ(gSeen.done, 1);
  ASSERT_TRUE(gSeen.success);
  // vd.exe holds the drive until an encryption filter holds its key; this
  // drive gets none, so its owner shows it.
  cw::hoststack::ControlClient channel;
  ASSERT_TRUE(channel.Connect("C:\\hoststack.port"));
  ASSERT_EQ(channel.ReleaseVolume('W').status, 0);
  ASSERT_FALSE(gSeen.progress.empty());
  for (size_t i = 1; i < gSeen.progress.size(); ++i) EXPECT_LE(gSeen.progress[i - 1], gSeen.progress[i]);
  EXPECT_EQ(gSeen.progress.back(), 100u);

  ULARGE_INTEGER freeBefore{}, total{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"W:\\", &freeBefore, &total, nullptr));
  EXPECT_GT(total.QuadPart, 30ull << 20);
  HANDLE file = CreateFileW(L"W:\\Report 2026.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  const char text[] = "written by a Windows program";
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, text, sizeof text - 1, &written, nullptr));
  CloseHandle(file);
  file = CreateFileW(L"W:\\REPORT 2026.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  char back[64] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, back, sizeof back, &read, nullptr));
  CloseHandle(file);
  EXPECT_EQ(std::string(back, read), text);
  // Wine's free-space figure for such a drive does not follow the volume
  // closely enough to compare before and after; its size is checked above.
}

}  // namespace
