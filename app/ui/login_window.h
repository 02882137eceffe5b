// The login window (dialog 130), the program's main window: asks for the
// password or has one created, counts wrong attempts and opens the
// security area.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "password_pane.h"
#include "picture_background.h"
#include "skin_dialog.h"

namespace cw {

constexpr UINT kLoginMessage = WM_USER + 344;  // 1368
constexpr UINT_PTR kLoginTimer = 119;
constexpr int kOpenAttempts = 5;
constexpr DWORD kOpenRetryMs = 100;
// The picture area in the client area: the lock picture lies on it, and a
// click released inside it asks for the password.
constexpr RECT kPictureArea = {120, 124, 226, 212};

// What the login flow reaches outside the window. Each member may be empty.
struct LoginServices {
  // `open` of the drive table: drive index or a negative result.
  std::function<int(int reallocate)> openArea;
  // Activity log entry: string id and code.
  std::function<void(UINT textId, int code)> log;
  // Creates (when needed) and returns the file-manager window.
  std::function<HWND()> fileManager;
  // Asked before the Close button ends the program: false keeps it running
  // (the open area's window was asked to close and refused).
  std::function<bool()> mayClose;
  // Called with the login window once it exists (may be empty).
  std::function<void(HWND login)> opened;
};

// A skinned window sized to its background picture (bitmap 252): the title
// band with the instance name, the lock picture in the middle and, below,
// the hint line and Close.
class LoginWindow : public SkinDialog {
 public:
  explicit LoginWindow(LoginServices services);
  ~LoginWindow() override;

  // The reallocate command: the password is asked again after a second.
  void RequestReallocation();

  int reallocation() const { return reallocation_; }
  PasswordPane& pane() { return *pane_; }

  // The password check of the pane's OK and of password creation.
  void CheckPassword(const std::wstring& text);

  // Sizes the window to its background picture and centres it.
  void PlaceOnScreen();
  // Shows the window again after the file-manager window locked: at its
  // own size again (unlocking shrank it out of sight), centred on the
  // screen, on top of all windows when "always on top" is set, in front.
  void ShowAgain();

 protected:
  bool OnInitDialog() override;
  // Enter and Escape reach the login window, not the pane inside it: they
  // are passed on to the pane while it is shown and ignored otherwise.
  bool OnOK() override;
  bool OnCancel() override;
  void OnDestroy() override;
  void PaintBackground(HDC dc, SIZE size) override;

 private:
  LRESULT OnControlColour(WPARAM, LPARAM);
  LRESULT OnLogin(WPARAM, LPARAM);
  LRESULT OnLeftButtonUp(WPARAM, LPARAM);
  void OnLoginTimer();
  void OnCloseButton();
  LRESULT OnCloseMessage(WPARAM, LPARAM);
  void CreatePassword();
  void OpenArea();
  void Log(UINT textId, int code);

  LoginServices services_;
  std::unique_ptr<PasswordPane> pane_;
  PictureBackground background_;
  int reallocation_ = 0;
  SIZE shownSize_ = {};  // the window's size before unlocking hid it
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
