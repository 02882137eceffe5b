// Removing the recycle-bin folder "Recycled" that the shell makes at the root
// of a FAT drive when a file of that drive is deleted into the bin: the
// security area's drive must not keep deleted files in plain sight of the
// bin, so the bin is emptied and the folder removed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace cw {

// Empties the recycle bin of the drive whose root is `root` ("X:\"),
// showing the shell's confirmation with `owner` as its parent. S_OK when
// emptied.
using RecycleBinEmptier = std::function<HRESULT(HWND owner, const std::wstring& root)>;

// If "X:\Recycled" exists (X = `letter`): empties that drive's recycle bin,
// the user confirming; then makes the folder hidden and system, moves it to
// "X:\RecycledTemp" and deletes that with everything in it. A folder that
// already has the name "RecycledTemp" belongs to the user and is never
// touched: the move then takes the first free name "RecycledTemp2",
// "RecycledTemp3", ... True when a Recycled folder was removed; false when
// there was none, the user declined, or a step failed (reported to the
// debug output; what was not deleted yet stays).
bool CleanRecycledFolder(HWND owner, wchar_t letter);

// The same steps in the folder `root` (with trailing backslash), emptying
// the bin with `empty`.
bool CleanRecycledFolderIn(HWND owner, const std::wstring& root, const RecycleBinEmptier& empty);

// The emptier CleanRecycledFolder uses. On Windows the shell's
// SHEmptyRecycleBin for `root` (S_OK without asking when the shell counts
// no item in that bin). Under Wine that function ignores the root
// and works on the host's own trash instead, so EmptyRecycledFolderOf
// stands in for it there.
HRESULT EmptyDriveRecycleBin(HWND owner, const std::wstring& root);

// Empties `root`"Recycled" itself: when it holds anything, asks the user
// (Yes/No, owned by `owner`) and on Yes deletes everything inside it.
// S_OK when emptied or already empty; HRESULT_FROM_WIN32(ERROR_CANCELLED)
// when the user says No; a failure code when something could not be deleted.
HRESULT EmptyRecycledFolderOf(HWND owner, const std::wstring& root);

}  // namespace cw
