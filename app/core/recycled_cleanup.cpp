#include "recycled_cleanup.h"

#include <shellapi.h>

#include "debug_output.h"
#include "folder_delete.h"
#include "handles.h"
#include "wine_host.h"

namespace cw {
namespace {

constexpr wchar_t kRecycled[] = L"Recycled";
// How many "RecycledTemp<n>" names the move tries before it gives up.
constexpr int kTempNameTries = 100;

bool IsFolder(const std::wstring& path, DWORD* attributes) {
  *attributes = ::GetFileAttributesW(path.c_str());
  return *attributes != INVALID_FILE_ATTRIBUTES && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True when `folder` has any entry besides "." and "..".
bool HasEntries(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW((folder + L"\\*.*").c_str(), &entry));
  if (!find) return false;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") return true;
  } while (::FindNextFileW(find.get(), &entry));
  return false;
}

// Moves `from` to `base`, or to `base` followed by 2, 3, ... when that name
// is taken: a move never replaces what exists. The name used in `*to`.
bool MoveToFreeName(const std::wstring& from, const std::wstring& base, std::wstring* to) {
  for (int n = 1; n <= kTempNameTries; ++n) {
    *to = n == 1 ? base : base + std::to_wstring(n);
    if (::MoveFileW(from.c_str(), to->c_str())) return true;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      Report(L"CleanRecycledFolder: cannot move \"%ws\" to \"%ws\"\n", from.c_str(), to->c_str());
      ReportErrorCode(error);
      return false;
    }
  }
  Report(L"CleanRecycledFolder: no free name for \"%ws\"\n", base.c_str());
  return false;
}

}  // namespace

HRESULT EmptyRecycledFolderOf(HWND owner, const std::wstring& root) {
  const std::wstring folder = root + kRecycled;
  if (!HasEntries(folder)) return S_OK;
  const std::wstring question = L"Are you sure you want to permanently delete all items in the Recycle Bin \"" + folder +
                                L"\"?";
  if (::MessageBoxW(owner, question.c_str(), L"Empty Recycle Bin", MB_YESNO | MB_ICONQUESTION) != IDYES) {
    return HRESULT_FROM_WIN32(ERROR_CANCELLED);
  }
  if (!DeleteFolderContentsRaw(folder)) return E_FAIL;
  return S_OK;
}

HRESULT EmptyDriveRecycleBin(HWND owner, const std::wstring& root) {
  if (RunningUnderWine()) return EmptyRecycledFolderOf(owner, root);
  // Shell versions differ in what emptying an empty bin gives (some answer
  // with a failure code). A bin that holds nothing is already what emptying
  // it would make, so the folder that remains is removed all the same.
  SHQUERYRBINFO bin = {};
  bin.cbSize = sizeof bin;
  if (SUCCEEDED(::SHQueryRecycleBinW(root.c_str(), &bin)) && bin.i64NumItems == 0) return S_OK;
  return ::SHEmptyRecycleBinW(owner, root.c_str(), 0);
}

bool CleanRecycledFolderIn(HWND owner, const std::wstring& root, const RecycleBinEmptier& empty) {
  const std::wstring recycled = root + kRecycled;
  DWORD attributes = 0;
  if (!IsFolder(recycled, &attributes)) return false;

  const HRESULT emptied = empty(owner, root);
  if (FAILED(emptied)) {
    Report(L"CleanRecycledFolder: the recycle bin of %ws was not emptied (0x%08X)\n", root.c_str(),
           static_cast<unsigned>(emptied));
    return false;
  }
  // The shell may have taken the folder away itself.
  if (!IsFolder(recycled, &attributes)) return true;

  const DWORD hidden = (attributes & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (!::SetFileAttributesW(recycled.c_str(), hidden)) {
    ReportLastError(L"CleanRecycledFolder: hide ");
    return false;
  }
  std::wstring moved;
  if (!MoveToFreeName(recycled, recycled + L"Temp", &moved)) return false;
  return DeleteFolderRaw(moved);
}

bool CleanRecycledFolder(HWND owner, wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
  if (letter < L'A' || letter > L'Z') return false;
  const std::wstring root{letter, L':', L'\\'};
  return CleanRecycledFolderIn(owner, root, EmptyDriveRecycleBin);
}

}  // namespace cw
