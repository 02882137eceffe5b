// "Create Password" (dialog 251): the password typed twice, checked against
// the password rules before the dialog ends with OK.
#pragma once

#include <string>

#include "skin_dialog.h"

namespace cw {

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
