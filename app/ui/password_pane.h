// The password pane (dialog 134): a child of the login window with the
// password field 1023. OK hands the text to the login window. The pane
// stands on a picture of its own (bitmap 253), a card of its size.
#pragma once

#include <functional>
#include <string>

#include "picture_background.h"
#include "window.h"

namespace cw {

class PasswordPane : public fw::Dialog {
 public:
  // `onPassword` gets the typed text (and wipes it); `onClosed` runs when the
  // pane is closed without a password.
  PasswordPane(HWND parent, std::function<void(std::wstring&)> onPassword, std::function<void()> onClosed);

  // Creates the pane on first use, empties and focuses its field, shows it.
  void ShowPane();
  void HidePane();
  bool IsShown() const { return hwnd() != nullptr && ::IsWindowVisible(hwnd()); }

 protected:
  bool OnInitDialog() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  bool OnOK() override;
  bool OnCancel() override;

 private:
  std::function<void(std::wstring&)> onPassword_;
  std::function<void()> onClosed_;
  PictureBackground background_;
};

}  // namespace cw
