/*
 * Lets the user pick the security area's size in MiB against the free space of the program
 * folder's disk, then writes, mounts and formats the image. Timer 111 fires once, 200 ms after
 * opening or 1000 ms after an OK, and hands over to timer 112, which refreshes the figures every 5
 * s. OK checks the size with Available, then writes and mounts the image on the UI thread and
 * starts the format thread, whose results arrive as kFormatMessage and end in OnFormatMessage. The
 * shared Formatting() state holds the window to post to and the running flag; while running is
 * set, OK, WM_CLOSE and Cancel do not end the dialog.
 */
#include "area_size_dialog.h"

#include <commctrl.h>

#include <cwchar>

#include "app_state.h"
#include "area_image.h"
#include "debug_output.h"
#include "file_size_text.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "volume_access.h"
#include "wide.h"

namespace cw {
namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr DWORD kSettleMs = 100;
constexpr int kSpinStep = 10;
constexpr int kEditMaxChars = 255;

// Image file size in whole MiB, rounded down: 36,700,160 bytes gives 35, one byte less gives 34; a
// missing or unreadable file gives 0.
std::int64_t ImageMiB(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  const std::uint64_t bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return static_cast<std::int64_t>(bytes >> 20);
}

}  // namespace

AreaSizeDialog::AreaSizeDialog(HWND parent, std::wstring imagePath, int mountNumber, DriveTable& drives)
    : SkinDialog(IDD_AREA_SIZE, parent), imagePath_(std::move(imagePath)), mountNumber_(mountNumber), drives_(drives) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_UPDOWN_CLASS | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
}

AreaSizeDialog::~AreaSizeDialog() {
  // The thread only posts messages; once the dialog is gone it ends by
  // itself, and waiting here keeps it from outliving the shared state.
  if (formatThread_) ::WaitForSingleObject(formatThread_.get(), INFINITE);
}

bool AreaSizeDialog::OnInitDialog() {
  SkinDialog::OnInitDialog();
  ::SendMessageW(Item(IDC_SIZE_PROGRESS), PBM_SETRANGE32, 0, 100);
  ::SendMessageW(Item(IDC_SIZE_SPIN), UDM_SETRANGE32, kAreaMinMiB, kAreaMaxMiB);
  SetText(fw::FormatStr(fw::LoadStr(IDS_SIZE_TITLE).c_str(), L"Cordwain"));
  ::SendMessageW(Item(IDC_SIZE_EDIT), EM_LIMITTEXT, kEditMaxChars, 0);
  ShowSize();
  // The space figures stay empty until this one-shot timer first fires.
  StartTimer(kSizeFirstTimer, kSizeFirstTimerMs);
  return true;
}

void AreaSizeDialog::ShowSize() {
  SetItemText(IDC_SIZE_EDIT, fw::FormatStr(L"%d", size_));
  ::SendMessageW(Item(IDC_SIZE_SPIN), UDM_SETPOS32, 0, size_);
}

std::int64_t AreaSizeDialog::Available(bool show) {
  const std::wstring root = App().programFolder.substr(0, 3);
  std::uint64_t freeBytes = 0, totalBytes = 0;
  // If the query fails, both figures are 0 and the result below becomes the image's size less 2,
  // so with no image it is -2 and OK reports the disk too small.
  if (!Volumes().FreeSpace(root, &freeBytes, &totalBytes)) freeBytes = totalBytes = 0;
  const std::int64_t image = ImageMiB(imagePath_);
  // The existing image counts as free space: 10240 MiB total, 500 free and no image give 9740
  // used.
  const std::int64_t used = static_cast<std::int64_t>((totalBytes - freeBytes) >> 20) - image;
  // 2 MiB are held back: 10240 - 9740 - 2 = 498.
  std::int64_t available = static_cast<std::int64_t>(totalBytes >> 20) - used - kReservedMiB;
  // Figures are shown before the cap, so 49998 MiB available appears in full while the limit is
  // 20480; negative values show as 0.
  if (show) {
    const std::u16string usedText = FormatFileSize(static_cast<std::uint64_t>(used > 0 ? used : 0) * kMiB);
    const std::u16string freeText = FormatFileSize(static_cast<std::uint64_t>(available > 0 ? available : 0) * kMiB);
    SetItemText(IDC_SIZE_USED, fw::FormatStr(fw::LoadStr(IDS_SPACE_USED).c_str(), ToWide(usedText).c_str()));
    SetItemText(IDC_SIZE_AVAILABLE, fw::FormatStr(fw::LoadStr(IDS_SPACE_AVAILABLE).c_str(), ToWide(freeText).c_str()));
  }
  if (available > kAreaMaxMiB) available = kAreaMaxMiB;
  return available;
}

bool AreaSizeDialog::OnTimer(UINT_PTR id) {
  if (id != kSizeFirstTimer && id != kSizeRefreshTimer) return false;
  // Timer 111 is one-shot: it is killed and replaced by the 5 s refresh timer.
  if (id == kSizeFirstTimer) {
    ::KillTimer(hwnd(), kSizeFirstTimer);
    StartTimer(kSizeRefreshTimer, kSizeRefreshTimerMs);
  }
  const std::int64_t available = Available(true);
  // Applied once per dialog, so later refreshes never overwrite a typed size: 138 MiB available is
  // under 150, so the proposal drops to 35.
  if (!smallDiskApplied_ && available < kSmallDiskMiB) {
    smallDiskApplied_ = true;
    size_ = kAreaMinMiB;
    ShowSize();
  }
  SetItemText(IDC_SIZE_RANGE, fw::FormatStr(fw::LoadStr(IDS_SIZE_LIMITS).c_str(), static_cast<int>(available)));
  return true;
}

bool AreaSizeDialog::OnCommand(UINT id, UINT /*code*/, HWND /*control*/) {
  if (id != IDC_SIZE_OK) return false;
  if (!Formatting().running) OnSizeOK();
  return true;
}

void AreaSizeDialog::OnSizeOK() {
  std::wstring text = GetItemText(IDC_SIZE_EDIT);
  if (text.size() > kEditMaxChars) text.resize(kEditMaxChars);
  // Normalises the text through wcstol: 035 and 35MB both become 35, letters become 0; empty text
  // stays empty and reads as 0 below, which the range check refuses.
  if (!text.empty()) SetItemText(IDC_SIZE_EDIT, fw::FormatStr(L"%d", static_cast<int>(std::wcstol(text.c_str(), nullptr, 10))));
  size_ = static_cast<int>(std::wcstol(GetItemText(IDC_SIZE_EDIT).c_str(), nullptr, 10));

  const std::int64_t available = Available(false);
  // Checked before the typed size: 30 MiB free of 10240 leaves 28, so even 35 gets the disk
  // message.
  if (available < kAreaMinMiB) {
    Message(IDS_DISK_TOO_SMALL, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  if (size_ > available || size_ < kAreaMinMiB) {
    fw::ShowRefusal(hwnd(), fw::FormatStr(fw::LoadStr(IDS_SIZE_RANGE_REFUSED).c_str(), static_cast<int>(available)));
    return;
  }

  // Writing and mounting run on this thread; buttons and the refresh timer stay off until either
  // ends.
  EnableButtons(false);
  ::KillTimer(hwnd(), kSizeRefreshTimer);
  HWND progress = Item(IDC_SIZE_PROGRESS);
  const ImageProgress report{[progress](int max) { ::SendMessageW(progress, PBM_SETRANGE32, 0, max); },
                             [progress](int position) { ::SendMessageW(progress, PBM_SETPOS, position, 0); }};
  const int created = CreateAreaImage(imagePath_, size_, Record().record, report);
  // A create result other than kImageCreated is passed on in place of a drive number, so one
  // negative check covers a failed write and a failed mount.
  const int drive = created == kImageCreated ? drives_.Mount(imagePath_, mountNumber_) : created;
  if (drive < 0) {
    Report(L"AreaSize : image %d, mount %d\n", created, drive);
    // An image that was never formatted would be taken for a damaged area
    // at the next login: it goes, and the user learns why nothing happened.
    DeleteImage();
    const UINT text = created == kImageCreated ? IDS_AREA_NOT_MOUNTED : IDS_AREA_NOT_WRITTEN;
    fw::ShowFailure(hwnd(), fw::FormatStr(fw::LoadStr(text).c_str(), drive));
    EnableButtons(true);
    // The dialog stays open for another try; figures return after 1 s, then every 5 s.
    StartTimer(kSizeFirstTimer, kSizeRestartTimerMs);
    return;
  }
  formattingDrive_ = drive;
  FormatState& state = Formatting();
  state.window = hwnd();
  // Set before the thread starts, so the window to post to and the running flag are in place for
  // it.
  state.running = true;
  formatThread_.reset(StartFormatThread(drive));
  if (!formatThread_) {
    ReportLastError(L"AreaSize CreateThread");
    // Takes the normal end path: unmount, delete the image, failure message, Cancel.
    OnFormatMessage(kFormatEnded, kFormatNoLibrary);
    return;
  }
  StartTimer(kSizeFirstTimer, kSizeRestartTimerMs);
}

bool AreaSizeDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (message == kFormatMessage) {
    OnFormatMessage(wParam, lParam);
    result = 0;
    return true;
  }
  if (message == WM_CLOSE && Formatting().running) {
    result = 0;
    return true;  // ignored while formatting
  }
  if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header->idFrom == IDC_SIZE_SPIN && header->code == UDN_DELTAPOS) {
      // Each click moves the size by 10 within 35..20480.
      const auto* change = reinterpret_cast<const NMUPDOWN*>(lParam);
      // Steps from the edit text, not size_: 20475 up gives 20485, clamped to 20480; 40 down gives
      // 30, raised to 35. Only the sign of iDelta counts.
      int value = static_cast<int>(std::wcstol(GetItemText(IDC_SIZE_EDIT).c_str(), nullptr, 10));
      value += change->iDelta > 0 ? kSpinStep : -kSpinStep;
      if (value < kAreaMinMiB) value = kAreaMinMiB;
      if (value > kAreaMaxMiB) value = kAreaMaxMiB;
      size_ = value;
      ShowSize();
      result = TRUE;  // the position is set; the control changes nothing more
      return true;
    }
  }
  return false;
}

void AreaSizeDialog::OnFormatMessage(WPARAM wParam, LPARAM lParam) {
  if (wParam == kFormatProgress) {
    ::SendMessageW(Item(IDC_SIZE_PROGRESS), PBM_SETPOS, Formatting().progressBase + static_cast<int>(lParam), 0);
    return;
  }
  const int result = static_cast<int>(lParam);
  // Cleared first, so OK, WM_CLOSE and Cancel act normally again.
  Formatting().running = false;
  Formatting().window = nullptr;
  if (formattingDrive_ >= 0) drives_.Unmount(formattingDrive_, false);  // a failure here is left to unmount others
  EnableButtons(true);
  // Only a finished format keeps the image and ends with OK.
  if (result == kFormatDone) {
    EndDialog(IDOK);
    return;
  }
  ::Sleep(kSettleMs);
  DeleteImage();
  // A user stop ends quietly with Cancel; any other result shows the failure message first.
  if (result != kFormatStopped) Message(IDS_FORMAT_FAILED, MB_OK | MB_ICONSTOP);
  EndDialog(IDCANCEL);
}

bool AreaSizeDialog::OnCancel() {
  if (!Formatting().running) return false;  // ends with Cancel
  Formatting().running = false;             // the format stops; message 1036 ends the dialog
  return true;
}

void AreaSizeDialog::OnDestroy() { ::KillTimer(hwnd(), kSizeRefreshTimer); }

// Resets the attributes first, since DeleteFileW fails on a read-only file.
void AreaSizeDialog::DeleteImage() {
  ::SetFileAttributesW(imagePath_.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(imagePath_.c_str());
}

void AreaSizeDialog::EnableButtons(bool enable) {
  EnableItem(IDC_SIZE_OK, enable);
  EnableItem(IDCANCEL, enable);
}

}  // namespace cw
