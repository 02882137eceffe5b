// A page of the settings window: a child dialog that the window creates
// inside itself, places in its page area, shows while the page's tree item
// is selected, fills from the security record and asks to store back into
// it on Apply. A page tells the window when the user changed something, so
// that Apply can be enabled.
#pragma once

#include <functional>

#include "security_record.h"
#include "window.h"

namespace cw {

class SettingsPage : public fw::Dialog {
 public:
  // `onChanged` runs on every change the user makes on the page (never for
  // what Load shows); it may be empty.
  SettingsPage(UINT templateId, std::function<void()> onChanged);

  // Creates the page, hidden, as a child of `host`. False when the page
  // could not be made.
  bool CreatePage(HWND host);

  // Load and Store work on the created page.
  // Shows the record's values. Reports no change.
  virtual void Load(const SecurityRecord& /*record*/) {}
  // Writes what the page shows into its own bits of the record.
  virtual void Store(SecurityRecord& /*record*/) {}

 protected:
  // Enter and Escape belong to the settings window: passed on to it, they
  // never end the page.
  bool OnOK() override;
  bool OnCancel() override;

  // Tells the window about a change, unless the page is showing a record.
  void ReportChanged();

  // Set while Load fills the controls, whose notifications are then not
  // the user's changes.
  class Loading {
   public:
    explicit Loading(SettingsPage& page) : page_(page) { page_.loading_ = true; }
    ~Loading() { page_.loading_ = false; }
    Loading(const Loading&) = delete;
    Loading& operator=(const Loading&) = delete;

   private:
    SettingsPage& page_;
  };

  bool IsChecked(int id) const;
  void SetChecked(int id, bool checked);

 private:
  std::function<void()> onChanged_;
  bool loading_ = false;
};

}  // namespace cw
