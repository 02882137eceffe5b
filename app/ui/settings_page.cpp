/*
 * Base for the settings pages. It creates each page under a host window, forwards Enter and Escape
 * to the parent as IDOK and IDCANCEL clicks, and reports user changes through onChanged_ unless
 * the Loading guard has set loading_.
 */
#include "settings_page.h"

namespace cw {

SettingsPage::SettingsPage(UINT templateId, std::function<void()> onChanged)
    : fw::Dialog(templateId), onChanged_(std::move(onChanged)) {}

bool SettingsPage::CreatePage(HWND host) {
  // The parent is set before Create so that the dialog is made as a child of the host.
  set_parent(host);
  return Create();
}

bool SettingsPage::OnOK() {
  ::SendMessageW(::GetParent(hwnd()), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return true;
}

bool SettingsPage::OnCancel() {
  ::SendMessageW(::GetParent(hwnd()), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  return true;
}

void SettingsPage::ReportChanged() {
  // An empty onChanged_ is allowed and simply reports nothing.
  if (!loading_ && onChanged_) onChanged_();
}

bool SettingsPage::IsChecked(int id) const {
  // Only BST_CHECKED counts, so an indeterminate box reads as unchecked.
  return ::SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void SettingsPage::SetChecked(int id, bool checked) {
  ::SendMessageW(Item(id), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

}  // namespace cw
