// Test double of the device library: ReadData and WriteData keep the 512
// bytes of device data in the file named by the environment variable
// CW_DEVICE_FILE. ReadData reports success (1) only when the file exists.
#include <windows.h>

namespace {

bool DeviceFile(wchar_t* path) { return ::GetEnvironmentVariableW(L"CW_DEVICE_FILE", path, MAX_PATH) != 0; }

}  // namespace

extern "C" __declspec(dllexport) int __cdecl ReadData(void* buffer, int, int) {
  wchar_t path[MAX_PATH];
  if (!DeviceFile(path)) return 0;
  HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  const BOOL ok = ::ReadFile(file, buffer, 512, &got, nullptr);
  ::CloseHandle(file);
  return ok ? 1 : 0;
}

extern "C" __declspec(dllexport) int __cdecl WriteData(void* buffer, int, int) {
  wchar_t path[MAX_PATH];
  if (!DeviceFile(path)) return 0;
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(file, buffer, 512, &written, nullptr);
  ::CloseHandle(file);
  return ok ? 1 : 0;
}
