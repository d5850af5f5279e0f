// Compact and long date labels.
#include "panes/date_label.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include "desktop/date.hpp"

namespace vemo::mail {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Minutes into the day, 0..1439, also for times before 1970.
std::int64_t minute_of_day(std::int64_t minutes) {
  // Relies on days_from_minutes flooring: −1 minute is day −1, so −1 − (−1440) = 1439, i.e. 23:59.
  return minutes - ui::date::days_from_minutes(minutes) * kMinutesPerDay;
}

std::string clock(std::int64_t minutes) {
  const std::int64_t m = minute_of_day(minutes);
  char buf[8];
  // Eight bytes hold "HH:MM" and its terminator, since m is 0..1439.
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(m / 60), static_cast<int>(m % 60));
  return buf;
}

std::string month_day(const ui::date::CivilDate& d) {
  // Months are 1-based; the modulo keeps the index inside the 12 names.
  std::string out(kMonths[(d.month - 1) % 12]);
  out += ' ';
  out += std::to_string(d.day);
  return out;
}

}  // namespace

std::string compact_date_label(std::int64_t now_minutes, std::int64_t then_minutes) {
  // Both times are turned into local time before days are counted, so "today" follows the user's
  // calendar, not UTC.
  now_minutes = ui::date::local_minutes(now_minutes);
  then_minutes = ui::date::local_minutes(then_minutes);
  const std::int64_t then_day = ui::date::days_from_minutes(then_minutes);
  const std::int64_t now_day = ui::date::days_from_minutes(now_minutes);
  // A negative difference (a future date) or one of 7 or more falls through to the month-and-day
  // form.
  const std::int64_t d = now_day - then_day;
  if (d == 0) return clock(then_minutes);
  if (d == 1) return "Yesterday";
  // E.g. then on a Tuesday, now on Thursday: d = 2, so "Tue".
  if (d >= 2 && d <= 6) return std::string(kWeekdays[ui::date::weekday(then_day) % 7]);
  const ui::date::CivilDate then = ui::date::civil_from_days(then_day);
  // The year is compared on local dates, so a message from 30 Dec seen on 2 Jan gets its year.
  if (then.year != ui::date::civil_from_days(now_day).year) return month_day(then) + ", " + std::to_string(then.year);
  return month_day(then);
}

std::string long_date_label(std::int64_t then_minutes) {
  then_minutes = ui::date::local_minutes(then_minutes);
  const ui::date::CivilDate d = ui::date::civil_from_days(ui::date::days_from_minutes(then_minutes));
  return month_day(d) + ", " + std::to_string(d.year) + ", " + clock(then_minutes);
}

}  // namespace vemo::mail
