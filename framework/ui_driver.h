// Test support: drives the program's windows from a second thread, the way a
// user would. Used by the Windows-side tests of every module.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace fw::testing {

// The process whose windows the functions below look for: 0 (the default)
// for this process, or another process's id when a test drives a program
// it started.
void DriveProcess(DWORD processId);

// Waits (polling every 10 ms) for a visible or hidden top-level window of
// the driven process with the given class (nullptr: any) and exact title (nullptr:
// any) that is not `except`. Returns nullptr after timeoutMs. A window
// found is returned once its thread has read its queue again (a dialog:
// once its controls are made and set up), or after timeoutMs more.
HWND WaitForWindow(const wchar_t* className, const wchar_t* title, DWORD timeoutMs = 5000, HWND except = nullptr);

// Waits (polling every 10 ms) for a visible child dialog of `parent`, such
// as a pane placed inside a window. Returns nullptr after timeoutMs.
HWND WaitForChildDialog(HWND parent, DWORD timeoutMs = 5000);

// Waits until `hwnd` no longer exists; false after timeoutMs.
bool WaitForWindowGone(HWND hwnd, DWORD timeoutMs = 5000);

// Posts `message` to `hwnd` as input arrives (a key, a click) and returns
// once the window's thread has handled it or is waiting in a modal loop its
// handler started (such as a message box, which the caller then answers),
// once `hwnd` is gone, or after 10 s. For a window of another process it
// returns once the message is posted.
void PostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

std::wstring WindowText(HWND hwnd);
std::wstring ItemText(HWND dialog, int id);
void SetItemText(HWND dialog, int id, const std::wstring& text);
// Presses a button of a dialog as a click would (WM_COMMAND, BN_CLICKED),
// through PostInput: a handler that asks with a message box does not hold
// up the caller.
void PressButton(HWND dialog, int id);
// The place of control `id` in the client area of `window`.
RECT ItemRect(HWND window, int id);
// Clicks the centre of control `id` the way a click on a control that
// passes the mouse on to its window (a picture) reaches the window: the left
// button's release, in the window's client coordinates, through PostInput.
void ClickThrough(HWND window, int id);

// What is wrong with the layout of `window` as the user sees it, one line
// per fault, empty when nothing is. Looks at every visible child window
// (and, inside a visible child that has children of its own, such as a
// child dialog, at those too):
// - a child that does not lie wholly inside its parent's client area;
// - two visible siblings that overlap (a control inside a group box, or an
//   up-down control on the edge of its edit, is not an overlap);
// - a text that does not fit its control when drawn in the control's font:
//   a static text (wrapped unless its style says otherwise), a button's
//   caption, an edit control too low for one line of its font.
// Hidden windows are skipped: they draw nothing.
std::vector<std::wstring> LayoutFaults(HWND window);

// What a message box showed.
struct MessageBoxSeen {
  HWND hwnd = nullptr;
  std::wstring caption;
  std::wstring text;
  UINT icon = 0;  // MB_ICONEXCLAMATION, MB_ICONSTOP, MB_ICONQUESTION, MB_ICONINFORMATION or 0
  std::vector<int> buttons;  // the ids of its buttons (IDOK ... IDCONTINUE), lowest first
};

// Waits for a message box (dialog class "#32770" with a text control
// 0xFFFF), reads it and answers it with the button `answer` (IDOK, IDYES, ...).
// Returns the box as seen; hwnd is nullptr when none came in time.
MessageBoxSeen AnswerMessageBox(int answer, DWORD timeoutMs = 5000);

// Handles the calling thread's messages until `done` holds or `timeoutMs`
// passed; whether `done` came to hold.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 3000);

// Runs this thread's messages (its windows stay alive) while `drive` works
// them from a second thread; returns once `drive` has returned.
void RunWhileDriving(const std::function<void()>& drive);

// Moves the real mouse pointer to screen point `screen`. Under X a motion
// event still queued from an earlier move can put the pointer back after
// the warp, so the move is repeated until the pointer stays where it was
// sent (or two seconds passed).
void MoveMouse(POINT screen);

}  // namespace fw::testing
