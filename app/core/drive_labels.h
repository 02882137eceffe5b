// The labels of the area's drive: the volume label the record keeps, and
// the drive-icon label Explorer shows on Windows 2000 (the machine's
// "DriveIcons\<letter>\DefaultLabel"), which lives while the drive is
// mounted.
#pragma once

#include <optional>
#include <string>

#include "security_record.h"

namespace cw {

constexpr wchar_t kDesktopLabel[] = L"CWDISK";
constexpr wchar_t kRemovableLabel[] = L"CWUSB";

// The record's drive label, or the default for the mode when it is empty;
// the record then takes the default.
std::wstring DriveLabelOrDefault(SecurityRecord& record, bool removable);

// Platform NT, version 5.0: the only one whose drive-icon labels are kept.
bool IsWindows2000();

// Sets the drive-icon label of `letter`; nothing when the DriveIcons key
// does not exist.
void SetExplorerLabel(wchar_t letter, const std::wstring& label);

// Removes the drive-icon label of `letter` and returns the text it held
// (cut at its first NUL and to kRecordLabelMaxChars), which the user may
// have changed while the drive was mounted; nullopt when there was none or
// it was no string.
std::optional<std::wstring> TakeExplorerLabel(wchar_t letter);

}  // namespace cw
