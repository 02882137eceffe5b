// The General page of the settings window (dialog 222): "Delete source
// files after importing them", "Cordwain always on top", "Auto lock" with
// its idle minutes (1 to 100, box and spin enabled only while "Auto lock"
// is checked), and two check boxes that are never shown but whose values
// are kept and stored: secure delete and compression.
#pragma once

#include "settings_options.h"
#include "settings_page.h"

namespace cw {

class GeneralPage : public SettingsPage {
 public:
  explicit GeneralPage(std::function<void()> onChanged);

  void Load(const SecurityRecord& record) override;
  // Sets the option bits 0x08, 0x10, 0x20 and 0x40 and the whole
  // lock-options byte; the other option bits stay as they are.
  void Store(SecurityRecord& record) override;

 protected:
  bool OnInitDialog() override;

 private:
  // What the page shows, the minutes as they would be stored.
  GeneralSettings Shown() const;
  void OnOptionClicked();
  void OnAutoLockClicked();
  void OnMinutesChanged();
  void OnMinutesLeft();
  void EnableMinutes();
  void ShowMinutes(int minutes);
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
