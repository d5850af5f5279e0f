// Compact and long date labels.
#include "panes/date_label.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "desktop/date.hpp"

namespace vemo::mail {
namespace {

// Sets TZ for one test and puts the previous value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

std::int64_t at(std::int64_t year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
  return ui::date::days_from_civil(year, month, day) * 1440 + hour * 60 + minute;
}

TEST(DateLabel, CompactLabelByDayDistance) {
  TimeZone utc("UTC0");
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
      {at(1970, 1, 1, 12, 0), -7 * 1440 - 1, "Dec 24, 1969"},        // another year shows its year
      {now, at(2002, 12, 4, 9, 30), "Dec 4, 2002"},
      {at(2027, 1, 20, 9, 0), at(2026, 12, 31, 9, 0), "Dec 31, 2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_date_label(c.now, c.then), c.expected) << c.then;
  }
}

TEST(DateLabel, LongLabelWithYearAndTime) {
  TimeZone utc("UTC0");
  EXPECT_EQ(long_date_label(at(2026, 3, 5, 14, 5)), "Mar 5, 2026, 14:05");
  EXPECT_EQ(long_date_label(at(2026, 12, 31, 0, 0)), "Dec 31, 2026, 00:00");
  EXPECT_EQ(long_date_label(-1), "Dec 31, 1969, 23:59");
  EXPECT_EQ(long_date_label(0), "Jan 1, 1970, 00:00");
}

TEST(DateLabel, LabelsShowTheLocalTimeOfTheUsersZone) {
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t then;
    std::string compact;
    std::string full;
  };
  const std::vector<Case> cases = {
      // Central Europe in summer (UTC+2): 22:30 UTC is already tomorrow's 00:30.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 7, 1, 8, 0), at(2026, 6, 30, 22, 30), "00:30", "Jul 1, 2026, 00:30"},
      // The same zone in winter is one hour ahead.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 1, 15, 12, 0), at(2026, 1, 15, 9, 5), "10:05", "Jan 15, 2026, 10:05"},
      // New York (UTC−5): early UTC morning is the evening before, and a New Year's Eve stays in the old year.
      {"EST5EDT,M3.2.0,M11.1.0", at(2026, 1, 1, 15, 0), at(2026, 1, 1, 2, 0), "Yesterday", "Dec 31, 2025, 21:00"},
      {"EST5EDT,M3.2.0,M11.1.0", at(2026, 1, 20, 15, 0), at(2026, 1, 1, 2, 0), "Dec 31, 2025", "Dec 31, 2025, 21:00"},
      // Tokyo (UTC+9).
      {"JST-9", at(2002, 12, 4, 3, 0), at(2002, 12, 4, 0, 15), "09:15", "Dec 4, 2002, 09:15"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(compact_date_label(c.now, c.then), c.compact) << c.zone;
    EXPECT_EQ(long_date_label(c.then), c.full) << c.zone;
  }
}

}  // namespace
}  // namespace vemo::mail
