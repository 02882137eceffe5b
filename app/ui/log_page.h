// The Logs page of the settings window (dialog 125, "View Log"): the
// "Write log" option and the activity log's records, newest first, each
// with the icon of its category, its local time and its text; "Delete All"
// deletes the log file.
#pragma once

#include <cstdint>
#include <string>

#include "settings_page.h"

namespace cw {

// One second after "Delete All" emptied the list, the button is disabled.
constexpr UINT_PTR kLogDeletedTimer = 330;
constexpr UINT kLogDeletedTimerMs = 1000;

// A record's time (seconds since 1970 UTC) in local time, written with the
// strftime-style `format`; empty when the time cannot be converted.
std::wstring FormatLogTime(std::int32_t time, const std::wstring& format);

class LogPage : public SettingsPage {
 public:
  explicit LogPage(std::function<void()> onChanged);

  // "Write log" shows the option bit 0x80.
  void Load(const SecurityRecord& record) override;
  // Sets or clears only the option bit 0x80.
  void Store(SecurityRecord& record) override;

  // Fills the list anew from the log file; "Delete All" is enabled only
  // when it shows a record.
  void ShowRecords();

 protected:
  bool OnInitDialog() override;
  void OnDestroy() override;

 private:
  void OnWriteLogClicked();
  void OnDeleteAll();
  void OnDeletedTimer();
  int RecordCount() const;
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
