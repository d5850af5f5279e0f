// mailto: links (RFC 6068) as a new message: the recipients of the path and of "to", "cc" and
// "bcc", the "subject" and the "body", percent-decoded and cut to the draft's limits. Every other
// header is left out and named, "attach" and "attachment" above all: a link must never make the
// client attach a file of the user's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

inline constexpr std::size_t kMaxMailtoBytes = 1u << 20;

struct MailtoDraft {
  DraftData draft;
  std::vector<std::string> ignored;  // header names left out, lower case, in link order, once each
};

// Fails, with the sentence the status line shows, for a text that is not a mailto: link, is longer
// than kMaxMailtoBytes, has a broken percent escape or does not decode to UTF-8.
Result<MailtoDraft> parse_mailto(std::string_view uri);

// What the user is told about the headers left out, or nothing when none was.
std::optional<std::string> mailto_notice(const std::vector<std::string>& ignored);

// Whether a command-line argument is a mailto: link (the scheme in any letter case).
bool is_mailto(std::string_view text);

}  // namespace vemo::mail
