#include "search_criteria.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace cw {
namespace {

constexpr SearchDateDirection kBefore = SearchDateDirection::kBefore;
constexpr SearchDateDirection kAfter = SearchDateDirection::kAfter;
constexpr SearchSizeDirection kMore = SearchSizeDirection::kMoreThan;
constexpr SearchSizeDirection kLess = SearchSizeDirection::kLessThan;

TEST(SearchSizeCondition, CountsWholeKilobytesInclusively) {
  const struct {
    std::uint64_t bytes;
    SearchSizeDirection direction;
    std::uint32_t kb;
    bool passes;
  } cases[] = {
      {0, kMore, 0, true},  // More than 0 KB takes every file
      {1023, kMore, 0, true},
      {0, kLess, 0, true},  // Less than 0 KB: only files under 1024 bytes
      {1023, kLess, 0, true},
      {1024, kLess, 0, false},
      {1023, kMore, 1, false},  // 1023 bytes are 0 whole KB
      {1024, kMore, 1, true},   // the bound itself passes both ways
      {1024, kLess, 1, true},
      {2047, kLess, 1, true},
      {2048, kLess, 1, false},
      {2048, kMore, 2, true},
      {2048, kMore, 3, false},
      {32760ULL * 1024, kMore, kSearchSizeMaxKb, true},
      {4294967295ULL, kLess, kSearchSizeMaxKb, false},
      {5ULL << 32, kMore, kSearchSizeMaxKb, true},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.passes, SizeConditionPasses(c.bytes, c.direction, c.kb))
        << c.bytes << " bytes, " << (c.direction == kMore ? "More than " : "Less than ") << c.kb << " KB";
  }
}

TEST(SearchDateCondition, LimitItselfPassesBothWays) {
  const std::int64_t limit = 1'800'000'000;
  const struct {
    std::int64_t time;
    SearchDateDirection direction;
    bool passes;
  } cases[] = {{limit - 1, kBefore, true}, {limit, kBefore, true},   {limit + 1, kBefore, false},
               {limit - 1, kAfter, false}, {limit, kAfter, true},    {limit + 1, kAfter, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.passes, DateConditionPasses(c.time, c.direction, limit))
        << (c.time - limit) << " s from the limit, " << (c.direction == kBefore ? "Before" : "After");
  }
}

TEST(SearchCalendar, NextDayCrossesMonthsYearsAndLeapDays) {
  const struct {
    LocalDay day;
    LocalDay next;
  } cases[] = {{{2026, 7, 15}, {2026, 7, 16}}, {{2026, 4, 30}, {2026, 5, 1}},  {{2026, 12, 31}, {2027, 1, 1}},
               {{2024, 2, 28}, {2024, 2, 29}}, {{2025, 2, 28}, {2025, 3, 1}},  {{2000, 2, 28}, {2000, 2, 29}},
               {{2100, 2, 28}, {2100, 3, 1}},  {{2026, 1, 31}, {2026, 2, 1}}};
  for (const auto& c : cases) {
    const LocalDay next = NextDay(c.day);
    EXPECT_EQ(c.next, next) << c.day.year << "-" << c.day.month << "-" << c.day.day << " gave " << next.year << "-"
                            << next.month << "-" << next.day;
  }
}

// Whatever the zone of the machine: the limit is a midnight of the chosen
// day, the second before it belongs to another day, and a day's every
// moment gives the same limit.
TEST(SearchDateLimit, IsMidnightOfTheChosenLocalDay) {
  const std::int64_t chosen = 1'781'000'000;  // a day in June 2026
  const LocalDay day = LocalDayOf(chosen);
  const std::int64_t after = SearchDateLimit(chosen, kAfter);
  const std::int64_t before = SearchDateLimit(chosen, kBefore);
  EXPECT_EQ(day, LocalDayOf(after));
  EXPECT_NE(day, LocalDayOf(after - 1));
  EXPECT_EQ(NextDay(day), LocalDayOf(before));
  EXPECT_EQ(day, LocalDayOf(before - 1));
  EXPECT_LE(after, chosen);
  EXPECT_GT(before, chosen);
  EXPECT_EQ(after, SearchDateLimit(after, kAfter));
  EXPECT_EQ(after, SearchDateLimit(before - 1, kAfter));
}

#ifndef _WIN32
// Seconds since 1970 of a civil date and time at `offsetHours` from UTC,
// worked out apart from the code under test.
std::int64_t Epoch(int y, int m, int d, int hh, int mm, int ss, int offsetHours) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss - offsetHours * 3600;
}

// Sets TZ for the scope and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// The chosen day's files pass "Before" and "After" alike, up to 23:59 and
// from 00:00, in two zones: one far east of UTC without daylight saving,
// one west of it on the days its clocks change (23- and 25-hour days).
TEST(SearchDateLimit, TakesTheChosenDayInTheLocalZone) {
  struct Moment {
    int y, m, d, hh, mm, ss;
    int offset;  // hours from UTC at that moment in the zone
    std::int64_t at() const { return Epoch(y, m, d, hh, mm, ss, offset); }
  };
  struct FileCase {
    Moment time;
    SearchDateDirection direction;
    bool passes;
  };
  const struct {
    const char* zone;
    Moment chosen;
    Moment start;  // the chosen day's midnight
    Moment end;    // the next day's midnight
    std::vector<FileCase> files;
  } cases[] = {
      {"JST-9",
       {2026, 7, 15, 12, 34, 0, 9},
       {2026, 7, 15, 0, 0, 0, 9},
       {2026, 7, 16, 0, 0, 0, 9},
       {{{2026, 7, 15, 23, 59, 0, 9}, kBefore, true},
        {{2026, 7, 16, 0, 0, 1, 9}, kBefore, false},
        {{2026, 7, 15, 0, 0, 0, 9}, kAfter, true},
        {{2026, 7, 14, 23, 59, 59, 9}, kAfter, false}}},
      {"JST-9",  // chosen at midnight itself: still the same day
       {2026, 7, 15, 0, 0, 0, 9},
       {2026, 7, 15, 0, 0, 0, 9},
       {2026, 7, 16, 0, 0, 0, 9},
       {{{2026, 7, 15, 23, 59, 0, 9}, kBefore, true}, {{2026, 7, 15, 0, 0, 0, 9}, kAfter, true}}},
      {"EST5EDT,M3.2.0,M11.1.0",  // clocks go forward at 02:00: a 23-hour day
       {2026, 3, 8, 12, 34, 0, -4},
       {2026, 3, 8, 0, 0, 0, -5},
       {2026, 3, 9, 0, 0, 0, -4},
       {{{2026, 3, 8, 23, 59, 0, -4}, kBefore, true},
        {{2026, 3, 9, 0, 30, 0, -4}, kBefore, false},
        {{2026, 3, 8, 0, 0, 0, -5}, kAfter, true},
        {{2026, 3, 7, 23, 30, 0, -5}, kAfter, false}}},
      {"EST5EDT,M3.2.0,M11.1.0",  // clocks go back at 02:00: a 25-hour day
       {2026, 11, 1, 23, 59, 59, -5},
       {2026, 11, 1, 0, 0, 0, -4},
       {2026, 11, 2, 0, 0, 0, -5},
       {{{2026, 11, 1, 23, 30, 0, -5}, kBefore, true},
        {{2026, 11, 2, 0, 0, 1, -5}, kBefore, false},
        {{2026, 11, 1, 0, 0, 0, -4}, kAfter, true},
        {{2026, 10, 31, 23, 59, 59, -4}, kAfter, false}}},
  };
  for (const auto& c : cases) {
    const ZoneScope zone(c.zone);
    const std::int64_t chosen = c.chosen.at();
    SCOPED_TRACE(std::string(c.zone) + " chosen " + std::to_string(chosen));
    EXPECT_EQ(c.start.at(), SearchDateLimit(chosen, kAfter));
    EXPECT_EQ(c.end.at(), SearchDateLimit(chosen, kBefore));
    for (const FileCase& f : c.files) {
      const std::int64_t limit = SearchDateLimit(chosen, f.direction);
      EXPECT_EQ(f.passes, DateConditionPasses(f.time.at(), f.direction, limit))
          << f.time.y << "-" << f.time.m << "-" << f.time.d << " " << f.time.hh << ":" << f.time.mm << ":"
          << f.time.ss << (f.direction == kBefore ? " Before" : " After");
    }
  }
}
#endif

TEST(SearchCriteria, ConditionsApplyOnlyWhenCheckedAndUseTheChosenTime) {
  const std::int64_t limit = 1'800'000'000;
  // Created before the limit, accessed at it, modified after it; 1500 bytes.
  const FoundFileFacts file{1500, limit - 10, limit, limit + 10};
  SearchCriteria none;
  none.pattern = u"*.txt";
  EXPECT_TRUE(FileMeetsCriteria(none, limit, file));

  const struct {
    bool dateCheck;
    SearchDateKind kind;
    SearchDateDirection date;
    bool sizeCheck;
    SearchSizeDirection size;
    std::uint32_t kb;
    bool passes;
  } cases[] = {
      {true, SearchDateKind::kCreated, kBefore, false, kMore, 0, true},
      {true, SearchDateKind::kCreated, kAfter, false, kMore, 0, false},
      {true, SearchDateKind::kAccessed, kBefore, false, kMore, 0, true},
      {true, SearchDateKind::kAccessed, kAfter, false, kMore, 0, true},
      {true, SearchDateKind::kModified, kBefore, false, kMore, 0, false},
      {true, SearchDateKind::kModified, kAfter, false, kMore, 0, true},
      {false, SearchDateKind::kModified, kBefore, true, kMore, 2, false},  // 1 whole KB
      {false, SearchDateKind::kModified, kBefore, true, kLess, 1, true},
      {true, SearchDateKind::kModified, kAfter, true, kMore, 2, false},  // date passes, size does not
      {true, SearchDateKind::kCreated, kAfter, true, kLess, 1, false},   // size passes, date does not
      {true, SearchDateKind::kModified, kAfter, true, kLess, 1, true},
  };
  for (const auto& c : cases) {
    SearchCriteria criteria;
    criteria.dateCheck = c.dateCheck;
    criteria.dateKind = c.kind;
    criteria.dateDirection = c.date;
    criteria.sizeCheck = c.sizeCheck;
    criteria.sizeDirection = c.size;
    criteria.sizeKb = c.kb;
    EXPECT_EQ(c.passes, FileMeetsCriteria(criteria, limit, file))
        << "date " << c.dateCheck << " kind " << static_cast<int>(c.kind) << " direction "
        << static_cast<int>(c.date) << ", size " << c.sizeCheck << " direction " << static_cast<int>(c.size) << " "
        << c.kb << " KB";
  }
}

TEST(SearchCriteria, PatternMustStayInsideTheSearchedFolder) {
  const struct {
    const char16_t* pattern;
    bool plain;
  } cases[] = {{u"*.*", true},      {u"*.txt", true},   {u"report?.doc", true}, {u"..", true},
               {u"", false},        {u"..\\*", false},  {u"sub/*.txt", false},  {u"C:*", false},
               {u"\\*.txt", false}, {u"*.txt\\", false}};
  for (const auto& c : cases) {
    const std::u16string pattern(c.pattern);
    EXPECT_EQ(c.plain, SearchPatternIsPlain(pattern)) << std::string(pattern.begin(), pattern.end());
  }
}

TEST(SearchCriteria, FileTimesConvertToWholeSeconds) {
  const std::uint64_t newYear2026 = (1767225600ULL + 11644473600ULL) * 10000000ULL;
  EXPECT_EQ(1767225600, FileTicksToSeconds(newYear2026));
  EXPECT_EQ(1767225600, FileTicksToSeconds(newYear2026 + 9999999));  // rounded down
  EXPECT_EQ(1767225599, FileTicksToSeconds(newYear2026 - 1));
  EXPECT_EQ(newYear2026, SecondsToFileTicks(1767225600));
  EXPECT_EQ(-11644473600LL, FileTicksToSeconds(0));
  EXPECT_EQ(0u, SecondsToFileTicks(-11644473601LL));
}

}  // namespace
}  // namespace cw
