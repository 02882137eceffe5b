// The backups of the main program under Wine, driven from a second thread
// as a user would, with the real Arcpack.DLL and Sealcore.DLL of the build
// in a work folder of the test's own. A C: folder stands for the area's
// drive: the libraries take any folder as the area's root.
#include "backup_dialog.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "file_manager_window.h"
#include "folder_delete.h"
#include "ole_test_environment.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "test_files.h"
#include "test_folders.h"
#include "ui_driver.h"
#include "verifier.h"
#include "win32_config.h"
#include "wide.h"

namespace cw {
namespace {

namespace ui = fw::testing;

const ::testing::Environment* const kOle = ::testing::AddGlobalTestEnvironment(new OleTestEnvironment);
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// The engine's backup password dialog ("Cordwain") and restore password
// dialog ("Confirm Password"): their entry fields.
constexpr int kEnginePassword = 1001;
constexpr int kEngineConfirm = 1002;
constexpr DWORD kLibraryTimeoutMs = 30000;

const wchar_t kBackupPassword[] = L"Vault2026";
const std::string kSample = "Quarterly ledger, sample line 4471-KX";

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> v(size);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

bool IsFolder(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Every file and folder below `root` ("<folder>" for a folder) by its path
// relative to `root`.
using Snapshot = std::map<std::wstring, std::vector<std::uint8_t>>;

void Collect(const std::wstring& root, const std::wstring& relative, Snapshot& out) {
  WIN32_FIND_DATAW data;
  fw::UniqueFindHandle find(::FindFirstFileW((root + relative + L"\\*").c_str(), &data));
  if (!find) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      out[path] = Bytes("<folder>");
      Collect(root, path, out);
    } else {
      out[path] = ReadFileBytes(root + path);
    }
  } while (::FindNextFileW(find.get(), &data));
}

Snapshot Take(const std::wstring& root) {
  Snapshot s;
  Collect(root, L"", s);
  return s;
}

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

std::string Differences(const Snapshot& expected, const Snapshot& actual) {
  std::string out;
  for (const auto& [name, value] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) out += Narrow(name) + " missing; ";
    else if (it->second != value) out += Narrow(name) + " differs; ";
  }
  for (const auto& [name, value] : actual) {
    if (!expected.count(name)) out += Narrow(name) + " extra; ";
  }
  return out;
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The tab page of dialog `window` that holds control `id`.
HWND PageOf(HWND window, int id) {
  HWND tabs = ::GetDlgItem(window, IDC_BACKUP_TABS);
  for (HWND child = ::GetWindow(tabs, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (::GetDlgItem(child, id) != nullptr) return child;
  }
  return nullptr;
}

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::MakeProgramFolder(L"cw_backup_");
    data_ = program_ + L"data";
    area_ = data_ + L"\\area";
    chosen_ = data_ + L"\\backups";
    for (const std::wstring& f : {data_, area_, chosen_}) ASSERT_TRUE(::CreateDirectoryW(f.c_str(), nullptr));
    config_ = std::make_unique<WorkConfig>(App().workFolder);
    record_ = SecurityRecord::Fresh(0x2468ACE0);
  }
  void TearDown() override {
    config_.reset();
    DeleteFolderRaw(data_);
    testing::RemoveProgramFolder(program_);
  }

  void SetBackupPassword(const wchar_t* password) {
    record_.set_backup_verifier(ComputeVerifier(ToU16(password)));
  }

  void File(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(WriteFileBytes(area_ + L"\\" + name, bytes)) << Narrow(name);
  }

  void MakeArea() {
    ASSERT_TRUE(::CreateDirectoryW((area_ + L"\\Docs").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((area_ + L"\\Docs\\2026").c_str(), nullptr));
    File(L"Docs\\ledger.txt", Bytes(kSample));
    File(L"Docs\\2026\\notes.txt", Bytes(std::string(50000, 'n') + kSample));
    File(L"photo.bin", Pattern(300000, 3));
    File(L"empty.txt", {});
  }

  BackupServices Services() {
    BackupServices s;
    s.areaDrive = area_;
    s.workFolder = libraryFolder_;
    s.save = [this](const SecurityRecord& r) {
      saved_.push_back(r.backup_verifier());
      return saveResult_;
    };
    s.log = [this](const std::wstring& text, int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      logged_.push_back(std::to_wstring(code) + L" " + text);
    };
    s.chooseFolder = [this](HWND, const std::wstring& title) {
      std::lock_guard<std::mutex> lock(mutex_);
      titles_.push_back(title);
      return choice_;
    };
    s.computerName = [] { return std::wstring(L"ACCOUNTS-DESK-0042"); };
    return s;
  }

  std::vector<std::wstring> Logged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_;
  }
  std::vector<std::wstring> Titles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return titles_;
  }

  // Runs the dialog modally on this thread while `drive` works it from
  // another; Close ends it when `drive` left it open.
  void Run(const std::function<void(HWND dialog)>& drive) {
    const DWORD modalThread = ::GetCurrentThreadId();
    std::thread driver([&] {
      HWND w = ui::WaitForWindow(L"#32770", L"Backup/Restore", 30000);
      if (w == nullptr) {
        ADD_FAILURE() << "no Backup/Restore dialog came";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
        return;
      }
      WaitFor([&] { return ::IsWindowVisible(w) != FALSE; }, 5000);
      drive(w);
      if (::IsWindow(w)) ui::PressButton(w, IDCANCEL);
      if (!ui::WaitForWindowGone(w, 15000)) {
        ADD_FAILURE() << "the dialog stayed after the test";
        ::PostThreadMessageW(modalThread, WM_QUIT, 0, 0);
      }
    });
    ShowBackupDialog(nullptr, record_, config_->get(), Services());
    driver.join();
    MSG quit;
    while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  // Presses a button of a tab and waits until the library's work is done:
  // the dialog logged its line.
  bool PressAndAwaitLog(HWND w, int id, std::size_t lines) {
    ui::PressButton(PageOf(w, id), id);
    return WaitFor([&] { return Logged().size() >= lines; }, kLibraryTimeoutMs);
  }

  // Answers the "Restore" dialog with `password`.
  static bool AnswerRestore(const wchar_t* password) {
    HWND ask = ui::WaitForWindow(L"#32770", L"Restore", 10000);
    if (ask == nullptr) return false;
    ui::SetItemText(ask, IDC_RESTORE_PASSWORD, password);
    ui::PressButton(ask, IDOK);
    return true;
  }

  std::wstring ReadSetting(const wchar_t* key) {
    wchar_t text[520] = {};
    ::GetPrivateProfileStringW(L"CordwainBackup", key, L"", text, 520, App().WorkPath(L"vxcfgf.vxf").c_str());
    return text;
  }

  std::wstring program_, data_, area_, chosen_;
  std::wstring choice_;  // what the folder dialog gives
  // Where the dialog loads Arcpack.DLL from: the build's, unless a test
  // wants it missing.
  std::wstring libraryFolder_ = CW_ARCPACK_FOLDER;
  std::unique_ptr<WorkConfig> config_;
  SecurityRecord record_;
  std::vector<Verifier> saved_;
  bool saveResult_ = true;
  std::mutex mutex_;
  std::vector<std::wstring> logged_;
  std::vector<std::wstring> titles_;
};

// Without a backup password the dialog opens on the password tab; an empty
// password, two different ones and a No to the question set nothing; Enter
// sets it after Yes. The record keeps the verifier of the password (never
// the text), and the tab shows "CWBACKUP" in disabled fields from then on,
// also when the dialog opens again, now on the backup tab.
TEST_F(BackupTest, BackupPasswordIsSetOnceAndThenLocked) {
  Run([&](HWND w) {
    HWND tab = PageOf(w, IDC_BACKUP_SET);
    ASSERT_NE(nullptr, tab);
    EXPECT_TRUE(::IsWindowVisible(tab)) << "not on the password tab";
    for (const std::wstring& fault : ui::LayoutFaults(w)) ADD_FAILURE() << Narrow(fault);
    EXPECT_FALSE(::IsWindowVisible(PageOf(w, IDC_BACKUP_RUN)));
    HWND tabs = ::GetDlgItem(w, IDC_BACKUP_TABS);
    wchar_t label[32] = {};
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = label;
    item.cchTextMax = 32;
    const wchar_t* const labels[] = {L"Backup", L"Password"};
    for (int i = 0; i < 2; ++i) {
      ::SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
      EXPECT_EQ(std::wstring(labels[i]), label);
    }

    ui::PressButton(tab, IDC_BACKUP_SET);
    ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"Please enter the password for backup.", box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONINFORMATION), box.icon);

    ui::SetItemText(tab, IDC_BACKUP_PASSWORD, kBackupPassword);
    ui::SetItemText(tab, IDC_BACKUP_CONFIRM, L"Vault2027");
    ui::PressButton(tab, IDC_BACKUP_SET);
    box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"Two passwords do not match.   \n\nPlease try again.", box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
    EXPECT_EQ(L"", ui::ItemText(tab, IDC_BACKUP_PASSWORD));
    EXPECT_EQ(L"", ui::ItemText(tab, IDC_BACKUP_CONFIRM));

    const std::wstring question =
        L"Please make sure you cannot change the backup password later.\n\n\nAre you sure you want to use this "
        L"password for backup?";
    ui::SetItemText(tab, IDC_BACKUP_PASSWORD, kBackupPassword);
    ui::SetItemText(tab, IDC_BACKUP_CONFIRM, kBackupPassword);
    ui::PressButton(tab, IDC_BACKUP_SET);
    box = ui::AnswerMessageBox(IDNO);
    EXPECT_EQ(question, box.text);
    EXPECT_EQ((std::vector<int>{IDYES, IDNO}), box.buttons);
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(tab, IDC_BACKUP_SET)));

    ui::PostInput(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);  // Enter
    box = ui::AnswerMessageBox(IDYES);
    EXPECT_EQ(question, box.text);
    box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"Backup password setup complete.", box.text);
    // The fields are locked once the box has returned to the dialog.
    for (int id : {IDC_BACKUP_PASSWORD, IDC_BACKUP_CONFIRM, IDC_BACKUP_SET}) {
      EXPECT_TRUE(WaitFor([&] { return !::IsWindowEnabled(::GetDlgItem(tab, id)); }, 5000)) << id;
    }
    EXPECT_EQ(L"CWBACKUP", ui::ItemText(tab, IDC_BACKUP_PASSWORD));
    EXPECT_EQ(L"CWBACKUP", ui::ItemText(tab, IDC_BACKUP_CONFIRM));
  });
  const Verifier expected = ComputeVerifier(ToU16(kBackupPassword));
  EXPECT_EQ(expected, record_.backup_verifier());
  EXPECT_EQ((std::vector<Verifier>{expected}), saved_);

  Run([&](HWND w) {
    EXPECT_TRUE(::IsWindowVisible(PageOf(w, IDC_BACKUP_RUN))) << "not on the backup tab";
    for (const std::wstring& fault : ui::LayoutFaults(w)) ADD_FAILURE() << Narrow(fault);
    HWND tab = PageOf(w, IDC_BACKUP_SET);
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(tab, IDC_BACKUP_SET)));
    EXPECT_EQ(L"CWBACKUP", ui::ItemText(tab, IDC_BACKUP_CONFIRM));
  });
  EXPECT_EQ(1u, saved_.size());
}

// A record that cannot be kept leaves no backup password behind.
TEST_F(BackupTest, BackupPasswordTheRecordCannotKeepIsNotSet) {
  saveResult_ = false;
  Run([&](HWND w) {
    HWND tab = PageOf(w, IDC_BACKUP_SET);
    ui::SetItemText(tab, IDC_BACKUP_PASSWORD, kBackupPassword);
    ui::SetItemText(tab, IDC_BACKUP_CONFIRM, kBackupPassword);
    ui::PressButton(tab, IDC_BACKUP_SET);
    ui::AnswerMessageBox(IDYES);
    EXPECT_TRUE(WaitFor([&] { return !saved_.empty(); }, 5000));
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(tab, IDC_BACKUP_SET)));
  });
  EXPECT_EQ(Verifier{}, record_.backup_verifier());
}

// Backup without a backup password says so, shows the password tab and
// calls nothing.
TEST_F(BackupTest, BackupWithoutBackupPasswordSwitchesToThePasswordTab) {
  // Three zero bytes and a fourth: the tab takes it as unset and opens; the
  // Backup button takes it as set. Four zero bytes are unset for both.
  record_.set_backup_verifier(Verifier{0, 0, 0, 0, 0x31, 0x32, 0x33, 0x34});
  choice_ = chosen_;
  Run([&](HWND w) {
    ::SendMessageW(::GetDlgItem(w, IDC_BACKUP_TABS), TCM_SETCURSEL, 0, 0);
    NMHDR change = {::GetDlgItem(w, IDC_BACKUP_TABS), IDC_BACKUP_TABS, static_cast<UINT>(TCN_SELCHANGE)};
    ::SendMessageW(w, WM_NOTIFY, IDC_BACKUP_TABS, reinterpret_cast<LPARAM>(&change));
    ASSERT_TRUE(::IsWindowVisible(PageOf(w, IDC_BACKUP_RUN)));
    ui::PressButton(PageOf(w, IDC_BACKUP_RUN), IDC_BACKUP_RUN);
    ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"Please enter the password for backup.", box.text);
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(PageOf(w, IDC_BACKUP_SET)) != FALSE; }, 5000));
    EXPECT_FALSE(::IsWindowVisible(PageOf(w, IDC_BACKUP_RUN)));
  });
  EXPECT_TRUE(Logged().empty());
  EXPECT_TRUE(Titles().empty()) << "a folder was asked for";
  EXPECT_FALSE(IsFolder(chosen_ + L"\\Cordwain"));
}

// The whole area backed up through the dialog, then damaged (files deleted,
// changed, a folder removed), then restored through it: the area is as it
// was. The backup holds no sample in plain, the settings record the folder,
// the computer (15 characters) and the time, and the log has both lines.
TEST_F(BackupTest, WholeAreaBackupThenDamageThenRestoreBringsTheAreaBack) {
  SetBackupPassword(kBackupPassword);
  MakeArea();
  const Snapshot original = Take(area_);
  choice_ = chosen_;
  const std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));

  Run([&](HWND w) {
    EXPECT_EQ(L"", ui::ItemText(PageOf(w, IDC_BACKUP_RUN), IDC_BACKUP_TIME)) << "a time with no backup made";
    ASSERT_TRUE(PressAndAwaitLog(w, IDC_BACKUP_RUN, 1)) << "the backup did not end";
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(w) != FALSE; }, 5000)) << "the dialog did not come back";
    HWND tab = PageOf(w, IDC_BACKUP_RUN);
    EXPECT_EQ(chosen_, ui::ItemText(tab, IDC_BACKUP_PATH));
    EXPECT_EQ(L"ACCOUNTS-DESK-0", ui::ItemText(tab, IDC_BACKUP_USER));
    EXPECT_NE(L"", ui::ItemText(tab, IDC_BACKUP_TIME));
  });
  EXPECT_EQ(nullptr, ::GetModuleHandleW(L"Arcpack.DLL")) << "the backup library stayed loaded after its call";
  EXPECT_EQ((std::vector<std::wstring>{L"Please select the location where you want to save backups."}), Titles());
  EXPECT_EQ(chosen_, ReadSetting(L"LocalPath"));
  EXPECT_EQ(L"ACCOUNTS-DESK-0", ReadSetting(L"LocalComputer"));
  const std::uint32_t time = static_cast<std::uint32_t>(std::wcstoul(ReadSetting(L"LocalBackupTime").c_str(), nullptr, 10));
  EXPECT_GE(time, before);
  EXPECT_LE(time, static_cast<std::uint32_t>(std::time(nullptr)));

  // The backup lies in "Cordwain" below the chosen folder, with no content
  // of the area in plain.
  const Snapshot backup = Take(chosen_ + L"\\Cordwain");
  ASSERT_FALSE(backup.empty()) << "no backup written";
  for (const auto& [name, bytes] : backup) {
    EXPECT_FALSE(Contains(bytes, Bytes(kSample))) << Narrow(name) << " holds the sample in plain";
    EXPECT_FALSE(Contains(bytes, Bytes(std::string(64, 'n')))) << Narrow(name) << " holds file content in plain";
  }

  ASSERT_TRUE(::DeleteFileW((area_ + L"\\Docs\\ledger.txt").c_str()));
  ASSERT_TRUE(DeleteFolderRaw(area_ + L"\\Docs\\2026"));
  std::vector<std::uint8_t> photo = ReadFileBytes(area_ + L"\\photo.bin");
  for (std::size_t i = 0; i < photo.size(); i += 1000) photo[i] ^= 0xA5;
  File(L"photo.bin", photo);
  File(L"empty.txt", Bytes("no longer empty"));
  ASSERT_NE(original, Take(area_));

  // The next start has LocalPath: no folder dialog this time.
  Run([&](HWND w) {
    ui::PressButton(PageOf(w, IDC_BACKUP_RESTORE), IDC_BACKUP_RESTORE);
    ASSERT_TRUE(AnswerRestore(kBackupPassword)) << "no Restore dialog";
    EXPECT_TRUE(WaitFor([&] { return Logged().size() >= 2; }, kLibraryTimeoutMs)) << "the restore did not end";
    EXPECT_TRUE(WaitFor([&] { return ::IsWindowVisible(w) != FALSE; }, 5000)) << "the dialog did not come back";
  });
  EXPECT_EQ(1u, Titles().size());
  const Snapshot restored = Take(area_);
  EXPECT_TRUE(original == restored) << Differences(original, restored);
  EXPECT_EQ((std::vector<std::wstring>{L"1 Backup \"Cordwain\".", L"1 Restoring \"Cordwain\""}), Logged());
}

// A wrong backup password refuses with the message and calls nothing: no
// library, no settings, no log line, no folder made, the area untouched.
TEST_F(BackupTest, WrongBackupPasswordIsRefusedAndNothingIsCalled) {
  SetBackupPassword(kBackupPassword);
  MakeArea();
  const Snapshot original = Take(area_);
  choice_ = chosen_;
  Run([&](HWND w) {
    ui::PressButton(PageOf(w, IDC_BACKUP_RESTORE), IDC_BACKUP_RESTORE);
    ASSERT_TRUE(AnswerRestore(L"vault2026"));
    ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"The password you entered is incorrect. Check if the Caps Lock is on as the password is "
              L"case-sensitive.",
              box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
    EXPECT_TRUE(::IsWindowVisible(w));
    // Cancel in the Restore dialog stops as quietly.
    ui::PressButton(PageOf(w, IDC_BACKUP_RESTORE), IDC_BACKUP_RESTORE);
    HWND ask = ui::WaitForWindow(L"#32770", L"Restore", 10000);
    ASSERT_NE(nullptr, ask);
    EXPECT_EQ(L"Please enter your password to decrypt the backup files.\n\nThe password should be identical to the "
              L"password\n\nyou've set for backup.",
              ui::ItemText(ask, IDC_RESTORE_NOTE));
    for (const std::wstring& fault : ui::LayoutFaults(ask)) ADD_FAILURE() << Narrow(fault);
    ui::PressButton(ask, IDCANCEL);
    EXPECT_TRUE(ui::WaitForWindowGone(ask));
  });
  EXPECT_TRUE(Logged().empty());
  EXPECT_FALSE(IsFolder(chosen_ + L"\\Cordwain"));
  EXPECT_FALSE(::GetFileAttributesW(App().WorkPath(L"vxcfgf.vxf").c_str()) != INVALID_FILE_ATTRIBUTES)
      << "settings written";
  EXPECT_EQ(original, Take(area_));
}

// A backup the library made with the 8 verifier bytes (zeros after them)
// is restored through the dialog: the dialog hands the library the stored
// verifier, not the password text, which the library would take for
// another backup password. Cut short, the same backup is refused before
// anything in the area changes.
TEST_F(BackupTest, BackupOfTheVerifierRestoresAndCutShortIsRefusedWithNothingChanged) {
  SetBackupPassword(kBackupPassword);
  MakeArea();
  const Snapshot original = Take(area_);
  const std::wstring folder = chosen_ + L"\\Cordwain";
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  {
    fw::UniqueModule library(::LoadLibraryW((libraryFolder_ + L"Arcpack.DLL").c_str()));
    ASSERT_TRUE(library);
    using Proc = int(__cdecl*)(const wchar_t*, const wchar_t*, const std::uint8_t*);
    const auto compress =
        reinterpret_cast<Proc>(reinterpret_cast<void*>(::GetProcAddress(library.get(), "bkCompress")));
    ASSERT_NE(nullptr, compress);
    std::uint8_t block[16] = {};
    const Verifier v = ComputeVerifier(ToU16(kBackupPassword));
    std::copy(v.begin(), v.end(), block);
    ASSERT_EQ(0, compress(area_.c_str(), folder.c_str(), block));
  }
  File(L"photo.bin", Pattern(1000, 9));  // changed since the backup
  choice_ = chosen_;
  auto restore = [&](const std::function<void()>& answer, std::size_t lines) {
    Run([&](HWND w) {
      ui::PressButton(PageOf(w, IDC_BACKUP_RESTORE), IDC_BACKUP_RESTORE);
      ASSERT_TRUE(AnswerRestore(kBackupPassword));
      answer();
      EXPECT_TRUE(WaitFor([&] { return Logged().size() >= lines; }, kLibraryTimeoutMs)) << "the restore did not end";
    });
  };
  restore([] {}, 1);
  Snapshot after = Take(area_);
  ASSERT_TRUE(original == after) << Differences(original, after);

  const Snapshot backup = Take(folder);
  ASSERT_EQ(1u, backup.size());
  const std::wstring file = folder + backup.begin()->first;
  std::vector<std::uint8_t> bytes = ReadFileBytes(file);
  bytes.resize(bytes.size() * 2 / 3);
  ASSERT_TRUE(WriteFileBytes(file, bytes));
  File(L"photo.bin", Pattern(1000, 9));
  const Snapshot damaged = Take(area_);
  restore(
      [] {
        ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, kLibraryTimeoutMs);
        EXPECT_NE(std::wstring::npos, box.text.find(L"damaged or incomplete")) << Narrow(box.text);
      },
      2);
  after = Take(area_);
  EXPECT_TRUE(damaged == after) << Differences(damaged, after);
}

// A missing library: Backup does nothing visible but its settings and log
// line. A missing export is told apart from a missing library.
TEST_F(BackupTest, BackupWithoutTheLibraryOnlyRecordsAndLogs) {
  SetBackupPassword(kBackupPassword);
  libraryFolder_ = App().workFolder;
  choice_ = chosen_;
  Run([&](HWND w) { ASSERT_TRUE(PressAndAwaitLog(w, IDC_BACKUP_RUN, 1)); });
  EXPECT_EQ(chosen_, ReadSetting(L"LocalPath"));
  EXPECT_EQ((std::vector<std::wstring>{L"1 Backup \"Cordwain\"."}), Logged());
  EXPECT_EQ(kLibraryMissing, CallBackupLibrary(App().workFolder, "bkCompress", area_, chosen_,
                                               record_.backup_verifier()));
  EXPECT_EQ(kExportMissing, CallBackupLibrary(CW_ARCPACK_FOLDER, "bkMissing", area_, chosen_,
                                              record_.backup_verifier()));
}

// ---------------------------------------------------------------------------
// The file-manager window's two backup commands.

class WindowBackupTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // The engine library is loaded from the work folder: the build's.
    App().workFolder = CW_ENGINE_FOLDER;
    App().instanceName = L"Cordwain3.0_BackupTest";
    Record().record = SecurityRecord::Fresh(0x13572468);
    Record().loaded = true;
  }

  // Shows the window over the area on this thread while `drive` works it
  // from another.
  void RunWindow(const std::function<void(FileManagerWindow& w, HWND h)>& drive) {
    FileManagerServices s;
    s.area = [this] { return AreaShown{area_ + L"\\", L"Cordwain"}; };
    s.chooseBackupFile = [this](HWND, const std::wstring& proposal) {
      std::lock_guard<std::mutex> lock(mutex_);
      proposals_.push_back(proposal);
      return archive_;
    };
    s.showBackupDialog = [this](HWND) { ++dialogs_; };
    s.chooseSearch = [](HWND) {
      SearchCriteria criteria;
      criteria.pattern = u"*.txt";
      return std::optional<SearchCriteria>(criteria);
    };
    FileManagerWindow w(nullptr, s);
    ASSERT_TRUE(w.Create());
    w.list().log = [this](const std::wstring& text, int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      logged_.push_back(std::to_wstring(code) + L" " + text);
    };
    ::ShowWindow(w.hwnd(), SW_SHOW);
    ui::RunWhileDriving([&] { drive(w, w.hwnd()); });
  }

  // Selects the rows named `names` (and no other) in the list.
  static void Select(HWND list, const std::vector<std::wstring>& names) {
    const int rows = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < rows; ++i) {
      wchar_t text[MAX_PATH] = {};
      LVITEMW item = {};
      item.iSubItem = 0;
      item.pszText = text;
      item.cchTextMax = MAX_PATH;
      ::SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
      const bool wanted = std::find(names.begin(), names.end(), std::wstring(text)) != names.end();
      LVITEMW state = {};
      state.stateMask = LVIS_SELECTED;
      state.state = wanted ? LVIS_SELECTED : 0;
      ::SendMessageW(list, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&state));
    }
  }

  std::vector<std::wstring> Proposals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proposals_;
  }

  void TearDown() override {
    // The test's own work folder again, the one its clean-up empties.
    App().SetProgramFolder(program_);
    BackupTest::TearDown();
  }

  std::wstring archive_;
  std::vector<std::wstring> proposals_;
  std::atomic<int> dialogs_{0};
};

// Today's archive name on the Desktop, as the save dialog is to propose it.
std::wstring TodaysProposal() {
  wchar_t desktop[MAX_PATH] = {};
  ::SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE);
  const std::time_t now = std::time(nullptr);
  wchar_t day[16] = {};
  std::wcsftime(day, 16, L"%Y%m%d", std::localtime(&now));
  return std::wstring(desktop) + L"\\BackUp_" + day + L".exe";
}

// Backup of a folder row and a file row: the archive (named as proposed by
// the save dialog's answer) is a program that restores both elsewhere byte
// for byte, and the log names it. The archive is kept for the ZIP tools
// when the test's script asks for it.
TEST_F(WindowBackupTest, SelectionBackupIsAProgramThatRestoresItByteForByte) {
  MakeArea();
  const Snapshot area = Take(area_);
  archive_ = data_ + L"\\BackUp_selection.exe";
  RunWindow([&](FileManagerWindow& w, HWND) {
    HWND list = w.list().hwnd();
    ASSERT_TRUE(WaitFor([&] { return ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) >= 3; }, 10000));
    Select(list, {L"Docs", L"photo.bin"});
    w.list().onBackup();  // the context menu's Backup entry
    HWND ask = ui::WaitForWindow(L"#32770", L"Cordwain", 20000);
    ASSERT_NE(nullptr, ask) << "the engine asked for no password";
    ui::SetItemText(ask, kEnginePassword, L"Selection-7");
    ui::SetItemText(ask, kEngineConfirm, L"Selection-7");
    ui::PressButton(ask, IDOK);
    EXPECT_TRUE(WaitFor([&] { return !Logged().empty(); }, kLibraryTimeoutMs)) << "the backup did not end";
  });
  EXPECT_EQ(nullptr, ::GetModuleHandleW(L"Sealcore.DLL")) << "the engine library stayed loaded after its call";
  EXPECT_EQ((std::vector<std::wstring>{TodaysProposal()}), Proposals());
  EXPECT_EQ((std::vector<std::wstring>{L"1 Backup \"" + archive_ + L"\"."}), Logged());
  const std::vector<std::uint8_t> bytes = ReadFileBytes(archive_);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ('M', bytes[0]);
  EXPECT_EQ('Z', bytes[1]);
  EXPECT_FALSE(Contains(bytes, Bytes(kSample))) << "the sample is in the archive in plain";
  if (const char* keep = std::getenv("CW_KEEP_ARCHIVE")) {
    const std::wstring kept(keep, keep + std::strlen(keep));
    EXPECT_TRUE(::CopyFileW(archive_.c_str(), kept.c_str(), FALSE));
  }

  // The archive run on its own, told where to restore to.
  const std::wstring out = data_ + L"\\out";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring command = L"\"" + archive_ + L"\" /d \"" + out + L"\"";
  ASSERT_TRUE(::CreateProcessW(archive_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, data_.c_str(),
                               &si, &pi));
  fw::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  ui::DriveProcess(pi.dwProcessId);
  HWND ask = ui::WaitForWindow(L"#32770", L"Confirm Password", 20000);
  ui::DriveProcess(0);
  ASSERT_NE(nullptr, ask) << "the archive asked for no password";
  ::SendMessageW(::GetDlgItem(ask, kEnginePassword), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Selection-7"));
  ::PostMessageW(ask, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  if (::WaitForSingleObject(process.get(), kLibraryTimeoutMs) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
  DWORD exitCode = 1;
  ::GetExitCodeProcess(process.get(), &exitCode);
  EXPECT_EQ(0u, exitCode);

  Snapshot expected;
  for (const auto& [name, value] : area) {
    if (name.rfind(L"\\Docs", 0) == 0 || name == L"\\photo.bin") expected[name] = value;
  }
  const Snapshot restored = Take(out);
  EXPECT_TRUE(expected == restored) << Differences(expected, restored);
}

// Refusals: nothing selected; search results (for both commands, even with
// a selection); a missing engine library says "Backup Fail...." after the
// log line. Backup All opens the dialog otherwise.
TEST_F(WindowBackupTest, BackupCommandsRefuseWhatTheyCannotBackUp) {
  MakeArea();
  archive_ = data_ + L"\\never.exe";
  App().workFolder = program_ + L"Cordwain\\";  // no engine library there
  const std::wstring resultView =
      L"This is a result view of 'Find files'.\n\nPlease click the 'Search' button again to return to stardard "
      L"mode.    ";
  RunWindow([&](FileManagerWindow& w, HWND h) {
    HWND list = w.list().hwnd();
    ASSERT_TRUE(WaitFor([&] { return ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) >= 3; }, 10000));
    Select(list, {});
    ui::PostInput(h, kBackupSelectionMessage, 0, 0);
    ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(L"You haven't selected anything.", box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);

    Select(list, {L"empty.txt"});
    ui::PostInput(h, kBackupSelectionMessage, 0, 0);
    box = ui::AnswerMessageBox(IDOK, 10000);
    EXPECT_EQ(L"Backup Fail....", box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.icon);

    ui::PressButton(h, IDC_FM_BACKUP);
    EXPECT_TRUE(WaitFor([&] { return dialogs_ == 1; }, 5000));

    ui::PressButton(h, IDC_FM_FIND);
    ASSERT_TRUE(WaitFor([&] { return w.searchResults(); }, 10000)) << "no search results";
    Select(list, {L"ledger.txt"});
    ui::PostInput(h, kBackupSelectionMessage, 0, 0);
    box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(resultView, box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
    ui::PressButton(h, IDC_FM_BACKUP);
    box = ui::AnswerMessageBox(IDOK);
    EXPECT_EQ(resultView, box.text);
  });
  EXPECT_EQ(1, dialogs_.load());
  EXPECT_EQ(1u, Proposals().size()) << "the save dialog came for a refused backup";
  EXPECT_EQ((std::vector<std::wstring>{L"1 Backup \"" + archive_ + L"\"."}), Logged());
  EXPECT_FALSE(::GetFileAttributesW(archive_.c_str()) != INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace cw
