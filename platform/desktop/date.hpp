// Calendar arithmetic on days since the Unix epoch (proleptic Gregorian, any sign), and the step
// from UTC to the user's local time.
#pragma once

#include <cstdint>

namespace vemo::ui::date {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1–12
  unsigned day = 1;    // 1–31
  bool operator==(const CivilDate&) const = default;
};

// Day 0 is 1970-01-01; day −1 is 1969-12-31.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// 0 = Sunday … 6 = Saturday.
unsigned weekday(std::int64_t days);
// Floor division, so negative values fall on the earlier day.
std::int64_t days_from_minutes(std::int64_t minutes);

// The same instant as minutes since the epoch on the user's wall clock: UTC plus the offset of the
// local time zone (TZ honoured, daylight saving included) at that instant.
std::int64_t local_minutes(std::int64_t utc_minutes);

}  // namespace vemo::ui::date
