// Rules for a new password (creation and change): the two entries must match,
// then 4 to 256 characters, ASCII letters and digits only.
#pragma once

#include <string_view>

#include "verifier.h"

namespace cw {

constexpr std::size_t kPasswordMinLength = 4;
constexpr std::size_t kPasswordMaxLength = 256;

enum class PasswordRule {
  kAccepted,
  kMismatch,  // the two entries differ (checked first)
  kInvalid,   // wrong length or a character other than 0-9, a-z, A-Z
};

PasswordRule CheckNewPassword(std::u16string_view first, std::u16string_view second);

// The outcome of a password change, in the order the checks run.
enum class PasswordChange {
  kWrongOld,   // the old password does not match the stored verifier
  kMismatch,   // the two entries of the new password differ
  kInvalid,    // the new password breaks the rules
  kGuessable,  // acceptable, but its verifier is the unset verifier: the
               // user must confirm it before it is taken
  kAccepted,
};

// Checks a change from `oldPassword` (against `stored`, the record's
// verifier) to the new password typed twice; a new password whose verifier
// equals `unset` (the program passes UnsetVerifier()) is easy to guess. For
// kGuessable and kAccepted, `newVerifier` receives the new password's
// verifier; otherwise it is left alone.
PasswordChange CheckPasswordChange(const Verifier& stored, std::u16string_view oldPassword, std::u16string_view first,
                                   std::u16string_view second, const Verifier& unset, Verifier* newVerifier);

}  // namespace cw
