// The structural check for calendar invitations carried in drafts: the client neither creates nor
// parses events, it only makes sure the supplied iCalendar REQUEST text has the expected frame.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::mail {

inline constexpr std::size_t kMaxInvitationBytes = 262144;

// At most 262144 bytes, no NUL, starts with "BEGIN:VCALENDAR\r\n", contains "\r\nMETHOD:REQUEST\r\n",
// contains "BEGIN:VEVENT" exactly once and ends with "END:VCALENDAR\r\n".
bool is_acceptable_invitation(std::string_view text);

}  // namespace vemo::mail
