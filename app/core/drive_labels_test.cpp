// The drive label the record keeps, with the mode's default.
#include "drive_labels.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace cw {
namespace {

TEST(DriveLabelOrDefault, AnEmptyLabelTakesTheModesDefault) {
  const struct {
    const char16_t* label;
    bool removable;
    const wchar_t* expected;
  } cases[] = {
      {u"", false, L"CWDISK"},
      {u"", true, L"CWUSB"},
      {u"Holiday photos", false, L"Holiday photos"},
      {u"Holiday photos", true, L"Holiday photos"},
  };
  for (const auto& c : cases) {
    SecurityRecord record = SecurityRecord::Fresh(0);
    record.set_label(c.label);
    EXPECT_EQ(c.expected, DriveLabelOrDefault(record, c.removable)) << c.removable;
    // The record keeps what the drive was given.
    EXPECT_EQ(std::u16string(c.expected, c.expected + std::wcslen(c.expected)), record.label());
  }
}

}  // namespace
}  // namespace cw
