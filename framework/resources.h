// Resources of the running module: strings, message boxes and sounds.
#pragma once

#include <windows.h>

#include <string>

namespace fw {

// The module whose resources dialogs, strings and sounds come from. Defaults
// to the program file; a library that carries its own resources sets its
// instance handle once (DllMain), since each module links its own copy of the
// framework.
HINSTANCE ResourceModule();
void SetResourceModule(HINSTANCE module);

// String-table entry `id`; empty when it does not exist.
std::wstring LoadStr(UINT id);
// String-table entry `id`, or `fallback` when it does not exist.
std::wstring LoadStrOr(UINT id, const wchar_t* fallback);

// printf-style formatting into a wide string (%s takes a wide string).
std::wstring FormatStr(const wchar_t* format, ...);

// Caption of every message box that names no other: "Cordwain" unless the
// module sets its own.
const std::wstring& DefaultCaption();
void SetDefaultCaption(const std::wstring& caption);

// Message boxes. `type` is the MB_* combination (buttons and icon); the
// caption is the default one unless given. Returns the button pressed.
int MessageBoxText(HWND owner, const std::wstring& text, UINT type, const wchar_t* caption = nullptr);
int MessageBoxId(HWND owner, UINT textId, UINT type, const wchar_t* caption = nullptr);

// The two usual forms: a refusal or user error (exclamation, OK) and a
// failure (stop, OK).
inline int ShowRefusal(HWND owner, const std::wstring& text) {
  return MessageBoxText(owner, text, MB_OK | MB_ICONEXCLAMATION);
}
inline int ShowFailure(HWND owner, const std::wstring& text) {
  return MessageBoxText(owner, text, MB_OK | MB_ICONSTOP);
}
// A failure whose text may be empty: nothing is shown then.
inline void ShowFailureIfAny(HWND owner, const std::wstring& text) {
  if (!text.empty()) ShowFailure(owner, text);
}

// Plays WAVE resource `id` of the resource module with SND_RESOURCE,
// SND_NOWAIT and SND_APPLICATION; asynchronously unless `wait` is set, in
// which case the call returns when the sound has finished. Returns false when
// the sound could not be played (no resource, no sound device).
bool PlaySoundResource(UINT id, bool wait = false);

}  // namespace fw
