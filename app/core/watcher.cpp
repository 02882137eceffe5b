#include "watcher.h"

#include <memory>
#include <mutex>
#include <string>

#include "app_state.h"
#include "debug_output.h"
#include "drive_table.h"
#include "handles.h"
#include "process.h"
#include "resources.h"

namespace cw {
namespace {

// One mask at a time: the mask is read and sent under one lock, so a mask
// read before a mount can never reach vprobe after the one read after it.
std::mutex g_probeTelling;
constexpr UINT kProbeAnswerMs = 2000;

// Starts vprobe hidden: "<work folder>vprobe.exe /V+ <instance name>", the
// program path quoted when it holds blanks (vprobe takes the title from the
// fifth character after its own name, so the name must come out whole).
// True when it started and became idle.
bool StartVprobe(const AppState& app) {
  const std::wstring program = app.WorkPath(L"vprobe.exe");
  fw::UniqueHandle process;
  DWORD error = 0;
  if (!fw::StartHidden(program, fw::CommandLine(program, L"/V+ " + app.instanceName), &process, &error)) {
    ReportErrorCode(error);
    return false;
  }
  ::WaitForInputIdle(process.get(), INFINITE);
  return true;
}

// What the thread is started with; it owns it from then on.
struct WatcherStart {
  AppState* app;
  DriveTable* (*drives)();
};

DWORD WINAPI WatcherMain(void* argument) {
  const std::unique_ptr<WatcherStart> start(static_cast<WatcherStart*>(argument));
  AppState& app = *start->app;
  DriveTable* (*const currentDrives)() = start->drives;
  const std::wstring probeName = ProbeWindowName(app.instanceName);
  int lastSent = 0;

  while (app.watcherRun) {
    if (::WaitForSingleObject(app.exitEvent.get(), kWatcherPeriodMs) == WAIT_OBJECT_0 && app.watcherRun) {
      if (DriveTable* drives = currentDrives()) {
        drives->UnmountCurrent();
        drives->UnmountOthers();
      }
      HWND mainWindow = app.mainWindow;
      if (mainWindow != nullptr && ::IsWindow(mainWindow)) ::PostMessageW(mainWindow, WM_COMMAND, kCloseCommand, 0);
      break;
    }
    if (!app.watcherRun) break;
    HWND probe = ::FindWindowW(nullptr, probeName.c_str());
    if (probe != nullptr) {
      // Mounts tell vprobe themselves; this catches a vprobe started (again)
      // after them.
      const int generation = app.mountGeneration;
      if (generation != lastSent && TellProbeTheDrives(app.instanceName, currentDrives())) lastSent = generation;
      continue;
    }
    // Gone or never started: start it and send the mask on the next pass.
    if (StartVprobe(app)) --lastSent;
  }

  HWND probe = ::FindWindowW(nullptr, probeName.c_str());
  if (probe != nullptr) {
    ::SendMessageW(probe, kVprobeMessage, 0, 0);
    ::PostMessageW(probe, WM_CLOSE, 0, 0);
  }
  return 0;
}

}  // namespace

std::wstring ProbeWindowName(const std::wstring& instanceName) { return instanceName + L"Sub"; }

bool TellProbeTheDrives(const std::wstring& instanceName, const DriveTable* drives) {
  std::lock_guard<std::mutex> hold(g_probeTelling);
  HWND probe = ::FindWindowW(nullptr, ProbeWindowName(instanceName).c_str());
  if (probe == nullptr) return false;
  const LPARAM mask = static_cast<LPARAM>(drives != nullptr ? drives->DriveMask() : 0);
  DWORD_PTR answer = 0;
  return ::SendMessageTimeoutW(probe, kVprobeMessage, 1, mask, SMTO_ABORTIFHUNG, kProbeAnswerMs, &answer) != 0;
}

bool WaitForEarlierProbe(const std::wstring& instanceName, DWORD timeoutMs) {
  HWND probe = ::FindWindowW(nullptr, ProbeWindowName(instanceName).c_str());
  if (probe == nullptr) return true;
  DWORD processId = 0;
  ::GetWindowThreadProcessId(probe, &processId);
  fw::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, processId));
  if (!process) {
    // Cannot be waited on: watch its window instead.
    const DWORD start = ::GetTickCount();
    while (::IsWindow(probe)) {
      if (::GetTickCount() - start >= timeoutMs) return false;
      ::Sleep(kWatcherPeriodMs);
    }
    return true;
  }
  return ::WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
}

HANDLE StartWatcher(AppState& app, DriveTable* (*drives)()) {
  auto start = std::make_unique<WatcherStart>(WatcherStart{&app, drives});
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, WatcherMain, start.get(), 0, &id);
  if (thread != nullptr) start.release();  // the thread's now
  return thread;
}

}  // namespace cw
