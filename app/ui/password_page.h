// The Password page of the settings window (dialog 161): the old password,
// the new one and its confirmation. Nothing happens unless the user typed
// into the boxes. Apply checks the change (old password, rules, easy to
// guess) and writes the new verifier into the record being applied; the new
// text becomes the current password only once that record was saved, so
// that the two never disagree.
#pragma once

#include <functional>
#include <string>

#include "settings_page.h"
#include "verifier.h"

namespace cw {

// Writes an activity-log entry: string id and code.
using LogFn = std::function<void(UINT textId, int code)>;

class PasswordPage : public SettingsPage {
 public:
  // `unset` is the verifier that counts as easy to guess (the program's
  // unset verifier). `log` may be empty.
  PasswordPage(std::function<void()> onChanged, LogFn log, const Verifier& unset = UnsetVerifier());
  ~PasswordPage() override;

  enum class Outcome {
    kUnchanged,  // the boxes are empty: nothing to do
    kRefused,    // the user was told why; the boxes wait for a new try
    kChanged,    // the record holds the new verifier; Commit or Discard
  };

  // Whether the boxes ask for a change: any of them holds text.
  bool Requested() const;
  // Empties the boxes.
  void Load(const SecurityRecord& record) override;
  // Checks the typed change against `record`'s verifier and, when it is
  // taken, stores the new verifier into `record`. Every refusal has shown
  // its message.
  Outcome ApplyChange(SecurityRecord& record);
  // After kChanged: the record with the new verifier was saved. Hands the
  // new text to `setCurrent`, then wipes it and empties the boxes.
  void Commit(const std::function<void(const std::wstring&)>& setCurrent);
  // After kChanged: the record was not saved. Wipes the new text; the boxes
  // keep what was typed, so that the next Apply tries again.
  void Discard();

 protected:
  bool OnInitDialog() override;
  // Overwrites what the boxes hold, applied or not.
  void OnDestroy() override;

 private:
  void OnEdited();
  void ClearBoxes();

  LogFn log_;
  Verifier unset_;
  std::wstring pending_;  // the accepted new password until Commit or Discard
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
