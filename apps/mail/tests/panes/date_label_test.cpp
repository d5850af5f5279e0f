// Compact and long date labels.
#include "panes/date_label.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/date.hpp"

namespace vemo::mail {
namespace {

std::int64_t at(std::int64_t year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
  return ui::date::days_from_civil(year, month, day) * 1440 + hour * 60 + minute;
}

TEST(DateLabel, CompactLabelByDayDistance) {
  const std::int64_t now = at(2026, 6, 30, 14, 5);  // a Tuesday
  struct Case {
    std::int64_t now;
    std::int64_t then;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {now, at(2026, 6, 30, 9, 7), "09:07"},
      {now, at(2026, 6, 30, 0, 0), "00:00"},
      {at(2026, 7, 1, 0, 1), at(2026, 6, 30, 23, 59), "Yesterday"},  // across midnight
      {now, at(2026, 6, 28, 12, 0), "Sun"},
      {now, at(2026, 6, 24, 14, 5), "Wed"},                          // six days
      {now, at(2026, 6, 23, 14, 5), "Jun 23"},                       // exactly seven days
      {now, at(2026, 3, 5, 8, 0), "Mar 5"},
      {now, at(2026, 7, 1, 8, 0), "Jul 1"},                          // the future
      {at(1970, 1, 1, 0, 0), -1, "Yesterday"},                       // before 1970 falls on the day before
      {at(1970, 1, 1, 12, 0), -1440 - 1, "Tue"},                     // Dec 30, 1969
      {at(1970, 1, 1, 12, 0), -7 * 1440 - 1, "Dec 24"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_date_label(c.now, c.then), c.expected) << c.then;
  }
}

TEST(DateLabel, LongLabelWithYearAndTime) {
  EXPECT_EQ(long_date_label(at(2026, 3, 5, 14, 5)), "Mar 5, 2026, 14:05");
  EXPECT_EQ(long_date_label(at(2026, 12, 31, 0, 0)), "Dec 31, 2026, 00:00");
  EXPECT_EQ(long_date_label(-1), "Dec 31, 1969, 23:59");
  EXPECT_EQ(long_date_label(0), "Jan 1, 1970, 00:00");
}

}  // namespace
}  // namespace vemo::mail
