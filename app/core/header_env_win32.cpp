/*
 * Connects the header routines to the Windows file and library calls. ReadImageStart reads through
 * the image path rather than the handle `image_`. LoadCipher loads the library at `libraryPath_`
 * and fills a DataCipherApi with either its decrypt or its encrypt entry points. OpenImage opens
 * the image for reading and writing, and ReadHeader and WriteHeader then both work at offset 0 of
 * that handle. EncipherImageHeader and DecipherImageHeader each build a new environment from the
 * app's image path and the work folder's library path for a single call.
 */
#include "header_env_win32.h"

#include <windows.h>

#include "app_state.h"
#include "boot_sector.h"

namespace cw {
namespace {

bool ReadAt(HANDLE file, std::uint8_t* buffer, std::size_t size) {
  // The file pointer is moved back to offset 0 first, so every read starts at the beginning of the
  // file even after an earlier read or write has moved it.
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  DWORD got = 0;
  // A short read counts as a failure, so the caller only ever sees a buffer that is completely
  // filled.
  return ::ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr) && got == size;
}

}  // namespace

std::size_t Win32HeaderEnvironment::ReadImageStart(std::uint8_t* buffer, std::size_t size) {
  return cw::ReadImageStart(imagePath_, buffer, size);
}

bool Win32HeaderEnvironment::LoadCipher(bool decrypt, DataCipherApi* api) {
  library_.reset(::LoadLibraryW(libraryPath_.c_str()));
  if (!library_) return false;
  auto lookup = [this](const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(library_.get(), name));
  };
  // When `decrypt` is true the Dec names are looked up, otherwise the Enc names; the result
  // reports only whether the library loaded.
  api->roundKey = reinterpret_cast<int (*)(void*, void*)>(lookup(decrypt ? "DataDecRoundKey" : "DataEncRoundKey"));
  api->crypt = reinterpret_cast<int (*)(const void*, void*, std::int32_t)>(lookup(decrypt ? "DataDecrypt" : "DataEncrypt"));
  return true;
}

bool Win32HeaderEnvironment::OpenImage() {
  // A share mode of 0 opens the image exclusively, so other opens of the same file fail while
  // `image_` holds it.
  image_.reset(::CreateFileW(imagePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  return image_.valid();
}

bool Win32HeaderEnvironment::ReadHeader(std::uint8_t* buffer, std::size_t size) {
  return ReadAt(image_.get(), buffer, size);
}

bool Win32HeaderEnvironment::WriteHeader(const std::uint8_t* buffer, std::size_t size) {
  if (::SetFilePointer(image_.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  DWORD written = 0;
  return ::WriteFile(image_.get(), buffer, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

int EncipherImageHeader(const AppState& app, const Verifier& stored) {
  Win32HeaderEnvironment env(app.imagePath, app.WorkPath(L"Sealcore.DLL"));
  return EncipherHeader(stored, env);
}

int DecipherImageHeader(const AppState& app, const Verifier& stored, const Verifier& entered) {
  Win32HeaderEnvironment env(app.imagePath, app.WorkPath(L"Sealcore.DLL"));
  return DecipherHeader(stored, entered, env);
}

}  // namespace cw
