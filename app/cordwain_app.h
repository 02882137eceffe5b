// Cordwain.exe: start-up, shutdown and the exit step.
#pragma once

#include <memory>

#include "drive_watcher.h"
#include "app.h"
#include "ui/file_manager_window.h"
#include "ui/login_window.h"

namespace cw {

class CordwainApp : public fw::Application {
 public:
  bool InitInstance() override;
  int ExitInstance() override;

 private:
  bool DecideRemovable() const;
  void Shutdown();
  LoginServices Services();
  FileManagerServices ManagerServices();
  // The file-manager window, made at an unlock when there is none (the
  // last one locked) or shown again (an auto lock that could not take the
  // drive away only hid it).
  HWND FileManager();

  bool oleStarted_ = false;
  LoginWindow* login_ = nullptr;  // while the login window runs
  std::unique_ptr<FileManagerWindow> fileManager_;
  // Watches the open area's drive for the file-manager window.
  std::unique_ptr<DriveWatcher> driveWatcher_;
};

}  // namespace cw
