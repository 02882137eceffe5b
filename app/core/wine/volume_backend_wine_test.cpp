// The volume module's stand-in backend against a running storage stand-in,
// started by volume_backend_wine_test.sh: an area image created in
// C:\cwvolumetest, mounted by the real mount tool through the drive table,
// formatted through the prefix's format library, checked for open files and
// unmounted without force. The script checks the image with fsck.fat after.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "area_image.h"
#include "cmd_output.h"
#include "control_client.h"
#include "drive_table.h"
#include "handles.h"
#include "record_store.h"
#include "volume_access.h"

namespace cw {
namespace {

constexpr wchar_t kProgramFolder[] = L"C:\\cwvolumetest\\";

// Runs the format thread on `drive` and waits for its result.
int FormatAndWait(int drive, std::vector<int>* percents) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  Formatting().window = window;
  Formatting().running = true;
  fw::UniqueHandle thread(StartFormatThread(drive));
  int result = 1;
  const DWORD deadline = ::GetTickCount() + 120000;
  while (result == 1 && ::GetTickCount() < deadline) {
    MSG msg;
    if (!::PeekMessageW(&msg, window, kFormatMessage, kFormatMessage, PM_REMOVE)) {
      ::Sleep(10);
      continue;
    }
    if (msg.wParam == kFormatProgress) {
      percents->push_back(static_cast<int>(msg.lParam));
    } else {
      result = static_cast<int>(msg.lParam);
    }
  }
  ::WaitForSingleObject(thread.get(), 10000);
  Formatting().running = false;
  Formatting().window = nullptr;
  ::DestroyWindow(window);
  return result;
}

TEST(HoststackVolumes, MountFormatCheckAndUnmountAnArea) {
  std::unique_ptr<VolumeAccess> hoststack = ConnectHoststackVolumeAccess();
  ASSERT_NE(nullptr, hoststack) << "no storage stand-in answers on C:\\hoststack.port";
  VolumeAccess* previous = SetVolumes(hoststack.get());

  App().SetProgramFolder(kProgramFolder);
  App().exitEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Record().record = SecurityRecord::Fresh(0);
  ASSERT_EQ(kImageCreated, CreateAreaImage(App().imagePath, 40, Record().record, ImageProgress{}));

  DriveTable table(App(), Record(), nullptr);
  const DWORD before = Volumes().LogicalDrives();
  const int drive = table.Mount(App().imagePath, 1);
  ASSERT_GE(drive, 1);
  const wchar_t letter = DriveLetter(drive);
  // The highest letter that was free.
  for (int i = drive + 1; i <= 25; ++i) EXPECT_NE(0u, before & (1u << i)) << static_cast<char>('A' + i);
  EXPECT_EQ(0u, before & (1u << drive));
  EXPECT_NE(0u, Volumes().LogicalDrives() & (1u << drive));
  std::wstring device;
  ASSERT_TRUE(Volumes().QueryLetter(letter, &device));
  EXPECT_EQ(0u, device.find(L"\\Device\\FdCordwain\\FdCordwain")) << device.size();

  std::vector<int> percents;
  ASSERT_EQ(kFormatDone, FormatAndWait(drive, &percents));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(100, percents.back());
  // The mount tool holds the drive until the filter holds its key; this
  // test has no filter, so it shows the drive itself.
  {
    hoststack::ControlClient channel;
    ASSERT_TRUE(channel.Connect("C:\\hoststack.port"));
    ASSERT_EQ(0, channel.ReleaseVolume(static_cast<char>(letter)).status);
  }
  // A label set through the backend is what every program of the prefix
  // then sees on the drive.
  ASSERT_TRUE(Volumes().SetLabel(letter, L"BACKEND"));
  std::string output;
  EXPECT_EQ(0u, testing::RunCmd(std::wstring(L"vol ") + letter + L":", L"C:\\cwvolumetest\\cmd.txt", &output))
      << output;
  EXPECT_NE(std::string::npos, output.find("BACKEND")) << output;

  EXPECT_EQ(0, table.VolumeInUse(drive));
  {
    // A file written and still open: the volume cannot be locked.
    const std::wstring path = RootPath(letter) + L"note.txt";
    fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid()) << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), "kept", 4, &written, nullptr));
    EXPECT_EQ(kVolumeFilesOpen, table.VolumeInUse(drive));
  }

  // The stand-in learns of the close a moment later (FUSE releases files
  // after the call returns): wait until the volume can be locked again.
  int inUse = kVolumeFilesOpen;
  for (int i = 0; i < 100 && inUse != 0; ++i, ::Sleep(20)) inUse = table.VolumeInUse(drive);
  EXPECT_EQ(0, inUse);
  EXPECT_EQ(0, table.Unmount(drive, false));
  EXPECT_EQ(-1, table.entry(drive).driveIndex);
  EXPECT_FALSE(Volumes().QueryLetter(letter, &device));
  EXPECT_EQ(0u, Volumes().LogicalDrives() & (1u << drive) & ~before);
  SetVolumes(previous);
}

}  // namespace
}  // namespace cw
