// Which drive letters the filter may key: only our disk driver's devices.
#include "filter_control.h"

#include <gtest/gtest.h>

namespace cw {
namespace {

TEST(IsOurDiskDevice, TakesOurDevicesInAnyCaseAndNothingElse) {
  const struct {
    const wchar_t* target;
    bool ours;
  } cases[] = {
      {L"\\Device\\FdCordwain\\FdCordwain3", true},
      {L"\\Device\\FdCordwain\\FdCordwain", true},
      {L"\\DEVICE\\fdcordwain\\FDCORDWAIN0", true},
      {L"\\Device\\FdCordwain\\FdCordwai", false},  // cut short
      {L"\\Device\\HarddiskVolume1", false},
      {L"\\??\\C:\\Device\\FdCordwain\\FdCordwain3", false},  // the name further in
      {L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ours, IsOurDiskDevice(c.target)) << testing::PrintToString(std::wstring(c.target));
  }
}

}  // namespace
}  // namespace cw
