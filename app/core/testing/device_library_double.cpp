// Test double of the device library: ReadData and WriteData keep the 512
// bytes of device data in the file named by the environment variable
// CW_DEVICE_FILE. ReadData reports success (1) only when the file exists.
// InitLibrary and GetDeviceInfo answer 1 unless CW_DEVICE_REFUSES is set;
// InitLibrary keeps the window it was given for the test to read
// (LastInitWindow), GetDeviceInfo fills the block with 0x44.
#include <windows.h>

#include <cstring>

namespace {

bool DeviceFile(wchar_t* path) { return ::GetEnvironmentVariableW(L"CW_DEVICE_FILE", path, MAX_PATH) != 0; }

bool Refuses() { return ::GetEnvironmentVariableW(L"CW_DEVICE_REFUSES", nullptr, 0) != 0; }

HWND g_initWindow = nullptr;

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InitLibrary(HWND window) {
  g_initWindow = window;
  return Refuses() ? 0 : 1;
}

extern "C" __declspec(dllexport) HWND __cdecl LastInitWindow() { return g_initWindow; }

extern "C" __declspec(dllexport) int __cdecl GetDeviceInfo(void* block) {
  if (Refuses()) return 0;
  std::memset(block, 0x44, 44);
  return 1;
}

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
