/*
 * Checks file-search conditions. Sizes are compared in whole kilobytes, and dates against a local
 * midnight from SearchDateLimit. FileMeetsCriteria applies the size check and then the chosen date
 * kind. Times are converted between FILETIME ticks and Unix seconds.
 */
#include "search_criteria.h"

namespace cw {
namespace {

// Seconds between 1601-01-01 (the start of FILETIME) and 1970-01-01.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600LL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kBytesPerKb = 1024;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12; February has 29 days in leap years.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

LocalDay NextDay(const LocalDay& day) {
  LocalDay next = day;
  // E.g. 2024-02-28 gives 2024-02-29, and 2023-12-31 rolls over to 2024-01-01.
  if (++next.day <= DaysInMonth(day.year, day.month)) return next;
  next.day = 1;
  if (++next.month <= 12) return next;
  next.month = 1;
  ++next.year;
  return next;
}

std::int64_t SearchDateLimit(std::int64_t chosen, SearchDateDirection direction) {
  // The next day's midnight rather than 24 hours on: on the days the clocks
  // change, the chosen day is 23 or 25 hours long.
  const LocalDay day = LocalDayOf(chosen);
  // For kBefore the limit is the midnight after the chosen day, for kAfter the midnight that
  // starts it; with the inclusive checks below, both directions include the whole chosen day.
  return LocalMidnight(direction == SearchDateDirection::kBefore ? NextDay(day) : day);
}

bool SizeConditionPasses(std::uint64_t bytes, SearchSizeDirection direction, std::uint32_t kb) {
  // Truncating: 2047 bytes is 1 KB. Both directions are inclusive, so kMoreThan with 1 passes from
  // 1024 bytes.
  const std::uint64_t wholeKb = bytes / kBytesPerKb;
  return direction == SearchSizeDirection::kMoreThan ? wholeKb >= kb : wholeKb <= kb;
}

bool DateConditionPasses(std::int64_t time, SearchDateDirection direction, std::int64_t limit) {
  return direction == SearchDateDirection::kAfter ? time >= limit : time <= limit;
}

bool FileMeetsCriteria(const SearchCriteria& criteria, std::int64_t limit, const FoundFileFacts& file) {
  if (criteria.sizeCheck && !SizeConditionPasses(file.size, criteria.sizeDirection, criteria.sizeKb)) return false;
  if (!criteria.dateCheck) return true;
  // The creation time is used unless the kind is accessed or modified.
  std::int64_t time = file.created;
  if (criteria.dateKind == SearchDateKind::kAccessed) time = file.accessed;
  if (criteria.dateKind == SearchDateKind::kModified) time = file.modified;
  return DateConditionPasses(time, criteria.dateDirection, limit);
}

bool SearchPatternIsPlain(const std::u16string& pattern) {
  // A pattern that is empty or has a path separator or colon is not plain.
  return !pattern.empty() && pattern.find_first_of(u"\\/:") == std::u16string::npos;
}

std::int64_t FileTicksToSeconds(std::uint64_t ticks) {
  // Division comes first, dropping sub-second ticks; 116444736000000000 ticks gives 0.
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochSeconds;
}

std::uint64_t SecondsToFileTicks(std::int64_t seconds) {
  // Times before 1601 clamp to tick 0 rather than wrapping the unsigned result.
  if (seconds < -kFileTimeEpochSeconds) return 0;
  return static_cast<std::uint64_t>(seconds + kFileTimeEpochSeconds) * kTicksPerSecond;
}

}  // namespace cw
