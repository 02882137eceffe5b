// Window classes of the framework: a common base with a message map, dialogs
// (modal, modeless, child panes) and a hidden frame window.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace fw {

class Window;

// A message-map handler gets the raw message parameters and returns the
// message's result. A command handler takes nothing: the map entry already
// says which control and notification it answers.
using MessageHandler = LRESULT (Window::*)(WPARAM, LPARAM);
using CommandHandler = void (Window::*)();

inline constexpr UINT kAnyCode = 0xFFFFFFFFu;

enum class EntryKind : unsigned char { kEnd, kMessage, kCommand, kTimer };

struct MessageEntry {
  EntryKind kind;
  UINT message;  // kMessage: the window message
  UINT id;       // kCommand: control id; kTimer: timer id
  UINT code;     // kCommand: notification code, or kAnyCode
  MessageHandler onMessage;
  CommandHandler onCommand;
};

struct MessageMap {
  const MessageMap* base;  // the base class's map, searched after this one
  const MessageEntry* entries;  // ends with an entry of kind kEnd
};

// Finds the entry that answers a message, searching the class's map first and
// then its bases. Returns nullptr when no entry matches.
const MessageEntry* FindEntry(const MessageMap* map, UINT message, WPARAM wParam);

class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  HWND hwnd() const { return hwnd_; }
  bool IsAlive() const { return hwnd_ != nullptr && ::IsWindow(hwnd_); }

  // Timers post WM_TIMER to this window; the map's CW_ON_TIMER entries or
  // OnTimer receive them.
  bool StartTimer(UINT_PTR id, UINT milliseconds) { return ::SetTimer(hwnd_, id, milliseconds, nullptr) != 0; }
  void StopTimer(UINT_PTR id) { ::KillTimer(hwnd_, id); }

  std::wstring GetText() const;
  void SetText(const std::wstring& text) { ::SetWindowTextW(hwnd_, text.c_str()); }

  static const MessageMap* ClassMessageMap();

 protected:
  virtual const MessageMap* GetMessageMap() const { return ClassMessageMap(); }

  // Runs the message map for one message. Returns true and sets result when
  // an entry took it.
  bool DispatchMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  // Called for WM_TIMER ids that no map entry takes; returns false when not
  // handled.
  virtual bool OnTimer(UINT_PTR /*id*/) { return false; }

  HWND hwnd_ = nullptr;
};

// The removal of the disk the program runs from, heard by every top-level
// dialog of the program: once a drive is set, a dialog that receives
// WM_DEVICECHANGE reporting DBT_DEVICEREMOVECOMPLETE for a volume whose unit
// mask holds that drive calls `onRemoved` and then closes as the base's
// Cancel does (ending a modal dialog, destroying a modeless one), whatever
// its own Cancel does with the Escape key. Every other device change is
// ignored, and every WM_DEVICECHANGE counts as handled. Letter 0 (the
// default) turns the reaction off. Set on the user-interface thread.
void SetOwnDriveRemoval(wchar_t letter, std::function<void()> onRemoved);
// Whether WM_DEVICECHANGE with these parameters reports that the volume of
// drive `letter` was removed.
bool ReportsVolumeRemoval(WPARAM wParam, LPARAM lParam, wchar_t letter);

// A dialog made from a dialog resource (or an in-memory template).
//
// Dispatch order for each message: the class's message map (and its bases'),
// then the virtual hooks below; a hook returning false falls back to the
// default behaviour (IDOK ends a modal dialog with IDOK, IDCANCEL with
// IDCANCEL; a modeless dialog is destroyed instead).
class Dialog : public Window {
 public:
  Dialog(UINT templateId, HWND parent = nullptr, HINSTANCE module = nullptr);
  Dialog(const DLGTEMPLATE* tmpl, HWND parent = nullptr, HINSTANCE module = nullptr);
  ~Dialog() override;

  // Runs the dialog modally; returns the value given to EndDialog, or -1
  // when the dialog could not be created.
  INT_PTR DoModal();

  // Creates the dialog modeless (or as a child pane when its template has
  // WS_CHILD). Returns false when creation failed.
  bool Create();

  // Ends a modal dialog or destroys a modeless one, remembering the result.
  void EndDialog(INT_PTR result);
  INT_PTR result() const { return result_; }
  bool IsModal() const { return modal_; }

  HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }
  std::wstring GetItemText(int id) const;
  void SetItemText(int id, const std::wstring& text) { ::SetDlgItemTextW(hwnd_, id, text.c_str()); }
  void ShowItem(int id, bool show) { ::ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }
  void EnableItem(int id, bool enable) { ::EnableWindow(Item(id), enable ? TRUE : FALSE); }
  void FocusItem(int id) { ::SetFocus(Item(id)); }
  // Empties an edit control, first overwriting its text buffer so that a
  // password typed into it does not linger in the control's memory.
  void ClearSecretItem(int id);

  // Message box owned by this dialog (see resources.h for the forms).
  int Message(UINT textId, UINT type);

  void set_parent(HWND parent) { parent_ = parent; }

  // The window procedure shared by every Dialog; public for tests that build
  // their own window classes around it.
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // WM_INITDIALOG. Return true to let the system focus the first control,
  // false when the handler set the focus itself.
  virtual bool OnInitDialog() { return true; }
  // WM_COMMAND not taken by the map; false when not handled.
  virtual bool OnCommand(UINT /*id*/, UINT /*code*/, HWND /*control*/) { return false; }
  // The OK and Cancel commands; false means "do the default" (end the dialog).
  virtual bool OnOK() { return false; }
  virtual bool OnCancel() { return false; }
  // Any other message not taken by the map; false when not handled.
  virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT& /*result*/) {
    return false;
  }
  // WM_DESTROY: last moment the window handle is valid.
  virtual void OnDestroy() {}

  HWND parent_ = nullptr;

 private:
  INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnDeviceChange(WPARAM wParam, LPARAM lParam);

  UINT templateId_ = 0;
  const DLGTEMPLATE* template_ = nullptr;
  HINSTANCE module_ = nullptr;
  INT_PTR result_ = 0;
  bool modal_ = false;
};

// A hidden top-level frame window with a registered class: a message-only
// style program window that others find by its exact text.
class FrameWindow : public Window {
 public:
  FrameWindow() = default;
  ~FrameWindow() override;

  // Creates the window, hidden, with the given text. When
  // quitOnDestroy is set, destroying it ends the thread's message loop.
  bool Create(const std::wstring& title, bool quitOnDestroy = true);
  void Destroy();

  // Called once the window exists (before Create returns); false aborts.
  virtual bool OnCreate() { return true; }
  virtual void OnDestroy() {}
  // Messages not taken by the map; false when not handled.
  virtual bool OnMessage(UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/, LRESULT& /*result*/) {
    return false;
  }

 private:
  static LRESULT CALLBACK FrameProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool quitOnDestroy_ = true;
};

// Runs the thread's message loop until WM_QUIT, letting modeless dialogs
// handle their keyboard navigation. Returns the WM_QUIT exit code.
int RunMessageLoop();

}  // namespace fw

// --- Message-map macros ---------------------------------------------------
//
// In the class:            CW_DECLARE_MESSAGE_MAP()
// In the source file:      CW_BEGIN_MESSAGE_MAP(LoginWindow, fw::Dialog)
//                            CW_ON_COMMAND(1033, OnClose)
//                            CW_ON_TIMER(119, OnPasswordTimer)
//                            CW_ON_MESSAGE(1368, OnLogin)
//                          CW_END_MESSAGE_MAP()
//
// Command and timer handlers are `void Fn()`; message handlers are
// `LRESULT Fn(WPARAM, LPARAM)`.

#define CW_DECLARE_MESSAGE_MAP()                              \
 public:                                                      \
  static const ::fw::MessageMap* ClassMessageMap();           \
                                                              \
 protected:                                                   \
  const ::fw::MessageMap* GetMessageMap() const override {    \
    return ClassMessageMap();                                 \
  }                                                           \
                                                              \
 private:

#define CW_BEGIN_MESSAGE_MAP(Class, Base)                     \
  const ::fw::MessageMap* Class::ClassMessageMap() {          \
    using ThisClass [[maybe_unused]] = Class;                 \
    using BaseClass = Base;                                   \
    static const ::fw::MessageEntry entries[] = {

#define CW_ON_MESSAGE(msg, fn)                                                 \
  {::fw::EntryKind::kMessage, static_cast<UINT>(msg), 0, 0,                   \
   static_cast<::fw::MessageHandler>(&ThisClass::fn), nullptr},

#define CW_ON_COMMAND(id, fn)                                                  \
  {::fw::EntryKind::kCommand, WM_COMMAND, static_cast<UINT>(id), ::fw::kAnyCode, \
   nullptr, static_cast<::fw::CommandHandler>(&ThisClass::fn)},

#define CW_ON_CONTROL(code, id, fn)                                            \
  {::fw::EntryKind::kCommand, WM_COMMAND, static_cast<UINT>(id),              \
   static_cast<UINT>(code), nullptr, static_cast<::fw::CommandHandler>(&ThisClass::fn)},

#define CW_ON_TIMER(id, fn)                                                    \
  {::fw::EntryKind::kTimer, WM_TIMER, static_cast<UINT>(id), 0, nullptr,      \
   static_cast<::fw::CommandHandler>(&ThisClass::fn)},

#define CW_END_MESSAGE_MAP()                                                   \
  {::fw::EntryKind::kEnd, 0, 0, 0, nullptr, nullptr}};                         \
  static const ::fw::MessageMap map = {BaseClass::ClassMessageMap(), entries}; \
  return &map;                                                                 \
  }
