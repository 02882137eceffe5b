// Windows-side test of a hoststack drive under Wine, run by
// wine_drive_test.sh after vd.exe mounted a new image as W:. The format
// library named by CW_FMIFS_PATH formats it (first stopped by the
// callback, then to the end); then the drive takes files like any other,
// and programs of the prefix see its label, serial and space.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd_output.h"
#include "control_client.h"
#include "wine_drive.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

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

// Every program of the prefix gets the drive's volume information from
// Wine once the drive is defined with Wine's mount manager: the label and
// serial of the volume, the space of the volume. Run by the script in a
// process of its own, after the tests above (the drive formatted, shown,
// with a file on it).
TEST_F(FormatLibrary, ProgramsOfThePrefixSeeTheDrivesLabelSerialAndSpace) {
  cw::hoststack::ControlClient channel;
  ASSERT_TRUE(channel.Connect("C:\\hoststack.port"));
  ASSERT_EQ(channel.SetLabel('W', "DRIVETEST").status, 0);
  ASSERT_TRUE(cw::hoststack::DefineShownDrive(channel, 'W')) << "error " << GetLastError();
  const cw::hoststack::ControlReply volume = channel.QueryVolume('W');
  ASSERT_EQ(volume.status, 0);
  ASSERT_GE(volume.data.size(), 4u);
  const DWORD serial = cw::hoststack::control::Get32(volume.data.data());

  wchar_t label[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
  DWORD seenSerial = 0, maxComponent = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"W:\\", label, MAX_PATH + 1, &seenSerial, &maxComponent, &flags, fs, MAX_PATH + 1))
      << "error " << GetLastError();
  EXPECT_EQ(std::wstring(label), L"DRIVETEST");
  EXPECT_EQ(std::wstring(fs), L"FAT32");
  EXPECT_EQ(seenSerial, serial);
  EXPECT_EQ(maxComponent, 255u);
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"W:\\", &available, &total, &free)) << "error " << GetLastError();
  EXPECT_GT(total.QuadPart, 30ull << 20);
  EXPECT_LE(total.QuadPart, 40ull << 20);
  EXPECT_GT(free.QuadPart, 0u);

  char serialText[16];
  snprintf(serialText, sizeof serialText, "%04lx-%04lx", serial >> 16, serial & 0xFFFF);
  std::string output;
  EXPECT_EQ(cw::testing::RunCmd(L"vol W:", L"C:\\cwdrivetest\\cmd.txt", &output), 0u) << output;
  EXPECT_NE(output.find("DRIVETEST"), std::string::npos) << output;
  EXPECT_NE(Lower(output).find(serialText), std::string::npos) << output;
  EXPECT_EQ(cw::testing::RunCmd(L"dir W:\\", L"C:\\cwdrivetest\\cmd.txt", &output), 0u) << output;
  EXPECT_NE(Lower(output).find("report 2026.txt"), std::string::npos) << output;
  EXPECT_EQ(output.find(".windows-"), std::string::npos) << "the volume's label files are listed: " << output;

  // A new label is seen once the drive is defined again.
  ASSERT_EQ(channel.SetLabel('W', "RENAMED").status, 0);
  ASSERT_TRUE(cw::hoststack::DefineShownDrive(channel, 'W'));
  EXPECT_EQ(cw::testing::RunCmd(L"vol W:", L"C:\\cwdrivetest\\cmd.txt", &output), 0u);
  EXPECT_NE(output.find("RENAMED"), std::string::npos) << output;

  // The definition goes with the drive, as the program's unmount takes it
  // back: Wine would otherwise keep this volume's label and serial for the
  // next drive the stand-in shows on the same block device.
  EXPECT_TRUE(cw::hoststack::RemoveWineDrive('W')) << "error " << GetLastError();
}

}  // namespace
