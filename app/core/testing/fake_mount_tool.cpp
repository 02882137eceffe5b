// Test support: stands in for the mount tool "vd.exe". Writes its command
// line to "vd_args.txt" beside itself and exits with the number in
// "vd_exit.txt" there (0 when that file is missing). A window program, so
// that starting it needs no console.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder.resize(folder.rfind(L'\\') + 1);

  const wchar_t* line = ::GetCommandLineW();
  if (FILE* out = _wfopen((folder + L"vd_args.txt").c_str(), L"wb")) {
    std::fwrite(line, sizeof(wchar_t), std::wcslen(line), out);
    std::fclose(out);
  }
  int code = 0;
  if (FILE* in = _wfopen((folder + L"vd_exit.txt").c_str(), L"rb")) {
    if (std::fscanf(in, "%d", &code) != 1) code = 0;
    std::fclose(in);
  }
  return code;
}
