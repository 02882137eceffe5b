// What the Find File dialog asks for and the two conditions a found file
// must meet, apart from any walking of folders: the file size in whole
// kilobytes against "More than" / "Less than", and the file's time against
// the local midnight that begins (or, for "Before", ends) the chosen day.
// Portable; the Win32 search walk applies them to each directory entry.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace cw {

// Which of a file's times the date condition looks at; the values are the
// radio buttons' order in the dialog.
enum class SearchDateKind : int { kCreated = 0, kAccessed = 1, kModified = 2 };
enum class SearchDateDirection : int { kBefore = 0, kAfter = 1 };
enum class SearchSizeDirection : int { kMoreThan = 0, kLessThan = 1 };

// The largest size in kilobytes the dialog accepts.
inline constexpr std::uint32_t kSearchSizeMaxKb = 32760;

struct SearchCriteria {
  // Matched by the file system's wildcard rules ("?", "*", any case, long
  // and short names).
  std::u16string pattern = u"*.*";
  bool dateCheck = false;
  SearchDateKind dateKind = SearchDateKind::kCreated;
  // The chosen day, as any moment of it in seconds since 1970 (UTC).
  std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
  SearchDateDirection dateDirection = SearchDateDirection::kBefore;
  bool sizeCheck = false;
  SearchSizeDirection sizeDirection = SearchSizeDirection::kMoreThan;
  std::uint32_t sizeKb = 0;

  bool operator==(const SearchCriteria&) const = default;
};

// The times and size of a found file, times in seconds since 1970 (UTC).
struct FoundFileFacts {
  std::uint64_t size = 0;
  std::int64_t created = 0;
  std::int64_t accessed = 0;
  std::int64_t modified = 0;
};

// A calendar day in the local time zone.
struct LocalDay {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  bool operator==(const LocalDay&) const = default;
};

// The local day that contains `time` (seconds since 1970), and the moment
// (seconds since 1970) of the local midnight that begins `day`. Both go
// through the system's time zone and its daylight-saving rules for that
// date; they are the only time-zone dependent parts of the search.
LocalDay LocalDayOf(std::int64_t time);
std::int64_t LocalMidnight(const LocalDay& day);

// The day after `day` in the calendar (month and year ends, leap years).
LocalDay NextDay(const LocalDay& day);

// The date condition's limit for a chosen moment: the local midnight that
// begins its day, or for "Before" the one that ends it (the next day's), so
// that every file of the chosen day itself passes either way.
std::int64_t SearchDateLimit(std::int64_t chosen, SearchDateDirection direction);

// "More than" accepts a size in whole kilobytes (bytes / 1024, the rest
// dropped) of at least `kb`, "Less than" one of at most `kb`.
bool SizeConditionPasses(std::uint64_t bytes, SearchSizeDirection direction, std::uint32_t kb);

// "After" rejects a time earlier than `limit`, "Before" one later than it.
bool DateConditionPasses(std::int64_t time, SearchDateDirection direction, std::int64_t limit);

// Both conditions of `criteria` that are switched on, for a file; `limit`
// is SearchDateLimit of the criteria (computed once per search).
bool FileMeetsCriteria(const SearchCriteria& criteria, std::int64_t limit, const FoundFileFacts& file);

// A pattern names files inside the folder being searched only: one with a
// path separator or a drive colon ("..\*", "C:*") would list files outside
// the searched tree, and is taken as matching nothing. An empty one matches
// nothing either.
bool SearchPatternIsPlain(const std::u16string& pattern);

// FILETIME ticks (100 ns since 1601) as whole seconds since 1970, rounded
// down, and back.
std::int64_t FileTicksToSeconds(std::uint64_t ticks);
std::uint64_t SecondsToFileTicks(std::int64_t seconds);

}  // namespace cw
