#include "cordwain_app.h"

#include <windows.h>
#include <winioctl.h>
#include <ole2.h>

#include <cstring>

#include "activity_log.h"
#include "app_state.h"
#include "area_size_dialog.h"
#include "backup_dialog.h"
#include "debug_output.h"
#include "device_init_dialog.h"
#include "device_library.h"
#include "drive_table.h"
#include "driver_install.h"
#include "header_env_win32.h"
#include "record_store.h"
#include "recycled_cleanup.h"
#include "resource.h"
#include "resources.h"
#include "settings_window.h"
#include "verifier.h"
#include "watcher.h"
#include "win32_config.h"
#include "wide.h"

namespace cw {
namespace {

constexpr DWORD kWatcherExitWaitMs = 1000;
// A vprobe left by a killed instance looks once a second and retries each
// drive ten times 200 ms apart.
constexpr DWORD kEarlierProbeWaitMs = 8000;

// The message filter that keeps OLE from showing its server-busy and
// not-responding dialogs: incoming calls are handled, rejected calls are
// retried quietly for a few seconds and then given up.
class QuietMessageFilter : public IMessageFilter {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IMessageFilter) {
      *object = static_cast<IMessageFilter*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD elapsedMs, DWORD) override {
    return elapsedMs < 5000 ? 100 : static_cast<DWORD>(-1);
  }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

QuietMessageFilter g_messageFilter;

using ExitLibraryFn = void(__cdecl*)();

bool AreaIsOpen() {
  DriveTable* drives = Drives();
  return drives != nullptr && drives->current() >= 0 && drives->entry(drives->current()).driveIndex >= 0;
}

// The drive index of the open area; only when AreaIsOpen().
int OpenDrive() { return Drives()->entry(Drives()->current()).driveIndex; }

// The settings window over `owner`, on the process's record and the open
// area's drive. Its save writes the record the window hands over; a failed
// save leaves the record as it was and tells the user why. Returns what
// ShowSettings returns (kSettingsReallocate when the user chose to
// reallocate the area).
INT_PTR ShowSettingsOver(HWND owner) {
  SettingsServices services;
  services.save = [owner](const SecurityRecord& changed) {
    RecordStore& store = Record();
    const SecurityRecord before = store.record;
    store.record = changed;
    const int saved = store.Save();
    if (saved == 0) return true;
    store.record = before;
    fw::ShowFailureIfAny(owner, RecordFailureText(kRecordSaving, saved));
    return false;
  };
  if (AreaIsOpen()) services.areaDrive = Drives()->entry(Drives()->current()).drive + L"\\";
  services.setCurrentPassword = [](const std::wstring& text) { App().SetCurrentPassword(text); };
  services.log = LogMessage;
  return ShowSettings(owner, Record().record, services);
}

// The "Backup/Restore" dialog over `owner`, on the process's record, the
// work folder's configuration file and the open area's drive. A backup
// password is kept by saving the record at once; a failed save is told.
void ShowBackupDialogOver(HWND owner) {
  WorkConfig config(App().workFolder);
  BackupServices services;
  if (AreaIsOpen()) services.areaDrive = Drives()->entry(Drives()->current()).drive;
  services.workFolder = App().workFolder;
  services.save = [owner](const SecurityRecord&) {
    const int saved = Record().Save();
    if (saved == 0) return true;
    std::wstring text = RecordFailureText(kRecordSaving, saved);
    if (text.empty()) text = L"The security record could not be saved: the backup password was not set.";
    fw::ShowFailure(owner, text);
    return false;
  };
  services.log = LogText;
  ShowBackupDialog(owner, Record().record, config.get(), std::move(services));
}

// The device initialisation dialog's questions, through the device
// library's wrappers; a missing export is told in a message box.
DeviceInitServices DeviceServices() {
  DeviceInitServices services;
  services.initLibrary = [](HWND dialog) {
    fw::ShowFailureIfAny(dialog, DeviceFailureText(kDeviceInitCall, InitDeviceLibrary(App().deviceLibrary.get(), dialog)));
  };
  services.hasDeviceInfo = [] { return !App().deviceInfo.empty(); };
  services.getDeviceInfo = [](HWND dialog) {
    fw::ShowFailureIfAny(dialog,
                         DeviceFailureText(kDeviceInfoCall, GetDeviceInfo(App().deviceLibrary.get(), &App().deviceInfo)));
  };
  services.loadRecord = [](HWND dialog) {
    const int loaded = Record().Load();
    fw::ShowFailureIfAny(dialog, RecordFailureText(kRecordLoading, loaded));
    return loaded;
  };
  return services;
}

// The program's disk was pulled out: its areas go at once (the device is
// still there while the removal is announced), before the dialog that heard
// it closes.
void UnmountForRemoval() {
  if (DriveTable* drives = Drives()) {
    drives->UnmountCurrent();
    drives->UnmountOthers();
  }
}

}  // namespace

bool CordwainApp::DecideRemovable() const {
  // Through the volume module, so that the storage stand-in answers for
  // its drives under Wine as Windows does for real ones.
  SelectVolumeBackend();
  return IsUsbVolume(App().programFolder.empty() ? L'C' : App().programFolder[0]);
}

LoginServices CordwainApp::Services() {
  LoginServices services;
  services.openArea = [](int reallocate) {
    DriveTable* drives = Drives();
    if (drives == nullptr) return kMountFailed;
    // A missing area (or a reallocation) goes through the size dialog.
    drives->set_area_creator([drives](const std::wstring& imagePath, int mountNumber) {
      AreaSizeDialog dialog(App().mainWindow, imagePath, mountNumber, *drives);
      return dialog.DoModal() == IDOK;
    });
    std::u16string password = ToU16(App().currentPassword);
    Verifier entered = ComputeVerifier(password);
    fw::WipeString(password);
    OpenReport report;
    const int drive = drives->Open(reallocate, entered, &report);
    fw::Wipe(entered.data(), entered.size());
    fw::ShowFailureIfAny(App().mainWindow, RecordFailureText(kRecordSaving, report.saveResult));
    fw::ShowFailureIfAny(App().mainWindow, KeyHandOverFailureText(report.keyResult, drive));
    return drive;
  };
  services.log = LogMessage;
  services.fileManager = [this] { return FileManager(); };
  // The device library is told of the login window as well.
  services.opened = [](HWND login) {
    if (!App().removable) return;
    fw::ShowFailureIfAny(login, DeviceFailureText(kDeviceInitCall, InitDeviceLibrary(App().deviceLibrary.get(), login)));
  };
  // The Close button (or the watcher's close after the exit event) with the
  // area open goes through the file-manager window's Close, which asks
  // about open files, keeps the label and logs the end of the session. An
  // area the watcher already took down was not closed by the user: the
  // program ends without a word.
  services.mayClose = [this] {
    if (!AreaIsOpen() || !fileManager_ || !fileManager_->IsAlive()) return true;
    return fileManager_->CloseForExit();
  };
  return services;
}

FileManagerServices CordwainApp::ManagerServices() {
  FileManagerServices services;
  services.area = [] {
    AreaShown shown;
    if (AreaIsOpen()) {
      const DriveEntry& e = Drives()->entry(Drives()->current());
      shown.drive = e.drive;
      shown.displayName = e.displayName;
    }
    return shown;
  };
  services.areaEntry = []() -> DriveEntry* { return AreaIsOpen() ? &Drives()->entry(Drives()->current()) : nullptr; };
  services.areaInUse = [] { return AreaIsOpen() ? Drives()->VolumeInUse(OpenDrive()) : 0; };
  services.unmountArea = [] { return Drives() != nullptr ? Drives()->UnmountCurrent() : 0; };
  services.log = LogMessage;
  services.applyLabel = [] { return AreaIsOpen() && Drives()->ApplyVolumeLabel(OpenDrive()); };
  services.keepLabel = [] {
    if (AreaIsOpen()) Drives()->KeepVolumeLabel(OpenDrive());
  };
  services.showSettings = ShowSettingsOver;
  services.showBackupDialog = ShowBackupDialogOver;
  services.showLogin = [this] {
    if (login_ != nullptr) login_->ShowAgain();
  };
  // The drive watcher posts its changes to the file-manager window; a
  // change removes a "Recycled" folder that the shell left at the root.
  services.watchDrive = [this](const std::wstring& path) {
    if (!fileManager_ || fileManager_->hwnd() == nullptr) return;
    driveWatcher_ = std::make_unique<DriveWatcher>(fileManager_->hwnd(), WM_FOLDER_CHANGED);
    driveWatcher_->Start(path);
  };
  services.stopDriveWatch = [this] {
    if (driveWatcher_) driveWatcher_->Stop();
  };
  services.onDriveChanged = [this](wchar_t letter) {
    CleanRecycledFolder(fileManager_ ? fileManager_->hwnd() : nullptr, letter);
  };
  services.reallocate = [this] {
    if (login_ != nullptr) login_->RequestReallocation();
  };
  services.endProgram = [] {
    if (HWND main = App().mainWindow) ::PostMessageW(main, WM_COMMAND, MAKEWPARAM(IDC_LOGIN_CLOSE, BN_CLICKED), 0);
  };
  return services;
}

HWND CordwainApp::FileManager() {
  if (!fileManager_ || !fileManager_->IsAlive()) {
    fileManager_ = std::make_unique<FileManagerWindow>(App().mainWindow, ManagerServices());
    if (!fileManager_->Create()) {
      Report(L"FileManagerWindow: the window could not be made (%u)\n", ::GetLastError());
      fileManager_.reset();
      return nullptr;
    }
  }
  return fileManager_->hwnd();
}

bool CordwainApp::InitInstance() {
  AppState& app = App();

  // 1-2. OLE, without its busy dialogs.
  if (FAILED(::OleInitialize(nullptr))) {
    fw::MessageBoxText(nullptr, L"AfxOleInit Error!", MB_OK | MB_ICONSTOP);
    return false;
  }
  oleStarted_ = true;
  IMessageFilter* previous = nullptr;
  ::CoRegisterMessageFilter(&g_messageFilter, &previous);

  // 3. Program folder.
  wchar_t module[kProgramFolderMax + 1] = {};
  ::GetModuleFileNameW(nullptr, module, static_cast<DWORD>(kProgramFolderMax));
  std::wstring programFolder = module;
  programFolder.erase(programFolder.find_last_of(L'\\') + 1);
  app.SetProgramFolder(programFolder);

  // 4-5. Work folder (created when missing), image and record paths.
  const std::wstring workFolder = programFolder + L"Cordwain";
  ::CreateDirectoryW(workFolder.c_str(), nullptr);
  ::SetCurrentDirectoryW(workFolder.c_str());
  ::SetFileAttributesW(workFolder.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ::SetFileAttributesW(app.imagePath.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ::SetFileAttributesW(app.recordPath.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

  // 6-7. Mode and instance name.
  app.removable = DecideRemovable();
  app.instanceName = fw::LoadStrOr(IDS_INSTANCE_PREFIX, L"Cordwain3.0_") + (app.removable ? L"USB" : L"Desktop");

  // 8. One instance per mode.
  app.mutex.reset(::CreateMutexW(nullptr, FALSE, app.instanceName.c_str()));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    app.mutex.reset();
    HWND first = ::FindWindowW(nullptr, app.instanceName.c_str());
    if (first != nullptr) {
      WINDOWPLACEMENT placement = {};
      placement.length = sizeof placement;
      if (::GetWindowPlacement(first, &placement) && placement.showCmd == SW_SHOWMINIMIZED) {
        ::ShowWindow(first, SW_RESTORE);
      }
      ::SetForegroundWindow(first);
    }
    return false;
  }

  // 9. This process owns the instance.
  app.initialised = true;
  app.exitEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));

  // Every dialog of the program, the device initialisation's among them,
  // closes when the disk it runs from goes.
  fw::SetOwnDriveRemoval(programFolder.empty() ? 0 : programFolder[0], UnmountForRemoval);

  // 10. The security record: from the device or from the file.
  if (app.removable) {
    app.deviceLibrary.reset(::LoadLibraryW(app.WorkPath(L"TalonBZ.DLL").c_str()));
    DeviceInitDialog deviceInit(DeviceServices());
    if (deviceInit.DoModal() != IDOK) {
      fw::MessageBoxId(nullptr, IDS_USB_INIT_FAILED, MB_OK | MB_ICONEXCLAMATION);
      return false;
    }
  } else {
    Record().Load();
  }

  // A header left plain by an instance that ended without its shutdown
  // (killed while its area was open) is enciphered again before anyone can
  // log in or copy the image. That instance's vprobe unmounts its drive
  // first: the header is never touched under a mounted area, and if the
  // drive is still up after the wait, the exit step does it instead.
  // Enciphering checks for the plain header itself, so it never happens twice.
  if (WaitForEarlierProbe(app.instanceName, kEarlierProbeWaitMs) && Record().loaded && Record().record.serial() != 0) {
    EncipherImageHeader(app, Record().record.verifier());
  }

  // 11. The disk driver; failures only reach the debug output.
  const int written = WriteDriverFile(kDiskDriverFile, IDR_DISK_DRIVER);
  if (written != kDriverWritten) Report(L"WriteDriverFile(%ws) : %d\n", kDiskDriverFile, written);
  const int registered = RegisterDriverService(kDiskServiceName, kDiskDriverFile);
  if (registered != kServiceStarted) Report(L"RegisterDriverService(%ws) : %d\n", kDiskServiceName, registered);

  // 12-14. Login window as main window, watcher thread, modal run.
  INT_PTR result = 0;
  {
    LoginWindow login(Services());
    login_ = &login;
    app.watcherRun = true;
    app.watcherThread.reset(StartWatcher(app, Drives));
    result = login.DoModal();
    // The file-manager window went with its owner, the login window.
    driveWatcher_.reset();
    fileManager_.reset();
    login_ = nullptr;
    // 15. Keep what the session changed.
    if (result == IDOK) fw::ShowFailureIfAny(nullptr, RecordFailureText(kRecordSaving, Record().Save()));
    Shutdown();
  }
  return false;
}

void CordwainApp::Shutdown() {
  AppState& app = App();
  app.watcherRun = false;
  // The exit sound ends before any drive is unmounted.
  fw::PlaySoundResource(IDW_EXIT_SOUND, true);
  if (DriveTable* drives = Drives()) {
    drives->UnmountCurrent();
    drives->UnmountOthers();
  }
  if (app.exitEvent) ::SetEvent(app.exitEvent.get());
  app.mutex.reset();
}

int CordwainApp::ExitInstance() {
  AppState& app = App();
  if (app.initialised) {
    if (app.deviceLibrary) {
      auto exitLibrary = reinterpret_cast<ExitLibraryFn>(
          reinterpret_cast<void*>(::GetProcAddress(app.deviceLibrary.get(), "ExitLibrary")));
      if (exitLibrary != nullptr) {
        exitLibrary();
        app.deviceLibrary.reset();
      } else {
        fw::MessageBoxText(nullptr, L"ExiteLibrary  Found fail...", MB_OK | MB_ICONSTOP);
        app.deviceLibrary.release();  // stays loaded
      }
    }
    app.deviceInfo.clear();
    app.deviceInfo.shrink_to_fit();
    if (Record().loaded && Record().record.serial() != 0) EncipherImageHeader(app, Record().record.verifier());
    // Let the watcher disarm and close vprobe before the process ends.
    if (app.watcherThread) ::WaitForSingleObject(app.watcherThread.get(), kWatcherExitWaitMs);
    app.watcherThread.reset();
    app.exitEvent.reset();
  }
  app.WipeCurrentPassword();
  Record().record.Wipe();
  if (oleStarted_) {
    ::CoRegisterMessageFilter(nullptr, nullptr);
    ::OleUninitialize();
  }
  return 0;
}

}  // namespace cw
