/*
 * Writes activity records to the log file in the work folder and reads them back one at a time.
 * ActivityLogFile::Text encodes a code, the current time and the text with EncodeLogRecord and
 * appends the bytes to the file. Message first loads its text from a resource id. The free
 * functions act through an ActivityLogFile built from the process's state and record at each call.
 * LogReader::Open must succeed before Next, which decodes successive records from the same handle.
 */
#include "activity_log.h"

#include <ctime>
#include <vector>

#include "app_state.h"
#include "debug_output.h"
#include "record_store.h"
#include "resources.h"
#include "wide.h"

namespace cw {

std::wstring ActivityLogFile::Path() const { return app_.WorkPath(kLogFileName); }

void ActivityLogFile::Text(const std::wstring& text, int code) const {
  // Nothing is written unless the record's options carry the activity-log bit, or when the text is
  // empty; the time is std::time cut to 32 bits.
  if ((record_.options() & kOptionActivityLog) == 0 || text.empty()) return;
  const std::vector<std::uint8_t> bytes =
      EncodeLogRecord(code, static_cast<std::int32_t>(std::time(nullptr)), ToU16(text));
  // Opened (or created) without truncating, readers and writers of other
  // handles let in; the record goes after whatever the file holds.
  fw::UniqueHandle file(::CreateFileW(Path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  LARGE_INTEGER end = {};
  if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_END)) return;
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
  ::FlushFileBuffers(file.get());
}

void ActivityLogFile::Message(UINT textId, int code) const {
  const std::wstring text = fw::LoadStr(textId);
  if (!text.empty()) Text(text, code);
}

bool ActivityLogFile::Delete() const {
  if (::DeleteFileW(Path().c_str())) return true;
  const DWORD error = ::GetLastError();
  // A log that is already gone, or whose folder is missing, counts as deleted.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  ReportLastError(L"DeleteLog");
  return false;
}

namespace {

// Made anew at each call, so logging follows the record's options as they stand at that moment.
ActivityLogFile ProgramLog() { return ActivityLogFile(App(), Record().record); }

}  // namespace

std::wstring LogPath() { return ProgramLog().Path(); }
void LogText(const std::wstring& text, int code) { ProgramLog().Text(text, code); }
void LogMessage(UINT textId, int code) { ProgramLog().Message(textId, code); }
bool DeleteLog() { return ProgramLog().Delete(); }

bool LogReader::Open(const std::wstring& path) {
  file_.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file_.valid();
}

bool LogReader::Next(std::wstring* text, std::int32_t* time, int* code) {
  // Once a bad record has reset the handle, every later call returns false without reading.
  if (!file_) return false;
  HANDLE file = file_.get();
  const LogByteSource source = [file](void* buffer, std::size_t size) -> std::size_t {
    DWORD got = 0;
    // A failed ReadFile is reported to the decoder as zero bytes read.
    if (!::ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
    return got;
  };
  LogRecord record;
  if (!ReadLogRecord(source, &record)) {
    // Past a bad record the file is not in step any more.
    file_.reset();
    return false;
  }
  *text = ToWide(record.text);
  *time = record.time;
  *code = record.code;
  return true;
}

}  // namespace cw
