/*
 * Runs the dialog in which a new password is typed twice. OnOK checks both entries with
 * CheckNewPassword. When they are accepted it keeps the first entry and lets the dialog end.
 * Otherwise RefuseNewPassword reports the rule that failed and the dialog stays open. Every copy
 * of the secret is wiped as soon as it is no longer needed, and TakePassword hands the kept
 * password out once, leaving password_ wiped.
 */
#include "create_password_dialog.h"

#include "handles.h"
#include "password_rules.h"
#include "resource.h"
#include "resources.h"
#include "wide.h"

namespace cw {

void RefuseNewPassword(fw::Dialog& dialog, PasswordRule rule, int firstId, int secondId) {
  dialog.Message(rule == PasswordRule::kMismatch ? IDS_PASSWORD_MISMATCH : IDS_PASSWORD_RULES,
                 MB_OK | MB_ICONEXCLAMATION);
  dialog.ClearSecretItem(firstId);
  dialog.ClearSecretItem(secondId);
  dialog.FocusItem(firstId);
}

bool AcceptGuessablePassword(fw::Dialog& dialog, const Verifier& verifier, const Verifier& unset) {
  // A verifier different from unset passes without asking. Otherwise only a Yes to the warning
  // accepts the password.
  return verifier != unset || dialog.Message(IDS_PASSWORD_EASY, MB_YESNO | MB_ICONEXCLAMATION) == IDYES;
}

CreatePasswordDialog::CreatePasswordDialog(HWND parent) : SkinDialog(IDD_CREATE_PASSWORD, parent) {}

CreatePasswordDialog::~CreatePasswordDialog() { fw::WipeString(password_); }

std::wstring CreatePasswordDialog::TakePassword() {
  std::wstring taken = password_;
  fw::WipeString(password_);
  return taken;
}

bool CreatePasswordDialog::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(fw::LoadStrOr(IDS_CREATE_PASSWORD_TITLE, L"Create Password"));
  ::SendMessageW(Item(IDC_CREATE_FIRST), EM_LIMITTEXT, kNewPasswordEntryLimit, 0);
  ::SendMessageW(Item(IDC_CREATE_SECOND), EM_LIMITTEXT, kNewPasswordEntryLimit, 0);
  FocusItem(IDC_CREATE_FIRST);
  return false;
}

bool CreatePasswordDialog::OnOK() {
  std::wstring first = GetItemText(IDC_CREATE_FIRST);
  std::wstring second = GetItemText(IDC_CREATE_SECOND);
  const PasswordRule rule = CheckNewPassword(ToU16(first), ToU16(second));
  // The second entry is needed only for the comparison, so it is wiped before either outcome is
  // handled.
  fw::WipeString(second);
  if (rule == PasswordRule::kAccepted) {
    password_ = first;
    fw::WipeString(first);
    ClearSecretItem(IDC_CREATE_FIRST);
    ClearSecretItem(IDC_CREATE_SECOND);
    return false;  // end with IDOK
  }
  // A refused first entry is wiped here, and the entries themselves are emptied by
  // RefuseNewPassword.
  fw::WipeString(first);
  RefuseNewPassword(*this, rule, IDC_CREATE_FIRST, IDC_CREATE_SECOND);
  return true;  // stays open
}

}  // namespace cw
