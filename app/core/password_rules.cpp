/*
 * Applies the new-password rules in a fixed order: mismatch, then length, then characters.
 * CheckPasswordChange puts the old-password check first, maps the rule result onto its own
 * outcomes, and only after that compares the new verifier with `unset`.
 */
#include "password_rules.h"

namespace cw {
namespace {

bool IsAllowed(char16_t c) {
  // Only ASCII digits and letters pass, so é, a space or an underscore all fail.
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

}  // namespace

PasswordRule CheckNewPassword(std::u16string_view first, std::u16string_view second) {
  if (first != second) return PasswordRule::kMismatch;
  // The length is counted in UTF-16 code units, so 3 units is too short and 257 is too long.
  if (first.size() < kPasswordMinLength || first.size() > kPasswordMaxLength) return PasswordRule::kInvalid;
  for (char16_t c : first) {
    if (!IsAllowed(c)) return PasswordRule::kInvalid;
  }
  return PasswordRule::kAccepted;
}

}  // namespace cw

namespace cw {

PasswordChange CheckPasswordChange(const Verifier& stored, std::u16string_view oldPassword, std::u16string_view first,
                                   std::u16string_view second, const Verifier& unset, Verifier* newVerifier) {
  // Because the old password is checked first, a wrong old password is reported even when the new
  // entries would fail too.
  if (ComputeVerifier(oldPassword) != stored) return PasswordChange::kWrongOld;
  switch (CheckNewPassword(first, second)) {
    case PasswordRule::kMismatch:
      return PasswordChange::kMismatch;
    case PasswordRule::kInvalid:
      return PasswordChange::kInvalid;
    case PasswordRule::kAccepted:
      break;
  }
  // The verifier is stored before the comparison with `unset`, so both kGuessable and kAccepted
  // hand it out.
  const Verifier verifier = ComputeVerifier(first);
  *newVerifier = verifier;
  return verifier == unset ? PasswordChange::kGuessable : PasswordChange::kAccepted;
}

}  // namespace cw
