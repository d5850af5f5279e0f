/*
 * Checks the outer frame of an iCalendar invitation with size, byte and substring tests only,
 * without reading any property or event.
 */
#include "doc/invitation.hpp"

namespace vemo::mail {

bool is_acceptable_invitation(std::string_view text) {
  constexpr std::string_view kBegin = "BEGIN:VCALENDAR\r\n";
  constexpr std::string_view kEnd = "END:VCALENDAR\r\n";
  if (text.size() > kMaxInvitationBytes) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  if (!text.starts_with(kBegin) || !text.ends_with(kEnd)) return false;
  if (text.find("\r\nMETHOD:REQUEST\r\n") == std::string_view::npos) return false;
  const auto first = text.find("BEGIN:VEVENT");
  if (first == std::string_view::npos) return false;
  // Searching again one byte past the first match finds any repeat, so a text holding two events
  // is refused.
  return text.find("BEGIN:VEVENT", first + 1) == std::string_view::npos;
}

}  // namespace vemo::mail
