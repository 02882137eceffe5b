// Opens the settings window over a fresh security record, for looking at it
// and for pictures by window_snapshot (scripts/screenshots.sh), without
// unlocking a vault first:
//
//   settings_preview
//
// OK and Apply keep the settings in memory only; closing the window ends
// the program. The activity log shown is the one of the work folder beside
// the program.
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "app_state.h"
#include "security_record.h"
#include "settings_window.h"

int wmain() {
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&icc);
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.erase(folder.find_last_of(L'\\') + 1);
  cw::App().SetProgramFolder(folder);
  cw::SecurityRecord record = cw::SecurityRecord::Fresh(0x20261213);
  const INT_PTR result = cw::ShowSettings(nullptr, record, [](const cw::SecurityRecord&) { return true; });
  return result == IDOK ? 0 : 1;
}
