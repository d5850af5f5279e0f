// The mail client's side of the platform search catalogue: keeps the catalogue filled with one
// entry per standard folder and one per message outside Trash, brought up to date from the
// mailbox model whenever its revision changes (visiting only the messages that changed since the
// last refresh), and resolves query results back to messages and folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "doc/mail_records.hpp"

#include "search/search_catalog.hpp"


namespace vemo::mail {

class MailboxModel;

// One query result, resolved from its catalogue address.
struct MailSearchHit {
  enum class Kind { Message, Folder };
  Kind kind = Kind::Message;
  Uuid message;                            // for Message
  FolderRole folder = FolderRole::Inbox;   // for Folder
};

class MailSearchIndex {
 public:
  // The catalogue is the platform's; it must outlive this object.
  explicit MailSearchIndex(vemo::ui::SearchCatalog& catalog);

  // Replaces the catalogue's contents from the model unless it already holds the model's
  // revision. On failure the previous contents stay, the error text ("Mail search could not
  // replace its catalogue: " + cause) is kept as the status and returned; the next call retries.
  std::optional<std::string> refresh(const MailboxModel& model);

  // The recorded replacement error, while there is one (the "mail.search-status" resource).
  const std::optional<std::string>& status_error() const { return status_error_; }

  // The first page (SearchCatalog::kPageSize, 256) of matches for the trimmed query; addresses that name neither a message
  // nor a standard folder are dropped.
  std::vector<MailSearchHit> query(std::string_view text) const;

 private:
  // What the last build knew of one message, one slot per model message in model order (Trash
  // included, so a message moved out of it keeps its place), plus slots left by removed messages.
  // The body's hash is kept with a cheap signature of the body (length, buffer, first and last
  // bytes) so the body is rehashed only when the signature changes.
  struct Known {
    Uuid id;
    std::string address;  // set once the message is first listed
    std::uint64_t body_signature = 0;
    std::uint64_t body_hash = 0;
    std::uint64_t fingerprint = 0;  // of the whole entry, its address included
    bool listed = false;            // outside Trash: in the catalogue
    bool live = true;               // false: the slot of a removed message
    std::size_t key = 0;            // listed: its place in keys_
  };

  // Brings the slots up to date from the model's changes since the indexed revision; false
  // (having changed nothing) when the model can't tell or so much changed that a rebuild is
  // cheaper.
  bool update_known(const MailboxModel& model);
  // Rebuilds the slots from the whole model, carrying over the body hashes.
  void rebuild_known(const MailboxModel& model);
  // Describes a live slot's message; `changed`: rehash the body whatever its signature.
  void describe(Known& known, const MailMessage& message, bool changed);

  vemo::ui::SearchCatalog* catalog_;
  std::optional<std::uint64_t> indexed_revision_;  // what the catalogue holds
  std::optional<std::uint64_t> known_revision_;    // what the slots describe
  std::optional<std::string> status_error_;
  std::vector<Known> known_;
  std::unordered_map<Uuid, std::size_t> slot_of_;  // live slots
  std::size_t dead_slots_ = 0;
  // What the catalogue is given: the folders, then the listed slots in order (addresses viewed in
  // the slots). Kept between refreshes: a change that lists or unlists nothing only rewrites the
  // fingerprint in place; anything else marks the keys for rebuilding.
  std::vector<vemo::ui::SearchEntryKey> keys_;
  std::vector<std::size_t> key_slots_;  // slot of each message key
  bool keys_stale_ = true;
  void rebuild_keys();
};

// "mail.message:<id>" or "mail.folder:<key>" to a hit; nullopt for any other address.
std::optional<MailSearchHit> resolve_search_address(std::string_view address);

}  // namespace vemo::mail
