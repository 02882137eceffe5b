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
#include <vector>

#include "security_record.h"
#include "settings_page.h"
#include "skin_dialog.h"

namespace cw {

// Saves the record; false when it could not be written.
using SaveRecordFn = std::function<bool(const SecurityRecord&)>;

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
  // `record` and `save` must outlive the window; the window changes the
  // record only on Apply and OK.
  SettingsWindow(HWND owner, SecurityRecord& record, SaveRecordFn save);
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
  // takes the copy once saved. False when the save failed (the record is
  // then unchanged and Apply stays enabled).
  bool Apply();
  void OnApply();

  SecurityRecord& record_;
  SaveRecordFn save_;
  std::vector<Page> pages_;
  SettingsPage* general_ = nullptr;  // owned by pages_
  SettingsPage* log_ = nullptr;      // owned by pages_
  CW_DECLARE_MESSAGE_MAP()
};

// Shows the settings window modally over `owner` (may be null). The caller
// keeps ownership of `record` and `save`; the window holds references to
// them only while it is shown. Returns IDOK when the user ended it with OK
// (the record was then saved), IDCANCEL otherwise, -1 when the window could
// not be made.
INT_PTR ShowSettings(HWND owner, SecurityRecord& record, SaveRecordFn save);

}  // namespace cw
