#include "explorer_policy.h"

#include <windows.h>

#include "handles.h"

namespace cw {
namespace {

constexpr wchar_t kPolicyKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// The value's bits; 0 when it is missing or no DWORD.
DWORD ReadPolicyBits(HKEY key, const wchar_t* name) {
  DWORD value = 0, type = 0, size = sizeof value;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return value;
}

void WritePolicyBits(HKEY key, const wchar_t* name, DWORD value) {
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void MakeLetterVisible(int driveIndex) {
  fw::UniqueKey key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return;  // no policy key: nothing hides any letter
  }
  const DWORD bit = 1u << driveIndex;
  WritePolicyBits(key.get(), L"NoDrives", ReadPolicyBits(key.get(), L"NoDrives") & ~bit);
  WritePolicyBits(key.get(), L"NoViewOnDrive", ReadPolicyBits(key.get(), L"NoViewOnDrive") & ~bit);
}

}  // namespace cw
