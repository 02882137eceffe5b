// Deleting a folder with everything in it, without the shell: no
// confirmation, no recycle bin, no progress window.
#pragma once

#include <string>

namespace cw {

// Deletes every file below `path` (clearing the read-only attribute first),
// every subfolder (depth first) and finally the folder itself. The first
// failure stops the whole deletion and gives false; what was not reached
// yet is left as it was. Refuses (false, nothing touched) a path of three
// characters or less once trailing backslashes are dropped ("C:\", "C:"),
// and any other spelling of a drive root ("C:\.", "C:\folder\..",
// "\\?\C:\"). A relative path is taken from the current folder. A linked folder (a reparse
// point) inside the tree is removed as a link; what it points to is not
// entered. Paths longer than MAX_PATH and names with blanks are handled.
bool DeleteFolderRaw(const std::wstring& path);

// The same for everything inside `path`, keeping the folder itself.
bool DeleteFolderContentsRaw(const std::wstring& path);

}  // namespace cw
