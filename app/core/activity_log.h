// The activity log "VXlog.log" in the work folder: what the user did
// (unlocking and closing, passwords, file operations, backups), one record
// per event (log_record.h). Records are appended only while the "Write log"
// option of the security record is on; writing never reports anything, a
// record that cannot be written is lost. Each record opens, appends and
// closes the file, so no handle stays open between events.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "handles.h"
#include "log_record.h"

namespace cw {

struct AppState;
class SecurityRecord;

constexpr wchar_t kLogFileName[] = L"VXlog.log";

// The activity log of a program state's work folder, written while a
// security record has "Write log" on.
class ActivityLogFile {
 public:
  // Both outlive the log; the work folder is read when the log is used.
  ActivityLogFile(const AppState& app, const SecurityRecord& record) : app_(app), record_(record) {}

  // The log file's path in the work folder.
  std::wstring Path() const;
  // Appends a record of `text` with the current time and `code`: nothing
  // when "Write log" is off or the text is empty. The file is created when
  // it is missing, never truncated.
  void Text(const std::wstring& text, int code) const;
  // Appends string-table entry `textId` as Text does; nothing when the
  // string does not exist.
  void Message(UINT textId, int code) const;
  // Deletes the log file. True when it is gone (also when there was none);
  // a file that stays (held open elsewhere) is reported in the debug output.
  bool Delete() const;

 private:
  const AppState& app_;
  const SecurityRecord& record_;
};

// The program's activity log: that of App() with the record of Record().
// For the program's windows and start-up; core code is handed its log.
std::wstring LogPath();
void LogText(const std::wstring& text, int code);
void LogMessage(UINT textId, int code);
bool DeleteLog();

// Reads a log file's records in file order.
class LogReader {
 public:
  // False when the file cannot be opened; without a path, the program's
  // log.
  bool Open(const std::wstring& path);
  bool Open() { return Open(LogPath()); }
  // The next record; false at the end of the file or at a record that is
  // cut short or implausible (see log_record.h), after which nothing more is
  // read.
  bool Next(std::wstring* text, std::int32_t* time, int* code);
  void Close() { file_.reset(); }

 private:
  fw::UniqueHandle file_;
};

}  // namespace cw
