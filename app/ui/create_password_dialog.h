// "Create Password" (dialog 251): the password typed twice, checked against
// the password rules before the dialog ends with OK.
#pragma once

#include <string>

#include "password_rules.h"
#include "verifier.h"
#include "skin_dialog.h"
#include "window.h"

namespace cw {

// Maximum characters the new-password entries take: more than the rules
// allow, so that an over-long password is refused with the rules' message
// rather than cut short without a word.
constexpr int kNewPasswordEntryLimit = 300;

// Tells the user why `rule` refused a new password typed into `firstId` and
// `secondId` of `dialog` (62233 for a mismatch, 62317 otherwise; exclamation
// icon), empties both entries and puts the focus back into the first.
void RefuseNewPassword(fw::Dialog& dialog, PasswordRule rule, int firstId, int secondId);

// The easy-to-guess check: true unless `verifier` equals `unset` and the
// user did not answer Yes to 62301.
bool AcceptGuessablePassword(fw::Dialog& dialog, const Verifier& verifier, const Verifier& unset = UnsetVerifier());

class CreatePasswordDialog : public SkinDialog {
 public:
  explicit CreatePasswordDialog(HWND parent);
  ~CreatePasswordDialog() override;

  // The accepted password after DoModal returned IDOK. The caller wipes it
  // (TakePassword hands it over and leaves nothing behind).
  std::wstring TakePassword();

 protected:
  bool OnInitDialog() override;
  bool OnOK() override;

 private:
  std::wstring password_;
};

}  // namespace cw
