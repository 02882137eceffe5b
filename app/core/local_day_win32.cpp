// The local day of a moment and the local midnight of a day through the
// system's time zone, with the daylight-saving rules of that date.
#include <windows.h>

#include "search_criteria.h"

namespace cw {
namespace {

FILETIME ToFileTime(std::uint64_t ticks) {
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

LocalDay LocalDayOf(std::int64_t time) {
  const FILETIME utc = ToFileTime(SecondsToFileTicks(time));
  SYSTEMTIME universal = {}, local = {};
  if (!::FileTimeToSystemTime(&utc, &universal) || !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return {};
  }
  return {local.wYear, local.wMonth, local.wDay};
}

std::int64_t LocalMidnight(const LocalDay& day) {
  SYSTEMTIME local = {};
  local.wYear = static_cast<WORD>(day.year);
  local.wMonth = static_cast<WORD>(day.month);
  local.wDay = static_cast<WORD>(day.day);
  SYSTEMTIME universal = {};
  FILETIME utc = {};
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &universal) || !::SystemTimeToFileTime(&universal, &utc)) {
    return 0;
  }
  return FileTicksToSeconds(FromFileTime(utc));
}

}  // namespace cw
