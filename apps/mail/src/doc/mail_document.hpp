// The schema of the local replicated document in which the client records every local change, and
// the operations it performs on it. The root map holds:
//
//   "flags"    map   <id text> -> map { "read": bool, "starred": bool, "folder": role key or the id
//                                         of a "folders" entry (a custom folder),
//                                         "labels": list of text (insertion order, no duplicates) }
//   "messages" map   <id text> -> map { "present": bool, "purged": bool }
//   "folders"  map   custom folder id -> display name (text)
//   "draft"    map   "to" "cc" "bcc" "subject" "body" "html_body" "calendar_ics" (texts),
//                    "attachments" (JSON array of DraftAttachment, as text), "in_reply_to" and
//                    "references" (the Message-IDs of the message answered and of its thread)
//   "drafts"   map   <id text> -> map { the "draft" keys, "message_id": the Message-ID of its copy in
//                                   the server's Drafts, "account": e-mail, "stored": bool (the
//                                   server holds this version) }: every saved draft
//   "appends"  map   <key> -> map { "account": the account's e-mail, "folder": role key ("sent"),
//                                   "content": the bytes' key in the engine's outgoing store,
//                                   "message_id": the Message-ID header, "subject": text }
//                    a message to be stored on the server (the copy of a sent message) that the
//                    server has not confirmed yet; removed once it has
//   "changes"  map   <id text>/<kind> -> map { "account", "kind" ("flags", "move", "purge"), "order":
//                                   integer, "id": the id text, "request": the id of the try under way, "message_id",
//                                   "subject", "folder" (role key; "" with "custom_folder"),
//                                   "custom_folder", "mailbox", "read": bool, "starred": bool,
//                                   "target", "target_folder", "target_mailbox" (moves) }
//                    a change of a message made here that its server has not confirmed yet;
//                    removed once it has (or refused it for good)
//
// A value of the wrong type under any key reads as absent. Maps and lists are created on first
// write ("ensure"): when the key is absent or holds anything but an object of the wanted kind, a
// new empty one is put there. Reads never fail; a purge is a tombstone that keeps a message hidden
// for the life of the document. Message ids are the lower-case hyphenated id texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"

namespace vemo::qdoc {
class Document;
}

namespace vemo::mail {

// A view of a replicated document through the mail schema. Holds a reference; the document must
// outlive it. Cheap to construct per use.
class MailDocument {
 public:
  explicit MailDocument(qdoc::Document& doc) : doc_(doc) {}

  qdoc::Document& document() const { return doc_; }

  // Flags. Getters give nullopt when "flags", the entry or the value is missing or mistyped.
  std::optional<bool> get_read(std::string_view id) const;
  std::optional<bool> get_starred(std::string_view id) const;
  // A role key gives its role; the id of a "folders" entry gives Custom (local_state has the id);
  // anything else nullopt.
  std::optional<FolderRole> get_folder(std::string_view id) const;
  std::vector<std::string> get_labels(std::string_view id) const;   // text elements, in order
  // Everything the "flags" entry holds (values of the wrong type absent); nullopt without an entry.
  std::optional<LocalState> local_state(std::string_view id) const;
  void set_read(std::string_view id, bool read);
  void set_starred(std::string_view id, bool starred);
  // Custom writes `custom_folder` (nothing when it is empty).
  void set_folder(std::string_view id, FolderRole role, std::string_view custom_folder = {});
  // Nothing for an empty label; no second copy of an exactly equal (case-sensitive) label.
  void add_label(std::string_view id, std::string_view label);
  // Deletes the first element equal to the label, if any.
  void remove_label(std::string_view id, std::string_view label);

  // What applying the document over the model needs of one message.
  struct MessageRecord {
    bool withdrawn = false;
    bool present = false;             // a "messages" entry marked present (and not withdrawn)
    std::optional<LocalState> state;  // nullopt without a "flags" entry
    // What seed_from_message would leave unchanged: present, with read, starred and folder.
    bool seeded() const { return present && state && state->read && state->starred && state->folder; }
  };
  // The records of many messages in one go (the top-level maps are looked up once).
  std::vector<MessageRecord> message_records(const std::vector<MessageId>& ids) const;

  // Presence and tombstones.
  void mark_present(std::string_view id);  // nothing for an empty id; never clears a purge
  void purge(std::string_view id);         // "purged" = true, "present" = false
  // With a "messages" entry: present and not purged. Without one: whether a "flags" entry exists.
  bool is_present(std::string_view id) const;
  // A "messages" entry that is purged or explicitly not present.
  bool is_withdrawn(std::string_view id) const;

  // Custom folders.
  std::vector<std::string> custom_folders() const;  // keys, ascending byte order
  std::vector<MailFolder> custom_folder_entries() const;  // the same, with their names
  bool has_custom_folder(std::string_view id) const;
  void create_folder(std::string_view id, std::string_view name);  // nothing for an empty id
  void rename_folder(std::string_view id, std::string_view name);  // only an existing entry
  void delete_folder(std::string_view id);

  // The draft. load_draft keeps only an acceptable invitation and cleans the attachments by the
  // draft attachment rule; save_draft replaces every field, deleting a stored "html_body",
  // invitation or threading when the draft has none. save_draft reports a storage failure:
  // a draft the user was told is saved must really be on disk.
  DraftData load_draft() const;
  Result<void> save_draft(const DraftData& draft);
  void clear_draft();

  // Every saved draft, each under its own key (the id text of its Drafts-folder message): the
  // draft, the Message-ID its server copy carries, its account, and whether the server holds this
  // version. Saving one never touches another. An entry without a Message-ID is left out.
  struct StoredDraft {
    std::string key;
    DraftData draft;
    std::string message_id;
    std::string account;
    bool stored = false;
  };
  std::vector<StoredDraft> stored_drafts() const;
  // Whether drafts have ever been kept this way ("drafts" exists); until then the Drafts folder
  // shows the document's draft alone.
  bool keeps_stored_drafts() const;
  std::optional<StoredDraft> stored_draft(std::string_view key) const;
  Result<void> save_stored_draft(const StoredDraft& draft);
  void mark_draft_stored(std::string_view key);
  void remove_stored_draft(std::string_view key);

  // Messages waiting to be stored on the server (APPEND). The key is the content key; an entry
  // missing its account or content, or with a folder that is no role, is left out.
  struct PendingAppend {
    std::string key;
    std::string account;
    FolderRole folder = FolderRole::Sent;
    std::string content;
    std::string message_id;
    std::string subject;
    bool operator==(const PendingAppend&) const = default;
  };
  std::vector<PendingAppend> pending_appends() const;
  // Reports a storage failure: what the user was told is kept must really be on disk.
  Result<void> add_pending_append(const PendingAppend& append);
  void remove_pending_append(std::string_view key);

  // Changes of messages made here (flags, moves, permanent deletions) that the server has not
  // confirmed yet, kept so that they reach it after a restart too. One entry per message and kind
  // of change: a newer change of the same kind replaces the older one (its latest intent) and comes
  // last in the order. An entry missing its account, id or Message-ID, or with a folder that is no
  // role, is left out.
  enum class ChangeKind : std::uint8_t { flags, move, purge };
  struct PendingChange {
    std::string account;
    ChangeKind kind = ChangeKind::flags;
    std::int64_t order = 0;  // set by record_change
    std::string request;     // the request id text of the try under way
    std::string id;          // the message's id text
    std::string message_id;  // its Message-ID header
    std::string subject;
    FolderRole folder = FolderRole::Inbox;  // where it is on the server (before a move)
    std::string custom_folder;
    std::string mailbox;
    bool read = false;
    bool starred = false;
    FolderRole target = FolderRole::Inbox;  // a move's target
    std::string target_folder;
    std::string target_mailbox;
    bool operator==(const PendingChange&) const = default;
  };
  // Oldest first.
  std::vector<PendingChange> pending_changes() const;
  // Reports a storage failure: a change the window shows must not live only in memory.
  Result<void> record_change(const PendingChange& change);
  // The change is being tried again under another request id.
  void set_change_request(std::string_view id, ChangeKind kind, std::string_view request);
  // Removes the change when its entry is still the one `request` carried (a newer change of the
  // same kind stays).
  void remove_change(std::string_view id, ChangeKind kind, std::string_view request);
  void remove_changes_of(std::string_view account);

  // Records a message that arrived from the server: marks it present and fills in read, starred
  // and folder only where the document holds no value yet (local decisions win).
  void seed_from_message(const MailMessage& message);

 private:
  qdoc::Document& doc_;
};

}  // namespace vemo::mail
