// Calendar arithmetic, size labels and URI encoding.
#include <gtest/gtest.h>

#include "desktop/date.hpp"
#include "desktop/format.hpp"
#include "desktop/uri.hpp"

namespace vemo::ui {
namespace {

// One date case: days counted from 1970-01-01, the civil date and the weekday.
struct DateCase {
  std::int64_t days;
  date::CivilDate civil;
  unsigned weekday;  // 0 = Sunday
};

TEST(Date, CivilDatesAndWeekdays) {
  // 10957 = 30 × 365 + 7 leap days (1972 to 1996). 1900 is not a leap year: 28 Feb is followed
  // directly by 1 Mar. Year 0 is a leap year, and year -1 precedes it.
  const std::vector<DateCase> cases = {
      {0, {1970, 1, 1}, 4},         {-1, {1969, 12, 31}, 3},      {-365, {1969, 1, 1}, 3},
      {59, {1970, 3, 1}, 0},        {10957, {2000, 1, 1}, 6},     {11016, {2000, 2, 29}, 2},
      {11017, {2000, 3, 1}, 3},     {19782, {2024, 2, 29}, 4},    {19783, {2024, 3, 1}, 5},
      {-25508, {1900, 3, 1}, 4},    {-25509, {1900, 2, 28}, 3},   {-719468, {0, 3, 1}, 3},
      {-719469, {0, 2, 29}, 2},     {-719529, {-1, 12, 31}, 5},   {2932896, {9999, 12, 31}, 5},
      {24855, {2038, 1, 19}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date::civil_from_days(c.days), c.civil) << c.days;
    EXPECT_EQ(date::weekday(c.days), c.weekday) << c.days;
    EXPECT_EQ(date::days_from_civil(c.civil.year, c.civil.month, c.civil.day), c.days) << c.days;
  }
}

TEST(Date, RoundTripsAcrossCenturiesInBothDirections) {
  // A step of 37 checks about 54,000 days across ±1,000,000 days, or roughly ±2,700 years.
  for (std::int64_t days = -1'000'000; days <= 1'000'000; days += 37) {
    auto civil = date::civil_from_days(days);
    ASSERT_EQ(date::days_from_civil(civil.year, civil.month, civil.day), days);
    ASSERT_GE(civil.month, 1u);
    ASSERT_LE(civil.month, 12u);
    ASSERT_EQ(date::weekday(days + 7), date::weekday(days));
  }
}

TEST(Date, MinutesFallOnTheEarlierDayBeforeTheEpoch) {
  // Rounds toward negative infinity: minute -1 lies on day -1, -1440 is exactly day -1, and -1441
  // is day -2.
  EXPECT_EQ(date::days_from_minutes(0), 0);
  EXPECT_EQ(date::days_from_minutes(1439), 0);
  EXPECT_EQ(date::days_from_minutes(1440), 1);
  EXPECT_EQ(date::days_from_minutes(-1), -1);
  EXPECT_EQ(date::days_from_minutes(-1440), -1);
  EXPECT_EQ(date::days_from_minutes(-1441), -2);
}

TEST(Format, ByteLabels) {
  // Steps of 1024. 1536 / 1024 = 1.5, and 10188 / 1024 ≈ 9.949 rounds to 9.9. The largest 64-bit
  // count shows as 16 EB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10188, "9.9 KB"},
      {10189, "10 KB"},  // 9.95 KB rounds up to 10.0, shown as a whole number
      {10240, "10 KB"},
      {1047552, "1023 KB"},
      {1048063, "1023 KB"},
      {1048064, "1.0 MB"},  // 1023.5 KB rounds into the next unit
      {1048576, "1.0 MB"},
      {33554432, "32 MB"},
      {5368709120ull, "5.0 GB"},
      {18446744073709551615ull, "16 EB"},
  };
  for (const auto& [count, label] : cases) EXPECT_EQ(format::bytes(count), label) << count;
}

TEST(Uri, EncodesEverythingButUnreservedCharacters) {
  // Only letters, digits and -._~ pass through; every other byte becomes %XX with uppercase hex,
  // and é is two bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"/?#[]@!$'()*,;:", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%2C%3B%3A"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(uri::encode_component(text), encoded) << text;
}

TEST(Uri, ParsesFormQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // '+' becomes a space and empty pieces are skipped. The first '=' splits name from value. Bad or
  // short escapes stay literal, lowercase hex is accepted, a lone %FF becomes U+FFFD, and
  // duplicate names are kept in order.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=x+y%2Bz", {{"q", "x y+z"}}},
      {"e=%C3%A9%c3%a9", {{"e", "éé"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"trail=%", {{"trail", "%"}}},
      {"raw=%FF", {{"raw", "\xEF\xBF\xBD"}}},
      {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}},
      {"error=access_denied&error_description=User+said+no", {{"error", "access_denied"}, {"error_description", "User said no"}}},
  };
  for (const auto& [query, pairs] : cases) EXPECT_EQ(uri::parse_form_query(query), pairs) << query;
}

}  // namespace
}  // namespace vemo::ui
