#include "boot_sector.h"

#include <windows.h>

#include "byte_order.h"
#include "handles.h"

namespace cw {
namespace {

std::uint16_t GetU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// The image opened for writing in place, shared with no one.
HANDLE OpenImageForWriting(const std::wstring& imagePath) {
  return ::CreateFileW(imagePath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
}

}  // namespace

std::uint32_t BootSerial(const std::uint8_t* boot) { return GetLe32(boot + kBootSerialOffset); }

void StampBootSerial(std::uint8_t* boot, std::uint32_t serial) { PutLe32(boot + kBootSerialOffset, serial); }

std::uint16_t BackupBootSector(const std::uint8_t* boot) {
  const std::uint16_t reserved = GetU16(boot + kBootReservedOffset);
  const std::uint16_t backup = GetU16(boot + kBootBackupOffset);
  return backup == 0 || backup >= reserved ? 0 : backup;
}

std::size_t ReadImageStart(const std::wstring& imagePath, std::uint8_t* buffer, std::size_t size) {
  fw::UniqueHandle image(::CreateFileW(imagePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
  if (!image) return 0;
  DWORD read = 0;
  if (!::ReadFile(image.get(), buffer, static_cast<DWORD>(size), &read, nullptr)) return 0;
  return read;
}

bool WriteImageStart(const std::wstring& imagePath, const std::uint8_t* buffer, std::size_t size) {
  fw::UniqueHandle image(OpenImageForWriting(imagePath));
  if (!image) return false;
  DWORD written = 0;
  return ::WriteFile(image.get(), buffer, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

bool WriteBackupSerial(const std::wstring& imagePath, const std::uint8_t* boot) {
  const std::uint16_t backup = BackupBootSector(boot);
  if (backup == 0) return true;
  fw::UniqueHandle image(OpenImageForWriting(imagePath));
  if (!image) return false;
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(backup) * kSectorBytes + kBootSerialOffset;
  DWORD written = 0;
  return ::SetFilePointerEx(image.get(), at, nullptr, FILE_BEGIN) &&
         ::WriteFile(image.get(), boot + kBootSerialOffset, 4, &written, nullptr) && written == 4;
}

}  // namespace cw
