// Test helper for the launcher's tests: a harmless program for a button to
// open. Writes "opened" into a file beside itself named like itself with
// ".txt" for ".exe", and ends.
#include <windows.h>

#include <cstdio>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strlen(dot) != 4) return 1;
  std::memcpy(dot, ".txt", 4);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  const bool written = std::fputs("opened", file) >= 0;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
