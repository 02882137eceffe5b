// Shows the settings window over a sample record, for looking at it (and
// for a picture by window_snapshot):
//
//   settings_gallery [PAGE]
//
// PAGE is the tree's item to select, 0 (General, the default) to 4 (About).
// The Capacity page shows the drive of the temporary folder. Applying saves
// nothing; closing the window ends the program.
#include <windows.h>

#include <commctrl.h>

#include <cwchar>
#include <thread>

#include "resource.h"
#include "settings_window.h"
#include "ui_driver.h"
#include "verifier.h"

int wmain(int argc, wchar_t** argv) {
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES | ICC_TREEVIEW_CLASSES};
  ::InitCommonControlsEx(&icc);
  const int page = argc > 1 ? static_cast<int>(std::wcstol(argv[1], nullptr, 10)) : 0;

  cw::SecurityRecord record = cw::SecurityRecord::Fresh(0x5F5E1000);
  record.set_options(0xC8);
  record.set_lock_options(0x0B);
  record.set_verifier(cw::ComputeVerifier(u"Sample123"));
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  cw::SettingsServices services;
  services.save = [](const cw::SecurityRecord&) { return true; };
  services.areaDrive = std::wstring(temp).substr(0, 3);

  // Selects the page once the window is shown.
  std::thread selector([page] {
    HWND w = fw::testing::WaitForWindow(L"#32770", L"Settings");
    if (w == nullptr) return;
    HWND tree = ::GetDlgItem(w, IDC_SETTINGS_TREE);
    HTREEITEM item = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    for (int i = 0; i < page && item != nullptr; ++i) {
      item = reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)));
    }
    if (item != nullptr) ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  });
  cw::ShowSettings(nullptr, record, services);
  selector.join();
  return 0;
}
