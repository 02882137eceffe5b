#include "login_window.h"

#include <windowsx.h>

#include "app_state.h"
#include "create_password_dialog.h"
#include "debug_output.h"
#include "drive_table.h"
#include "handles.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "verifier.h"
#include "wide.h"

namespace cw {

CW_BEGIN_MESSAGE_MAP(LoginWindow, SkinDialog)
  CW_ON_MESSAGE(kLoginMessage, OnLogin)
  CW_ON_MESSAGE(WM_LBUTTONUP, OnLeftButtonUp)
  CW_ON_TIMER(kLoginTimer, OnLoginTimer)
  CW_ON_COMMAND(IDC_LOGIN_CLOSE, OnCloseButton)
  // The skin's close button is the Close button too (Escape is not).
  CW_ON_COMMAND(kSkinCloseButton, OnCloseButton)
  CW_ON_MESSAGE(WM_CLOSE, OnCloseMessage)
  CW_ON_MESSAGE(WM_CTLCOLORSTATIC, OnControlColour)
CW_END_MESSAGE_MAP()

LoginWindow::LoginWindow(LoginServices services) : SkinDialog(IDD_LOGIN), services_(std::move(services)) {}

LoginWindow::~LoginWindow() = default;

bool LoginWindow::OnInitDialog() {
  SkinDialog::OnInitDialog();
  SetText(App().instanceName);
  if (!background_.Load(IDB_LOGIN_BACKGROUND)) ReportLastError(L"LoginWindow LoadImage");
  PlaceOnScreen();
  // The lock lines up with the window's picture, in pixels.
  ::SetWindowPos(Item(IDC_LOGIN_PICTURE), nullptr, kPictureArea.left, kPictureArea.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  HICON icon = ::LoadIconW(fw::ResourceModule(), MAKEINTRESOURCEW(IDI_CORDWAIN));
  ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

  // The window, its controls and the pane are laid out by their templates.
  // The pane takes the lock's place while it is shown; the lock comes back
  // whenever the pane goes.
  pane_ = std::make_unique<PasswordPane>(
      hwnd(),
      [this](std::wstring& text) {
        ShowItem(IDC_LOGIN_PICTURE, true);
        CheckPassword(text);
      },
      [this] {
        ShowItem(IDC_LOGIN_PICTURE, true);
        reallocation_ = 0;
      });
  App().mainWindow = hwnd();
  if (services_.opened) services_.opened(hwnd());
  return true;
}

void LoginWindow::PlaceOnScreen() {
  // Without a picture the window keeps the size of its template.
  const SIZE size = background_.size();
  if (size.cx > 0 && size.cy > 0) {
    ::SetWindowPos(hwnd(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  CenterOnWorkArea();
}

void LoginWindow::PaintBackground(HDC dc, SIZE size) {
  SkinDialog::PaintBackground(dc, size);
  background_.Paint(dc);
}

// The hint line and the lock stand on the background picture.
LRESULT LoginWindow::OnControlColour(WPARAM wParam, LPARAM lParam) {
  return reinterpret_cast<LRESULT>(
      background_.BrushFor(hwnd(), reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
}

void LoginWindow::OnDestroy() {
  App().mainWindow = nullptr;
  pane_.reset();
}

LRESULT LoginWindow::OnLeftButtonUp(WPARAM wParam, LPARAM lParam) {
  SkinDialog::OnLeftButtonUp(wParam, lParam);
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  if (::PtInRect(&kPictureArea, p)) ::PostMessageW(hwnd(), kLoginMessage, 0, 0);
  return 0;
}

void LoginWindow::OnLoginTimer() {
  StopTimer(kLoginTimer);
  ::PostMessageW(hwnd(), kLoginMessage, 0, 0);
}

void LoginWindow::RequestReallocation() {
  reallocation_ = 3;
  StartTimer(kLoginTimer, 1000);
}

void LoginWindow::OnCloseButton() {
  if (services_.mayClose && !services_.mayClose()) return;
  EndDialog(IDOK);
}

void LoginWindow::ShowAgain() {
  ::SetWindowLongW(hwnd(), GWL_EXSTYLE, ::GetWindowLongW(hwnd(), GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
  SIZE size = shownSize_;
  if (size.cx <= 1 || size.cy <= 1) {
    RECT rc = {};
    ::GetWindowRect(hwnd(), &rc);
    size = {rc.right - rc.left, rc.bottom - rc.top};
  }
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2;
  const bool topmost = (Record().record.options() & kOptionTopmost) != 0;
  ::SetWindowPos(hwnd(), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, x, y, size.cx, size.cy, SWP_FRAMECHANGED);
  ::ShowWindow(hwnd(), SW_SHOW);
  ::SetForegroundWindow(hwnd());
}

// The caption's close box does what the Close button does.
LRESULT LoginWindow::OnCloseMessage(WPARAM, LPARAM) {
  OnCloseButton();
  return 0;
}

bool LoginWindow::OnOK() {
  if (pane_ && pane_->IsShown()) ::SendMessageW(pane_->hwnd(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return true;
}

bool LoginWindow::OnCancel() {
  if (pane_ && pane_->IsShown()) ::SendMessageW(pane_->hwnd(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  return true;
}

void LoginWindow::Log(UINT textId, int code) {
  if (services_.log) services_.log(textId, code);
}

LRESULT LoginWindow::OnLogin(WPARAM, LPARAM) {
  fw::PlaySoundResource(IDW_LOGIN_SOUND);
  RecordStore& store = Record();
  if (store.loaded) {
    if (!IsUnsetVerifier(store.record.verifier())) {
      pane_->ShowPane();
      if (pane_->IsShown()) ShowItem(IDC_LOGIN_PICTURE, false);
      return 0;
    }
    store.Reset();
    store.loaded = false;
  }
  CreatePassword();
  return 0;
}

void LoginWindow::CreatePassword() {
  CreatePasswordDialog dialog(hwnd());
  if (dialog.DoModal() != IDOK) {
    ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(IDC_LOGIN_CLOSE, BN_CLICKED), 0);
    return;
  }
  std::wstring password = dialog.TakePassword();
  const Verifier verifier = ComputeVerifier(ToU16(password));
  if (!AcceptGuessablePassword(*this, verifier)) {
    fw::WipeString(password);
    return;
  }
  App().SetCurrentPassword(password);
  RecordStore& store = Record();
  // A record that was never loaded (no file yet, or one that could not be
  // read) starts fresh here: saved without its magic and version it would
  // not load at the next start, the password would be asked for anew and
  // the area refused.
  if (!store.loaded) store.record = SecurityRecord::Fresh(store.record.serial());
  store.record.set_verifier(verifier);
  store.loaded = true;
  CheckPassword(password);
  fw::WipeString(password);
  fw::ShowFailureIfAny(hwnd(), RecordFailureText(kRecordSaving, store.Save()));
}

void LoginWindow::CheckPassword(const std::wstring& text) {
  RecordStore& store = Record();
  const Verifier entered = ComputeVerifier(ToU16(text));
  if (entered != store.record.verifier()) {
    if (reallocation_ > 0) --reallocation_;
    ++App().wrongAttempts;
    Log(IDS_LOG_WRONG, 3);
    Message(IDS_PASSWORD_WRONG, MB_OK | MB_ICONEXCLAMATION);
    if (App().wrongAttempts > 2) ::PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(IDC_LOGIN_CLOSE, BN_CLICKED), 0);
    if (reallocation_ > 0) StartTimer(kLoginTimer, 10);
    return;
  }
  App().wrongAttempts = 0;
  Log(IDS_LOG_CORRECT, 1);
  App().SetCurrentPassword(text);
  if (reallocation_ > 0 && Message(IDS_AREA_REALLOCATE, MB_YESNO | MB_ICONSTOP) != IDYES) reallocation_ = 0;
  OpenArea();
}

void LoginWindow::OpenArea() {
  for (;;) {
    int result = kMountFailed;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (attempt > 0) ::Sleep(kOpenRetryMs);
      result = services_.openArea ? services_.openArea(reallocation_) : kMountFailed;
      reallocation_ = 0;  // only the first attempt reallocates
      if (result >= 0 || result == kOpenCancelled) break;
    }
    if (result == kOpenCancelled) return;
    if (result >= 0) {
      Log(IDS_LOG_OPEN, 0);
      HWND manager = services_.fileManager ? services_.fileManager() : nullptr;
      if (manager != nullptr) {
        ::SetWindowPos(manager, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        if ((Record().record.options() & kOptionTopmost) == 0) {
          ::SetWindowPos(manager, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        }
        ::SetForegroundWindow(manager);
        ::ShowWindow(manager, SW_SHOW);
        // The login window stays as the main window, out of sight, until a
        // lock shows it again at the size it has now.
        RECT shown = {};
        ::GetWindowRect(hwnd(), &shown);
        if (shown.right - shown.left > 1 && shown.bottom - shown.top > 1) {
          shownSize_ = {shown.right - shown.left, shown.bottom - shown.top};
        }
        ::SetWindowLongW(hwnd(), GWL_EXSTYLE, ::GetWindowLongW(hwnd(), GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
        ::SetWindowPos(hwnd(), nullptr, -10, -10, 1, 1, SWP_NOZORDER | SWP_FRAMECHANGED);
      }
      return;
    }
    if (result == kOpenDamaged) {
      if (Message(IDS_AREA_DAMAGED, MB_OKCANCEL | MB_ICONSTOP) != IDOK) return;
      ::DeleteFileW(App().imagePath.c_str());
      continue;  // the next open creates a new area
    }
    fw::ShowRefusal(hwnd(), fw::FormatStr(L"Virtual Disk Error [%d]", result));
    return;
  }
}

}  // namespace cw
