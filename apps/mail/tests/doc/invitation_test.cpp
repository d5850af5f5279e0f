/*
 * Tests is_acceptable_invitation on iCalendar text built with CR LF line ends. invitation() wraps
 * a METHOD value and component lines in a VCALENDAR frame. A table of frames checks which are
 * accepted: a single VEVENT with METHOD exactly REQUEST, ending in CR LF, with no NUL bytes or
 * leading lines. A padding helper checks that the byte limit is inclusive.
 */
#include "doc/invitation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::mail {
namespace {

std::string invitation(std::string_view method = "REQUEST", std::string_view components =
                                                                  "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:" + std::string(method) + "\r\n" + std::string(components) +
         "END:VCALENDAR\r\n";
}

// A valid invitation padded with a DESCRIPTION line to exactly `size` bytes.
std::string invitation_of_size(std::size_t size) {
  std::string text = invitation();
  // The 14 bytes are "DESCRIPTION:" (12) plus CR LF (2), so the padded text is exactly `size`
  // bytes; `size` must be at least the base text plus 14.
  const std::string line = "DESCRIPTION:" + std::string(size - text.size() - 14, 'x') + "\r\n";
  // "BEGIN:VEVENT\r\n" is also 14 bytes, so the padding lands inside the event.
  text.insert(text.find("BEGIN:VEVENT\r\n") + 14, line);
  return text;
}

TEST(Invitation, AcceptsOnlyTheExpectedFrame) {
  std::string with_nul = invitation();
  with_nul.insert(20, 1, '\0');
  const std::pair<std::string, bool> cases[] = {
      {invitation(), true},
      {invitation("REQUEST", "BEGIN:VTODO\r\nEND:VTODO\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n"), true},
      {invitation("REQUEST", "BEGIN:VEVENT\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n"), false},
      {invitation("REQUEST", "BEGIN:VTODO\r\nEND:VTODO\r\n"), false},
      {invitation("CANCEL"), false},
      {invitation("REQUESTED"), false},
      {invitation().substr(0, invitation().size() - 2), false},  // no final CR LF
      {"\r\n" + invitation(), false},
      {with_nul, false},
      {"BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_acceptable_invitation(text), ok) << text;
}

TEST(Invitation, SizeLimitIsInclusive) {
  const std::string at_limit = invitation_of_size(kMaxInvitationBytes);
  // Checks that the padding really produced the limit, so the acceptance test below measures the
  // boundary itself.
  ASSERT_EQ(at_limit.size(), 262144u);
  EXPECT_TRUE(is_acceptable_invitation(at_limit));
  const std::string over = invitation_of_size(kMaxInvitationBytes + 1);
  ASSERT_EQ(over.size(), 262145u);
  EXPECT_FALSE(is_acceptable_invitation(over));
}

}  // namespace
}  // namespace vemo::mail
