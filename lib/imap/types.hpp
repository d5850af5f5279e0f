// IMAP value types (RFC 3501 responses). Nothing here knows about sockets or parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

namespace vemo::imap {

enum class Status { ok, no, bad, preauth, bye };

// "[CODE argument]" of a status response (RFC 3501 §7.1). The name is upper-cased.
struct ResponseCode {
  std::string name;
  std::string argument;  // raw text after the name, possibly empty
};

struct StatusResponse {
  Status status = Status::ok;
  std::optional<ResponseCode> code;
  std::string text;
};

// "tag OK/NO/BAD ..." completing a command.
struct Tagged {
  std::string tag;
  StatusResponse result;
};

// "+ ..." asking for the rest of a command (a literal or a SASL response).
struct Continuation {
  std::string text;
};

// Untagged data ("* ...").
struct CapabilityData {
  std::vector<std::string> capabilities;  // upper-cased
  bool enabled = false;                   // "* ENABLED ..." (RFC 5161), not "* CAPABILITY ..."
};
struct ListData {
  std::vector<std::string> attributes;  // "\Noselect", "\HasChildren", …
  std::optional<char> delimiter;        // NIL: none
  std::string mailbox;                  // raw, not decoded from modified UTF-7
};
struct SearchData {
  std::vector<std::uint32_t> numbers;
};
struct FlagsData {
  std::vector<std::string> flags;
};
// "* n EXISTS", "* n RECENT", "* n EXPUNGE".
struct CountData {
  std::string kind;  // upper-cased keyword
  std::uint32_t number = 0;
};
struct FetchData {
  std::uint32_t sequence = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;           // as sent, e.g. "17-Jul-1996 02:44:25 -0700"
  std::optional<std::int64_t> internal_date_seconds;  // the same instant, seconds since 1970 (UTC)
  std::optional<std::uint64_t> size;                  // RFC822.SIZE
  std::optional<std::string> body;                    // BODY[] (whole message); NIL gives no value
  std::optional<std::uint64_t> body_origin;           // BODY[]<origin>: `body` is the piece from there
  std::optional<std::uint64_t> modseq;                // MODSEQ (RFC 7162)
};
// The highest mod-sequence RFC 7162 allows (a positive 63-bit number); larger values are refused.
inline constexpr std::uint64_t kMaxModseq = 0x7fff'ffff'ffff'ffffULL;
// UIDs as ranges (first, last), both included; a single UID is (n, n).
using UidRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// "* VANISHED [(EARLIER)] uid-set" (RFC 7162 QRESYNC): the UIDs are gone from the mailbox.
struct VanishedData {
  bool earlier = false;
  UidRanges uids;
};
// Anything we do not interpret (ENABLED, ID, STATUS, …), kept by keyword only.
struct OtherData {
  std::string keyword;
};
using UntaggedData =
    std::variant<StatusResponse, CapabilityData, ListData, SearchData, FlagsData, CountData, FetchData, OtherData,
                 VanishedData>;
struct Untagged {
  UntaggedData data;
};

using Response = std::variant<Tagged, Untagged, Continuation>;

// Bounds on what a peer can make us buffer or recurse into.
struct Limits {
  // One line outside literals. A mailbox's UID SEARCH answer is one line: 8 MB holds a million UIDs.
  std::size_t max_line = 8 * 1024 * 1024;
  std::size_t max_literal = 64 * 1024 * 1024;       // one {n} literal
  std::size_t max_response = 80 * 1024 * 1024;      // one whole response, literals included
  std::size_t max_depth = 32;                       // parenthesised nesting
  // Flags kept of one flag list; a server may send more, they are read past and dropped.
  std::size_t max_flags = 256;
  // What one command may make the client hold until its tagged reply. FETCH bodies handed to a
  // caller as they complete are not held, but they count as responses.
  std::size_t max_command_responses = 100'000;      // untagged responses of any kind
  std::size_t max_command_bytes = 32 * 1024 * 1024;  // untagged data kept (wire size + record)
};

}  // namespace vemo::imap
