// The Capacity page of the settings window (dialog 231): the pie of the
// open area's drive (used and free space), the sizes as text beside their
// colours, and "Reallocate", which after the user's confirmation ends the
// settings window so that the caller can lock the area and have its size
// chosen anew.
#pragma once

#include <functional>
#include <string>

#include "capacity_pie.h"
#include "colour_swatch.h"
#include "settings_page.h"

namespace cw {

class CapacityPage : public SettingsPage {
 public:
  // `drive`: root of the open area's drive ("X:\"), empty when there is
  // none; `onReallocate` runs once the user confirmed reallocation.
  CapacityPage(std::wstring drive, std::function<void()> onReallocate);

  const CapacityPie& pie() const { return pie_; }

 protected:
  bool OnInitDialog() override;

 private:
  void ShowSizes();
  void OnReallocate();

  std::wstring drive_;
  std::function<void()> onReallocate_;
  CapacityPie pie_;
  ColourSwatch usedSwatch_;
  ColourSwatch freeSwatch_;
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
