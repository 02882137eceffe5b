#include "drive_watcher.h"

#include "debug_output.h"
#include "handles.h"
#include "wine_host.h"

namespace cw {
namespace {

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Wine's subtree watch covers only the folders opened while it exists (and
// those made afterwards, which are opened as they are made): listing every
// folder below `folder` once opens each of them, so that a change anywhere
// in the existing tree is seen, as on Windows. Linked folders are not
// entered.
void OpenSubfolders(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW((folder + L"*").c_str(), &entry));
  if (!find) return;
  do {
    const std::wstring name = entry.cFileName;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || name == L"." || name == L"..") {
      continue;
    }
    OpenSubfolders(folder + name + L"\\");
  } while (::FindNextFileW(find.get(), &entry));
}

}  // namespace

DriveWatcher::DriveWatcher(HWND target, UINT message) : target_(target), message_(message) {}

DriveWatcher::~DriveWatcher() { Stop(); }

bool DriveWatcher::Start(const std::wstring& path) {
  Stop();
  if (path.size() < 2 || path[1] != L':' || !IsDriveLetter(path[0])) {
    Report(L"DriveWatcher: no drive in \"%ws\"\n", path.c_str());
    return false;
  }
  const wchar_t letter = path[0] >= L'a' ? static_cast<wchar_t>(path[0] - L'a' + L'A') : path[0];
  const wchar_t root[4] = {letter, L':', L'\\', L'\0'};

  UniqueChangeNotification change(::FindFirstChangeNotificationW(root, TRUE, FILE_NOTIFY_CHANGE_DIR_NAME));
  if (!change) {
    const DWORD error = ::GetLastError();
    Report(L"DriveWatcher: cannot watch %ws\n", root);
    ReportErrorCode(error);
    return false;
  }
  if (RunningUnderWine()) OpenSubfolders(root);
  fw::UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    ReportLastError(L"DriveWatcher: stop event ");
    return false;
  }

  // The thread reads these members only; they are set before it starts and
  // changed again only after it has been joined.
  letter_ = letter;
  change_ = std::move(change);
  stop_ = std::move(stop);
  DWORD id = 0;
  thread_.reset(::CreateThread(nullptr, 0, &DriveWatcher::ThreadMain, this, 0, &id));
  if (!thread_) {
    ReportLastError(L"DriveWatcher: thread ");
    change_.reset();
    stop_.reset();
    return false;
  }
  return true;
}

void DriveWatcher::Stop() {
  if (thread_) {
    ::SetEvent(stop_.get());
    ::WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
  }
  change_.reset();
  stop_.reset();
}

DWORD WINAPI DriveWatcher::ThreadMain(void* self) {
  static_cast<DriveWatcher*>(self)->Watch();
  return 0;
}

void DriveWatcher::Watch() {
  const HANDLE waits[2] = {stop_.get(), change_.get()};
  for (;;) {
    const DWORD signalled = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (signalled != WAIT_OBJECT_0 + 1) {
      // The stop event, or a wait that failed: either way the watch ends.
      if (signalled != WAIT_OBJECT_0) ReportLastError(L"DriveWatcher: wait ");
      return;
    }
    ::PostMessageW(target_, message_, static_cast<WPARAM>(letter_), 0);
    if (!::FindNextChangeNotification(change_.get())) {
      ReportLastError(L"DriveWatcher: re-arm ");
      return;
    }
  }
}

}  // namespace cw
