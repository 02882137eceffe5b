// talonbz.cpp - the device library: keeps 512 bytes of device data in the
// record file of the device folder (device_slots.h) and describes the
// device in the info block (talonbz.h).
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_slots.h"
#include "handles.h"
#include "talonbz.h"
#include "volume_access.h"

namespace {

HINSTANCE g_module = nullptr;

// "<device folder>\" from "<device folder>\<work folder>\TalonBZ.DLL";
// empty when the library's own path cannot be had.
std::wstring DeviceFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::wstring folder(path.begin(), path.end());
  for (int i = 0; i < 2; ++i) {
    const std::size_t slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos) return {};
    folder.resize(slash);
  }
  return folder + L'\\';
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The record file as the slots' medium.
class FileMedium : public talonbz::SlotMedium {
 public:
  explicit FileMedium(HANDLE file) : file_(file) {}
  bool Read(std::size_t offset, std::uint8_t* bytes, std::size_t size) override {
    std::memset(bytes, 0, size);
    if (!Seek(offset)) return false;
    DWORD got = 0;
    return ::ReadFile(file_, bytes, static_cast<DWORD>(size), &got, nullptr) != FALSE;
  }
  bool Write(std::size_t offset, const std::uint8_t* bytes, std::size_t size) override {
    if (!Seek(offset)) return false;
    DWORD written = 0;
    return ::WriteFile(file_, bytes, static_cast<DWORD>(size), &written, nullptr) && written == size;
  }
  bool Flush() override { return ::FlushFileBuffers(file_) != FALSE; }

 private:
  bool Seek(std::size_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(file_, to, nullptr, FILE_BEGIN) != FALSE;
  }
  HANDLE file_;
};

bool ValidBlockArguments(const void* data, int index, int count) { return data != nullptr && index == 0 && count == 1; }

// Whether the record file holds a valid copy.
bool HasData(const std::wstring& recordPath) {
  fw::UniqueHandle file(::CreateFileW(recordPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  FileMedium medium(file.get());
  std::uint8_t data[talonbz::kDataSize];
  const bool has = talonbz::ReadNewest(medium, data) == talonbz::ReadOutcome::kData;
  ::SecureZeroMemory(data, sizeof data);
  return has;
}

// Bus type, removable flag and serial number text from the storage
// property query on the volume device of `letter`. The query goes through
// the program's volume module: under Wine "\\.\X:" of a drive of the
// storage stand-in is a volume device of Wine's mount manager, which
// refuses the query as not supported (the block kept bus type 0 and no
// serial); the stand-in's control channel answers it for the disk itself.
void QueryStorage(wchar_t letter, std::uint8_t* block, std::uint32_t* flags) {
  const std::unique_ptr<cw::DeviceHandle> volume = cw::Volumes().OpenVolumeForQuery(letter);
  if (volume == nullptr) return;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<std::uint8_t> output(1024, 0);
  DWORD returned = 0;
  if (!volume->Control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, output.data(),
                       static_cast<DWORD>(output.size()), &returned) ||
      returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(DWORD)) {
    return;
  }
  STORAGE_DEVICE_DESCRIPTOR descriptor{};
  std::memcpy(&descriptor, output.data(), std::min<std::size_t>(returned, sizeof descriptor));
  const DWORD busType = static_cast<DWORD>(descriptor.BusType);
  std::memcpy(block + talonbz::kInfoBusTypeOffset, &busType, sizeof busType);
  if (descriptor.RemovableMedia) *flags |= talonbz::kInfoRemovableMedia;
  const DWORD serialAt = descriptor.SerialNumberOffset;
  if (serialAt != 0 && serialAt < returned) {
    char* serial = reinterpret_cast<char*>(block + talonbz::kInfoSerialOffset);
    for (std::size_t i = 0; i + 1 < talonbz::kInfoSerialSize && serialAt + i < returned; ++i) {
      const char c = static_cast<char>(output[serialAt + i]);
      if (c == '\0') break;
      serial[i] = c;
    }
  }
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

int __cdecl InitLibrary(HWND) {
  const std::wstring folder = DeviceFolder();
  return !folder.empty() && IsFolder(folder) ? 1 : 0;
}

int __cdecl GetDeviceInfo(void* block) {
  if (block == nullptr) return 0;
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::memset(bytes, 0, talonbz::kInfoBlockSize);
  const std::wstring folder = DeviceFolder();
  if (folder.empty()) return 0;
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(folder.c_str(), root, MAX_PATH)) return 0;
  const std::wstring rootPath = root;
  if (rootPath.size() < 2 || rootPath[1] != L':') return 0;  // a drive letter's volume only
  cw::SelectVolumeBackend();
  cw::VolumeInformation volume;
  if (!cw::Volumes().QueryVolume(rootPath[0], &volume)) return 0;
  std::uint64_t freeBytes = 0, total = 0;
  if (!cw::Volumes().FreeSpace(rootPath, &freeBytes, &total)) return 0;

  const DWORD size = talonbz::kInfoBlockSize;
  std::memcpy(bytes, &size, sizeof size);
  std::memcpy(bytes + talonbz::kInfoTotalBytesOffset, &total, sizeof total);
  std::memcpy(bytes + talonbz::kInfoVolumeSerialOffset, &volume.serial, sizeof volume.serial);
  std::uint32_t flags = 0;
  QueryStorage(rootPath[0], bytes, &flags);
  if (HasData(folder + talonbz::kRecordFileName)) flags |= talonbz::kInfoHasData;
  std::memcpy(bytes + talonbz::kInfoFlagsOffset, &flags, sizeof flags);
  return 1;
}

int __cdecl ReadData(void* data, int index, int count) {
  if (!ValidBlockArguments(data, index, count)) return 0;
  const std::wstring folder = DeviceFolder();
  if (folder.empty()) return 0;
  fw::UniqueHandle file(::CreateFileW((folder + talonbz::kRecordFileName).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) {
    // No record file on a device that is there: no data yet.
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND || !IsFolder(folder)) return 0;
    std::memset(data, 0, talonbz::kDataSize);
    return 1;
  }
  FileMedium medium(file.get());
  return talonbz::ReadNewest(medium, static_cast<std::uint8_t*>(data)) == talonbz::ReadOutcome::kFailed ? 0 : 1;
}

int __cdecl WriteData(void* data, int index, int count) {
  if (!ValidBlockArguments(data, index, count)) return 0;
  const std::wstring folder = DeviceFolder();
  if (folder.empty()) return 0;
  const std::wstring path = folder + talonbz::kRecordFileName;
  bool written = false;
  {
    fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_WRITE_THROUGH,
                                        nullptr));
    if (!file) return 0;
    FileMedium medium(file.get());
    written = talonbz::WriteNext(medium, static_cast<const std::uint8_t*>(data));
  }
  // Kept hidden and system even when someone cleared the attributes.
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return written ? 1 : 0;
}

void __cdecl ExitLibrary() {}

}  // extern "C"
