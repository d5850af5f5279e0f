// The in-memory mailbox of the active account: messages in first-insertion order, keyed by id,
// with folder listings, conversation threads and search. Owned by the UI thread.
//
// Every change takes a fresh value of one process-wide atomic revision counter, so views and the
// search catalogue can skip rebuilding when nothing changed, and no two models ever share a value.
// The model also keeps which message each recent change was about, so those that keep something
// derived from it can update only what changed since the revision they last saw (changes_since).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

// Takes the current value of the process-wide revision counter and advances it atomically.
std::uint64_t next_revision();

class MailboxModel {
 public:
  explicit MailboxModel(StoredConfig config = {});
  // A copy holds the same messages at the same revision (copying is not a change).
  MailboxModel(const MailboxModel& other);
  MailboxModel& operator=(const MailboxModel& other);
  MailboxModel(MailboxModel&&) noexcept = default;
  MailboxModel& operator=(MailboxModel&&) noexcept = default;

  // A copy of the active account's configuration (with the in-memory secret), or the default.
  StoredConfig config;

  const std::vector<MessageId>& order() const { return order_; }
  const std::unordered_map<MessageId, MailMessage>& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  std::uint64_t revision() const { return revision_; }
  // The revision of the last change that was more than a read, starred or labels change (a
  // message added, replaced or removed, or moved to another folder): listings other than Starred,
  // threads and anything else derived from ids, dates, subjects, links and folders stay valid
  // while it is unchanged. star_revision() is that of the last starred-flag change.
  std::uint64_t structure_revision() const { return structure_revision_; }
  std::uint64_t star_revision() const { return star_revision_; }
  const MailMessage* find(const MessageId& id) const;
  bool contains(const MessageId& id) const { return messages_.count(id) != 0; }

  // New id: appended to the order. The record replaces any previous one with that id. Bumps.
  void upsert(MailMessage message);
  // No effect (and no bump) for an unknown id or an unchanged value.
  // Custom files the message in the custom folder `custom` (ignored for the roles).
  void set_folder(const MessageId& id, FolderRole role, std::string_view custom = {});
  // set_folder for each of the messages.
  void set_folder_all(const std::vector<MessageId>& ids, FolderRole role, std::string_view custom = {});
  void set_read(const MessageId& id, bool read);
  // Flips the starred flag and gives the new value; false for an unknown id.
  bool toggle_star(const MessageId& id);
  // Bumps only when the message existed.
  void remove(const MessageId& id);
  // Removes every listed message that exists, bumping once per removal, in one pass over the order.
  void remove_all(const std::vector<MessageId>& ids);
  // In Trash: removed; elsewhere: moved to Trash; unknown: nothing.
  void delete_message(const MessageId& id);
  // Copies the values that are present; bumps once and answers true when anything changed.
  bool apply_local_state(const MessageId& id, const LocalState& state);

  // The messages that changed after `revision`, each listed once, in the order of their last
  // change. Cost proportional to the number of changes since then, not to the model's size.
  struct Changes {
    std::vector<MessageId> changed;  // added or altered, and present now
    std::vector<MessageId> removed;  // absent now (possibly added and removed since)
    // Of `changed`, those (re)inserted since: new ids appended to the order. They are the last
    // ones of order(), after every message that was there before.
    std::vector<MessageId> inserted;
  };
  // `revision` must be a value revision() had on this model (or, before a copy was made, on the
  // model it copies). nullopt when the model can't tell: a revision it never had (another model's,
  // or one this copy went past on its own), or one older than the changes it keeps (the last
  // max(4096, size()) changes at least).
  std::optional<Changes> changes_since(std::uint64_t revision) const;

  // The messages of a role, newest first; equal dates keep their order positions. Starred lists
  // starred messages outside Trash; Custom lists the custom folder `custom`. Pointers stay valid
  // until the model next changes.
  std::vector<const MailMessage*> list_folder(FolderRole role, std::string_view custom = {}) const;

  // The conversations of a role's listing, latest first. A message's thread key follows its
  // in_reply_to links through the listing up to the oldest known ancestor: that ancestor's
  // Message-ID (or id text), or the dangling in_reply_to text when the parent is not listed.
  // The result is cached per role, and recomputed only after a change that can alter it (see
  // structure_revision; the Starred role also after star changes); the reference stays valid
  // until threads is next called for the same role after such a change. A change that only takes
  // a few messages out of a listing (a move, a removal) updates that listing's cached threads in
  // place, and leaves the cached threads of listings it does not touch as they are.
  // Custom: the threads of the custom folder `custom` (one custom folder is cached at a time).
  const std::vector<MailThread>& threads(FolderRole role, std::string_view custom = {}) const;

  MessageSummary summary(const MailMessage& message) const { return summarize(message); }

  // Messages whose subject, sender label, sender address or plain-text body contains the query
  // (ASCII case-insensitive), walking newest date first (later arrivals first among equal dates);
  // `folder` nullopt means every folder but Trash. Stops once `examine_limit` messages were
  // examined or `match_limit` matched. In walk order.
  std::vector<const MailMessage*> search(std::string_view query, std::optional<FolderRole> folder,
                                         std::size_t examine_limit, std::size_t match_limit) const;

 private:
  // What a change altered, from the least to the most.
  enum class ChangeKind : std::uint8_t { flags, star, structure, insertion };
  // Takes a fresh revision for a change of the message `id` and logs it; `insertion` when the id
  // was new and appended to the order.
  void bump(const MessageId& id, ChangeKind kind);
  std::vector<MailThread> build_threads(FolderRole role, std::string_view custom) const;

  // Which listings a message belongs to (by role; the last: any custom folder).
  using Listed = std::array<bool, 8>;
  static Listed listed_in(const MailMessage& m);
  // One message's part in a structure change: its id and Message-ID as they were, and the
  // listings it was and is in.
  struct Changed {
    MessageId id;
    std::optional<std::string> message_id;
    bool replies = false;  // it has an In-Reply-To link
    Listed was{};
    Listed now{};
  };
  // After a structure change of messages that started at structure revision `before`: keeps the
  // caches the change cannot alter, takes the messages out of those they left, and drops the rest.
  // `reshaped`: their dates, subjects or links changed too.
  void carry_threads(std::uint64_t before, const std::vector<Changed>& changed, bool reshaped);
  // Takes the messages out of cached threads without a rebuild; false when that can change other
  // messages' conversations (a message that stays links to one that left), so the caller rebuilds.
  bool remove_from_threads(std::vector<MailThread>& threads, const std::vector<const Changed*>& leaving) const;
  // Moves one message; gives what changed, none when nothing did.
  std::optional<Changed> move_one(const MessageId& id, FolderRole role, std::string_view custom);
  // Conversations that keep some of their messages after a batch are put back into place one by
  // one; past this many, one rebuild costs less.
  static constexpr std::size_t kIncrementalLimit = 64;
  // Where a conversation stands in the listing: its latest date, and the insertion rank of its
  // first message in listing order.
  std::pair<Recency, std::uint64_t> thread_rank(const MailThread& thread) const;

  std::vector<MessageId> order_;
  std::unordered_map<MessageId, MailMessage> messages_;
  // order_ resolved: listings walk this instead of hashing every id (map nodes never move), with
  // the hashes of the thread links taken once at upsert, so building threads touches no text
  // unless two hashes are equal.
  struct Entry {
    MailMessage* message = nullptr;
    std::uint64_t message_id_hash = 0;
    std::uint64_t in_reply_to_hash = 0;
  };
  std::vector<Entry> ordered_;
  // Insertion ranks: they order messages as order() does, without a search through it.
  std::unordered_map<MessageId, std::uint64_t> rank_;
  std::uint64_t next_rank_ = 0;
  static Entry entry_for(MailMessage& message);
  std::vector<std::uint32_t> listing_positions(FolderRole role, std::string_view custom) const;
  std::uint64_t revision_ = 0;
  std::uint64_t structure_revision_ = 0;
  std::uint64_t star_revision_ = 0;

  // The change log: one row per revision taken, in increasing order. `log_floor_` is the
  // revision of the state just before the oldest row (the model's first revision until rows are
  // dropped, the oldest half at a time).
  struct Logged {
    std::uint64_t revision;
    MessageId id;
    bool inserted;
  };
  std::vector<Logged> log_;
  std::uint64_t log_floor_ = 0;

  struct ThreadCache {
    std::uint64_t structure_revision = 0;
    std::uint64_t star_revision = 0;
    bool valid = false;
    std::string custom;  // the custom folder listed (the Custom cache only)
    std::vector<MailThread> threads;
  };
  mutable std::array<ThreadCache, 8> thread_cache_{};
};

}  // namespace vemo::mail
