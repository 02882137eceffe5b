// The device initialisation dialog (dialog 237) of removable-media mode: it
// gives the device about five seconds (100 ticks of the progress bar) to
// describe itself and hand over the security record. It ends with OK once
// the record was read (or the device holds none), with Cancel when the
// device never answered or its library is not usable.
#pragma once

#include <functional>

#include "window.h"

namespace cw {

constexpr UINT_PTR kDeviceTickTimer = 123;
constexpr UINT_PTR kDevicePollTimer = 234;
constexpr int kDeviceTicks = 100;

// What the dialog asks of the device (the device library's wrappers in the
// program, doubles in tests). Each is called on the dialog's thread.
struct DeviceInitServices {
  // InitLibrary with the dialog's window.
  std::function<void(HWND dialog)> initLibrary;
  // Whether the device info block exists yet.
  std::function<bool()> hasDeviceInfo;
  // GetDeviceInfo into a new info block.
  std::function<void(HWND dialog)> getDeviceInfo;
  // Loads the security record from the device: the record store's Load
  // result (0 loaded, 1 not read, 2 no record, negative: library failures).
  std::function<int(HWND dialog)> loadRecord;
};

// The timers' periods in milliseconds.
struct DeviceInitTiming {
  UINT tickMs = 50;    // timer 123: one step of the bar
  UINT pollMs = 500;   // timer 234: one question to the device
  UINT finishMs = 1;   // timer 123 once the record is read
};

class DeviceInitDialog : public fw::Dialog {
 public:
  explicit DeviceInitDialog(DeviceInitServices services, DeviceInitTiming timing = {}, HWND parent = nullptr);

  // The progress counter, 0 to 100.
  int progress() const { return progress_; }
  bool recordRead() const { return recordRead_; }

 protected:
  bool OnInitDialog() override;

 private:
  void OnTick();
  void OnPoll();
  void StopTimers();

  DeviceInitServices services_;
  DeviceInitTiming timing_;
  int progress_ = 0;
  bool recordRead_ = false;
  bool asking_ = false;  // a service call of a poll is under way
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
