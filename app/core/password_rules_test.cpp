#include "password_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace cw {
namespace {

TEST(PasswordRules, LengthCharactersAndMismatch) {
  const std::u16string len3(3, u'a'), len4(4, u'a'), len256(256, u'Z'), len257(257, u'Z');
  struct Case {
    std::u16string first;
    std::u16string second;
    PasswordRule expected;
  } const cases[] = {
      {len3, len3, PasswordRule::kInvalid},
      {len4, len4, PasswordRule::kAccepted},
      {len256, len256, PasswordRule::kAccepted},
      {len257, len257, PasswordRule::kInvalid},
      {u"Abc123xyz", u"Abc123xyz", PasswordRule::kAccepted},
      {u"abc 123", u"abc 123", PasswordRule::kInvalid},
      {u"abc_123", u"abc_123", PasswordRule::kInvalid},
      {u"abc\u00e9123", u"abc\u00e9123", PasswordRule::kInvalid},
      {u"", u"", PasswordRule::kInvalid},
      // A mismatch is reported before any other rule, even for texts that
      // break the rules themselves.
      {u"abcd", u"abce", PasswordRule::kMismatch},
      {len3, u"ab", PasswordRule::kMismatch},
      {u"a b", u"a_b", PasswordRule::kMismatch},
      {u"Abcd", u"abcd", PasswordRule::kMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CheckNewPassword(c.first, c.second)) << "length " << c.first.size();
  }
}

// A change checks the old password first, then the rules on the new one,
// then whether the new one is easy to guess; only an accepted (or guessable)
// change hands out the new verifier.
TEST(PasswordChange, ChecksOldPasswordThenRulesThenGuessability) {
  const Verifier stored = ComputeVerifier(u"Old12345");
  // Stands in for the unset verifier, which no practical password hits.
  const Verifier guessable = ComputeVerifier(u"Guess123");
  const Verifier untouched{1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::u16string old, first, second;
    PasswordChange expected;
  } const cases[] = {
      {"wrong old password, new one fine", u"Old1234", u"New12345", u"New12345", PasswordChange::kWrongOld},
      {"old password in the wrong case", u"old12345", u"New12345", u"New12345", PasswordChange::kWrongOld},
      {"wrong old password before a mismatch", u"", u"New1", u"New2", PasswordChange::kWrongOld},
      {"mismatch", u"Old12345", u"New12345", u"New12346", PasswordChange::kMismatch},
      {"mismatch before the rules", u"Old12345", u"a b", u"a_b", PasswordChange::kMismatch},
      {"too short", u"Old12345", u"abc", u"abc", PasswordChange::kInvalid},
      {"a space", u"Old12345", u"new 1234", u"new 1234", PasswordChange::kInvalid},
      {"easy to guess", u"Old12345", u"Guess123", u"Guess123", PasswordChange::kGuessable},
      {"accepted", u"Old12345", u"New12345", u"New12345", PasswordChange::kAccepted},
      {"the same password again", u"Old12345", u"Old12345", u"Old12345", PasswordChange::kAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verifier out = untouched;
    EXPECT_EQ(c.expected, CheckPasswordChange(stored, c.old, c.first, c.second, guessable, &out));
    const bool handsOut = c.expected == PasswordChange::kAccepted || c.expected == PasswordChange::kGuessable;
    EXPECT_EQ(handsOut ? ComputeVerifier(c.first) : untouched, out);
  }
}

}  // namespace
}  // namespace cw
