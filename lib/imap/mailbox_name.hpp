// Mailbox names as the server sends them: modified UTF-7 (RFC 3501 §5.1.3) and the hierarchy
// the delimiter gives them. Pure functions; the raw name stays what commands send back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::imap {

// The UTF-8 form of a modified UTF-7 mailbox name. Never fails: a malformed shift sequence (no
// closing "-", a bad base64 character, an odd number of bytes, a lone surrogate, an encoded
// printable ASCII character) becomes U+FFFD and decoding goes on after it; bytes outside printable
// ASCII are passed through when they form valid UTF-8 (some servers send names unencoded) and
// become U+FFFD otherwise.
std::string decode_mailbox_name(std::string_view raw);

// The levels of a raw name split at the delimiter (no delimiter: one level). Empty levels from a
// leading, trailing or doubled delimiter are dropped.
std::vector<std::string_view> mailbox_levels(std::string_view raw, std::optional<char> delimiter);

}  // namespace vemo::imap
