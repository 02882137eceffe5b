#include "window.h"

#include <dbt.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "resources.h"

namespace fw {
namespace {

// Top-level modeless dialogs of this thread, for keyboard navigation in the
// message loop. Held through a plain pointer, made with the first dialog and
// freed with the last: a thread-local object with a destructor would have
// the C++ runtime pin the module that holds it until the thread ends, and a
// library (the engine, the backup library) that shows a dialog could then
// never be unloaded by the program that loaded it for one call.
thread_local std::vector<HWND>* g_modeless = nullptr;

void AddModeless(HWND dialog) {
  if (g_modeless == nullptr) g_modeless = new std::vector<HWND>;
  g_modeless->push_back(dialog);
}

void RemoveModeless(HWND dialog) {
  if (g_modeless == nullptr) return;
  g_modeless->erase(std::remove(g_modeless->begin(), g_modeless->end(), dialog), g_modeless->end());
  if (g_modeless->empty()) {
    delete g_modeless;
    g_modeless = nullptr;
  }
}

const wchar_t kFrameClassName[] = L"CwFrameWindow";

// The drive whose removal closes every dialog, and what runs first.
wchar_t g_ownDrive = 0;
std::function<void()> g_onOwnDriveRemoved;

// Messages whose dialog-procedure result is returned directly instead of
// through DWLP_MSGRESULT.
bool ReturnsDirectly(UINT message) {
  switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
      return true;
    default:
      return false;
  }
}

}  // namespace

void SetOwnDriveRemoval(wchar_t letter, std::function<void()> onRemoved) {
  g_ownDrive = static_cast<wchar_t>(std::towupper(letter));
  g_onOwnDriveRemoved = std::move(onRemoved);
}

bool ReportsVolumeRemoval(WPARAM wParam, LPARAM lParam, wchar_t letter) {
  if (wParam != DBT_DEVICEREMOVECOMPLETE || lParam == 0) return false;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  if (header->dbch_devicetype != DBT_DEVTYP_VOLUME || header->dbch_size < sizeof(DEV_BROADCAST_VOLUME)) return false;
  const DWORD mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam)->dbcv_unitmask;
  const wchar_t upper = static_cast<wchar_t>(std::towupper(letter));
  // The mask's bits from A: upwards.
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) != 0 && upper == L'A' + bit) return true;
  }
  return false;
}

const MessageEntry* FindEntry(const MessageMap* map, UINT message, WPARAM wParam) {
  const UINT id = message == WM_COMMAND ? LOWORD(wParam) : static_cast<UINT>(wParam);
  const UINT code = HIWORD(wParam);
  for (; map != nullptr; map = map->base) {
    for (const MessageEntry* e = map->entries; e->kind != EntryKind::kEnd; ++e) {
      switch (e->kind) {
        case EntryKind::kMessage:
          if (e->message == message) return e;
          break;
        case EntryKind::kCommand:
          if (message == WM_COMMAND && e->id == id && (e->code == kAnyCode || e->code == code)) return e;
          break;
        case EntryKind::kTimer:
          if (message == WM_TIMER && e->id == id) return e;
          break;
        case EntryKind::kEnd:
          break;
      }
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Window

const MessageMap* Window::ClassMessageMap() {
  static const MessageEntry entries[] = {{EntryKind::kEnd, 0, 0, 0, nullptr, nullptr}};
  static const MessageMap map = {nullptr, entries};
  return &map;
}

bool Window::DispatchMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  const MessageEntry* e = FindEntry(GetMessageMap(), message, wParam);
  if (e == nullptr) return false;
  if (e->kind == EntryKind::kMessage) {
    result = (this->*(e->onMessage))(wParam, lParam);
  } else {
    (this->*(e->onCommand))();
    result = 0;
  }
  return true;
}

std::wstring Window::GetText() const {
  const int length = ::GetWindowTextLengthW(hwnd_);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(hwnd_, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// ---------------------------------------------------------------------------
// Dialog

Dialog::Dialog(UINT templateId, HWND parent, HINSTANCE module)
    : parent_(parent), templateId_(templateId), module_(module) {}

Dialog::Dialog(const DLGTEMPLATE* tmpl, HWND parent, HINSTANCE module)
    : parent_(parent), template_(tmpl), module_(module) {}

Dialog::~Dialog() {
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    // Detach first so that the messages of the destruction do not reach a
    // half-destroyed object.
    ::SetWindowLongPtrW(hwnd_, DWLP_USER, 0);
    RemoveModeless(hwnd_);
    if (modal_) {
      ::EndDialog(hwnd_, result_);
    } else {
      ::DestroyWindow(hwnd_);
    }
  }
}

INT_PTR Dialog::DoModal() {
  modal_ = true;
  HINSTANCE module = module_ != nullptr ? module_ : ResourceModule();
  INT_PTR r = template_ != nullptr
                  ? ::DialogBoxIndirectParamW(module, template_, parent_, DialogProc, reinterpret_cast<LPARAM>(this))
                  : ::DialogBoxParamW(module, MAKEINTRESOURCEW(templateId_), parent_, DialogProc,
                                      reinterpret_cast<LPARAM>(this));
  hwnd_ = nullptr;
  result_ = r;
  return r;
}

bool Dialog::Create() {
  modal_ = false;
  HINSTANCE module = module_ != nullptr ? module_ : ResourceModule();
  HWND h = template_ != nullptr
               ? ::CreateDialogIndirectParamW(module, template_, parent_, DialogProc, reinterpret_cast<LPARAM>(this))
               : ::CreateDialogParamW(module, MAKEINTRESOURCEW(templateId_), parent_, DialogProc,
                                      reinterpret_cast<LPARAM>(this));
  if (h == nullptr) return false;
  if ((::GetWindowLongW(h, GWL_STYLE) & WS_CHILD) == 0) AddModeless(h);
  return true;
}

void Dialog::EndDialog(INT_PTR result) {
  result_ = result;
  if (hwnd_ == nullptr) return;
  if (modal_) {
    ::EndDialog(hwnd_, result);
  } else {
    ::DestroyWindow(hwnd_);
  }
}

std::wstring Dialog::GetItemText(int id) const {
  HWND item = Item(id);
  const int length = ::GetWindowTextLengthW(item);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(item, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

void Dialog::ClearSecretItem(int id) {
  HWND item = Item(id);
  const int length = ::GetWindowTextLengthW(item);
  if (length > 0) {
    // Overwrite in place before emptying: the control reuses its buffer for a
    // text of the same length.
    std::wstring filler(static_cast<size_t>(length), L'*');
    ::SetWindowTextW(item, filler.c_str());
  }
  ::SetWindowTextW(item, L"");
}

int Dialog::Message(UINT textId, UINT type) { return MessageBoxId(hwnd_, textId, type); }

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Dialog* self = nullptr;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog*>(lParam);
    ::SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  } else {
    self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  if (self == nullptr) return FALSE;
  return self->HandleMessage(message, wParam, lParam);
}

INT_PTR Dialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (DispatchMap(message, wParam, lParam, result)) {
    if (ReturnsDirectly(message)) return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
    return TRUE;
  }
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog() ? TRUE : FALSE;
    case WM_COMMAND: {
      const UINT id = LOWORD(wParam);
      if (id == IDOK) {
        if (!OnOK()) EndDialog(IDOK);
        return TRUE;
      }
      if (id == IDCANCEL) {
        if (!OnCancel()) EndDialog(IDCANCEL);
        return TRUE;
      }
      return OnCommand(id, HIWORD(wParam), reinterpret_cast<HWND>(lParam)) ? TRUE : FALSE;
    }
    case WM_TIMER:
      return OnTimer(wParam) ? TRUE : FALSE;
    case WM_DEVICECHANGE:
      // Handled, whatever it was; set first, since the dialog may be gone
      // afterwards.
      ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);
      OnDeviceChange(wParam, lParam);
      return TRUE;
    case WM_DESTROY:
      OnDestroy();
      RemoveModeless(hwnd_);
      return FALSE;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd_, DWLP_USER, 0);
      hwnd_ = nullptr;
      return FALSE;
    default:
      break;
  }
  if (OnMessage(message, wParam, lParam, result)) {
    if (ReturnsDirectly(message)) return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
    return TRUE;
  }
  return FALSE;
}

void Dialog::OnDeviceChange(WPARAM wParam, LPARAM lParam) {
  if (g_ownDrive == 0 || (::GetWindowLongPtrW(hwnd_, GWL_STYLE) & WS_CHILD) != 0) return;
  if (!ReportsVolumeRemoval(wParam, lParam, g_ownDrive)) return;
  if (g_onOwnDriveRemoved) g_onOwnDriveRemoved();
  // The handler may have closed this dialog already (through its owner).
  if (IsAlive()) EndDialog(IDCANCEL);
}

// ---------------------------------------------------------------------------
// FrameWindow

FrameWindow::~FrameWindow() { Destroy(); }

bool FrameWindow::Create(const std::wstring& title, bool quitOnDestroy) {
  quitOnDestroy_ = quitOnDestroy;
  HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  if (!::GetClassInfoExW(module, kFrameClassName, &wc)) {
    wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = FrameProc;
    wc.hInstance = module;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kFrameClassName;
    if (::RegisterClassExW(&wc) == 0) return false;
  }
  HWND h = ::CreateWindowExW(0, kFrameClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, module, this);
  if (h == nullptr) return false;
  if (!OnCreate()) {
    Destroy();
    return false;
  }
  return true;
}

void FrameWindow::Destroy() {
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
}

LRESULT CALLBACK FrameWindow::FrameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  FrameWindow* self = nullptr;
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    self = static_cast<FrameWindow*>(cs->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  } else {
    self = reinterpret_cast<FrameWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);

  LRESULT result = 0;
  if (self->DispatchMap(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_TIMER:
      if (self->OnTimer(wParam)) return 0;
      break;
    case WM_DESTROY:
      self->OnDestroy();
      if (self->quitOnDestroy_) ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->hwnd_ = nullptr;
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
    default:
      break;
  }
  if (self->OnMessage(message, wParam, lParam, result)) return result;
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// ---------------------------------------------------------------------------

int RunMessageLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    bool taken = false;
    // A copy: handling the message may add or remove dialogs.
    const std::vector<HWND> modeless = g_modeless != nullptr ? *g_modeless : std::vector<HWND>();
    for (HWND dialog : modeless) {
      if (::IsDialogMessageW(dialog, &msg)) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace fw
