#include "folder_delete.h"

#include <windows.h>

#include "debug_output.h"
#include "handles.h"

namespace cw {
namespace {

constexpr wchar_t kExtendedPrefix[] = L"\\\\?\\";
constexpr std::size_t kExtendedPrefixLength = 4;

// `path` without trailing backslashes.
std::wstring WithoutTrailingSlashes(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// True for what must never be deleted as a folder: three characters or less
// ("C:", "C:\", a bare name of one to three characters), and a drive root
// written with the "\\?\" prefix, which would otherwise pass the length test.
bool IsRootOrTooShort(const std::wstring& trimmed) {
  if (trimmed.size() <= 3) return true;
  if (trimmed.compare(0, kExtendedPrefixLength, kExtendedPrefix) == 0) {
    return trimmed.size() - kExtendedPrefixLength <= 3;
  }
  return false;
}

// The form the file functions accept for `path`: long drive paths and
// network paths get the "\\?\" prefix, which lifts the MAX_PATH limit; short
// paths stay as they are.
std::wstring SystemPath(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.compare(0, kExtendedPrefixLength, kExtendedPrefix) == 0) return path;
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\') return kExtendedPrefix + path;
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\') return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

// Reports a failed step on `path` with the error saved at the failure.
bool Fail(const wchar_t* step, const std::wstring& path, DWORD error) {
  Report(L"DeleteFolderRaw: %ws \"%ws\"\n", step, path.c_str());
  ReportErrorCode(error);
  return false;
}

// Clears the read-only bit of `path` when `attributes` has it.
bool ClearReadOnly(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  DWORD rest = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  if (rest == 0) rest = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(SystemPath(path).c_str(), rest)) return Fail(L"clear read-only", path, ::GetLastError());
  return true;
}

bool RemoveFolder(const std::wstring& folder, DWORD attributes);

// Deletes everything inside `folder` (no trailing backslash).
bool DeleteContents(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  const std::wstring pattern = folder + L"\\*.*";
  fw::UniqueFindHandle find(::FindFirstFileW(SystemPath(pattern).c_str(), &entry));
  if (!find) return Fail(L"list", folder, ::GetLastError());
  for (;;) {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") {
      const std::wstring child = folder + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!RemoveFolder(child, attributes)) return false;
      } else {
        if (!ClearReadOnly(child, attributes)) return false;
        if (!::DeleteFileW(SystemPath(child).c_str())) return Fail(L"delete file", child, ::GetLastError());
      }
    }
    if (!::FindNextFileW(find.get(), &entry)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return true;
      return Fail(L"list", folder, error);
    }
  }
}

// Deletes `folder` with everything in it. A reparse point (a junction or a
// folder link) is removed as the link only: entering it would delete files
// outside the tree.
bool RemoveFolder(const std::wstring& folder, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !DeleteContents(folder)) return false;
  if (!ClearReadOnly(folder, attributes)) return false;
  if (!::RemoveDirectoryW(SystemPath(folder).c_str())) return Fail(L"remove folder", folder, ::GetLastError());
  return true;
}

// The full form of `path` without trailing backslashes: "." and ".." parts
// resolved, so that "C:\." or "C:\folder\.." shows as the root it names. A
// "\\?\" path is taken as it is, as the system takes it.
std::wstring FullPath(const std::wstring& path) {
  if (path.empty() || path.compare(0, kExtendedPrefixLength, kExtendedPrefix) == 0) {
    return WithoutTrailingSlashes(path);
  }
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::wstring();
  full.resize(length);
  return WithoutTrailingSlashes(full);
}

// The folder `path` names, in full, with its attributes; false (reported)
// when it is refused, is no folder or cannot be read.
bool ResolveFolder(const std::wstring& path, std::wstring* folder, DWORD* attributes) {
  // The length rule applies to the path as given and to the folder it
  // resolves to: both must be more than a drive root.
  *folder = FullPath(path);
  if (IsRootOrTooShort(WithoutTrailingSlashes(path)) || IsRootOrTooShort(*folder)) {
    Report(L"DeleteFolderRaw: refused \"%ws\"\n", path.c_str());
    return false;
  }
  *attributes = ::GetFileAttributesW(SystemPath(*folder).c_str());
  if (*attributes == INVALID_FILE_ATTRIBUTES) return Fail(L"open", *folder, ::GetLastError());
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(L"not a folder", *folder, ERROR_DIRECTORY);
  return true;
}

}  // namespace

bool DeleteFolderRaw(const std::wstring& path) {
  std::wstring folder;
  DWORD attributes = 0;
  return ResolveFolder(path, &folder, &attributes) && RemoveFolder(folder, attributes);
}

bool DeleteFolderContentsRaw(const std::wstring& path) {
  std::wstring folder;
  DWORD attributes = 0;
  if (!ResolveFolder(path, &folder, &attributes)) return false;
  // A linked folder's contents belong to the folder it points to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Fail(L"linked folder", folder, ERROR_ACCESS_DENIED);
  return DeleteContents(folder);
}

}  // namespace cw
