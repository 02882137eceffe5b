// The file manager's file operations on the system: every move, copy,
// delete and rename goes through RunFileOperation (the shell's
// file-operation service, then the activity log); opening a file through the
// shell's "open" verb; the deletions that do without the shell; the sizes
// and free space that an import into the security area is checked against.
// Nothing here shows a window of its own: where the user must be told, the
// result names the string-table message the caller shows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_operation_rules.h"

namespace cw {

// Writes one activity-log record (text, category code); LogText in the
// program, a recorder in tests.
using LogWriter = std::function<void(const std::wstring& text, int code)>;

// Moves (1), copies (2), deletes (3) or renames (4) `sources` through the
// shell, which asks its own questions, shows its progress and reports its
// errors; `destination` is the target folder of a move or copy, the new full
// path of a rename and unused for a delete. Returns the shell's result: 0
// when all was done, anything else for a failure, and ERROR_CANCELLED when
// the shell reports success but the user stopped part of the work. Any
// other code returns 0 at once, doing nothing.
//
// A copy of a file into the folder that holds it makes a copy under a new
// name beside it ("Copy of <name>", "Copy (2) of <name>", ...). The names
// are chosen here and handed to the shell, since not every shell honours its
// rename-on-collision flag.
//
// Afterwards the activity log gets one line per source (code 1, see
// FileOperationLogLines): `sameDrive` shapes the paths in it. After a
// failure or cancellation only the moves, deletions and renames whose
// source is really gone are logged.
int RunFileOperation(HWND owner, int code, const std::vector<std::wstring>& sources, const std::wstring& destination,
                     bool sameDrive, const LogWriter& log = LogWriter());

// Sets the file's attributes to normal and deletes it; when that fails for
// a read-only, hidden or system file, tries once more. True exactly when
// the file was deleted; a failure is reported in the debug output.
bool DeleteFileForced(const std::wstring& path);

// Deletes what lies in folder `path` down to `depth` levels (0: nothing
// below it, a negative depth: all levels; a folder met at the last level is
// not entered, so it stays and keeps the folder too), then the folder
// itself (attributes set to normal first) when the last deletion worked.
// True when the folder is gone.
bool DeleteFolderTree(const std::wstring& path, int depth);

// The size in bytes of a file, or of all files below a folder (a trailing
// backslash is allowed). Files that cannot be opened count 0, a path that
// does not exist has size 0. `overLimit` is set when a file of 4 GiB or
// more was met (such a file cannot be stored on the FAT32 area), cleared
// otherwise.
std::uint64_t PathSize(const std::wstring& path, bool* overLimit);

// The total size of the drive that `path` begins with ("X:..."), with the
// bytes available to the caller in `available`; -1 for a path shorter than
// two characters, -2 when the drive cannot be queried (`available` is then
// left as it was).
std::int64_t FreeSpace(const std::wstring& path, std::uint64_t* available);

// The space check before `sources` are copied or moved into the security
// area on drive `areaDrive` ("X:"): see AdmitImport. A drive whose free
// space cannot be queried has none.
ImportAdmission CheckImportSpace(const std::vector<std::wstring>& sources, const std::wstring& areaDrive,
                                 bool sameDriveMove, bool mounted);
// The same with the area's free bytes already known: the sizes of
// `sources` (PathSize) against `available`.
ImportAdmission CheckImportSize(const std::vector<std::wstring>& sources, std::uint64_t available, bool sameDriveMove,
                                bool mounted);

// The message (string id, information icon) that tells the user an import
// was refused; 0 for kOk.
UINT ImportRefusalMessage(ImportAdmission admission);

enum class OpenResult {
  kOpened,
  kNoProgram,  // no program is associated with the file's type
  kFailed,     // any other failure
};

// Opens `path` with the shell's "open" verb, shown normally. Whether or not
// that worked, a path below a drive root is logged (code 0) with the
// "Running" line.
OpenResult OpenFile(const std::wstring& path, const LogWriter& log = LogWriter());

// The message (string id, stop icon, "%s" filled with the path) that tells
// the user that opening failed; 0 for kOpened.
UINT OpenFailureMessage(OpenResult result);

}  // namespace cw
