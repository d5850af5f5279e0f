// The mail records the whole client shares: addresses, attachments, messages, the seven standard
// folders, custom folders, conversation threads and the flat message summary used by search and the
// published resources. Plain value types; the mailbox model (state/mailbox_model.hpp) holds them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"

namespace vemo::mail {

// A message's identity: a 128-bit UUID derived from its Message-ID header (message_id_from_header).
using MessageId = vemo::Uuid;

// The standard folder a message belongs to. The numeric value is fixed and used everywhere;
// documents and actions use the key text instead.
enum class FolderRole : std::uint8_t {
  Inbox = 0,
  Starred = 1,  // a view over the starred flag, not a place on the server
  Sent = 2,
  Drafts = 3,
  Archive = 4,
  Trash = 5,
  Junk = 6,
  // Not one of the seven: the message is filed in a custom folder (MailMessage::custom_folder).
  Custom = 7,
};

inline constexpr std::array<FolderRole, 7> kFolderRoles = {
    FolderRole::Inbox,   FolderRole::Starred, FolderRole::Sent, FolderRole::Drafts,
    FolderRole::Archive, FolderRole::Trash,   FolderRole::Junk,
};

std::string_view folder_role_key(FolderRole role);             // "inbox" … "junk"; "" for Custom
std::string_view folder_role_title(FolderRole role);           // "Inbox" … "Junk"; "Folder" for Custom
std::string_view folder_role_default_mailbox(FolderRole role);  // "INBOX", "INBOX", "Sent", …; "" for Custom
// Exact, case-sensitive match of one of the seven keys; anything else has no role.
std::optional<FolderRole> parse_folder_role(std::string_view key);

// The custom folder that stands for a server mailbox is keyed "imap:" + the mailbox's raw name, so
// that its id never equals a role key and the mailbox can be found again from the id alone.
std::string server_folder_id(std::string_view mailbox);
// The raw mailbox name of a server folder's id; nullopt for any other id.
std::optional<std::string_view> server_folder_mailbox(std::string_view folder_id);

struct MailAddress {
  std::string email;                // empty when the header gave none
  std::optional<std::string> name;  // absent when the header gave no name or an empty one

  bool operator==(const MailAddress&) const = default;
};

struct AttachmentMeta {
  std::string filename;                     // "attachment.bin" when the part has no name
  std::string mime;                         // by the file name's extension, not the part's type
  std::vector<std::uint8_t> content;        // decoded bytes as received; empty when not delivered
  std::optional<std::string> content_key;   // absent for parsed messages
  std::uint64_t size = 0;                   // decoded size in bytes
  bool has_content = false;                 // decoded data was non-empty at parse time
  std::optional<std::string> content_id;    // the part's Content-ID, without angle brackets

  bool operator==(const AttachmentMeta&) const = default;
};

struct MailMessage {
  MailAddress sender;                       // first From address; "unknown@unknown" when none
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string subject;                      // "(no subject)" when the header is missing
  std::string text_body;                    // first plain-text body, else the text of the HTML body
  std::vector<AttachmentMeta> attachments;  // in part order
  std::vector<std::string> labels;          // empty when parsed; labels live in the document
  std::optional<std::string> message_id;    // the Message-ID header as given
  std::optional<std::string> in_reply_to;   // parent link used for threads
  std::optional<std::string> html_body;     // first non-empty HTML body
  std::vector<AttachmentMeta> inline_parts; // pictures the HTML body shows by Content-ID; not attachments
  MessageId id;
  std::int64_t date = 0;                    // minutes since the Unix epoch, UTC
  std::int8_t second = 0;                   // seconds past `date` (negative before 1970: `date` rounds toward zero)
  std::uint32_t uid = 0;                    // the server's UID in its folder; 0 when the message is not from a server
  bool read = false;
  bool starred = false;
  FolderRole folder = FolderRole::Inbox;
  std::string custom_folder;                // the custom folder's id when folder is Custom, else empty
  std::optional<std::string> references;    // the References header's identifiers, space-separated
  // The Date header (minutes since the Unix epoch, UTC) that the list and reader show; none when it
  // is missing or unparsable, and then they show `date`, which stays the arrival order's key.
  std::optional<std::int64_t> header_date;

  bool operator==(const MailMessage&) const = default;
};

// The time shown for a message: its Date header, else its arrival.
inline std::int64_t shown_date(const MailMessage& m) { return m.header_date.value_or(m.date); }

// Listings order messages by this key: the time to the second, then the server's UID (a later
// arrival in the same second has the higher UID).
struct Recency {
  std::int64_t seconds = 0;
  std::uint32_t uid = 0;
  auto operator<=>(const Recency&) const = default;
};
inline Recency recency(const MailMessage& m) { return {m.date * 60 + m.second, m.uid}; }

// A custom folder; it exists only as an entry of the document's "folders" map.
struct MailFolder {
  std::string id;    // 1–128 characters, the entry's key
  std::string name;  // 1–96 characters, the display name

  bool operator==(const MailFolder&) const = default;
};

// A mailbox the server lists, as the sidebar shows it. The engine lists them parents first, each
// level's children in name order; a level the server left out is filled in as not selectable.
struct ServerFolder {
  std::string mailbox;             // the raw name, as commands send it back
  std::string name;                // the last level, decoded from modified UTF-7
  std::string path;                // every level, decoded, joined by " / "
  std::size_t depth = 0;           // levels above this one
  std::optional<FolderRole> role;  // the standard folder it is (by special-use flag or default name)
  bool selectable = true;          // false for \Noselect and \NonExistent

  bool operator==(const ServerFolder&) const = default;
};

// One conversation of a folder listing.
struct MailThread {
  std::string key;             // see MailboxModel::threads
  std::string subject;         // thread subject of the oldest message
  std::vector<MessageId> ids;  // oldest first

  bool operator==(const MailThread&) const = default;
};

struct AttachmentSummary {
  std::string filename;
  std::uint64_t size = 0;
  bool available = false;  // has_content and the content is non-empty

  bool operator==(const AttachmentSummary&) const = default;
};

struct MessageSummary {
  std::string id;   // id text
  std::string key;  // the id text again
  std::string subject;
  std::string thread_subject;
  std::vector<std::string> labels;
  std::vector<AttachmentSummary> attachments;
  bool read = false;
  bool starred = false;
  FolderRole folder = FolderRole::Inbox;

  bool operator==(const MessageSummary&) const = default;
};

// What the local document holds for one message; absent values are left alone when applied.
struct LocalState {
  std::optional<bool> read;
  std::optional<bool> starred;
  std::optional<FolderRole> folder;
  std::optional<std::vector<std::string>> labels;
  std::string custom_folder;  // the custom folder's id when folder is Custom

  bool operator==(const LocalState&) const = default;
};

// The id of a parsed message. The header text is trimmed and stripped of every leading "<" and
// trailing ">"; two 64-bit FNV-1a hashes of the rest (offsets 0xcbf29ce484222325 and
// 0x0102030405060708) give the 16 bytes, big-endian, with no version or variant bits. A missing or
// empty header gives a fresh random (version 4) id, so such a message gets a new id on every parse.
MessageId message_id_from_header(std::optional<std::string_view> header);

// The lower-case hyphenated form used in document keys, control identifiers and resource addresses.
std::string message_id_text(const MessageId& id);

// The subject without leading white space and without every leading "re:", "fwd:" or "fw:" (any
// letter case), the white space after each trimmed. A view into `subject`.
std::string_view strip_reply_prefixes(std::string_view subject);
// The same, also without trailing white space: the subject that groups a conversation.
std::string thread_subject(std::string_view subject);

// The sender's name when present and not empty, otherwise the address.
std::string_view display_label(const MailAddress& address);

// The subject as the window shows it (list row, reader, accessibility labels): "(no subject)"
// when it is empty or only white space.
std::string_view shown_subject(const MailMessage& message);

// The flat summary of a message (search, published resources).
MessageSummary summarize(const MailMessage& message);

}  // namespace vemo::mail
