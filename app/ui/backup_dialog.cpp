/*
 * Runs the "Backup/Restore" dialog and the "Restore" password prompt, and loads the engine and
 * backup libraries for single calls. Two child tab pages send their buttons, Enter and Escape to
 * BackupDialog, which records the shown tab in current_. The backup password is set once: the
 * typed text becomes a verifier, is stored in the record and saved through the services, and the
 * text is wiped. Backup and restore each pick a folder, hide the dialog while the backup library
 * runs with the stored verifier, then write the settings, refresh the backup tab and log a line.
 * Folder choice, saving, logging and the computer name come from BackupServices when set, and from
 * the system otherwise.
 */
#include "backup_dialog.h"

#include <commctrl.h>
#include <shlobj.h>

#include <ctime>
#include <memory>
#include <utility>

#include "activity_log.h"
#include "app_state.h"
#include "backup_rules.h"
#include "handles.h"
#include "log_page.h"
#include "log_record.h"
#include "resource.h"
#include "resources.h"
#include "settings_page.h"
#include "verifier.h"
#include "wide.h"

// The engine's exported interface; the engine's folder is not on this
// library's include path, whose resource.h is the program's.
#include "../../engine/sealcore_api.h"

namespace cw {
namespace {

constexpr wchar_t kEngineLibrary[] = L"Sealcore.DLL";
constexpr wchar_t kBackupLibrary[] = L"Arcpack.DLL";
// Shown in the password tab's disabled fields once a backup password is set.
constexpr wchar_t kPasswordSetText[] = L"CWBACKUP";
// One cap for the password tab's two fields and the restore field, so no entry can be longer than
// kCurrentPasswordMax characters.
constexpr int kPasswordEntryLimit = static_cast<int>(kCurrentPasswordMax);

using BackupLibraryProc = int(__cdecl*)(const wchar_t*, const wchar_t*, const std::uint8_t*);

template <typename Proc>
Proc LookUp(HMODULE module, const char* name) {
  // GetProcAddress returns FARPROC, so the cast goes through void*. A missing export stays null,
  // and callers test for it.
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // False both for a path that does not exist and for a path naming a file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The items of a string-table text split at "&".
std::vector<std::wstring> SplitAtAmpersand(const std::wstring& text) {
  // Starts with one empty item, so text without "&" yields a single item and empty text yields one
  // empty item. "A&B&C" gives A, B and C; "A&&C" gives A, an empty item and C.
  std::vector<std::wstring> items(1);
  for (wchar_t c : text) {
    if (c == L'&') {
      items.emplace_back();
    } else {
      items.back().push_back(c);
    }
  }
  return items;
}

}  // namespace

std::wstring ChooseFolderWithShell(HWND owner, const std::wstring& title) {
  BROWSEINFOW browse = {};
  browse.hwndOwner = owner;
  browse.lpszTitle = title.c_str();
  browse.ulFlags = BIF_RETURNONLYFSDIRS;
  PIDLIST_ABSOLUTE chosen = ::SHBrowseForFolderW(&browse);
  // Cancelling gives a null PIDL and nothing to free.
  if (chosen == nullptr) return std::wstring();
  wchar_t path[MAX_PATH] = {};
  const bool ok = ::SHGetPathFromIDListW(chosen, path) != FALSE;
  ::CoTaskMemFree(chosen);
  // A chosen item with no file-system path, such as a virtual folder, also gives an empty result,
  // the same as a cancel.
  return ok ? std::wstring(path) : std::wstring();
}

int CompressWithEngine(const std::wstring& workFolder, const std::vector<std::wstring>& sources,
                       const std::wstring& archive) {
  // The name is appended directly, so workFolder must end with a separator. UniqueModule frees the
  // library on every return below.
  fw::UniqueModule library(::LoadLibraryW((workFolder + kEngineLibrary).c_str()));
  if (!library) return kLibraryMissing;
  const auto compress = LookUp<CompressProc>(library.get(), "Compress");
  if (compress == nullptr) return kExportMissing;
  std::vector<const wchar_t*> items;
  items.reserve(sources.size());
  for (const std::wstring& s : sources) items.push_back(s.c_str());
  // The list points into the strings of `sources`, which outlive the call.
  const CwStringList list = {static_cast<std::uint32_t>(items.size()), items.data()};
  return compress(&list, archive.c_str());
}

int CallBackupLibrary(const std::wstring& workFolder, const char* exportName, const std::wstring& first,
                      const std::wstring& second, const Verifier& verifier) {
  fw::UniqueModule library(::LoadLibraryW((workFolder + kBackupLibrary).c_str()));
  if (!library) return kLibraryMissing;
  const auto call = LookUp<BackupLibraryProc>(library.get(), exportName);
  if (call == nullptr) return kExportMissing;
  // The library reads the verifier from an address followed by zero bytes.
  std::uint8_t block[2 * kVerifierSize] = {};
  std::copy(verifier.begin(), verifier.end(), block);
  const int result = call(first.c_str(), second.c_str(), block);
  // Wiped before returning, whatever the library returned.
  fw::Wipe(block, sizeof block);
  return result;
}

// ---------------------------------------------------------------------------
// The two tabs: child dialogs whose buttons are the dialog's commands.

// A tab page lies inside the tab control; Enter and Escape on it belong to
// the dialog.
class BackupPage : public SettingsPage {
 public:
  BackupPage(UINT templateId, BackupDialog& owner) : SettingsPage(templateId, {}), owner_(owner) {}

 protected:
  // Enter is forwarded as a click on the dialog's IDOK, so BackupDialog::OnOK decides what it
  // does.
  bool OnOK() override {
    ::SendMessageW(owner_.hwnd(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return true;
  }
  bool OnCancel() override {
    ::SendMessageW(owner_.hwnd(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return true;
  }

  BackupDialog& owner_;
};

class BackupTab : public BackupPage {
 public:
  explicit BackupTab(BackupDialog& owner) : BackupPage(IDD_BACKUP_TAB, owner) {}

 protected:
  bool OnCommand(UINT id, UINT code, HWND) override {
    // Only button clicks are handled; every other notification falls through to default handling.
    if (code != BN_CLICKED) return false;
    switch (id) {
      case IDC_BACKUP_BROWSE:
        owner_.OnBrowse();
        return true;
      case IDC_BACKUP_RUN:
        owner_.OnBackup();
        return true;
      case IDC_BACKUP_RESTORE:
        owner_.OnRestore();
        return true;
      default:
        return false;
    }
  }
};

class BackupPasswordTab : public BackupPage {
 public:
  explicit BackupPasswordTab(BackupDialog& owner) : BackupPage(IDD_BACKUP_PASSWORD_TAB, owner) {}

 protected:
  // Input is limited here so an over-long password cannot be typed into either field.
  bool OnInitDialog() override {
    SetItemText(IDC_BACKUP_NOTE, fw::LoadStr(IDS_BACKUP_PASSWORD_NOTE));
    ::SendMessageW(Item(IDC_BACKUP_PASSWORD), EM_LIMITTEXT, kPasswordEntryLimit, 0);
    ::SendMessageW(Item(IDC_BACKUP_CONFIRM), EM_LIMITTEXT, kPasswordEntryLimit, 0);
    return true;
  }
  bool OnCommand(UINT id, UINT code, HWND) override {
    if (code != BN_CLICKED || id != IDC_BACKUP_SET) return false;
    owner_.OnSetPassword();
    return true;
  }
  // What was typed and not used leaves no copy in the fields' memory.
  void OnDestroy() override {
    ClearSecretItem(IDC_BACKUP_PASSWORD);
    ClearSecretItem(IDC_BACKUP_CONFIRM);
  }
};

// ---------------------------------------------------------------------------
// "Backup/Restore"

CW_BEGIN_MESSAGE_MAP(BackupDialog, SkinDialog)
CW_END_MESSAGE_MAP()

BackupDialog::BackupDialog(HWND parent, SecurityRecord& record, Config& config, BackupServices services)
    : SkinDialog(IDD_BACKUP, parent), record_(record), config_(config), services_(std::move(services)) {}

BackupDialog::~BackupDialog() = default;

bool BackupDialog::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(fw::LoadStrOr(IDS_BACKUP_TITLE, L"Backup/Restore"));

  // The tabs are labelled with the first and the third item of the text.
  HWND tabs = Item(IDC_BACKUP_TABS);
  // Labels take items 0 and 2. With "A&B&C", the tabs read A and C; with fewer than three items,
  // the second tab gets an empty label.
  const std::vector<std::wstring> labels = SplitAtAmpersand(fw::LoadStr(IDS_BACKUP_TABS));
  const std::wstring names[] = {labels.empty() ? std::wstring() : labels[0],
                                labels.size() > 2 ? labels[2] : std::wstring()};
  for (int i = 0; i < 2; ++i) {
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<wchar_t*>(names[i].c_str());
    ::SendMessageW(tabs, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
  }

  // The pages are children of the tab control, in its display area.
  backupTab_ = std::make_unique<BackupTab>(*this);
  passwordTab_ = std::make_unique<BackupPasswordTab>(*this);
  // If either page cannot be created, the dialog reports it and closes with IDCANCEL before any
  // page is positioned or filled.
  if (!backupTab_->CreatePage(tabs) || !passwordTab_->CreatePage(tabs)) {
    fw::ShowFailure(hwnd_, L"The backup dialog could not make its pages.");
    EndDialog(IDCANCEL);
    return true;
  }
  // TCM_ADJUSTRECT with FALSE shrinks the client rectangle to the display area, so the pages sit
  // below the tab strip instead of covering it.
  RECT area = {};
  ::GetClientRect(tabs, &area);
  ::SendMessageW(tabs, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  for (HWND page : {backupTab_->hwnd(), passwordTab_->hwnd()}) {
    ::SetWindowPos(page, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                   SWP_NOACTIVATE);
  }

  // Both pages are filled before ShowTab. The dialog opens on the password tab (1) while no backup
  // password is set, and on the backup tab (0) otherwise.
  ShowSettings();
  ShowPasswordState();
  ShowTab(BackupPasswordSetForTab(record_.backup_verifier()) ? 0 : 1);
  // The password tab has put the focus into its first field.
  return current_ != 1;
}

void BackupDialog::ShowTab(int index) {
  // Any index other than 1 maps to the backup tab. For example, -1 from TCM_GETCURSEL with no
  // selection gives 0.
  current_ = index == 1 ? 1 : 0;
  ::SendMessageW(Item(IDC_BACKUP_TABS), TCM_SETCURSEL, current_, 0);
  ::ShowWindow(backupTab_->hwnd(), current_ == 0 ? SW_SHOW : SW_HIDE);
  ::ShowWindow(passwordTab_->hwnd(), current_ == 1 ? SW_SHOW : SW_HIDE);
  // Once a password is set, the field is disabled and keeps no focus.
  if (current_ == 1 && ::IsWindowEnabled(passwordTab_->Item(IDC_BACKUP_PASSWORD))) {
    passwordTab_->FocusItem(IDC_BACKUP_PASSWORD);
  }
}

bool BackupDialog::OnMessage(UINT message, WPARAM, LPARAM lParam, LRESULT& result) {
  if (message != WM_NOTIFY) return false;
  const auto* header = reinterpret_cast<const NMHDR*>(lParam);
  // Only a selection change of this tab control is handled; every other WM_NOTIFY is left to
  // default handling.
  if (header->idFrom != IDC_BACKUP_TABS || header->code != TCN_SELCHANGE) return false;
  ShowTab(static_cast<int>(::SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0)));
  result = 0;
  return true;
}

bool BackupDialog::OnOK() {
  // On the backup tab Enter does nothing, and the return value is the same in both cases.
  if (current_ == 1) OnSetPassword();
  return true;
}

// The backup tab from the configuration file: computer, path and the time
// of the last backup (empty when there was none).
void BackupDialog::ShowSettings() {
  std::uint32_t time = 0;
  std::u16string computer, path;
  config_.ReadBackupSettings(&time, &computer, &path);
  backupTab_->SetItemText(IDC_BACKUP_USER, ToWide(computer));
  backupTab_->SetItemText(IDC_BACKUP_PATH, ToWide(path));
  const std::wstring format = fw::LoadStrOr(IDS_BACKUP_TIME_FORMAT, L"%b/%d/%Y  %p%I:%M");
  // A stored time of 0 shows an empty field. A restore writes 0, so the time field is cleared
  // after each restore.
  backupTab_->SetItemText(IDC_BACKUP_TIME,
                          time != 0 ? FormatLogTime(static_cast<std::int32_t>(time), format) : std::wstring());
}

// Once a backup password is set, the password tab shows "CWBACKUP" in both
// fields, and fields and button are disabled for good.
void BackupDialog::ShowPasswordState() {
  // The same check as OnInitDialog and OnSetPassword. OnBackup uses a different one,
  // BackupPasswordSetForBackup.
  if (!BackupPasswordSetForTab(record_.backup_verifier())) return;
  for (int id : {IDC_BACKUP_PASSWORD, IDC_BACKUP_CONFIRM}) {
    // Typed text is wiped before the placeholder overwrites it.
    passwordTab_->ClearSecretItem(id);
    passwordTab_->SetItemText(id, kPasswordSetText);
    passwordTab_->EnableItem(id, false);
  }
  passwordTab_->EnableItem(IDC_BACKUP_SET, false);
}

void BackupDialog::OnSetPassword() {
  if (BackupPasswordSetForTab(record_.backup_verifier())) return;
  std::wstring first = passwordTab_->GetItemText(IDC_BACKUP_PASSWORD);
  std::wstring second = passwordTab_->GetItemText(IDC_BACKUP_CONFIRM);
  // Both results are taken before `second` is wiped, so the confirmation copy is gone before any
  // message box appears.
  const bool empty = first.empty();
  const bool differ = first != second;
  fw::WipeString(second);
  if (empty) {
    Message(IDS_BACKUP_ENTER_PASSWORD, MB_OK | MB_ICONINFORMATION);
    passwordTab_->FocusItem(IDC_BACKUP_PASSWORD);
    return;
  }
  if (differ) {
    fw::WipeString(first);
    Message(IDS_PASSWORD_MISMATCH, MB_OK | MB_ICONEXCLAMATION);
    passwordTab_->ClearSecretItem(IDC_BACKUP_PASSWORD);
    passwordTab_->ClearSecretItem(IDC_BACKUP_CONFIRM);
    passwordTab_->FocusItem(IDC_BACKUP_PASSWORD);
    return;
  }
  // Any answer other than Yes wipes the text and sets nothing.
  if (Message(IDS_BACKUP_PASSWORD_SURE, MB_YESNO | MB_ICONQUESTION) != IDYES) {
    fw::WipeString(first);
    return;
  }
  std::u16string text = ToU16(first);
  fw::WipeString(first);
  Verifier verifier = ComputeVerifier(text);
  fw::WipeString(text);
  const Verifier before = record_.backup_verifier();
  record_.set_backup_verifier(verifier);
  fw::Wipe(verifier.data(), verifier.size());
  // A password the record cannot keep is no password: backups made with it
  // could not be restored after the next start.
  if (services_.save && !services_.save(record_)) {
    record_.set_backup_verifier(before);
    return;
  }
  // The fields are cleared only on success. After a failure, the typed text remains and the Set
  // button stays enabled.
  passwordTab_->ClearSecretItem(IDC_BACKUP_PASSWORD);
  passwordTab_->ClearSecretItem(IDC_BACKUP_CONFIRM);
  Message(IDS_BACKUP_PASSWORD_DONE, MB_OK | MB_ICONINFORMATION);
  ShowPasswordState();
}

std::wstring BackupDialog::ChooseFolder(UINT titleId, bool always) {
  const std::wstring shown = backupTab_->GetItemText(IDC_BACKUP_PATH);
  // With `always` false, an existing folder shown on the page is reused without asking. Browse
  // passes true and always asks.
  if (!always && !shown.empty() && IsFolder(shown)) return shown;
  const std::wstring title = fw::LoadStr(titleId);
  const std::wstring chosen =
      services_.chooseFolder ? services_.chooseFolder(hwnd_, title) : ChooseFolderWithShell(hwnd_, title);
  // An empty choice (a cancel) or any choice AcceptableBackupChoice refuses returns empty and
  // leaves the shown path unchanged.
  if (!AcceptableBackupChoice(ToU16(chosen))) return std::wstring();
  backupTab_->SetItemText(IDC_BACKUP_PATH, chosen);
  return chosen;
}

std::wstring BackupDialog::BackupFolder(const std::wstring& chosen) {
  const std::wstring folder = ToWide(BackupFolderBelow(ToU16(chosen)));
  // Only the last level is created, since `chosen` already exists. If creation fails, the backup
  // goes straight into `chosen`.
  if (IsFolder(folder) || ::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
  return chosen;
}

void BackupDialog::OnBrowse() { ChooseFolder(IDS_BACKUP_CHOOSE_SAVE, true); }

std::wstring BackupDialog::ComputerName() const {
  if (services_.computerName) return services_.computerName();
  wchar_t name[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  // On success, `size` is the number of characters copied, without the terminator. A failure gives
  // an empty name.
  return ::GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

void BackupDialog::Log(UINT textId) {
  // The string's format gets kBackupFolderName inserted.
  const std::wstring text = fw::FormatStr(fw::LoadStr(textId).c_str(), ToWide(kBackupFolderName).c_str());
  if (services_.log) {
    services_.log(text, kLogCodeAction);
  } else {
    LogText(text, kLogCodeAction);
  }
}

void BackupDialog::OnBackup() {
  // Refused before any folder is asked for, and the password tab is shown instead.
  if (!BackupPasswordSetForBackup(record_.backup_verifier())) {
    Message(IDS_BACKUP_ENTER_PASSWORD, MB_OK | MB_ICONINFORMATION);
    ShowTab(1);
    return;
  }
  const std::wstring chosen = ChooseFolder(IDS_BACKUP_CHOOSE_SAVE, false);
  if (chosen.empty()) return;
  // A local copy, wiped right after the call, so the verifier handed to the library is not left in
  // this frame.
  Verifier stored = record_.backup_verifier();
  const std::wstring folder = BackupFolder(chosen);
  // The library shows its own progress and failures while this dialog is
  // out of the way; its result is its own to tell.
  ::ShowWindow(hwnd_, SW_HIDE);
  // The result is not checked. Settings and the log line are written even when the library or
  // export is missing. Source is the area drive; destination is the backup folder.
  CallBackupLibrary(services_.workFolder, "bkCompress", services_.areaDrive, folder, stored);
  fw::Wipe(stored.data(), stored.size());
  const std::wstring computer = ToWide(KeptComputerName(ToU16(ComputerName())));
  // Records `chosen`, not the folder below it, so the next ChooseFolder finds the same path on the
  // page.
  config_.WriteBackupSettings(static_cast<std::uint32_t>(std::time(nullptr)), ToU16(computer), ToU16(chosen));
  ShowSettings();
  Log(IDS_LOG_BACKUP);
  ::ShowWindow(hwnd_, SW_SHOW);
}

void BackupDialog::OnRestore() {
  const std::wstring chosen = ChooseFolder(IDS_BACKUP_CHOOSE_RESTORE, false);
  if (chosen.empty()) return;
  // A restore reads what is there: it makes no folder, and takes the chosen
  // folder itself when it holds no "Cordwain" folder.
  const std::wstring below = ToWide(BackupFolderBelow(ToU16(chosen)));
  // Unlike a backup, nothing is created; missing the "Cordwain" folder below, the chosen folder
  // itself is read.
  const std::wstring folder = IsFolder(below) ? below : chosen;

  RestorePasswordDialog ask(hwnd_);
  if (ask.DoModal() != IDOK) return;
  std::wstring typed = ask.TakePassword();
  std::u16string text = ToU16(typed);
  fw::WipeString(typed);
  Verifier entered = ComputeVerifier(text);
  fw::WipeString(text);
  Verifier stored = record_.backup_verifier();
  // Verifiers are compared, not texts. The entered verifier is wiped whether or not it matches.
  const bool matches = entered == stored;
  fw::Wipe(entered.data(), entered.size());
  if (!matches) {
    fw::Wipe(stored.data(), stored.size());
    Message(IDS_PASSWORD_WRONG, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  ::ShowWindow(hwnd_, SW_HIDE);
  // The reverse of the backup's arguments: the backup folder is the source and the area drive the
  // destination.
  CallBackupLibrary(services_.workFolder, "bkExtract", folder, services_.areaDrive, stored);
  fw::Wipe(stored.data(), stored.size());
  const std::wstring computer = ToWide(KeptComputerName(ToU16(ComputerName())));
  // Time 0 clears the last-backup time; the computer name and folder are still recorded.
  config_.WriteBackupSettings(0, ToU16(computer), ToU16(chosen));
  ShowSettings();
  Log(IDS_LOG_RESTORING);
  ::ShowWindow(hwnd_, SW_SHOW);
}

INT_PTR ShowBackupDialog(HWND owner, SecurityRecord& record, Config& config, BackupServices services) {
  BackupDialog dialog(owner, record, config, std::move(services));
  return dialog.DoModal();
}

// ---------------------------------------------------------------------------
// "Restore"

RestorePasswordDialog::RestorePasswordDialog(HWND parent) : SkinDialog(IDD_RESTORE_PASSWORD, parent) {}

// Wipes a password that was typed but never taken.
RestorePasswordDialog::~RestorePasswordDialog() { fw::WipeString(password_); }

std::wstring RestorePasswordDialog::TakePassword() {
  // After taking, the member is wiped, so a second call returns an empty string.
  std::wstring taken = password_;
  fw::WipeString(password_);
  return taken;
}

bool RestorePasswordDialog::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(fw::LoadStrOr(IDS_RESTORE_TITLE, L"Restore"));
  SetItemText(IDC_RESTORE_NOTE, fw::LoadStr(IDS_RESTORE_NOTE));
  ::SendMessageW(Item(IDC_RESTORE_PASSWORD), EM_LIMITTEXT, kPasswordEntryLimit, 0);
  FocusItem(IDC_RESTORE_PASSWORD);
  // False, since the focus was already placed in the password field.
  return false;
}

void RestorePasswordDialog::OnDestroy() { ClearSecretItem(IDC_RESTORE_PASSWORD); }

bool RestorePasswordDialog::OnOK() {
  // The field is read, then cleared at once, so the text remains only in password_ until it is
  // taken.
  password_ = GetItemText(IDC_RESTORE_PASSWORD);
  ClearSecretItem(IDC_RESTORE_PASSWORD);
  return false;  // ends with IDOK
}

}  // namespace cw
