// The IMAP tasks of the engine (list folders, fetch, resynchronise or page back through a folder,
// watch it, write flags, move, purge) and
// the session opening they share. Each task opens its own connection, logs in, works, logs out
// and closes; nothing is kept between tasks. Errors are the sentences the user sees.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "cache/mail_cache.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "imap/client.hpp"
#include "net/client_config.hpp"
#include "oauth/credentials.hpp"
#include "qdoc/blobstore.hpp"

namespace vemo::mail {

// At most this many messages per fetch: the highest UIDs the search returns.
inline constexpr std::size_t kFetchWindow = 50;
// What the messages of one fetch may hold together once ingested (text, HTML and attachment
// contents): they are all kept until the fetch ends, so 50 messages of the largest size a
// response may carry would otherwise take gigabytes.
inline constexpr std::size_t kMaxFetchBytes = 256 * 1024 * 1024;
// Messages larger than this are fetched in pieces into a file and read from there, their large
// attachments going to the blob store as they are decoded, so that no such message is ever held
// whole in memory.
inline constexpr std::uint64_t kLargeMessageBytes = 1024 * 1024;
inline constexpr std::uint32_t kFetchPieceBytes = 1024 * 1024;
// Attachments whose encoded contents are larger than this go to the blob store.
inline constexpr std::uint64_t kSpillPartBytes = 256 * 1024;
// A message larger than this is not fetched at all.
inline constexpr std::uint64_t kMaxMessageBytes = 1024ull * 1024 * 1024;

// `executor` must run one handler at a time (a strand): each task's connection and its deadlines
// share it.
struct ImapTaskContext {
  asio::any_io_executor executor;
  std::shared_ptr<imap::TlsContext> tls;
  imap::Timeouts timeouts;
  imap::Limits limits;
  std::size_t max_fetch_bytes = kMaxFetchBytes;
  // Where large messages are fetched to (the blob store's incoming folder) and their large
  // attachments kept; none: every message is fetched whole into memory. A message's file stays
  // until the fetch that wanted it succeeds, so a fetch that failed goes on where it stopped.
  std::shared_ptr<const qdoc::BlobStore> blobs;
  std::uint64_t large_message_bytes = kLargeMessageBytes;
  std::uint32_t piece_bytes = kFetchPieceBytes;
  std::uint64_t spill_part_bytes = kSpillPartBytes;
  std::uint64_t max_message_bytes = kMaxMessageBytes;
};

// The IMAP library's TLS context following the platform's client configuration.
Result<std::shared_ptr<imap::TlsContext>> imap_tls_context(std::shared_ptr<const net::ClientConfig> config);

// The server mailbox and search key of a role by default (the application passes the mailbox the
// server's folder list gives a role, when it has one).
std::string_view role_mailbox(FolderRole role);
imap::SearchKey role_search_key(FolderRole role);
// Where a message is on the server when no mailbox is given: its custom folder's mailbox, or its
// role's default.
std::string message_mailbox(const MailMessage& message);

// Arguments are taken by value: every task owns what it works on.
asio::awaitable<Result<std::unique_ptr<imap::Client>>> open_session(ImapTaskContext ctx, StoredConfig config,
                                                                    Credential credential);
// An empty `mailbox` below means the default: role_mailbox of the role, message_mailbox of the
// message.
asio::awaitable<Result<std::vector<ServerFolder>>> list_folders(ImapTaskContext ctx, StoredConfig config,
                                                                Credential credential);
// Role Custom files the messages under server_folder_id(mailbox).
asio::awaitable<Result<std::vector<MailMessage>>> fetch_folder(ImapTaskContext ctx, StoredConfig config,
                                                               Credential credential, FolderRole role,
                                                               std::string mailbox = {});
// What a resynchronisation against the cache found: new messages (bodies fetched now), cached
// messages whose flags the server changed, and cached messages the mailbox no longer has.
struct FolderSync {
  std::vector<MailMessage> messages;
  struct Flags {
    MessageId id;
    bool read = false;
    bool starred = false;
  };
  std::vector<Flags> flags;
  std::vector<MessageId> vanished;
};
// Brings the cache of `mailbox` up to date with the server and reports the difference. Uses
// QRESYNC (changed flags and vanished UIDs while selecting) when the server has it, CONDSTORE
// (flags changed since the cached modification sequence, a UID search for what is gone) when it
// has only that, and otherwise the flags of every cached UID. Bodies are fetched only for UIDs above
// the highest cached one, the newest 50 of them; a changed UIDVALIDITY forgets the folder first.
asio::awaitable<Result<FolderSync>> sync_folder(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                                FolderRole role, std::string mailbox, std::shared_ptr<MailCache> cache);
// The next older messages of `mailbox`: the newest 50 of the UIDs the server lists for the role
// that the cache does not hold (those below `below_uid` when there is no cache), added to the
// cache; `complete` when no more remain after them. A folder whose UIDVALIDITY changed since the
// last sync fails (its next sync rebuilds it).
struct OlderFetch {
  std::vector<MailMessage> messages;
  bool complete = false;
};
asio::awaitable<Result<OlderFetch>> fetch_older(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                                FolderRole role, std::string mailbox, std::uint32_t below_uid,
                                                std::shared_ptr<MailCache> cache);
// What SELECT tells of a mailbox's state; another value than at the last opening means mail
// came, went or changed flags meanwhile (the mod-sequence is 0 without CONDSTORE).
struct MailboxState {
  std::string mailbox;  // the server mailbox watched
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t exists = 0;
  std::uint64_t highest_modseq = 0;

  bool operator==(const MailboxState&) const = default;
};
// One IDLE connection on `mailbox`: opens a session, selects, then idles (renewed every `renewal`)
// and calls `changed` whenever the server reports a change, until `stopped()` holds. `attach` gets
// the client once it is selected (and nullptr when it goes), so that a stop can interrupt the
// IDLE. `connected` is called once the mailbox is selected with its state, and answers whether
// the mailbox may have changed since the watch last saw it (`changed` is then called at once).
// Fails when the connection fails, the server has no IDLE (the error then says so), or an IDLE's
// end is not answered within the command time-out.
struct WatchHooks {
  std::function<bool()> stopped;
  std::function<void(imap::Client*)> attach;
  std::function<bool(const MailboxState&)> connected;
  std::function<void()> changed;
};
inline constexpr std::string_view kNoIdle = "the server does not support IDLE";
asio::awaitable<Result<void>> watch_mailbox(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                            FolderRole role, std::string mailbox, std::chrono::milliseconds renewal,
                                            WatchHooks hooks);
asio::awaitable<Result<void>> write_flags(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                          MailMessage message, std::string mailbox = {});
asio::awaitable<Result<void>> move_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                           MailMessage message, FolderRole target, std::string mailbox = {},
                                           std::string target_mailbox = {});
asio::awaitable<Result<void>> purge_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                            MailMessage message, std::string mailbox = {});

// The most one APPEND carries: a draft's attachments (128 MiB) base64-encoded, with its text.
inline constexpr std::size_t kMaxAppendBytes = 192u * 1024 * 1024;
// Stores `message` in `mailbox` (the role's default when empty): Sent copies flagged \Seen,
// drafts \Seen \Draft. For Drafts, every other copy with the same `message_id` is then deleted
// (UID EXPUNGE of those UIDs alone; without UIDPLUS they stay marked \Deleted), so the draft
// saved last is the one the server keeps. A mailbox the server does not have is not created.
asio::awaitable<Result<void>> append_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                             FolderRole role, std::string mailbox, std::string message,
                                             std::string message_id);

}  // namespace vemo::mail
