#include "drive_labels.h"

#include <windows.h>

#include "handles.h"
#include "wide.h"

namespace cw {
namespace {

constexpr DWORD kDefaultLabelMaxBytes = 255;
constexpr wchar_t kDriveIconsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\DriveIcons";
constexpr wchar_t kDefaultLabelKey[] = L"DefaultLabel";

}  // namespace

std::wstring DriveLabelOrDefault(SecurityRecord& record, bool removable) {
  std::wstring label = ToWide(record.label());
  if (label.empty()) {
    label = removable ? kRemovableLabel : kDesktopLabel;
    record.set_label(ToU16(label));
  }
  return label;
}

bool IsWindows2000() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
}

void SetExplorerLabel(wchar_t letter, const std::wstring& label) {
  fw::UniqueKey icons;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveIconsKey, 0, KEY_ALL_ACCESS, icons.put()) != ERROR_SUCCESS) return;
  const wchar_t letterName[2] = {letter, L'\0'};
  fw::UniqueKey letterKey, labelKey;
  if (::RegCreateKeyExW(icons.get(), letterName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, letterKey.put(), nullptr) !=
          ERROR_SUCCESS ||
      ::RegCreateKeyExW(letterKey.get(), kDefaultLabelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, labelKey.put(),
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetValueExW(labelKey.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(label.data()),
                   static_cast<DWORD>(label.size() * sizeof(wchar_t)));
}

std::optional<std::wstring> TakeExplorerLabel(wchar_t letter) {
  fw::UniqueKey icons, letterKey;
  const wchar_t letterName[2] = {letter, L'\0'};
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriveIconsKey, 0, KEY_ALL_ACCESS, icons.put()) != ERROR_SUCCESS ||
      ::RegOpenKeyExW(icons.get(), letterName, 0, KEY_ALL_ACCESS, letterKey.put()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> taken;
  {
    fw::UniqueKey labelKey;
    if (::RegOpenKeyExW(letterKey.get(), kDefaultLabelKey, 0, KEY_QUERY_VALUE, labelKey.put()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    wchar_t text[kDefaultLabelMaxBytes / sizeof(wchar_t) + 1] = {};
    DWORD size = kDefaultLabelMaxBytes;
    DWORD type = 0;
    if (::RegQueryValueExW(labelKey.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      std::wstring label(text, size / sizeof(wchar_t));
      if (const std::size_t end = label.find(L'\0'); end != std::wstring::npos) label.resize(end);
      if (label.size() > kRecordLabelMaxChars) label.resize(kRecordLabelMaxChars);
      taken = std::move(label);
    }
  }
  ::RegDeleteKeyW(letterKey.get(), kDefaultLabelKey);
  return taken;
}

}  // namespace cw
