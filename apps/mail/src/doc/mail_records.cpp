// Folder roles, message ids, thread subjects and summaries.
#include "doc/mail_records.hpp"

#include <cctype>

#include "doc/detail/unicode_text.hpp"

namespace vemo::mail {
namespace {

struct RoleNames {
  std::string_view key;
  std::string_view title;
  std::string_view mailbox;
};

// Rows are picked by the role's numeric value in names(), so their order must follow FolderRole's;
// the last row has an empty key and no default mailbox.
constexpr std::array<RoleNames, 8> kRoleNames = {{
    {"inbox", "Inbox", "INBOX"},
    {"starred", "Starred", "INBOX"},
    {"sent", "Sent", "Sent"},
    {"drafts", "Drafts", "Drafts"},
    {"archive", "Archive", "Archive"},
    {"trash", "Trash", "Trash"},
    {"junk", "Junk", "Junk"},
    {"", "Folder", ""},
}};
constexpr std::string_view kServerFolderPrefix = "imap:";

const RoleNames& names(FolderRole role) {
  auto index = static_cast<std::size_t>(role);
  // A value past the table falls back to row 0, the inbox row, so a bad role never reads out of
  // bounds.
  return kRoleNames[index < kRoleNames.size() ? index : 0];
}

// One FNV-1a pass over the bytes, starting from the caller's seed, so different seeds give
// independent hashes of the same text.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `s` is lowered, so `prefix` must already be lower-case ASCII.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view folder_role_key(FolderRole role) { return names(role).key; }
std::string_view folder_role_title(FolderRole role) { return names(role).title; }
std::string_view folder_role_default_mailbox(FolderRole role) { return names(role).mailbox; }

// Exact, case-sensitive comparison with each role's key.
std::optional<FolderRole> parse_folder_role(std::string_view key) {
  for (FolderRole role : kFolderRoles) {
    if (names(role).key == key) return role;
  }
  return std::nullopt;
}

std::string server_folder_id(std::string_view mailbox) {
  std::string id(kServerFolderPrefix);
  id += mailbox;
  return id;
}

std::optional<std::string_view> server_folder_mailbox(std::string_view folder_id) {
  // The prefix match is case-sensitive and needs at least one byte after it: "imap:" alone gives
  // nullopt, "imap:Work" gives "Work".
  if (folder_id.size() <= kServerFolderPrefix.size() || !folder_id.starts_with(kServerFolderPrefix)) return std::nullopt;
  return folder_id.substr(kServerFolderPrefix.size());
}

// A missing header, or one that is empty after trimming and stripping angle brackets, gets a
// random id, so such messages never share one.
MessageId message_id_from_header(std::optional<std::string_view> header) {
  if (!header) return Uuid::v4();
  std::string_view text = detail::trim_white_space(*header);
  while (!text.empty() && text.front() == '<') text.remove_prefix(1);
  while (!text.empty() && text.back() == '>') text.remove_suffix(1);
  if (text.empty()) return Uuid::v4();
  // Two seeds make two 64-bit hashes. h1 fills bytes 0 to 7 and h2 bytes 8 to 15, most significant
  // byte first, so one Message-ID always maps to the same id.
  const std::uint64_t h1 = fnv1a(text, 0xcbf29ce484222325ull);
  const std::uint64_t h2 = fnv1a(text, 0x0102030405060708ull);
  MessageId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<std::uint8_t>(h2 >> (56 - 8 * i));
  }
  return id;
}

std::string message_id_text(const MessageId& id) { return id.to_string(); }

std::string_view strip_reply_prefixes(std::string_view subject) {
  std::string_view s = detail::trim_leading_white_space(subject);
  // Repeats until no prefix is left, so "Re: FW:re: Hi" becomes "Hi"; trailing space is kept, and
  // thread_subject trims it.
  for (;;) {
    std::size_t cut = 0;
    for (std::string_view prefix : {"re:", "fwd:", "fw:"}) {
      if (starts_with_ascii_ci(s, prefix)) {
        cut = prefix.size();
        break;
      }
    }
    if (cut == 0) return s;
    s = detail::trim_leading_white_space(s.substr(cut));
  }
}

std::string thread_subject(std::string_view subject) {
  return std::string(detail::trim_white_space(strip_reply_prefixes(subject)));
}

std::string_view display_label(const MailAddress& address) {
  if (address.name && !address.name->empty()) return *address.name;
  return address.email;
}

std::string_view shown_subject(const MailMessage& message) {
  // A subject of only white space counts as missing.
  if (detail::trim_white_space(message.subject).empty()) return "(no subject)";
  return message.subject;
}

MessageSummary summarize(const MailMessage& message) {
  MessageSummary s;
  s.id = message_id_text(message.id);
  s.key = s.id;
  s.subject = message.subject;
  s.thread_subject = thread_subject(message.subject);
  s.labels = message.labels;
  s.attachments.reserve(message.attachments.size());
  for (const auto& a : message.attachments) {
    // The attachment is marked as having content only when it is flagged so and its bytes are
    // non-empty.
    s.attachments.push_back({a.filename, a.size, a.has_content && !a.content.empty()});
  }
  s.read = message.read;
  s.starred = message.starred;
  s.folder = message.folder;
  return s;
}

}  // namespace vemo::mail
