// Mailbox changes (MailAction) and navigation/open operations (MailOperation): small tagged values
// with a JSON form, the input cleaning applied before an action touches the document, and the
// application of an action to the local document.
//
// JSON form: a variant without fields is the bare string of its name ("DiscardDraft"); a variant
// with fields is an object with exactly one key, the variant name, whose value is the fields
// object ({"SetRead": {"ids": ["…"], "read": true}}) or an array of the fields in order. Unknown
// keys inside the fields are ignored, a missing field is an error naming it, an unknown variant
// name is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"

namespace vemo::qdoc {
class Document;
}

namespace vemo::mail {

struct MailAction {
  struct SetRead {
    std::vector<std::string> ids;
    bool read = false;
    bool operator==(const SetRead&) const = default;
  };
  struct SetStarred {
    std::vector<std::string> ids;
    bool starred = false;
    bool operator==(const SetStarred&) const = default;
  };
  struct Move {
    std::vector<std::string> ids;
    std::string folder;  // a FolderRole key or a custom folder's id; anything else is ignored when applied
    bool operator==(const Move&) const = default;
  };
  struct Purge {
    std::vector<std::string> ids;
    bool operator==(const Purge&) const = default;
  };
  struct AddLabel {
    std::vector<std::string> ids;
    std::string label;
    bool operator==(const AddLabel&) const = default;
  };
  struct RemoveLabel {
    std::vector<std::string> ids;
    std::string label;
    bool operator==(const RemoveLabel&) const = default;
  };
  struct CreateFolder {
    std::string id;
    std::string name;
    bool operator==(const CreateFolder&) const = default;
  };
  struct RenameFolder {
    std::string id;
    std::string name;
    bool operator==(const RenameFolder&) const = default;
  };
  struct DeleteFolder {
    std::string id;
    bool operator==(const DeleteFolder&) const = default;
  };
  struct SaveDraft {
    DraftData draft;
    bool operator==(const SaveDraft&) const = default;
  };
  struct DiscardDraft {
    bool operator==(const DiscardDraft&) const = default;
  };

  // The index is the numeric tag.
  using Value = std::variant<SetRead, SetStarred, Move, Purge, AddLabel, RemoveLabel, CreateFolder,
                             RenameFolder, DeleteFolder, SaveDraft, DiscardDraft>;
  Value value;

  std::string_view name() const;  // the variant name, e.g. "SetRead"
  bool operator==(const MailAction&) const = default;
};

struct MailOperation {
  struct ComposeNew {
    bool operator==(const ComposeNew&) const = default;
  };
  struct RefreshCurrentFolder {
    bool operator==(const RefreshCurrentFolder&) const = default;
  };
  struct RevealFolder {
    std::string folder;  // a FolderRole key or a custom folder id
    bool operator==(const RevealFolder&) const = default;
  };
  struct RevealAccount {
    std::string id;  // account identifier text
    bool operator==(const RevealAccount&) const = default;
  };
  struct RevealMessage {
    std::string id;  // message id text
    bool operator==(const RevealMessage&) const = default;
  };
  struct InspectMessage {
    std::string id;
    bool operator==(const InspectMessage&) const = default;
  };
  struct Reply {
    std::string id;
    bool operator==(const Reply&) const = default;
  };
  struct ReplyAll {
    std::string id;
    bool operator==(const ReplyAll&) const = default;
  };
  struct Forward {
    std::string id;
    bool operator==(const Forward&) const = default;
  };
  struct RevealDraft {
    bool operator==(const RevealDraft&) const = default;
  };
  struct SaveAttachment {
    std::string message_id;
    std::uint64_t index = 0;  // position in the message's attachment list, from 0
    bool operator==(const SaveAttachment&) const = default;
  };
  struct PrepareCalendarInvitation {
    std::string to;
    std::string subject;
    std::string body;
    std::string calendar_ics;
    bool operator==(const PrepareCalendarInvitation&) const = default;
  };

  using Value = std::variant<ComposeNew, RefreshCurrentFolder, RevealFolder, RevealAccount, RevealMessage,
                             InspectMessage, Reply, ReplyAll, Forward, RevealDraft, SaveAttachment,
                             PrepareCalendarInvitation>;
  Value value;

  std::string_view name() const;
  bool operator==(const MailOperation&) const = default;
};

// Action kinds under which the two types travel through the action runtime.
inline constexpr std::string_view kMailActionKind = "mail.action";
inline constexpr std::string_view kMailOperationKind = "mail.operation";

// Compact JSON. Encoding cannot fail.
std::string encode_mail_action(const MailAction& action);
Result<MailAction> decode_mail_action(std::string_view json);
std::string encode_mail_operation(const MailOperation& operation);
Result<MailOperation> decode_mail_operation(std::string_view json);

// Input cleaning. Nothing is rejected for length; it is cut.
inline constexpr std::size_t kMaxIdChars = 128;
inline constexpr std::size_t kMaxActionIds = 256;
// Each id trimmed; empty ids and ids longer than 128 characters dropped; repeats dropped after the
// first; at most the first 256 survivors.
std::vector<std::string> clean_message_ids(const std::vector<std::string>& ids);
// Trims surrounding white space, drops control characters (U+0000–U+001F, U+007F–U+009F) except
// tab, line feed and carriage return when multi_line, and keeps at most `limit` characters.
// Invalid UTF-8 sequences become U+FFFD.
std::string bounded_text(std::string_view text, std::size_t limit, bool multi_line);
// The SaveDraft cleaning: recipients (8192) and subject (998) single-line, bodies (262144)
// multi-line, only an acceptable invitation, attachments by the draft attachment rule.
inline constexpr std::size_t kMaxDraftRecipientChars = 8192;
inline constexpr std::size_t kMaxDraftSubjectChars = 998;
inline constexpr std::size_t kMaxDraftBodyChars = 262144;
DraftData clean_draft(const DraftData& draft);
// Whether the cleaning keeps all of the draft's recipients, subject and text body (cutting them
// would lose what the user wrote).
bool draft_within_limits(const DraftData& draft);

// The only failure of apply_mail_action (a Purge that is refused).
inline constexpr std::string_view kPurgeRefused =
    "every message must still be present in Trash before permanent deletion";

// Cleans the action's inputs and records it in the local document as one change. Ids not present
// in the document are skipped. Only Purge is refused (kPurgeRefused), and then nothing is changed;
// a document that cannot store the change is an error too. The signature is the action registry's:
//   registry.register_kind<MailAction>("mail.action", decode_mail_action, apply_mail_action);
Result<void> apply_mail_action(const MailAction& action, qdoc::Document& document);

}  // namespace vemo::mail
