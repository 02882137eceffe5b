// The size dialog driven from a second thread, with the disk's space given
// by an in-memory volume backend: the space figures and the first proposal,
// the spin control's steps, and the sizes OK refuses.
#include "area_size_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <commctrl.h>

#include "app_state.h"
#include "area_image.h"
#include "fake_volume_access.h"
#include "handles.h"
#include "record_store.h"
#include "resource.h"
#include "skin_layout_faults.h"
#include "ui_driver.h"

namespace cw {
namespace {

using fw::testing::AnswerMessageBox;
using fw::testing::ItemText;
using fw::testing::MessageBoxSeen;
using fw::testing::PressButton;
using fw::testing::SetItemText;
using testing::FakeVolumes;

constexpr std::uint64_t kMiB = 1048576;
// The window title the driver thread looks for, also checked as the formatted IDS_SIZE_TITLE.
constexpr wchar_t kTitle[] = L"Allocate Memory Space to Cordwain";

// Runs the dialog on this thread while `drive` works it from another; the
// dialog's result.
INT_PTR RunDialog(const std::function<void(HWND)>& drive, const std::wstring& programFolder = L"C:\\cwsizetest\\") {
  App().SetProgramFolder(programFolder);
  DriveTable table(App(), Record(), nullptr);
  // Mount number 3 and the image path from the app state; the drive table lives only for this run.
  AreaSizeDialog dialog(nullptr, App().imagePath, 3, table);
  std::thread driver([&] {
    // Waits for a window of the standard dialog class with this title; if none appears the driver
    // does nothing.
    HWND window = fw::testing::WaitForWindow(L"#32770", kTitle);
    if (window == nullptr) return;
    drive(window);
    // Presses Cancel if the dialog is still open, so DoModal returns and the join can finish.
    if (::IsWindow(window)) PressButton(window, IDCANCEL);
  });
  // The modal loop runs on this thread, so the driver's cross-thread SendMessage calls are handled
  // here.
  const INT_PTR result = dialog.DoModal();
  driver.join();
  return result;
}

// Waits for the first refresh (timer 111 after 200 ms).
bool WaitForFigures(HWND window) {
  // Polls up to 2 s in 10 ms steps; the range text is set only on the first tick of timer 111.
  for (int i = 0; i < 200; ++i) {
    if (!ItemText(window, IDC_SIZE_RANGE).empty()) return true;
    ::Sleep(10);
  }
  return false;
}

// The figures, and the skinned window they stand in: every control whole,
// clear of the others and of the title band, every text fitting.
TEST(AreaSizeDialog, ShowsTheSpaceAndProposesASizeForIt) {
  // Traced through Available: 10240 total and 500 free give 9740 used and 498 available; 140 free
  // gives 138, under 150, so the proposal drops to 35; 50000 free of 100000 gives 49998, shown in
  // full, with the limit capped at 20480.
  const struct {
    std::uint64_t totalMiB, freeMiB;
    const wchar_t* used;
    const wchar_t* available;
    const wchar_t* range;
    const wchar_t* proposal;
  } cases[] = {
      {10240, 500, L"Space used:        9.51GB", L"Space available: 498MB", L"[ Min. 35MB,   Max. 498MB ]", L"100"},
      {10240, 140, L"Space used:        9.86GB", L"Space available: 138MB", L"[ Min. 35MB,   Max. 138MB ]", L"35"},
      // More than 20480 MiB free: the figure shows it, the limit is capped.
      {100000, 50000, L"Space used:        48GB", L"Space available: 48GB", L"[ Min. 35MB,   Max. 20480MB ]", L"100"},
  };
  for (const auto& c : cases) {
    // Each case sets its own total and free bytes.
    FakeVolumes volumes;
    volumes.totalBytes = c.totalMiB * kMiB;
    volumes.freeBytes = c.freeMiB * kMiB;
    std::wstring title, used, available, range, size, faults;
    RunDialog([&](HWND window) {
      // The title is taken before waiting, so a window that never shows figures still reports it.
      title = fw::testing::WindowText(window);
      if (!WaitForFigures(window)) return;
      used = ItemText(window, IDC_SIZE_USED);
      available = ItemText(window, IDC_SIZE_AVAILABLE);
      range = ItemText(window, IDC_SIZE_RANGE);
      size = ItemText(window, IDC_SIZE_EDIT);
      // Both layout checks add to one text, so an empty text means no faults.
      for (const std::wstring& f : fw::testing::LayoutFaults(window)) faults += f + L"\n";
      for (const std::wstring& f : testing::SkinLayoutFaults(window)) faults += f + L"\n";
    });
    EXPECT_EQ(L"", faults);
    EXPECT_EQ(kTitle, title);
    EXPECT_EQ(c.used, used);
    EXPECT_EQ(c.available, available);
    EXPECT_EQ(c.range, range);
    EXPECT_EQ(c.proposal, size);
  }
}

TEST(AreaSizeDialog, SpinMovesByTenWithinTheLimits) {
  FakeVolumes volumes;
  // Enough space that the cap of 20480 is the upper limit.
  volumes.totalBytes = 100000 * kMiB;
  volumes.freeBytes = 50000 * kMiB;
  std::vector<std::wstring> seen;
  RunDialog([&](HWND window) {
    HWND edit = ::GetDlgItem(window, IDC_SIZE_EDIT);
    // Arrow keys in the edit box reach the spin control; each result is read once SendMessage has
    // returned.
    const auto click = [&](WPARAM key) {
      ::SendMessageW(edit, WM_KEYDOWN, key, 0);
      ::SendMessageW(edit, WM_KEYUP, key, 0);
      seen.push_back(ItemText(window, IDC_SIZE_EDIT));
    };
    click(VK_UP);
    click(VK_DOWN);
    click(VK_DOWN);
    // Typed values are stepped from the edit text, not from the last size.
    SetItemText(window, IDC_SIZE_EDIT, L"20475");
    click(VK_UP);
    click(VK_UP);
    SetItemText(window, IDC_SIZE_EDIT, L"40");
    click(VK_DOWN);
    click(VK_DOWN);
  });
  // 100 up, down, down gives 110, 100, 90; 20475 up clamps to 20480 and stays; 40 down clamps to
  // 35 and stays.
  EXPECT_EQ((std::vector<std::wstring>{L"110", L"100", L"90", L"20480", L"20480", L"35", L"35"}), seen);
}

TEST(AreaSizeDialog, OkRefusesSizesOutsideTheSpace) {
  // 34 is under the minimum and 499 over 498; 20481 exceeds the cap; with 30 MiB free only 28 are
  // available, so the disk message comes before any size check.
  const struct {
    std::uint64_t totalMiB, freeMiB;
    const wchar_t* size;
    const wchar_t* message;
  } cases[] = {
      {10240, 500, L"34", L"Available space is 35MB-498MB.   "},
      {10240, 500, L"499", L"Available space is 35MB-498MB.   "},
      {100000, 50000, L"20481", L"Available space is 35MB-20480MB.   "},
      {10240, 30, L"35",
       L"Insufficient disk space. You need at least 35 MB of disk space to allocate to Cordwain.   "},
  };
  for (const auto& c : cases) {
    FakeVolumes volumes;
    volumes.totalBytes = c.totalMiB * kMiB;
    volumes.freeBytes = c.freeMiB * kMiB;
    MessageBoxSeen box;
    std::wstring after;
    RunDialog([&](HWND window) {
      SetItemText(window, IDC_SIZE_EDIT, c.size);
      PressButton(window, IDC_SIZE_OK);
      // Answers the refusal so the dialog can go on to the driver's Cancel.
      box = AnswerMessageBox(IDOK);
      after = ItemText(window, IDC_SIZE_EDIT);
    });
    EXPECT_EQ(c.message, box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
    EXPECT_EQ(c.size, after);  // the dialog stays with the size typed
    // Nothing was started, so the shared flag stays clear.
    EXPECT_FALSE(Formatting().running);
  }
}

// A work folder with the stand-in mount tool; the stand-in format library
// sits beside this test program.
class AreaSizeFormatting : public ::testing::Test {
 protected:
  // Each process gets its own temporary folder, with a subfolder holding the mount tool copied in
  // as vd.exe.
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"cw_size_" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    ::CreateDirectoryW((folder_ + L"Cordwain").c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(CW_FAKE_MOUNT_TOOL, (folder_ + L"Cordwain\\vd.exe").c_str(), FALSE));
    // 5000 MiB free of 10240 leaves far more than the 35 MiB these tests ask for.
    volumes_.totalBytes = 10240 * kMiB;
    volumes_.freeBytes = 5000 * kMiB;
    // A fresh manual-reset event, not signalled, for each test.
    App().exitEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  void TearDown() override {
    // Removes every file a run may leave; attributes are reset first because the image can be
    // hidden and system.
    for (const wchar_t* name : {L"vx.img", L"vd.exe", L"vd_args.txt", L"vd_exit.txt"}) {
      const std::wstring path = folder_ + L"Cordwain\\" + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(path.c_str());
    }
    ::RemoveDirectoryW((folder_ + L"Cordwain").c_str());
    ::RemoveDirectoryW(folder_.c_str());
  }
  bool ImageExists() const {
    return ::GetFileAttributesW((folder_ + L"Cordwain\\vx.img").c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // Waits until the progress bar moved past `position`.
  static bool WaitForProgress(HWND window, int position) {
    // Up to 5 s in 10 ms steps.
    for (int i = 0; i < 500; ++i) {
      if (static_cast<int>(::SendMessageW(::GetDlgItem(window, IDC_SIZE_PROGRESS), PBM_GETPOS, 0, 0)) > position) {
        return true;
      }
      ::Sleep(10);
    }
    return false;
  }

  FakeVolumes volumes_;
  std::wstring folder_;
};

// With CW_FAKE_FMIFS set to ok, the format finishes and the dialog ends with OK by itself.
TEST_F(AreaSizeFormatting, FormattedAreaEndsWithOkAndIsUnmounted) {
  ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", L"ok");
  int progress = -1;
  const INT_PTR result = RunDialog(
      [&](HWND window) {
        SetItemText(window, IDC_SIZE_EDIT, L"35");
        PressButton(window, IDC_SIZE_OK);
        // Progress is read only if the window has not gone within 10 s, to explain the failure.
        if (fw::testing::WaitForWindowGone(window, 10000)) return;
        progress = static_cast<int>(::SendMessageW(::GetDlgItem(window, IDC_SIZE_PROGRESS), PBM_GETPOS, 0, 0));
      },
      folder_);
  EXPECT_EQ(IDOK, result) << "progress " << progress;
  // A finished format keeps the image.
  EXPECT_TRUE(ImageExists());
  EXPECT_FALSE(Formatting().running);
  // Mounted on Z: for the format, then unmounted without force.
  const std::vector<std::wstring> expected = {L"Z: open",        L"Z: watch process", L"Z: open",
                                              L"Z: lock",        L"Z: close image",   L"Z: dismount",
                                              L"Z: unlock",      L"remove Z:"};
  EXPECT_EQ(expected, volumes_.Names());
}

TEST_F(AreaSizeFormatting, CancelOrFailureDeletesTheImage) {
  // A Cancel during a format that would succeed ends with no message; a failing format shows the
  // failure box. Both end with Cancel and no image.
  const struct {
    const wchar_t* mode;
    bool cancel;
    const wchar_t* message;  // nullptr: no message
  } cases[] = {
      {L"ok", true, nullptr},
      {L"fail", false, L"Formating failed......."},
  };
  for (const auto& c : cases) {
    // The fixture's recorder is shared by both cases, so its calls are cleared each time.
    volumes_.calls.clear();
    ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", c.mode);
    MessageBoxSeen box;
    bool progressed = false;
    const INT_PTR result = RunDialog(
        [&](HWND window) {
          SetItemText(window, IDC_SIZE_EDIT, L"35");
          PressButton(window, IDC_SIZE_OK);
          // Waits until the bar passes 0, so the Cancel lands while the format runs.
          progressed = WaitForProgress(window, 0);
          if (c.cancel) PressButton(window, IDCANCEL);  // Escape while formatting
          // A short timeout when no box is expected, only to confirm none appears.
          box = AnswerMessageBox(IDOK, c.message != nullptr ? 5000 : 500);
          fw::testing::WaitForWindowGone(window, 5000);
        },
        folder_);
    EXPECT_TRUE(progressed);
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_FALSE(ImageExists());
    if (c.message != nullptr) {
      EXPECT_EQ(c.message, box.text);
      EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.icon);
    } else {
      EXPECT_EQ(nullptr, box.hwnd) << "unexpected message";
    }
    EXPECT_FALSE(Formatting().running);
  }
}

// A mount that fails after the image was written: the user is told, the
// unformatted image is deleted (the next login would call it damaged), and
// the dialog stays for another try or Cancel.
TEST_F(AreaSizeFormatting, FailedMountIsReportedAndDeletesTheImage) {
  // A tool exit code of 5 gives error -1 in the message; a missing tool gives -2.
  const struct {
    const char* name;
    bool removeTool;
    const char* toolExit;  // written to vd_exit.txt, or nullptr
    const wchar_t* message;
  } cases[] = {
      {"the mount tool fails", false, "5",
       L"The new security area could not be attached as a drive (Virtual Disk Error [-1]).   \n\n"
       L"Its image file was removed. Please try again."},
      {"the mount tool is missing", true, nullptr,
       L"The new security area could not be attached as a drive (Virtual Disk Error [-2]).   \n\n"
       L"Its image file was removed. Please try again."},
  };
  ::SetEnvironmentVariableW(L"CW_FAKE_FMIFS", L"ok");
  // Each case restores the tool and removes the exit file at its end, so the next case starts
  // clean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring tool = folder_ + L"Cordwain\\vd.exe";
    if (c.removeTool) {
      ASSERT_TRUE(::DeleteFileW(tool.c_str()));
    }
    if (c.toolExit != nullptr) {
      // The exit code the tool is to return is written beside it.
      FILE* f = _wfopen((folder_ + L"Cordwain\\vd_exit.txt").c_str(), L"wb");
      ASSERT_NE(nullptr, f);
      std::fputs(c.toolExit, f);
      std::fclose(f);
    }
    MessageBoxSeen box;
    // Starts true so a run that never reaches the check fails it.
    bool imageWhileAsked = true, okEnabled = false, cancelEnabled = false;
    std::wstring sizeAfter;
    const INT_PTR result = RunDialog(
        [&](HWND window) {
          SetItemText(window, IDC_SIZE_EDIT, L"35");
          PressButton(window, IDC_SIZE_OK);
          box = AnswerMessageBox(IDOK, 5000);
          // The image must already be gone while the box is shown.
          imageWhileAsked = ImageExists();
          // The dialog gives its buttons back one after the other.
          for (int i = 0; i < 100; ++i) {
            // Polls up to 1 s until both buttons are enabled again.
            okEnabled = ::IsWindowEnabled(::GetDlgItem(window, IDC_SIZE_OK)) != FALSE;
            cancelEnabled = ::IsWindowEnabled(::GetDlgItem(window, IDCANCEL)) != FALSE;
            if (okEnabled && cancelEnabled) break;
            ::Sleep(10);
          }
          sizeAfter = ItemText(window, IDC_SIZE_EDIT);
        },
        folder_);
    EXPECT_EQ(c.message, box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.icon);
    EXPECT_FALSE(imageWhileAsked) << "the image was still there when the user was told";
    EXPECT_FALSE(ImageExists());
    EXPECT_TRUE(okEnabled);
    EXPECT_TRUE(cancelEnabled);
    // The typed size survives the failure.
    EXPECT_EQ(L"35", sizeAfter);
    EXPECT_EQ(IDCANCEL, result);  // closed by the driver's Cancel
    EXPECT_FALSE(Formatting().running);
    // The mount failed, so no volume was opened or locked.
    EXPECT_TRUE(volumes_.calls.empty()) << "a volume was touched";
    if (c.removeTool) {
      ASSERT_TRUE(::CopyFileW(CW_FAKE_MOUNT_TOOL, tool.c_str(), FALSE));
    }
    ::DeleteFileW((folder_ + L"Cordwain\\vd_exit.txt").c_str());
  }
}

// An image that cannot be written (here: held open by another program) is
// reported too, and the dialog stays; the mount tool is never started.
TEST_F(AreaSizeFormatting, ImageThatCannotBeWrittenIsReported) {
  const std::wstring image = folder_ + L"Cordwain\\vx.img";
  // Opened with no sharing and CREATE_ALWAYS, so the dialog cannot open the image for writing
  // while this handle lives.
  fw::UniqueHandle holder(::CreateFileW(image.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  MessageBoxSeen box;
  bool okEnabled = false;
  RunDialog(
      [&](HWND window) {
        SetItemText(window, IDC_SIZE_EDIT, L"35");
        PressButton(window, IDC_SIZE_OK);
        box = AnswerMessageBox(IDOK, 5000);
        // Polls up to 1 s for OK to be enabled again.
        for (int i = 0; i < 100 && !::IsWindowEnabled(::GetDlgItem(window, IDC_SIZE_OK)); ++i) ::Sleep(10);
        okEnabled = ::IsWindowEnabled(::GetDlgItem(window, IDC_SIZE_OK)) != FALSE;
      },
      folder_);
  EXPECT_EQ(L"The image file of the security area could not be written (error -2).   \n\n"
            L"Please check the free disk space and try again.",
            box.text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.icon);
  EXPECT_TRUE(okEnabled);
  // An absent vd_args.txt is taken to mean the mount tool never ran.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((folder_ + L"Cordwain\\vd_args.txt").c_str()))
      << "the mount tool was started";
}

}  // namespace
}  // namespace cw
