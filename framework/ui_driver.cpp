#include "ui_driver.h"

#include <mutex>
#include <thread>

#include "handles.h"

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

// The title the window holds. GetWindowText would send WM_GETTEXT to a
// window of another thread of this process and wait for that thread to read
// its queue; a search must not wait on a thread that may be busy, or be
// waiting for the searching thread itself.
std::wstring Title(HWND hwnd) {
  wchar_t buffer[2048] = {};
  ::InternalGetWindowText(hwnd, buffer, 2048);
  return buffer;
}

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
  if (s->title != nullptr && Title(hwnd) != s->title) return TRUE;
  if (s->wantMessageBox && !IsMessageBox(hwnd)) return TRUE;
  s->found = hwnd;
  return FALSE;
}

// A dialog has its title from the moment it exists, before its controls
// are made and before its dialog procedure has set them up. A message sent
// to it is handled only once its thread reads its queue again, which is
// after that; the wait is bounded, so that a thread that never reads its
// queue again does not hold the search.
void WaitUntilSetUp(HWND hwnd, DWORD timeoutMs) {
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &ignored);
}

HWND Find(Search& s, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    s.found = nullptr;
    ::EnumWindows(EnumProc, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr) {
      WaitUntilSetUp(s.found, timeoutMs);
      return s.found;
    }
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

// --- Waiting until a posted input has been taken -----------------------------
//
// A posted click is handled when the window's thread next reads its queue.
// To learn when that has happened, a marker is posted to the same thread
// after it: the queue hands posted messages out in order, so once the thread
// has read the marker it has returned from the click's handler, or that
// handler is itself waiting for input in a modal loop (a message box).
// A hook on the thread's message retrieval sees the marker being read.

// How long a thread may take to come back to its queue.
constexpr DWORD kHandledTimeoutMs = 10000;

std::mutex g_handledMutex;      // one wait at a time
std::mutex g_markerMutex;       // guards the two below against the hook
HANDLE g_markerRead = nullptr;  // set when the marker is read
LPARAM g_markerCookie = 0;      // tells this marker from a late earlier one

UINT MarkerMessage() {
  static const UINT message = ::RegisterWindowMessageW(L"fw.testing.PostedInputTaken");
  return message;
}

LRESULT CALLBACK MarkerHook(int code, WPARAM removal, LPARAM param) {
  const auto* msg = reinterpret_cast<const MSG*>(param);
  if (code == HC_ACTION && removal == PM_REMOVE && msg->hwnd == nullptr && msg->message == MarkerMessage()) {
    std::lock_guard<std::mutex> lock(g_markerMutex);
    if (g_markerRead != nullptr && msg->lParam == g_markerCookie) ::SetEvent(g_markerRead);
  }
  return ::CallNextHookEx(nullptr, code, removal, param);
}

}  // namespace

// A window of another process gets the message posted only: a hook in
// another process needs a library of its own. The wait ends early when
// `hwnd` is gone: a dialog that ended drops what is still queued for it,
// and its thread may not read its queue again.
void PostInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> serial(g_handledMutex);
  DWORD pid = 0;
  const DWORD thread = ::GetWindowThreadProcessId(hwnd, &pid);
  UniqueHook hook;
  UniqueHandle read;
  if (thread != 0 && pid == ::GetCurrentProcessId() && thread != ::GetCurrentThreadId() && MarkerMessage() != 0) {
    read.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (read) hook.reset(::SetWindowsHookExW(WH_GETMESSAGE, MarkerHook, nullptr, thread));
  }
  if (!::PostMessageW(hwnd, message, wParam, lParam) || !hook) return;
  static LPARAM lastCookie = 0;
  const LPARAM cookie = ++lastCookie;
  {
    std::lock_guard<std::mutex> lock(g_markerMutex);
    g_markerRead = read.get();
    g_markerCookie = cookie;
  }
  if (::PostThreadMessageW(thread, MarkerMessage(), 0, cookie)) {
    const DWORD start = ::GetTickCount();
    while (::WaitForSingleObject(read.get(), 10) == WAIT_TIMEOUT) {
      if (!::IsWindow(hwnd) || ::GetTickCount() - start > kHandledTimeoutMs) break;
    }
  }
  std::lock_guard<std::mutex> lock(g_markerMutex);
  g_markerRead = nullptr;
}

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
  PostInput(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

RECT ItemRect(HWND window, int id) {
  RECT r = {};
  ::GetWindowRect(::GetDlgItem(window, id), &r);
  ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void ClickThrough(HWND window, int id) {
  const RECT r = ItemRect(window, id);
  PostInput(window, WM_LBUTTONUP, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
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


// --- Layout -----------------------------------------------------------------

namespace {

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

bool IsShownStyle(HWND hwnd) { return (::GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

std::vector<HWND> VisibleChildren(HWND parent) {
  std::vector<HWND> children;
  for (HWND c = ::GetWindow(parent, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
    if (IsShownStyle(c)) children.push_back(c);
  }
  return children;
}

std::wstring RectText(const RECT& r) {
  return L"[" + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L"," + std::to_wstring(r.right) + L"," +
         std::to_wstring(r.bottom) + L"]";
}

// The client rectangle of `hwnd` in screen coordinates.
RECT ClientOnScreen(HWND hwnd) {
  RECT r = {};
  ::GetClientRect(hwnd, &r);
  ::MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// `r` (screen coordinates) relative to the client area of `parent`.
RECT InClient(HWND parent, RECT r) {
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// "Static 1041 "Click the lock" [8,20,220,30]": class, id, the start of the
// text, and the place in the parent's client area.
std::wstring Describe(HWND hwnd) {
  RECT r = {};
  ::GetWindowRect(hwnd, &r);
  // A picture static's text is its resource's number, not something to show.
  const LONG type = ::GetWindowLongW(hwnd, GWL_STYLE) & SS_TYPEMASK;
  const bool picture = ClassOf(hwnd) == L"Static" && (type == SS_BITMAP || type == SS_ICON || type == SS_ENHMETAFILE);
  std::wstring text = picture ? std::wstring() : WindowText(hwnd);
  if (text.size() > 24) text = text.substr(0, 24) + L"...";
  return ClassOf(hwnd) + L" " + std::to_wstring(::GetDlgCtrlID(hwnd)) + L" \"" + text + L"\" " +
         RectText(InClient(::GetParent(hwnd), r));
}

bool IsGroupBox(HWND hwnd) {
  return ClassOf(hwnd) == L"Button" && (::GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

// An up-down control sits on the edge of the edit it is attached to.
bool IsUpDownOf(HWND upDown, HWND buddy) {
  return ClassOf(upDown) == L"msctls_updown32" &&
         reinterpret_cast<HWND>(::SendMessageW(upDown, WM_USER + 106 /* UDM_GETBUDDY */, 0, 0)) == buddy;
}

bool Contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

// The extent `text` needs when DrawText lays it out with `format` in the
// control's font, within `width` pixels (a wrapped text grows downwards; a
// word wider than `width` widens the result).
SIZE NeededExtent(HWND control, const std::wstring& text, UINT format, int width, int* lineHeight = nullptr) {
  auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
  if (font == nullptr) font = static_cast<HFONT>(::GetStockObject(SYSTEM_FONT));
  UniqueMemoryDc dc(::CreateCompatibleDC(nullptr));
  if (!dc) return {0, 0};
  HGDIOBJ old = ::SelectObject(dc.get(), font);
  RECT r = {0, 0, width, 0};
  ::DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &r, format | DT_CALCRECT);
  if (lineHeight != nullptr) {
    TEXTMETRICW metrics = {};
    ::GetTextMetricsW(dc.get(), &metrics);
    *lineHeight = metrics.tmHeight;
  }
  ::SelectObject(dc.get(), old);
  return {r.right - r.left, r.bottom - r.top};
}

// The text fault of one control, or an empty string.
std::wstring TextFault(HWND control) {
  const std::wstring cls = ClassOf(control);
  const LONG style = ::GetWindowLongW(control, GWL_STYLE);
  RECT client = {};
  ::GetClientRect(control, &client);
  const SIZE room = {client.right, client.bottom};
  const std::wstring text = WindowText(control);
  SIZE need = {0, 0};
  if (cls == L"Static") {
    if (text.empty()) return {};
    UINT format = DT_EXPANDTABS;
    switch (style & SS_TYPEMASK) {
      case SS_LEFT:
      case SS_CENTER:
      case SS_RIGHT:
        format |= DT_WORDBREAK;
        break;
      case SS_LEFTNOWORDWRAP:
        break;
      case SS_SIMPLE:
        format |= DT_SINGLELINE;
        break;
      default:
        return {};  // pictures, frames, owner-drawn
    }
    if ((style & SS_NOPREFIX) != 0) format |= DT_NOPREFIX;
    need = NeededExtent(control, text, format, room.cx);
    // A shortened text is drawn with an ellipsis instead of being cut.
    if ((style & SS_ELLIPSISMASK) != 0) need.cx = 0;
  } else if (cls == L"Button") {
    const LONG type = style & BS_TYPEMASK;
    const UINT format = (style & BS_MULTILINE) != 0 ? DT_WORDBREAK : DT_SINGLELINE;
    if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
      if (text.empty()) return {};
      // The caption sits inside the button's edge and its focus rectangle.
      const int marginX = 2 * (::GetSystemMetrics(SM_CXEDGE) + 2);
      const int marginY = 2 * (::GetSystemMetrics(SM_CYEDGE) + 1);
      need = NeededExtent(control, text, format, room.cx - marginX);
      need.cx += marginX;
      need.cy += marginY;
    } else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
               type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE) {
      // The box and a gap stand before the caption.
      const int box = ::GetSystemMetrics(SM_CXMENUCHECK) + 4;
      need = NeededExtent(control, text, format, room.cx - box);
      need.cx += box;
    } else {
      return {};
    }
  } else if (cls == L"Edit") {
    if ((style & ES_MULTILINE) != 0) return {};
    int line = 0;
    NeededExtent(control, L"Xg", DT_SINGLELINE, room.cx, &line);
    need = {0, line};
  } else {
    return {};
  }
  if (need.cx <= room.cx && need.cy <= room.cy) return {};
  return Describe(control) + L": its text needs " + std::to_wstring(need.cx) + L"x" + std::to_wstring(need.cy) +
         L" pixels, its client area has " + std::to_wstring(room.cx) + L"x" + std::to_wstring(room.cy);
}

void CollectLayoutFaults(HWND parent, std::vector<std::wstring>& faults) {
  const RECT area = ClientOnScreen(parent);
  const std::vector<HWND> children = VisibleChildren(parent);
  std::vector<RECT> rects(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    ::GetWindowRect(children[i], &rects[i]);
    if (!Contains(area, rects[i])) {
      RECT clientArea = {};
      ::GetClientRect(parent, &clientArea);
      faults.push_back(Describe(children[i]) + L": outside its parent's client area " + RectText(clientArea));
    }
    std::wstring textFault = TextFault(children[i]);
    if (!textFault.empty()) faults.push_back(std::move(textFault));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    for (size_t j = i + 1; j < children.size(); ++j) {
      RECT common = {};
      if (!::IntersectRect(&common, &rects[i], &rects[j])) continue;
      if (IsGroupBox(children[i]) && Contains(rects[i], rects[j])) continue;
      if (IsGroupBox(children[j]) && Contains(rects[j], rects[i])) continue;
      if (IsUpDownOf(children[i], children[j]) || IsUpDownOf(children[j], children[i])) continue;
      faults.push_back(Describe(children[i]) + L" overlaps " + Describe(children[j]));
    }
  }
  for (HWND child : children) {
    if (::GetWindow(child, GW_CHILD) != nullptr) CollectLayoutFaults(child, faults);
  }
}

}  // namespace

std::vector<std::wstring> LayoutFaults(HWND window) {
  std::vector<std::wstring> faults;
  if (window != nullptr) CollectLayoutFaults(window, faults);
  return faults;
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (done()) return true;
    const DWORD spent = ::GetTickCount() - start;
    if (spent >= timeoutMs) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - spent < 10 ? timeoutMs - spent : 10, QS_ALLINPUT);
  }
}

void RunWhileDriving(const std::function<void()>& drive) {
  const DWORD thread = ::GetCurrentThreadId();
  std::thread driver([&] {
    drive();
    ::PostThreadMessageW(thread, WM_QUIT, 0, 0);
  });
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  driver.join();
}

void MoveMouse(POINT screen) {
  const DWORD start = ::GetTickCount();
  int settled = 0;
  while (settled < 3 && ::GetTickCount() - start < 2000) {
    POINT at{};
    ::GetCursorPos(&at);
    if (at.x == screen.x && at.y == screen.y) {
      ++settled;
    } else {
      settled = 0;
      ::SetCursorPos(screen.x, screen.y);
    }
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = MOUSEEVENTF_MOVE;
    ::SendInput(1, &input, sizeof input);
    ::Sleep(20);
  }
}

}  // namespace fw::testing
