#include "device_init_dialog.h"

#include <commctrl.h>

#include <utility>

#include "resource.h"
#include "resources.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(DeviceInitDialog, fw::Dialog)
  CW_ON_TIMER(kDeviceTickTimer, OnTick)
  CW_ON_TIMER(kDevicePollTimer, OnPoll)
CW_END_MESSAGE_MAP()

DeviceInitDialog::DeviceInitDialog(DeviceInitServices services, DeviceInitTiming timing, HWND parent)
    : fw::Dialog(IDD_DEVICE_INIT, parent), services_(std::move(services)), timing_(timing) {}

bool DeviceInitDialog::OnInitDialog() {
  recordRead_ = false;
  progress_ = 0;
  ::SendMessageW(Item(IDC_DEVICE_PROGRESS), PBM_SETRANGE32, 0, kDeviceTicks);
  SetItemText(IDC_DEVICE_TEXT, fw::LoadStrOr(IDS_DEVICE_PREPARING, L"Preparing...."));
  StartTimer(kDeviceTickTimer, timing_.tickMs);
  StartTimer(kDevicePollTimer, timing_.pollMs);
  services_.initLibrary(hwnd());
  ::SetWindowPos(hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  return true;
}

void DeviceInitDialog::StopTimers() {
  StopTimer(kDeviceTickTimer);
  StopTimer(kDevicePollTimer);
}

void DeviceInitDialog::OnTick() {
  ::SendMessageW(Item(IDC_DEVICE_PROGRESS), PBM_SETPOS, static_cast<WPARAM>(progress_), 0);
  if (progress_ < kDeviceTicks) {
    ++progress_;
    return;
  }
  StopTimers();
  EndDialog(recordRead_ ? IDOK : IDCANCEL);
}

void DeviceInitDialog::OnPoll() {
  // Once the record is read only the bar runs on; a poll already queued
  // asks nothing more.
  // A message box of the device's services runs its own loop, in which
  // the next poll must not ask again.
  if (recordRead_ || asking_) return;
  asking_ = true;
  if (!services_.hasDeviceInfo()) {
    services_.getDeviceInfo(hwnd());
    asking_ = false;
    return;
  }
  const int loaded = services_.loadRecord(hwnd());
  asking_ = false;
  if (loaded < 0) {
    // The library or its export is missing, or memory ran out: no device
    // to wait for.
    StopTimers();
    ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  if (loaded == 1) return;  // not read this time: asked again on the next poll
  // Read, or the device holds no record yet (a password is then created):
  // the bar runs to its end at once.
  recordRead_ = true;
  StopTimers();
  StartTimer(kDeviceTickTimer, timing_.finishMs);
}

}  // namespace cw
