#include "process.h"

#include <vector>

namespace fw {

std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are read in pairs; the quote itself needs
    // one more to count as text.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Before the closing quote they are read in pairs too.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring CommandLine(const std::wstring& program, const std::wstring& arguments) {
  std::wstring line = QuoteArgument(program);
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

bool StartHidden(const std::wstring& program, const std::wstring& commandLine, UniqueHandle* process, DWORD* error) {
  // CreateProcessW may write into the command line, so it gets a copy.
  std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(L'\0');
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi = {};
  if (!::CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    *error = ::GetLastError();
    return false;
  }
  ::CloseHandle(pi.hThread);
  process->reset(pi.hProcess);
  *error = ERROR_SUCCESS;
  return true;
}

}  // namespace fw
