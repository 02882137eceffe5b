/*
 * Carries out the file manager's operations on Windows, feeding real file-system answers into the
 * pure rules. RunFileOperation converts paths to UTF-16, builds the shell's buffers and flags from
 * those rules and runs the shell. It then reads each path's attributes so that it logs only what
 * the outcome shows. Size and free-space helpers back the import check, the deletion helpers clear
 * attributes before removing, and OpenFile launches a file and logs a Running line. Log text goes
 * to the supplied writer or, when none is given, to LogText.
 */
#include "file_operations.h"

#include <shellapi.h>

#include <set>

#include "activity_log.h"
#include "debug_output.h"
#include "handles.h"
#include "resource.h"
#include "resources.h"
#include "wide.h"

namespace cw {
namespace {

void WriteLog(const LogWriter& log, const std::wstring& text, int code) {
  // An empty writer falls back to LogText.
  if (log) {
    log(text, code);
  } else {
    LogText(text, code);
  }
}

PathState StateOf(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // Any failure to read attributes, not only a missing path, counts as absent.
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathState::kAbsent;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathState::kFolder : PathState::kFile;
}

std::wstring WithoutTrailingBackslash(std::wstring path) {
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  return path;
}

// The full target path of every source of a copy into `folder` where a name
// already taken gets the next free copy name, as the shell's
// rename-on-collision does. Names given to earlier sources count as taken.
std::vector<std::u16string> CopyTargets(const std::vector<std::u16string>& sources, const std::u16string& folder) {
  std::u16string base = ToU16(WithoutTrailingBackslash(ToWide(folder)));
  if (base.empty() || base.back() != u'\\') base += u'\\';
  std::vector<std::u16string> targets;
  std::set<std::u16string> chosen;
  const auto taken = [&](const std::u16string& path) {
    // A name already handed to an earlier source counts as taken even though nothing is on disk
    // there yet.
    return chosen.count(path) != 0 || StateOf(ToWide(path)) != PathState::kAbsent;
  };
  for (const std::u16string& source : sources) {
    const std::size_t slash = source.rfind(u'\\');
    const std::u16string name = slash == std::u16string::npos ? source : source.substr(slash + 1);
    std::u16string target = base + name;
    // If a.txt and Copy of a.txt both exist, attempt 1 is taken and attempt 2 gives Copy (2) of
    // a.txt.
    for (int attempt = 1; taken(target); ++attempt) target = base + CopyName(name, attempt);
    chosen.insert(target);
    targets.push_back(target);
  }
  return targets;
}

// The size of one file, opened for reading with every kind of sharing
// allowed; 0 when it cannot be opened.
std::uint64_t FileSize(const std::wstring& path, bool* overLimit) {
  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size = {};
  // A file that cannot be opened or sized adds 0 and leaves the flag untouched.
  if (!file || !::GetFileSizeEx(file.get(), &size)) return 0;
  const std::uint64_t bytes = static_cast<std::uint64_t>(size.QuadPart);
  // The flag is only ever set here, never cleared; PathSize resets it before a walk.
  if (bytes >= kFileSizeLimit) *overLimit = true;
  return bytes;
}

std::uint64_t FolderSize(const std::wstring& folder, bool* overLimit) {
  std::uint64_t total = 0;
  WIN32_FIND_DATAW data;
  fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*.*").c_str(), &data));
  if (!find) return 0;
  do {
    const std::wstring name = data.cFileName;
    // The . and .. entries would lead back up the tree.
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    // Subfolders are walked recursively and share the one flag, so a large file anywhere below
    // sets it.
    total += (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderSize(path, overLimit)
                                                                     : FileSize(path, overLimit);
  } while (::FindNextFileW(find.get(), &data));
  return total;
}

}  // namespace

int RunFileOperation(HWND owner, int code, const std::vector<std::wstring>& sources, const std::wstring& destination,
                     bool sameDrive, const LogWriter& log) {
  // A code outside 1 to 4 returns 0 without running the shell or logging.
  if (!IsFileOpCode(code)) return 0;
  std::vector<std::u16string> from;
  for (const std::wstring& source : sources) from.push_back(ToU16(source));
  const std::u16string to16 = ToU16(destination);

  const std::u16string sourceBuffer = BuildSourceBuffer(from);
  std::u16string targetBuffer;
  SHFILEOPSTRUCTW operation = {};
  operation.hwnd = owner;
  // The operation codes equal the shell's own function values, so they pass straight through.
  operation.wFunc = static_cast<UINT>(code);
  // Both buffers must outlive the shell call; their double terminators end the lists.
  operation.pFrom = reinterpret_cast<const wchar_t*>(sourceBuffer.c_str());
  operation.fFlags = static_cast<FILEOP_FLAGS>(FileOperationFlags(code, from, to16));
  // Deletion takes no target.
  if (code != kFileOpDelete) {
    if ((operation.fFlags & FOF_RENAMEONCOLLISION) != 0) {
      // One explicit target per source, copies under free names.
      targetBuffer = BuildSourceBuffer(CopyTargets(from, to16));
      // With one target per source, the shell pairs targets with sources in order instead of
      // treating pTo as a single folder.
      operation.fFlags |= FOF_MULTIDESTFILES;
    } else {
      targetBuffer = BuildSourceBuffer({to16});
    }
    operation.pTo = reinterpret_cast<const wchar_t*>(targetBuffer.c_str());
  }

  int result = ::SHFileOperationW(&operation);
  // A zero result with aborted parts becomes ERROR_CANCELLED, so the log treats the operation as
  // unfinished.
  if (result == 0 && operation.fAnyOperationsAborted) result = ERROR_CANCELLED;

  const std::vector<std::u16string> lines = FileOperationLogLines(
      code, from, to16, sameDrive, result == 0, [](const std::u16string& path) { return StateOf(ToWide(path)); });
  for (const std::u16string& line : lines) WriteLog(log, ToWide(line), kLogCodeAction);
  return result;
}

bool DeleteFileForced(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileW(path.c_str())) return true;
  DWORD error = ::GetLastError();
  constexpr DWORD kProtected = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  // Only a file that was read-only, hidden or system gets a second clear-and-delete attempt.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kProtected) != 0) {
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (::DeleteFileW(path.c_str())) return true;
    error = ::GetLastError();
  }
  Report(L"DeleteFileForced \"%ws\"\n", path.c_str());
  ReportErrorCode(error);
  return false;
}

bool DeleteFolderTree(const std::wstring& path, int depth) {
  const std::wstring folder = WithoutTrailingBackslash(path);
  bool lastDeleted = true;
  if (depth != 0) {
    // A negative depth never reaches zero and so walks without limit, a positive one counts down,
    // and 0 removes only the folder itself.
    const int remaining = depth > 0 ? depth - 1 : depth;
    WIN32_FIND_DATAW data;
    fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*.*").c_str(), &data));
    if (find) {
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring entry = folder + L"\\" + name;
        // When no depth remains, a subfolder is handed to DeleteFileForced instead of being
        // walked.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && remaining != 0) {
          lastDeleted = DeleteFolderTree(entry, remaining);
          // A failed subfolder stops the walk at once, but a file's result is overwritten by later
          // entries, so the last entry handled decides.
          if (!lastDeleted) break;
        } else {
          lastDeleted = DeleteFileForced(entry);
        }
      } while (::FindNextFileW(find.get(), &data));
    }
  }
  if (!lastDeleted) return false;
  ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The folder's own attributes are cleared before RemoveDirectoryW is called on it.
  return ::RemoveDirectoryW(folder.c_str()) != FALSE;
}

std::uint64_t PathSize(const std::wstring& path, bool* overLimit) {
  *overLimit = false;
  const std::wstring bare = WithoutTrailingBackslash(path);
  switch (StateOf(bare)) {
    case PathState::kFolder:
      return FolderSize(bare, overLimit);
    case PathState::kFile:
      return FileSize(bare, overLimit);
    // An absent path sizes to 0 and leaves the flag cleared.
    case PathState::kAbsent:
      break;
  }
  return 0;
}

std::int64_t FreeSpace(const std::wstring& path, std::uint64_t* available) {
  // -1 means the path is too short to hold a drive; -2 means the query failed.
  if (path.size() < 2) return -1;
  // Only the first two characters are used, so X:\docs queries X:\.
  const std::wstring root = path.substr(0, 2) + L"\\";
  ULARGE_INTEGER toCaller = {};
  ULARGE_INTEGER total = {};
  if (!::GetDiskFreeSpaceExW(root.c_str(), &toCaller, &total, nullptr)) {
    ReportLastError(L"FreeSpace");
    return -2;
  }
  *available = toCaller.QuadPart;
  return static_cast<std::int64_t>(total.QuadPart);
}

ImportAdmission CheckImportSpace(const std::vector<std::wstring>& sources, const std::wstring& areaDrive,
                                 bool sameDriveMove, bool mounted) {
  std::uint64_t available = 0;
  // Free space is queried only when the check will use it; a failed query leaves 0 available, so
  // any selection with a nonzero total is refused.
  if (mounted && !sameDriveMove && FreeSpace(areaDrive, &available) < 0) available = 0;
  return CheckImportSize(sources, available, sameDriveMove, mounted);
}

ImportAdmission CheckImportSize(const std::vector<std::wstring>& sources, std::uint64_t available, bool sameDriveMove,
                                bool mounted) {
  std::vector<std::u16string> paths;
  for (const std::wstring& source : sources) paths.push_back(ToU16(source));
  // Each source is measured on disk through PathSize.
  return AdmitImport(paths, available, sameDriveMove, mounted,
                     [](const std::u16string& path, bool* overLimit) { return PathSize(ToWide(path), overLimit); });
}

UINT ImportRefusalMessage(ImportAdmission admission) {
  switch (admission) {
    case ImportAdmission::kOverFileLimit:
      return IDS_IMPORT_OVER_LIMIT;
    case ImportAdmission::kInsufficientSpace:
      return IDS_IMPORT_NO_SPACE;
    case ImportAdmission::kOk:
      break;
  }
  // kOk maps to 0, meaning no message.
  return 0;
}

OpenResult OpenFile(const std::wstring& path, const LogWriter& log) {
  const INT_PTR shell =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  OpenResult result = OpenResult::kOpened;
  // Values of 32 or less are errors; only the no-association code is told apart from the rest.
  if (shell <= 32) result = shell == SE_ERR_NOASSOC ? OpenResult::kNoProgram : OpenResult::kFailed;

  const std::u16string below = RunningLogArgument(ToU16(path));
  // The Running line is written whatever the outcome, provided the path is longer than three
  // characters and the format string loads.
  if (!below.empty()) {
    const std::wstring format = fw::LoadStr(IDS_LOG_RUNNING);
    if (!format.empty()) WriteLog(log, fw::FormatStr(format.c_str(), ToWide(below).c_str()), kLogCodeSession);
  }
  return result;
}

UINT OpenFailureMessage(OpenResult result) {
  switch (result) {
    case OpenResult::kNoProgram:
      return IDS_OPEN_NO_PROGRAM;
    case OpenResult::kFailed:
      return IDS_OPEN_FAILED;
    case OpenResult::kOpened:
      break;
  }
  // An opened file maps to 0, meaning no message.
  return 0;
}

}  // namespace cw
