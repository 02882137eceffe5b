// wine_drive.cpp - drives defined through Wine's mount manager.
#include "wine_drive.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"

namespace cw::hoststack {

namespace {

// The mount manager's request to define a drive by its host folder, laid
// out as Wine's configuration tool sends it: u32 size, u32 drive type,
// four u32 zero, u16 letter (lower case), u16 offset of the root folder
// (0: none), u16 offset of a device (0: none), u16 zero, then the
// NUL-terminated folder and device. Drive type 1 (none) takes a
// definition back.
constexpr DWORD kDefineUnixDrive = 0x006DC080;
constexpr uint32_t kDriveNone = 1;
constexpr uint32_t kDriveHardDisk = 3;
constexpr size_t kHeaderSize = 32;

// Appends `text` NUL-terminated and puts its offset at `offsetField`.
void PutString(std::vector<uint8_t>* request, size_t offsetField, const std::string& text) {
  if (text.empty()) return;
  PutLe16(request->data() + offsetField, static_cast<uint16_t>(request->size()));
  request->insert(request->end(), text.begin(), text.end());
  request->push_back(0);
}

bool SendDefinition(char letter, uint32_t type, const std::string& root, const std::string& device) {
  if (root.size() + device.size() > 0xFFFF - kHeaderSize - 2) return false;
  std::vector<uint8_t> request(kHeaderSize, 0);
  PutString(&request, 26, root);
  PutString(&request, 28, device);
  PutLe32(request.data(), static_cast<uint32_t>(request.size()));
  PutLe32(request.data() + 4, type);
  const char lower = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  PutLe16(request.data() + 24, static_cast<uint8_t>(lower));
  HANDLE manager = ::CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(manager, kDefineUnixDrive, request.data(), static_cast<DWORD>(request.size()),
                                    nullptr, 0, &returned, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(manager);
  ::SetLastError(error);
  return ok != FALSE;
}

}  // namespace

bool DefineWineDrive(char letter, const std::string& root, const std::string& device) {
  return !root.empty() && SendDefinition(letter, kDriveHardDisk, root, device);
}

bool RemoveWineDrive(char letter) { return SendDefinition(letter, kDriveNone, "", ""); }

bool DefineShownDrive(ControlClient& client, char letter) {
  const ControlReply reply = client.QueryLetter(letter);
  if (reply.status != 0) return false;
  // "<device name>\0<root>[\0<boot device>]"
  const std::string text(reply.data.begin(), reply.data.end());
  const size_t rootStart = text.find('\0');
  if (rootStart == std::string::npos) return false;  // not shown
  const size_t deviceStart = text.find('\0', rootStart + 1);
  const std::string root = text.substr(rootStart + 1, deviceStart - rootStart - 1);
  const std::string device = deviceStart == std::string::npos ? std::string() : text.substr(deviceStart + 1);
  return DefineWineDrive(letter, root, device);
}

}  // namespace cw::hoststack
