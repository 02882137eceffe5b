// Test support: a test's own program folder with its work folder, made
// under the temporary folder and removed with every file the test left
// there (attributes cleared first, since the program makes its files
// hidden, system or read-only).
#pragma once

#include <windows.h>

#include <string>

#include "app_state.h"
#include "handles.h"

namespace cw::testing {

// Makes "<temp>\<name><process id>\" and its work folder and makes it the
// program folder of App(). Returns the program folder (with trailing
// backslash).
inline std::wstring MakeProgramFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + name + std::to_wstring(::GetCurrentProcessId()) + L"\\";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  App().SetProgramFolder(folder);
  ::CreateDirectoryW(App().workFolder.c_str(), nullptr);
  return folder;
}

inline void RemoveProgramFolder(const std::wstring& programFolder) {
  WIN32_FIND_DATAW data;
  fw::UniqueFindHandle find(::FindFirstFileW((App().workFolder + L"*").c_str(), &data));
  if (find) {
    do {
      const std::wstring path = App().workFolder + data.cFileName;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(path.c_str());
    } while (::FindNextFileW(find.get(), &data));
  }
  find.reset();
  ::RemoveDirectoryW(App().workFolder.c_str());
  ::RemoveDirectoryW(programFolder.c_str());
}

}  // namespace cw::testing
