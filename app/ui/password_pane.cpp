/*
 * Runs a child dialog of the login window that is created on first show and is only hidden
 * afterwards. Its dialog background and static texts are painted with a picture loaded at init. OK
 * reads the field, clears it and hides the pane, then passes a non-empty text to onPassword_ or,
 * for an empty one, runs onClosed_. Cancel clears, hides and runs onClosed_.
 */
#include "password_pane.h"

#include "debug_output.h"
#include "handles.h"
#include "resource.h"

namespace cw {

PasswordPane::PasswordPane(HWND parent, std::function<void(std::wstring&)> onPassword, std::function<void()> onClosed)
    : fw::Dialog(IDD_PASSWORD_PANE, parent), onPassword_(std::move(onPassword)), onClosed_(std::move(onClosed)) {}

bool PasswordPane::OnInitDialog() {
  // A failed load is only reported. BrushFor then returns null and the pane falls back to the
  // system colours.
  if (!background_.Load(IDB_PANE_BACKGROUND)) ReportLastError(L"PasswordPane LoadImage");
  return true;
}

// The pane's background and its texts show the pane's picture.
bool PasswordPane::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // Every other message returns false and goes to the default handling.
  if (message != WM_CTLCOLORDLG && message != WM_CTLCOLORSTATIC) return false;
  HBRUSH brush = background_.BrushFor(hwnd(), reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
  if (brush == nullptr) return false;
  result = reinterpret_cast<LRESULT>(brush);
  return true;
}

void PasswordPane::ShowPane() {
  // The window is created only on the first show. When creation fails, nothing is shown.
  if (hwnd() == nullptr && !Create()) return;
  // The template gives the pane's place in the login window and its size.
  ::SetWindowPos(hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  // The field is emptied on every show, so text from an earlier showing never appears.
  ClearSecretItem(IDC_PANE_PASSWORD);
  FocusItem(IDC_PANE_PASSWORD);
}

void PasswordPane::HidePane() {
  if (hwnd() != nullptr) ::ShowWindow(hwnd(), SW_HIDE);
}

bool PasswordPane::OnOK() {
  std::wstring text = GetItemText(IDC_PANE_PASSWORD);
  // The field is cleared and the pane hidden before either callback runs.
  ClearSecretItem(IDC_PANE_PASSWORD);
  HidePane();
  if (text.empty()) {
    if (onClosed_) onClosed_();
  } else if (onPassword_) {
    onPassword_(text);
  }
  fw::WipeString(text);
  return true;  // the pane is hidden, not destroyed
}

bool PasswordPane::OnCancel() {
  ClearSecretItem(IDC_PANE_PASSWORD);
  HidePane();
  if (onClosed_) onClosed_();
  return true;
}

}  // namespace cw
