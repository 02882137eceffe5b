// Test helper for the launcher's tests: a harmless program for a button to
// open. Writes "opened" into marker.txt beside itself and ends.
#include <windows.h>

#include <cstdio>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  char* slash = std::strrchr(path, '\\');
  if (slash == nullptr || static_cast<size_t>(slash - path) + sizeof "\\marker.txt" > MAX_PATH) return 1;
  std::strcpy(slash, "\\marker.txt");
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  const bool written = std::fputs("opened", file) >= 0;
  return std::fclose(file) == 0 && written ? 0 : 1;
}
