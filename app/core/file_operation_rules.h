// The rules of the file manager's file operations that need no system:
// the shell's source list, its flags, the activity-log lines that a move,
// copy, delete or rename leaves, the "Running" line of an opened file, the
// same-drive and import-code rules and the space check before an import
// into the security area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cw {

// Operation codes: the shell's own values.
constexpr int kFileOpMove = 1;
constexpr int kFileOpCopy = 2;
constexpr int kFileOpDelete = 3;
constexpr int kFileOpRename = 4;

// The shell's rename-on-collision flag.
constexpr unsigned kFileOpRenameOnCollision = 0x0008;

// Files of this size or more do not fit a FAT32 volume (4 GiB).
constexpr std::uint64_t kFileSizeLimit = 0x100000000ull;

inline bool IsFileOpCode(int code) { return code >= kFileOpMove && code <= kFileOpRename; }

// The shell's source list: every path followed by its terminator, and one
// more terminator after the last; (1 + sum of (length + 1)) units, all zero
// but the paths.
std::u16string BuildSourceBuffer(const std::vector<std::u16string>& sources);

// True when `path`'s folder (everything before its last backslash) is
// `folder`, compared without regard to case and to a trailing backslash of
// `folder`: the path lies directly in that folder.
bool LiesDirectlyIn(const std::u16string& path, const std::u16string& folder);

// The shell flags of an operation: 0 (the shell asks its own questions,
// shows progress and errors; deletions do not go to the recycle bin), but
// the rename-on-collision flag for a copy whose first source lies directly
// in the destination folder, so that copying a file beside itself makes a
// copy under a new name instead of failing.
unsigned FileOperationFlags(int code, const std::vector<std::u16string>& sources, const std::u16string& destination);

// The name the shell gives the `attempt`th copy (1, 2, ...) of `name` in
// the folder that holds it: "Copy of <name>", then "Copy (2) of <name>", ...
std::u16string CopyName(const std::u16string& name, int attempt);

// What is at a path after the operation.
enum class PathState { kAbsent, kFile, kFolder };
using PathStateOf = std::function<PathState(const std::u16string& path)>;

// The activity-log lines (code 1) of a finished operation, in order:
// - move, copy: one line per source, "Move"/"Copy" "\"<source>\"->\"<destination>\"".
//   The destination text is the destination itself when `sameDrive` is set,
//   else the destination without its drive ("X:"), or "\\." when it has no
//   more than that; "\\." is appended when the destination is a folder.
//   From the first source that begins with the destination's first
//   character on, `sameDrive` counts as set; while it is set, sources are
//   written without their drive.
// - delete: "Delete \"<source>\"" for every source that is gone, without
//   its drive; sources still there are not logged.
// - rename: "Rename \"<old>\"->\"<new>\"", both without drive, when the old
//   path is gone.
// A path of two characters or less is never shortened.
// When the shell did not finish (it failed or the user cancelled part of
// the work) only what is known to have happened is logged: the moves,
// deletions and renames whose source is gone; a copy leaves no trace to
// tell, so nothing is logged for it.
std::vector<std::u16string> FileOperationLogLines(int code, const std::vector<std::u16string>& sources,
                                                  const std::u16string& destination, bool sameDrive, bool finished,
                                                  const PathStateOf& stateOf);

// The argument of the "Running" line of an opened file: the path below the
// drive root with a leading backslash ("\\" + everything after "X:\");
// empty (no line) for a path of three characters or less.
std::u16string RunningLogArgument(const std::u16string& path);

// True when the first characters of the two paths are the same letter,
// whatever the case (an import within one drive).
bool SameDrive(const std::u16string& target, const std::u16string& firstSource);

// The code of an import: 1 (move) or 2 (copy) as given; anything else
// becomes a move when the options byte asks to delete imported sources
// (bit 0x08), else a copy.
int ImportCode(int code, std::uint8_t options);

// The outcome of the space check before an import.
enum class ImportAdmission {
  kOk,
  kOverFileLimit,      // a file of 4 GiB or more in the selection
  kInsufficientSpace,  // the selection does not fit the free space
};

// The size of a source and whether a file of 4 GiB or more lies in it.
using SourceSizeOf = std::function<std::uint64_t(const std::u16string& path, bool* overLimit)>;

// The space check of an import. Not checked (kOk) when the area is not
// mounted or the import is a move within one drive. Otherwise each source
// in order: a file over the limit refuses at once; the sizes are added up
// and the import is refused as soon as the total exceeds `freeBytes` (a
// total equal to the free bytes fits).
ImportAdmission AdmitImport(const std::vector<std::u16string>& sources, std::uint64_t freeBytes, bool sameDriveMove,
                            bool mounted, const SourceSizeOf& sizeOf);

}  // namespace cw
