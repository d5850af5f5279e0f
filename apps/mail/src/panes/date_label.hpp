// The date labels of the message list (compact) and the reader header (long). Times are whole
// minutes since the Unix epoch as stored on the message; any local offset is the caller's.
#pragma once

#include <cstdint>
#include <string>

namespace vemo::mail {

// "14:05" today, "Yesterday", a weekday ("Tue") two to six days back, otherwise "Mar 5" (a week or
// more ago, or in the future). Days are counted with floor division, so dates before 1970 fall on
// the previous day.
std::string compact_date_label(std::int64_t now_minutes, std::int64_t then_minutes);

// "Mar 5, 2026, 14:05".
std::string long_date_label(std::int64_t then_minutes);

}  // namespace vemo::mail
