// The filter driver's control device "\\.\FeCordwain": which drive it keys
// with the sector key, and encryption on or off. Every request that fails
// is reported in the debug output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "volume_access.h"

namespace cw {

class FilterControl {
 public:
  // `device` may be null: the filter is not there, and every request fails.
  explicit FilterControl(std::unique_ptr<DeviceHandle> device) : device_(std::move(device)) {}

  bool present() const { return device_ != nullptr; }

  // Hands over the attach record of drive `driveIndex` with the drive type
  // and volume serial the filter checks before it keys the volume.
  bool Attach(int driveIndex, UINT driveType, std::uint32_t serial);
  bool Detach(int driveIndex);
  bool Enable();
  bool Disable();

 private:
  bool Send(DWORD code, const void* input, DWORD inputSize);

  std::unique_ptr<DeviceHandle> device_;
};

// True when `target`, the NT device a drive letter stands for, is one of
// our disk driver's devices ("\Device\FdCordwain\FdCordwain<n>", any case).
bool IsOurDiskDevice(const std::wstring& target);

}  // namespace cw
