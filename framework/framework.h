// Cordwain's dialog framework: the one Win32 layer shared by Cordwain.exe,
// Sealcore.DLL and vprobe.exe. Link the target `cw_framework` and include
// "framework.h" (or just the part you need). Everything is in namespace fw
// and uses the wide (W) system calls, whatever UNICODE says.
//
// Dialogs
//   class PasswordPane : public fw::Dialog {
//    public:
//     explicit PasswordPane(HWND parent) : fw::Dialog(134, parent) {}
//    protected:
//     bool OnInitDialog() override;          // false: you set the focus
//     bool OnOK() override;                  // false: default, EndDialog(IDOK)
//    private:
//     void OnShowHelp();                     // command/timer handlers: void()
//     LRESULT OnLogin(WPARAM, LPARAM);       // message handlers
//     CW_DECLARE_MESSAGE_MAP()
//   };
//   CW_BEGIN_MESSAGE_MAP(PasswordPane, fw::Dialog)
//     CW_ON_COMMAND(1040, OnShowHelp)         // WM_COMMAND from control 1040
//     CW_ON_CONTROL(EN_CHANGE, 1023, OnEdit)  // only that notification
//     CW_ON_TIMER(119, OnTimer119)            // WM_TIMER with id 119
//     CW_ON_MESSAGE(WM_USER + 344, OnLogin)   // any window message
//   CW_END_MESSAGE_MAP()
//
//   The map is searched first (then the base class's map), then the virtual
//   hooks OnInitDialog/OnCommand/OnOK/OnCancel/OnTimer/OnMessage, each
//   returning false when it did not handle the message. `DoModal()` runs the
//   dialog modally and returns the EndDialog value; `Create()` makes it
//   modeless (or a child pane when its template has WS_CHILD). A dialog can
//   also come from an in-memory DLGTEMPLATE. Timers: StartTimer/StopTimer.
//
// Hidden frame window
//   fw::FrameWindow: a hidden top-level window with a given text, its own
//   message map, OnCreate/OnDestroy; destroying it ends the message loop.
//
// Application
//   Derive from fw::Application, implement InitInstance (return false when no
//   message loop should run) and ExitInstance; call fw::RunApplication(app).
//
// Resources
//   fw::LoadStr(id), fw::LoadStrOr(id, fallback), fw::FormatStr(fmt, ...);
//   fw::MessageBoxId(owner, id, MB_...) / MessageBoxText with the caption
//   "Cordwain" unless another is named (fw::SetDefaultCaption per module);
//   fw::ShowRefusal (exclamation) and fw::ShowFailure (stop).
//   fw::PlaySoundResource(id, wait): WAVE resources with SND_RESOURCE |
//   SND_NOWAIT | SND_APPLICATION, plus SND_ASYNC unless wait.
//   A library with its own resources calls fw::SetResourceModule(hinst).
//
// Handles
//   fw::UniqueHandle, UniqueKey, UniqueModule, UniqueServiceHandle,
//   UniqueFindHandle, UniqueGdiObject, UniqueLocalMem, UniqueMemoryDc: close on
//   scope exit.
//   fw::Wipe(ptr, size) and fw::WipeString(s) overwrite secrets.
#pragma once

#include "app.h"
#include "handles.h"
#include "process.h"
#include "resources.h"
#include "window.h"
