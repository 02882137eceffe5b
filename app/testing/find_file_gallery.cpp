// Shows the Find File dialog, for looking at it (and for a picture by
// window_snapshot):
//
//   find_file_gallery [long]
//
// With "long" the dialog is switched to its long form once shown, with
// both conditions checked. Closing the dialog ends the program.
#include <windows.h>

#include <cwchar>
#include <thread>

#include "find_file_dialog.h"
#include "resource.h"
#include "ui_driver.h"

int wmain(int argc, wchar_t** argv) {
  const bool advanced = argc > 1 && std::wcscmp(argv[1], L"long") == 0;
  std::thread switcher([advanced] {
    if (!advanced) return;
    HWND w = fw::testing::WaitForWindow(L"#32770", L"Find File");
    if (w == nullptr) return;
    ::SendMessageW(::GetDlgItem(w, IDC_FIND_ADVANCED), BM_CLICK, 0, 0);
    ::SendMessageW(::GetDlgItem(w, IDC_FIND_DATE_CHECK), BM_CLICK, 0, 0);
    ::SendMessageW(::GetDlgItem(w, IDC_FIND_SIZE_CHECK), BM_CLICK, 0, 0);
  });
  cw::ShowFindFileDialog(nullptr);
  switcher.join();
  return 0;
}
