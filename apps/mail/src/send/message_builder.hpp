// Turning a draft into the bytes of an Internet message (GMime does the MIME encoding), and reading
// the free-text address lists of a draft.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

// One entry of an address list as typed by the user.
struct AddressEntry {
  std::string address;
  std::optional<std::string> display_name;
  bool operator==(const AddressEntry&) const = default;
};

// Splits at every "," and ";" outside double quotes, trims, drops empty pieces; "Name <addr>" keeps
// the name (quotes and backslash escapes removed), so "Doe, Jane" <jane@example.com> is one entry.
std::vector<AddressEntry> parse_address_list(std::string_view text);

// The sender: the configuration's email, with display_name when not empty.
AddressEntry sender_mailbox(const StoredConfig& config);

// The bytes of an attachment by its content key; the error is the content store's text.
using AttachmentLoader = std::function<Result<std::string>(const std::string& content_id)>;

// Builds the message: From, To, Cc (never Bcc), Subject, Date, Message-ID, MIME-Version; the text
// body (with the HTML alternative when present), then the attachments in order, then
// "invitation.ics". Lines end with CRLF. Addresses that fail the syntax check are left out of the
// headers, like they are left out of the envelope.
// `message_id` ("<…>"), when given and well formed, is the Message-ID instead of a new one: every
// saved version of a draft carries the same one.
Result<std::string> build_message(const AddressEntry& sender, const DraftData& draft,
                                  const AttachmentLoader& load_attachment, std::string_view message_id = {});

// The Message-ID header of a built message as written ("<…>"), or empty when it has none.
std::string delivered_message_id(std::string_view message);

}  // namespace vemo::mail
