#include "ui_driver.h"

namespace fw::testing {
namespace {

DWORD g_drivenProcess = 0;

DWORD DrivenProcess() { return g_drivenProcess != 0 ? g_drivenProcess : ::GetCurrentProcessId(); }

struct Search {
  const wchar_t* className;
  const wchar_t* title;
  HWND except;
  bool wantMessageBox;
  HWND found;
};

bool IsMessageBox(HWND hwnd) { return ::GetDlgItem(hwnd, 0xFFFF) != nullptr; }

BOOL CALLBACK EnumProc(HWND hwnd, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != DrivenProcess() || hwnd == s->except) return TRUE;
  if (s->className != nullptr) {
    wchar_t cls[256] = {};
    ::GetClassNameW(hwnd, cls, 256);
    if (wcscmp(cls, s->className) != 0) return TRUE;
  }
  if (s->title != nullptr && WindowText(hwnd) != s->title) return TRUE;
  if (s->wantMessageBox && !IsMessageBox(hwnd)) return TRUE;
  s->found = hwnd;
  return FALSE;
}

HWND Find(Search& s, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    s.found = nullptr;
    ::EnumWindows(EnumProc, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr) return s.found;
    if (::GetTickCount() - start > timeoutMs) return nullptr;
    ::Sleep(10);
  }
}

struct IconSearch {
  UINT icon;
};

BOOL CALLBACK IconProc(HWND child, LPARAM param) {
  auto* s = reinterpret_cast<IconSearch*>(param);
  auto icon = reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0));
  if (icon == nullptr) return TRUE;
  struct {
    WORD id;
    UINT flag;
  } const kinds[] = {{32515, MB_ICONEXCLAMATION},  // IDI_EXCLAMATION
                     {32513, MB_ICONSTOP},         // IDI_HAND
                     {32514, MB_ICONQUESTION},     // IDI_QUESTION
                     {32516, MB_ICONINFORMATION}}; // IDI_ASTERISK
  for (const auto& k : kinds) {
    if (::LoadIconW(nullptr, MAKEINTRESOURCEW(k.id)) == icon) {
      s->icon = k.flag;
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

void DriveProcess(DWORD processId) { g_drivenProcess = processId; }

HWND WaitForWindow(const wchar_t* className, const wchar_t* title, DWORD timeoutMs, HWND except) {
  Search s{className, title, except, false, nullptr};
  return Find(s, timeoutMs);
}

HWND WaitForChildDialog(HWND parent, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    HWND child = ::FindWindowExW(parent, nullptr, L"#32770", nullptr);
    if (child != nullptr && ::IsWindowVisible(child)) return child;
    if (::GetTickCount() - start > timeoutMs) return nullptr;
    ::Sleep(10);
  }
}

bool WaitForWindowGone(HWND hwnd, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  while (::IsWindow(hwnd)) {
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

std::wstring WindowText(HWND hwnd) {
  wchar_t buffer[2048] = {};
  ::GetWindowTextW(hwnd, buffer, 2048);
  return buffer;
}

std::wstring ItemText(HWND dialog, int id) { return WindowText(::GetDlgItem(dialog, id)); }

void SetItemText(HWND dialog, int id, const std::wstring& text) {
  ::SendMessageW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void PressButton(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

// How long an answered message box may take to close.
constexpr DWORD kAnsweredBoxGoneMs = 5000;

MessageBoxSeen AnswerMessageBox(int answer, DWORD timeoutMs) {
  MessageBoxSeen seen;
  Search s{L"#32770", nullptr, nullptr, true, nullptr};
  seen.hwnd = Find(s, timeoutMs);
  if (seen.hwnd == nullptr) return seen;
  seen.caption = WindowText(seen.hwnd);
  seen.text = ItemText(seen.hwnd, 0xFFFF);
  IconSearch icons{0};
  ::EnumChildWindows(seen.hwnd, IconProc, reinterpret_cast<LPARAM>(&icons));
  seen.icon = icons.icon;
  for (int id = IDOK; id <= IDCONTINUE; ++id) {
    if (::GetDlgItem(seen.hwnd, id) != nullptr) seen.buttons.push_back(id);
  }
  ::PostMessageW(seen.hwnd, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
  // The answered box closes by itself; waiting for that with the caller's
  // search timeout, which may be short, would let a busy machine hand the
  // same box back to the next search as a new one.
  WaitForWindowGone(seen.hwnd, kAnsweredBoxGoneMs);
  return seen;
}

}  // namespace fw::testing
