#include "win32_config.h"

#include <windows.h>

#include <vector>

#include "wide.h"

namespace cw {

std::u16string PrivateProfileStore::ReadText(const std::u16string& section, const std::u16string& key,
                                             std::size_t capacity) {
  std::vector<wchar_t> buffer(capacity, L'\0');
  const DWORD n = ::GetPrivateProfileStringW(ToWide(section).c_str(), ToWide(key).c_str(), L"", buffer.data(),
                                             static_cast<DWORD>(capacity), path_.c_str());
  return ToU16(std::wstring(buffer.data(), n));
}

std::uint32_t PrivateProfileStore::ReadInt(const std::u16string& section, const std::u16string& key) {
  return ::GetPrivateProfileIntW(ToWide(section).c_str(), ToWide(key).c_str(), 0, path_.c_str());
}

void PrivateProfileStore::WriteText(const std::u16string& section, const std::u16string& key,
                                    const std::u16string& value) {
  ::WritePrivateProfileStringW(ToWide(section).c_str(), ToWide(key).c_str(), ToWide(value).c_str(), path_.c_str());
}

WorkConfig::WorkConfig(const std::wstring& workFolder)
    : store_(workFolder + ToWide(kConfigFileName)), config_(store_) {}

}  // namespace cw
