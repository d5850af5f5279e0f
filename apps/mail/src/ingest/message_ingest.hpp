// Message ingestion: raw RFC 5322 bytes (as fetched from the server or kept in the sample mailbox)
// become a MailMessage. This is the only place that parses mail; the MIME work itself is GMime's,
// wrapped in message_ingest.cpp (nothing else includes GMime headers).
//
// The work per message is bounded: MIME nesting deeper than kMaxMimeDepth and parts beyond
// kMaxMimeParts are not walked, so hostile structures end quickly with what could be read.
// Text in invalid UTF-8 or an unknown charset is decoded with replacement characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doc/mail_records.hpp"

namespace vemo::mail {

inline constexpr int kMaxMimeDepth = 32;
inline constexpr int kMaxMimeParts = 512;

// Parses a raw message into a MailMessage with the given folder and date (minutes since the epoch,
// UTC). read and starred are false, labels empty. The id derives from the Message-ID (stable), or
// is a fresh random id when the message has none. nullopt when the bytes are not a message at all.
std::optional<MailMessage> parse_message(std::string_view raw, FolderRole folder, std::int64_t date_minutes);

// What the engine knows about one fetched message besides its bytes.
struct FetchedMessageInfo {
  FolderRole folder = FolderRole::Inbox;
  bool seen = false;     // \Seen  -> read
  bool flagged = false;  // \Flagged -> starred
  std::optional<std::int64_t> date_minutes;  // the server's INTERNALDATE, when it gave one
  std::int64_t fallback_minutes = 0;         // the time the fetch started
  std::optional<std::int64_t> date_seconds;  // INTERNALDATE to the second; preferred over date_minutes
  std::uint32_t uid = 0;                     // the server's UID for the message
};

// The fetched-message rule: the date is the server's date when given, otherwise the message's own
// Date header (whole minutes, rounded toward zero, the seconds kept in `second`), otherwise the
// fallback time. read/starred come from the server's flags, uid from the server.
std::optional<MailMessage> parse_fetched_message(std::string_view raw, const FetchedMessageInfo& info);

// Where the contents of large attachments go instead of memory: an attachment whose encoded
// contents exceed `threshold` bytes (and `inline_limit` for one with a Content-ID) is decoded piece by piece into a new file in `folder`, which
// `adopt` takes over and names by its content key; the attachment then keeps that key and no bytes.
// When the file cannot be written or adopted the attachment is left without its contents.
struct PartSpill {
  std::uint64_t threshold = 0;
  std::filesystem::path folder;
  std::function<std::optional<std::string>(const std::filesystem::path& file)> adopt;
  // A part with a Content-ID (a picture an HTML body may show) stays in memory up to this size.
  std::uint64_t inline_limit = 4 * 1024 * 1024;
};

// parse_fetched_message for a message kept in a file: GMime reads the file as it walks it (the
// message is never copied whole into memory) and large attachments go through `spill`. nullopt
// when the file cannot be read or holds no message.
std::optional<MailMessage> parse_fetched_file(const std::filesystem::path& file, const FetchedMessageInfo& info,
                                              const PartSpill& spill);

}  // namespace vemo::mail
