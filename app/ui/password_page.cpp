/*
 * Manages the three password boxes of the settings page: it caps their length, reports each edit
 * to the settings window, and turns a typed change into a new verifier. ApplyChange runs the typed
 * texts through CheckPasswordChange and either refuses with a message or writes the verifier into
 * the record and keeps the new text in pending_. The caller must then call Commit or Discard,
 * which both wipe pending_. Load and Commit empty the boxes under a Loading guard, so clearing
 * them is never reported as a user change.
 */
#include "password_page.h"

#include "create_password_dialog.h"
#include "handles.h"
#include "password_rules.h"
#include "resource.h"
#include "wide.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(PasswordPage, SettingsPage)
  CW_ON_CONTROL(EN_CHANGE, IDC_PASSWORD_OLD, OnEdited)
  CW_ON_CONTROL(EN_CHANGE, IDC_PASSWORD_NEW, OnEdited)
  CW_ON_CONTROL(EN_CHANGE, IDC_PASSWORD_CONFIRM, OnEdited)
CW_END_MESSAGE_MAP()

PasswordPage::PasswordPage(std::function<void()> onChanged, LogFn log, const Verifier& unset)
    : SettingsPage(IDD_PASSWORD_PAGE, std::move(onChanged)), log_(std::move(log)), unset_(unset) {}

// The destructor wipes pending_ as well, in case neither Commit nor Discard ran after an accepted
// change.
PasswordPage::~PasswordPage() { fw::WipeString(pending_); }

bool PasswordPage::OnInitDialog() {
  // EM_LIMITTEXT caps each box at kNewPasswordEntryLimit characters, so the typed text never grows
  // past that.
  for (int id : {IDC_PASSWORD_OLD, IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM}) {
    ::SendMessageW(Item(id), EM_LIMITTEXT, kNewPasswordEntryLimit, 0);
  }
  return true;
}

void PasswordPage::OnDestroy() { ClearBoxes(); }

void PasswordPage::Load(const SecurityRecord& /*record*/) {
  // The guard hides any EN_CHANGE that ClearBoxes causes, so OnEdited does not report showing a
  // record as a change.
  Loading loading(*this);
  ClearBoxes();
}

void PasswordPage::OnEdited() { ReportChanged(); }

void PasswordPage::ClearBoxes() {
  for (int id : {IDC_PASSWORD_OLD, IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM}) ClearSecretItem(id);
}

bool PasswordPage::Requested() const {
  for (int id : {IDC_PASSWORD_OLD, IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM}) {
    // Only the text lengths are read, so this check never copies any password text.
    if (::GetWindowTextLengthW(Item(id)) > 0) return true;
  }
  return false;
}

PasswordPage::Outcome PasswordPage::ApplyChange(SecurityRecord& record) {
  // A text left from an earlier accepted Apply is wiped first, so an Apply that ends in kUnchanged
  // or kRefused leaves no pending text.
  fw::WipeString(pending_);
  // Boxes that are all empty ask for no change, even after the user typed
  // into them and deleted it again.
  if (!Requested()) return Outcome::kUnchanged;
  std::wstring old = GetItemText(IDC_PASSWORD_OLD);
  std::wstring first = GetItemText(IDC_PASSWORD_NEW);
  std::wstring second = GetItemText(IDC_PASSWORD_CONFIRM);

  // Each copy is wiped right after the check, except `first`, which may still become pending_ and
  // is wiped at the end.
  std::u16string old16 = ToU16(old), first16 = ToU16(first), second16 = ToU16(second);
  Verifier verifier{};
  const PasswordChange change = CheckPasswordChange(record.verifier(), old16, first16, second16, unset_, &verifier);
  fw::WipeString(old);
  fw::WipeString(second);
  fw::WipeString(old16);
  fw::WipeString(first16);
  fw::WipeString(second16);

  // The outcome stays kRefused unless the accepted branch below changes it.
  Outcome outcome = Outcome::kRefused;
  switch (change) {
    case PasswordChange::kWrongOld:
      // A wrong old password is logged when a logger was given, and only the old box is emptied;
      // the new and confirm boxes keep their text.
      if (log_) log_(IDS_LOG_WRONG, 3);
      Message(IDS_PASSWORD_WRONG, MB_OK | MB_ICONEXCLAMATION);
      ClearSecretItem(IDC_PASSWORD_OLD);
      FocusItem(IDC_PASSWORD_OLD);
      break;
    case PasswordChange::kMismatch:
    case PasswordChange::kInvalid:
      // A mismatch and an invalid password share one refusal, which is told which rule failed and
      // given both new-password boxes.
      RefuseNewPassword(*this, change == PasswordChange::kMismatch ? PasswordRule::kMismatch : PasswordRule::kInvalid,
                        IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM);
      break;
    case PasswordChange::kGuessable:
    case PasswordChange::kAccepted:
      // Guessable and accepted changes both pass through AcceptGuessablePassword with unset_. When
      // it returns false, the outcome stays kRefused and focus goes back to the new box.
      if (!AcceptGuessablePassword(*this, verifier, unset_)) {
        FocusItem(IDC_PASSWORD_NEW);
        break;
      }
      // The record gets the verifier that CheckPasswordChange filled in. The plain text waits in
      // pending_ until Commit or Discard.
      record.set_verifier(verifier);
      pending_ = first;
      outcome = Outcome::kChanged;
      break;
  }
  fw::WipeString(first);
  return outcome;
}

void PasswordPage::Commit(const std::function<void(const std::wstring&)>& setCurrent) {
  // An empty setCurrent is skipped, but pending_ is wiped either way.
  if (setCurrent) setCurrent(pending_);
  fw::WipeString(pending_);
  Loading loading(*this);  // emptying the boxes is no change to apply
  ClearBoxes();
}

// The boxes are left as typed, so the next Apply checks the same text again.
void PasswordPage::Discard() { fw::WipeString(pending_); }

}  // namespace cw
