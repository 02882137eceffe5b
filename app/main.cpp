// Cordwain.exe entry point.
#include <windows.h>

#include "app_state.h"
#include "cordwain_app.h"
#include "drive_table.h"
#include "record_store.h"

namespace {

// Constructed at program load, before start-up: installs and opens the
// filter driver; its destruction at process end closes the control handle.
struct ProgramDrives {
  cw::DriveTable table{cw::App(), cw::Record()};
  ProgramDrives() { cw::SetDrives(&table); }
  ~ProgramDrives() { cw::SetDrives(nullptr); }
} g_programDrives;

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  cw::CordwainApp app;
  return fw::RunApplication(app);
}
