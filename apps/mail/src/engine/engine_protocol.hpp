// The command/event protocol between the application and the "mail-engine" worker.
//
// The application posts EngineCommands into one unbounded channel and drains EngineEvents from a
// second one. Each command carries a random version-4 request id; every event that answers it
// carries the same id byte for byte. The receiver relies on:
//   1. every command produces exactly one Finished, the last event with its request id;
//   2. Failed precedes Finished and is never followed by a success event of the same command;
//   3. for Connect, Connected comes before FolderList;
//   4. events of different commands never interleave (commands run one at a time).
// Commands 2–4 (SyncFlags, MoveMessage, PurgeMessage) report success only through a Finished
// without a preceding Failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "validate/error_classification.hpp"

namespace vemo::mail {

// The index of the EngineCommand alternative; Failed and Finished carry it as one byte.
enum class CommandKind : std::uint8_t {
  connect = 0,
  fetch_folder = 1,
  sync_flags = 2,
  move_message = 3,
  purge_message = 4,
  send_message = 5,
  sign_in = 6,
  watch_folder = 7,
  fetch_older = 8,
  end_watch = 9,
  forget_account = 10,
  append_message = 11,
};

// Stage labels of Failed events: "connect", "fetch", "flag", "move", "purge", "smtp", "oauth",
// "watch", "cache", "append" (plus "offline" and "send", used by the offline backend); FetchOlder fails as
// "fetch", EndWatch as "watch" and ForgetAccount as "cache".
std::string_view stage_label(CommandKind kind);

// The Failed message of an AppendMessage whose bytes are no longer in the outgoing store (the
// engine removes them once the server has the message): there is nothing left to store.
inline constexpr std::string_view kAppendCopyMissing = "the copy of this message kept for the server is missing or damaged";

// The OAuth provider of a SignIn command, one byte on the wire of the protocol.
enum class SignInProvider : std::uint8_t { google = 0, microsoft = 1 };

// Commands 0–5 carry a full copy of the account's configuration including the in-memory password.
struct EngineCommand {
  struct Connect {
    StoredConfig config;
    Uuid request_id;
  };
  // Server mailboxes: an empty `mailbox` (or `target_mailbox`) means the role's default mailbox,
  // or, for a message in a custom folder, the mailbox its folder id names. The application fills
  // them in from the server's folder list (which mailbox plays each role) before sending.
  struct FetchFolder {
    StoredConfig config;
    Uuid request_id;
    FolderRole role;      // Custom: the messages are filed under server_folder_id(mailbox)
    std::string mailbox;
  };
  struct SyncFlags {
    StoredConfig config;
    MailMessage message;  // already carries its new read and starred state
    Uuid request_id;
    std::string mailbox;  // where the message is on the server
  };
  struct MoveMessage {
    StoredConfig config;
    MailMessage message;  // as it was before the move
    Uuid request_id;
    FolderRole target;
    std::string mailbox;         // where the message is on the server
    std::string target_mailbox;  // where it goes
    std::string target_folder;   // the custom folder's id when target is Custom
  };
  struct PurgeMessage {
    StoredConfig config;
    MailMessage message;
    Uuid request_id;
    std::string mailbox;  // where the message is on the server
  };
  struct SendMessage {
    StoredConfig config;
    DraftData draft;
    Uuid request_id;
  };
  struct SignIn {
    std::string address;     // the account e-mail; also the vault key of the tokens
    std::string login_hint;  // passed to the authorization request
    Uuid request_id;
    SignInProvider provider;
  };

  // Keeps an IMAP IDLE connection on the mailbox and reports FolderChanged whenever the server
  // says it changed, until another WatchFolder of the same account and `slot` replaces it or the
  // engine stops; only then does Finished come. A dropped connection is opened again with backoff
  // (WatchState tells when it is lost and back). Without IDLE on the server it fails at once.
  struct WatchFolder {
    StoredConfig config;
    Uuid request_id;
    FolderRole role;
    std::string mailbox;
    std::string slot;  // "inbox" or "open": the Inbox's watch and the open folder's
  };

  // Fetches the next older messages of a folder: the newest 50 of those the server has and the
  // account's cache does not (so mail that arrived faster than a sync took it is reached too), or,
  // without a cache, the newest 50 below `below_uid`. OlderMessages answers.
  struct FetchOlder {
    StoredConfig config;
    Uuid request_id;
    FolderRole role;
    std::string mailbox;
    std::uint32_t below_uid = 0;  // the lowest UID the application holds of the folder; 0: none
  };

  // Ends the watches these WatchFolder requests started (each one's Finished then comes), also one
  // whose command the engine has not started yet; Finished answers at once. The application ends
  // a watch when its account is no longer the active one or its folder is no longer open.
  struct EndWatch {
    std::vector<Uuid> watches;
    Uuid request_id;
  };

  // The account was removed: its offline cache is closed and its files deleted (on the account's
  // refresh lane, so after a sync of it that still runs). The address, server and user name name
  // the file; no password is carried. Failed (stage "cache") when a file could not be deleted.
  struct ForgetAccount {
    StoredConfig config;
    Uuid request_id;
  };

  // Stores a whole message in a server mailbox (APPEND), on the account's replay lane: the copy of
  // a sent message in Sent (flagged \Seen), or a saved draft in Drafts (\Seen \Draft), after which
  // every other copy in Drafts with the same Message-ID is deleted, so a draft saved again replaces
  // its earlier copy. The bytes are read from the engine's outgoing store by `content_key` (what
  // MessageSent reported). Success is a Finished without Failed (stage "append").
  struct AppendMessage {
    StoredConfig config;
    Uuid request_id;
    FolderRole role;          // Sent or Drafts
    std::string mailbox;      // empty: the role's default mailbox
    std::string content_key;  // the 64 hex digits of the bytes in the outgoing store
    std::string message_id;   // the message's Message-ID header
    std::string subject = {}; // for the status line only
    // A saved draft: the bytes are built from it here (with `message_id`), not read from the store.
    std::optional<DraftData> draft = {};
  };

  using Variant = std::variant<Connect, FetchFolder, SyncFlags, MoveMessage, PurgeMessage, SendMessage, SignIn,
                               WatchFolder, FetchOlder, EndWatch, ForgetAccount, AppendMessage>;
  Variant value;

  // Constructors that draw a fresh request id.
  static EngineCommand connect(StoredConfig config);
  static EngineCommand fetch_folder(StoredConfig config, FolderRole role, std::string custom_folder = {});
  static EngineCommand sync_flags(StoredConfig config, MailMessage message);
  static EngineCommand move_message(StoredConfig config, MailMessage message, FolderRole target,
                                    std::string target_folder = {});
  static EngineCommand purge_message(StoredConfig config, MailMessage message);
  static EngineCommand send_message(StoredConfig config, DraftData draft);
  static EngineCommand sign_in(std::string address, std::string login_hint, SignInProvider provider);
  static EngineCommand watch_folder(StoredConfig config, FolderRole role, std::string custom_folder, std::string slot);
  static EngineCommand fetch_older(StoredConfig config, FolderRole role, std::string custom_folder,
                                   std::uint32_t below_uid);
  static EngineCommand end_watch(std::vector<Uuid> watches);
  static EngineCommand forget_account(StoredConfig config);  // the password is left out
  static EngineCommand append_message(StoredConfig config, FolderRole role, std::string content_key,
                                      std::string message_id);
  static EngineCommand append_draft(StoredConfig config, DraftData draft, std::string message_id);

  const Uuid& request_id() const;
  CommandKind kind() const { return static_cast<CommandKind>(value.index()); }
};

struct EngineEvent {
  struct Connected {
    Uuid request_id;
    std::string email;
  };
  struct FolderList {
    Uuid request_id;
    std::string email;
    std::vector<ServerFolder> folders;  // hierarchy order (see server_folders)
  };
  // With the account's cache, `messages` holds only what the cache did not have; `flags` the
  // cached messages whose read or starred state the server changed since the last sync, and
  // `vanished` the cached messages the server no longer has in this mailbox (all of them when its
  // UIDVALIDITY changed). The application applies `vanished` first, then `messages`, then `flags`.
  struct FlagChange {
    MessageId id;
    bool read = false;
    bool starred = false;
  };
  struct FolderMessages {
    FolderRole role;
    Uuid request_id;
    std::string email;
    std::vector<MailMessage> messages;
    std::vector<FlagChange> flags = {};
    std::vector<MessageId> vanished = {};
    std::string custom_folder = {};  // the folder id when role is Custom
  };
  // `copy_key` names the delivered bytes (Bcc never among them) in the engine's outgoing store,
  // kept for the copy in Sent; empty when the provider files sent mail itself, or when keeping the
  // copy failed (`copy_error` then says why). `message_id` is the delivered Message-ID header.
  struct MessageSent {
    std::uint64_t size;  // byte length of the submitted message
    Uuid request_id;
    std::string copy_key = {};
    std::string message_id = {};
    std::string copy_error = {};
  };
  struct SignedIn {
    Uuid request_id;
    std::string address;
  };
  struct Failed {
    CommandKind kind;
    Uuid request_id;
    std::string stage;
    std::string message;
    // What failed, beside the sentence (failure_kind of it): what follows never reads the words.
    FailureKind failure = FailureKind::other;
  };
  struct Finished {
    Uuid request_id;
    CommandKind kind;
  };

  // The watched mailbox changed on the server (new mail, flags, expunges): time to sync it.
  struct FolderChanged {
    Uuid request_id;
    std::string email;
    FolderRole role;
    std::string custom_folder;
  };
  // The watch connection was lost (`connected` false, with the reason) or is back.
  struct WatchState {
    Uuid request_id;
    std::string email;
    bool connected = false;
    std::string message;
  };

  // The older messages FetchOlder found (already in the cache); `complete` when the server has
  // none left that the cache lacks, so the list's end is the folder's.
  struct OlderMessages {
    Uuid request_id;
    std::string email;
    FolderRole role;
    std::string custom_folder;
    std::vector<MailMessage> messages;
    bool complete = false;
  };

  using Variant = std::variant<Connected, FolderList, FolderMessages, MessageSent, SignedIn, Failed, Finished,
                               FolderChanged, WatchState, OlderMessages>;
  Variant value;

  const Uuid& request_id() const;
  // The tag of the alternative, 0–9 in the order above.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
};

}  // namespace vemo::mail
