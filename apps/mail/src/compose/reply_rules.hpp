// What a reply, a reply to all and a forward start with: recipients, subject and the quoted or
// forwarded text, built from the original message.
#pragma once

#include <string>
#include <string_view>

#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

enum class ReplyKind : std::uint8_t { Reply, ReplyAll, Forward };

// "Name <address>" when the display name is not empty (quoted when it holds "," ";" "<" ">" or a
// quote), else the bare address.
std::string written_address(const MailAddress& address);
// The first non-blank line of a plain body with its white space runs collapsed to single spaces.
std::string body_snippet(std::string_view body);
// Every line of a plain body under "> ", trailing blank lines left out.
std::string quoted_body(std::string_view body);
// "Re: …" unless the subject already starts with "re:" in any letter case.
std::string reply_subject(std::string_view subject);
// "Fwd: " and the subject without its leading reply and forward prefixes.
std::string forward_subject(std::string_view subject);

// The composer's starting content; `own_address` (the active account's) is left out of Reply all.
DraftData reply_draft(const MailMessage& message, ReplyKind kind, std::string_view own_address);

}  // namespace vemo::mail
