#include "filter_control.h"

#include <cwctype>

#include "debug_output.h"
#include "filter_attach.h"

namespace cw {
namespace {

constexpr wchar_t kOurDevicePrefix[] = L"\\Device\\FdCordwain\\FdCordwain";

}  // namespace

bool FilterControl::Attach(int driveIndex, UINT driveType, std::uint32_t serial) {
  const FilterAttachRecord attach = MakeFilterAttachRecord(static_cast<std::uint32_t>(driveIndex), driveType, serial);
  return Send(IOCTL_FILTER_ATTACH_DRIVE, attach.data(), static_cast<DWORD>(attach.size()));
}

bool FilterControl::Detach(int driveIndex) {
  const auto index = static_cast<std::uint32_t>(driveIndex);
  return Send(IOCTL_FILTER_DETACH_DRIVE, &index, sizeof index);
}

bool FilterControl::Enable() { return Send(IOCTL_FILTER_ENABLE, nullptr, 0); }

bool FilterControl::Disable() { return Send(IOCTL_FILTER_DISABLE, nullptr, 0); }

bool FilterControl::Send(DWORD code, const void* input, DWORD inputSize) {
  if (!device_) return false;
  if (device_->Control(code, input, inputSize)) return true;
  ReportErrorCode(::GetLastError());
  return false;
}

bool IsOurDiskDevice(const std::wstring& target) {
  const std::wstring prefix = kOurDevicePrefix;
  if (target.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(target[i]) != std::towlower(prefix[i])) return false;
  }
  return true;
}

}  // namespace cw
