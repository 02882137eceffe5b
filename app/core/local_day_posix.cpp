// The local day of a moment and the local midnight of a day through the C
// library's time zone (the TZ variable and its rules).
#include <ctime>

#include "search_criteria.h"

namespace cw {

LocalDay LocalDayOf(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm parts = {};
  if (::localtime_r(&t, &parts) == nullptr) return {};
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::int64_t LocalMidnight(const LocalDay& day) {
  std::tm parts = {};
  parts.tm_year = day.year - 1900;
  parts.tm_mon = day.month - 1;
  parts.tm_mday = day.day;
  parts.tm_isdst = -1;  // the rules of that date decide
  return static_cast<std::int64_t>(std::mktime(&parts));
}

}  // namespace cw
