// The settings window (dialog 132, "Settings"): a modal skinned window with
// a tree of pages on the left and the selected page on the right, and OK,
// Cancel and Apply below. The pages fill themselves from the security
// record; Apply (and OK) store them back into it in a fixed order and save
// the record.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "password_page.h"
#include "security_record.h"
#include "settings_page.h"
#include "skin_dialog.h"

namespace cw {

// Saves the record; false when it could not be written.
using SaveRecordFn = std::function<bool(const SecurityRecord&)>;

// What the settings window reaches outside itself. Each member may be empty.
struct SettingsServices {
  // Saves the record (Apply and OK).
  SaveRecordFn save;
  // Root of the open area's drive ("X:\"), whose space the Capacity page
  // shows.
  std::wstring areaDrive;
  // Takes a changed password as the current password, once the record with
  // its verifier was saved.
  std::function<void(const std::wstring&)> setCurrentPassword;
  // Activity-log entry (a wrong old password).
  LogFn log;
};

// ShowSettings' result when the user chose to reallocate the security
// area: the caller locks the area and has the password asked again with a
// reallocation request. Distinct from IDOK, IDCANCEL and -1.
constexpr INT_PTR kSettingsReallocate = 0x100;

// Places inside the window's client area, in pixels.
struct SettingsLayout {
  static constexpr int kWidth = 615;
  static constexpr int kHeight = 381;
  static constexpr RECT kTree = {12, 40, 12 + 137, 40 + 299};
  static constexpr int kTreeItemHeight = 25;
  static constexpr RECT kPage = {160, 38, 160 + 435, 38 + 300};
  static constexpr int kButtonTop = 348;
  static constexpr int kButtonWidth = 88;
  static constexpr int kButtonHeight = 21;
  static constexpr int kOkLeft = 310;
  static constexpr int kCancelLeft = 408;
  static constexpr int kApplyLeft = 506;
};

class SettingsWindow : public SkinDialog {
 public:
  // `record` must outlive the window; the window changes it only on Apply
  // and OK, once the changed record was saved.
  SettingsWindow(HWND owner, SecurityRecord& record, SettingsServices services);
  ~SettingsWindow() override;

 protected:
  bool OnInitDialog() override;
  bool OnOK() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  // One page of the tree: its title's string and the page itself.
  struct Page {
    UINT titleId;
    const wchar_t* fallbackTitle;
    std::unique_ptr<SettingsPage> page;
    HTREEITEM item = nullptr;
  };

  void PlaceControls();
  bool AddPages();
  void ShowPage(HTREEITEM item);
  void OnPageChanged();
  // Stores the pages into a copy of the record and saves it; the record
  // takes the copy once saved, and a changed password becomes the current
  // one then. False when the Password page refused its change (that page is
  // then shown) or the save failed; the record and the current password
  // are then unchanged and Apply stays enabled.
  bool Apply();
  void ShowPasswordPage();
  void OnReallocate();
  void OnApply();

  SecurityRecord& record_;
  SettingsServices services_;
  std::vector<Page> pages_;
  // Owned by pages_.
  SettingsPage* general_ = nullptr;
  PasswordPage* password_ = nullptr;
  SettingsPage* log_ = nullptr;
  CW_DECLARE_MESSAGE_MAP()
};

// Shows the settings window modally over `owner` (may be null). The caller
// keeps ownership of `record`; the window holds a reference to it only
// while it is shown. Returns IDOK when the user ended it with OK (the
// record was then saved), kSettingsReallocate when the user chose to
// reallocate the area (nothing unapplied was stored), IDCANCEL otherwise,
// -1 when the window could not be made.
INT_PTR ShowSettings(HWND owner, SecurityRecord& record, const SettingsServices& services);

}  // namespace cw
