// Backups from the main program.
//
// The "Backup/Restore" dialog (280), opened by the "Backup All" button: a
// tab control with the backup tab (281: computer, backup folder, time of
// the last backup, Backup and Restore of the whole area) and the password
// tab (282: the backup password, set once). The whole area is backed up
// and restored by the backup packing library "Arcpack.DLL" of the work
// folder, loaded for each call and released after it, and handed the 8-byte
// backup verifier, never the password text. The "Restore" dialog (283)
// asks for the backup password before a restore.
//
// Also the backup of selected files: the engine library's Compress, loaded
// from the work folder for the call.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "file_operations.h"
#include "security_record.h"
#include "skin_dialog.h"

namespace cw {

// The shell's folder browser titled `title`: the chosen folder, empty when
// the user cancelled.
std::wstring ChooseFolderWithShell(HWND owner, const std::wstring& title);

// Results of a call into a library loaded by name, besides the call's own.
constexpr int kLibraryMissing = -1;
constexpr int kExportMissing = -2;

// Loads "<workFolder>Sealcore.DLL", hands `sources` and `archive` to its
// Compress (which asks for the archive password, shows its progress and
// tells its own outcome) and releases the library. Compress's result, or
// kLibraryMissing / kExportMissing.
int CompressWithEngine(const std::wstring& workFolder, const std::vector<std::wstring>& sources,
                       const std::wstring& archive);

// Loads "<workFolder>Arcpack.DLL" and calls its `exportName` (bkCompress or
// bkExtract) with `first`, `second` and the verifier followed by zero
// bytes, then releases the library. The export's result, or
// kLibraryMissing / kExportMissing.
int CallBackupLibrary(const std::wstring& workFolder, const char* exportName, const std::wstring& first,
                      const std::wstring& second, const Verifier& verifier);

// What the dialog reaches outside itself. Empty members use the system.
struct BackupServices {
  // The security area's drive ("E:"), handed to the library.
  std::wstring areaDrive;
  // The work folder (with trailing backslash) the library is loaded from.
  std::wstring workFolder;
  // Keeps the record after the backup password was set; false when it
  // could not (the user was told).
  std::function<bool(const SecurityRecord&)> save;
  // Activity-log lines.
  LogWriter log;
  // The folder dialog: the chosen folder, empty when cancelled.
  std::function<std::wstring(HWND owner, const std::wstring& title)> chooseFolder;
  // The computer's name; empty member: the system's.
  std::function<std::wstring()> computerName;
};

class BackupTab;
class BackupPasswordTab;

class BackupDialog : public SkinDialog {
 public:
  // `record` holds the backup verifier and `config` the backup settings;
  // both outlive the dialog.
  BackupDialog(HWND parent, SecurityRecord& record, Config& config, BackupServices services);
  ~BackupDialog() override;

  // The tab shown: 0 backup, 1 password.
  int currentTab() const { return current_; }
  void ShowTab(int index);

  // The commands of the tabs.
  void OnBrowse();
  void OnBackup();
  void OnRestore();
  void OnSetPassword();

 protected:
  bool OnInitDialog() override;
  // Enter on the password tab sets the backup password; elsewhere it does
  // nothing.
  bool OnOK() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  // The folder whose "Cordwain" folder holds the backups, asked for with
  // `titleId` unless the page's path names an existing folder; empty when
  // the user cancelled or chose fewer than three characters.
  std::wstring ChooseFolder(UINT titleId, bool always);
  // The backup folder below `chosen`, made when missing; `chosen` itself
  // when it cannot be made.
  std::wstring BackupFolder(const std::wstring& chosen);
  void ShowSettings();
  void ShowPasswordState();
  void Log(UINT textId);
  std::wstring ComputerName() const;

  SecurityRecord& record_;
  Config& config_;
  BackupServices services_;
  std::unique_ptr<BackupTab> backupTab_;
  std::unique_ptr<BackupPasswordTab> passwordTab_;
  int current_ = 0;
  CW_DECLARE_MESSAGE_MAP()
};

// The "Restore" dialog: the backup password typed once.
class RestorePasswordDialog : public SkinDialog {
 public:
  explicit RestorePasswordDialog(HWND parent);
  ~RestorePasswordDialog() override;
  // The typed password after DoModal gave IDOK; the caller wipes it.
  std::wstring TakePassword();

 protected:
  bool OnInitDialog() override;
  bool OnOK() override;
  void OnDestroy() override;

 private:
  std::wstring password_;
};

// Runs the "Backup/Restore" dialog modally over `owner`.
INT_PTR ShowBackupDialog(HWND owner, SecurityRecord& record, Config& config, BackupServices services);

}  // namespace cw
