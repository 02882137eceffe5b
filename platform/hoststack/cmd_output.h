// cmd_output.h - test helper for Windows-side tests under Wine: runs a
// command of the prefix's "cmd" and returns what it printed.
#pragma once

#include <windows.h>

#include <string>

namespace cw::testing {

// Runs "cmd /c <command>" with its output going to a file (a child of a
// Wine program must not hold the test runner's pipe); its exit code and,
// in `output`, what it printed; `outputPath` is the file used for that.
// The file is handed over as the child's standard handles: Wine's "vol"
// refuses anything after its drive, even a redirection.
inline DWORD RunCmd(const std::wstring& command, const std::wstring& outputPath, std::string* output) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(outputPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 9999;
  std::wstring line = L"cmd /c " + command;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = file;
  si.hStdError = file;
  PROCESS_INFORMATION pi = {};
  DWORD code = 9998;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
  }
  output->clear();
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) output->append(buffer, read);
  CloseHandle(file);
  DeleteFileW(outputPath.c_str());
  return code;
}

}  // namespace cw::testing
