// The date labels of the message list (compact) and the reader header (long). Times are whole
// minutes since the Unix epoch (UTC) as stored on the message; labels show the user's local time.
#pragma once

#include <cstdint>
#include <string>

namespace vemo::mail {

// "14:05" today, "Yesterday", a weekday ("Tue") two to six days back, otherwise "Mar 5" (a week or
// more ago, or in the future), with the year when it is not the current one ("Dec 4, 2002").
// Days are counted with floor division, so dates before 1970 fall on the previous day.
std::string compact_date_label(std::int64_t now_minutes, std::int64_t then_minutes);

// "Mar 5, 2026, 14:05".
std::string long_date_label(std::int64_t then_minutes);

}  // namespace vemo::mail
