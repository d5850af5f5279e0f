// Civil dates from day numbers (H. Hinnant's days-from-civil algorithms, valid for any sign).
#include "desktop/date.hpp"

#include <ctime>

namespace vemo::ui::date {

namespace {

// Floor division: the quotient rounds towards negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11], March = 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

unsigned weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday (4).
  std::int64_t w = (days + 4) % 7;
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

std::int64_t days_from_minutes(std::int64_t minutes) { return floor_div(minutes, 1440); }

std::int64_t local_minutes(std::int64_t utc_minutes) {
  // Beyond ±10^9 minutes (about 1900 years) the C library may not convert; such dates stay UTC.
  constexpr std::int64_t kLimit = 1'000'000'000;
  if (utc_minutes > kLimit || utc_minutes < -kLimit) return utc_minutes;
  const std::time_t t = static_cast<std::time_t>(utc_minutes * 60);
  std::tm local{};
  if (!localtime_r(&t, &local)) return utc_minutes;
  return utc_minutes + local.tm_gmtoff / 60;
}

}  // namespace vemo::ui::date
