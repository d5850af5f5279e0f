// The shared view state of the mail window and the operations that read the message list and change
// messages. MailApp and the three panes each hold it through a std::shared_ptr<MailState>; it lives
// on the UI thread only and is used directly (no locking).
//
// Every changing operation takes the local document as the toolkit handed it to the widget operation
// the change started from (nullptr: the model changes, nothing is recorded). A change of a message
// takes three steps: the mailbox model changes at once (the views show it in the same frame); the
// change is recorded in the document as a MailAction of kind "mail.action", dispatched through the
// action host under the client's action context (kMailActionId, "Mail"); and, when an account is
// active, the replay to the server is queued as an AppRequest::Engine command for a copy of that
// account's configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/app_request.hpp"
#include "core/older_mail.hpp"
#include "desktop/image_store.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "state/apply_document.hpp"
#include "state/mailbox_model.hpp"
#include "ui/geometry.hpp"

namespace vemo::qdoc {
class Document;
}

namespace vemo::mail {

// The client's reverse-domain action identifier and display name: the action context of every
// recorded change; the launch descriptor's application id (kMailAppId) is the same text.
inline constexpr std::string_view kMailActionId = "io.vemo.mail";
inline constexpr std::string_view kMailDisplayName = "Mail";

// Limits of the message list's search.
inline constexpr std::size_t kSearchExamineLimit = 4096;
inline constexpr std::size_t kSearchMatchLimit = 200;

// One account of the sidebar.
struct AccountEntry {
  std::string id;        // the account store's identifier
  StoredConfig config;
  bool collapsed = false;  // its folder rows are hidden in the sidebar
  // The server's folders as last listed (empty until then), in the sidebar's order.
  std::vector<ServerFolder> folders;

  // The server folder that plays a role (Starred: the Inbox's), if listed.
  const ServerFolder* folder_for(FolderRole role) const;
  // The listed folder that a custom folder id stands for, if any.
  const ServerFolder* custom_folder(std::string_view folder_id) const;
  // The server mailbox of a role (the listed one, else the default name) or of a custom folder id
  // (empty when the folder is not on the server).
  std::string mailbox_of(FolderRole role, std::string_view custom) const;
};

// One entry of the message list: a conversation (its newest message and its size) or a search match
// (count 1).
struct VisibleEntry {
  MessageId id;
  std::uint64_t count = 0;
  bool operator==(const VisibleEntry&) const = default;
};

// The single-message actions: the context-menu item kinds, the reader controls and the
// single-message shortcuts, by their fixed codes.
enum class MessageAction : std::uint8_t {
  Reply = 0,
  ReplyAll = 1,
  Forward = 2,
  ToggleRead = 3,
  ToggleStar = 4,
  Archive = 5,
  Delete = 6,       // to Trash; a message already in Trash is purged
  MoveToInbox = 7,
  MarkJunk = 8,
  MoveTo = 9,       // "Move to…": opens the folder chooser
};
// The action of a code 0–9, nullopt for any other.
std::optional<MessageAction> message_action_from_code(unsigned code);

// The actions on the bulk selection, by their fixed codes.
enum class BulkAction : std::uint8_t {
  Archive = 0,
  Trash = 1,
  Purge = 2,  // permanent deletion; only for a selection wholly in Trash
  MarkRead = 3,
  MarkUnread = 4,
};
std::optional<BulkAction> bulk_action_from_code(unsigned code);

// The context-menu label of an action for a message in that read/starred state: "Reply",
// "Reply all", "Forward", "Mark unread"/"Mark read", "Remove star"/"Star", "Archive", "Delete",
// "Move to Inbox", "Mark as junk", "Move to…".
std::string_view message_action_label(MessageAction action, bool read, bool starred);

// The status text after a bulk action acted on `count` messages ("Archived 3 messages",
// "Moved 1 message to Trash", …); nullopt for 0.
std::optional<std::string> bulk_result_message(BulkAction action, std::size_t count);


// Status texts of the permanent-deletion check.
inline constexpr std::string_view kPurgeNeedsSelection = "Select messages before deleting them permanently";
inline constexpr std::string_view kPurgeNeedsAllTrash = "Permanent deletion requires an all-Trash selection";

// The answer of MailState::check_purge: the refusal for the status line, or the number of
// messages the confirmation asks about.
struct PurgeRefusal {
  std::string_view text;
};
using PurgeCheck = std::variant<PurgeRefusal, std::size_t>;

struct MailState {
  // The navigation shell's sidebar toggle as placed by the last layout. A degenerate button (no width
  // or height) is not present but keeps its coordinates.
  struct NavButtonRect {
    bool present = false;
    ui::Rect rect{};
  };
  NavButtonRect nav_button_rect;
  // Avatar pictures; a shared handle (copies share the cache). Absent only where no store was made.
  std::optional<ui::ImageStore> image_store;
  // Folders, messages and flags of the active account.
  MailboxModel mailbox;
  std::vector<AccountEntry> accounts;
  // Read it through active_index()/active_entry(): always clamped to the last entry.
  std::size_t active_account = 0;
  // Marked messages in bulk selection mode, in marking order.
  std::vector<MessageId> bulk_selection;
  std::string search_query;
  // Work queued for MailApp, oldest first; the request drain takes it whole (take_requests).
  std::vector<AppRequest> requests;
  std::optional<std::string> status;
  std::uint64_t now_minutes = 0;  // whole minutes since the Unix epoch
  ui::Point pointer;              // last pointer position, logical pixels
  std::optional<MessageId> selected;  // the message shown in the reader
  bool bulk_mode = false;
  // Present while the selected message is shown as a read-state neutral preview: the previewed id.
  std::optional<MessageId> preview;
  bool compact = false;
  bool detail_open = false;
  bool sidebar_open = true;
  bool search_active = false;  // global shortcuts are off while the search field is edited
  bool focus_search = false;   // the search field should take the keyboard focus
  bool loaded = false;         // the local document was read into `mailbox` once
  bool needs_redraw = true;
  FolderRole current_folder = FolderRole::Inbox;
  std::string current_custom;  // the custom folder's id while current_folder is Custom
  // A folder as the loading state knows it: its role, and the custom folder's id when the role is Custom.
  using FolderKey = std::pair<FolderRole, std::string>;
  // The active account's folders whose first fetch finished, and the first fetches under way
  // (request id → account address and folder): until a folder's first fetch finished, its empty
  // list says it is loading.
  std::set<FolderKey> fetched;
  std::unordered_map<Uuid, std::pair<std::string, FolderKey>> first_fetches;
  // A fetch of an account's folder was handed to the engine; the first one of that folder is
  // remembered.
  void fetch_started(const Uuid& request_id, std::string_view email, FolderRole role, std::string_view custom = {});
  // The engine answered a fetch (messages or a failure).
  void fetch_finished(const Uuid& request_id);
  // Whether the folder is empty only because its first fetch is still under way.
  bool folder_loading(FolderRole role, std::string_view custom = {}) const;

  // Older mail of the folders, fetched when the end of a folder's list shows.
  OlderMail older;
  // The current folder of the active account; none while a search shows or without an account.
  std::optional<OlderMailKey> older_key() const;
  // The fetch of the current folder's next older messages, when its list's end shows, its first
  // fetch finished and the server may have more; none otherwise.
  std::optional<EngineCommand> older_fetch_wanted() const;

  // Applies the local document over `mailbox` each frame (the active account's applier).
  DocumentApplier applier;

  // The mail of every listed account but the active one, by address: each account has a model of
  // its own, kept as the account's last activation and the engine's reports for it left it, so no
  // account's mail, folders, counts or search ever show another's.
  struct AccountMail {
    MailboxModel mailbox;
    DocumentApplier applier;
    std::set<FolderKey> fetched;
  };
  std::unordered_map<std::string, AccountMail> other_accounts;
  // The model of the listed account with this address (`mailbox` for the active one); null for an
  // address no listed account has.
  MailboxModel* mailbox_for(std::string_view email);
  // The listed account with this address; null when none has it.
  const AccountEntry* account_for(std::string_view email) const;
  // Whether the address is the active account's.
  bool is_active_email(std::string_view email) const;
  // Forgets the mail of an account no longer listed.
  void forget_account_mail(std::string_view email);

  // --- accounts ---------------------------------------------------------------------------------
  // Makes the entry at `index` active (nothing when out of range). When that changes the active
  // address, the models are exchanged: the one shown so far is kept for its account and the new
  // account's own comes in (empty until its mail arrives), and the selection, marks and search
  // are cleared, since they named the other account's messages.
  void activate_account(std::size_t index);
  // Makes the entry at `index` active with its own mail, dropping the model shown so far (its
  // account is gone).
  void take_account_mail(std::size_t index);
  // The clamped active index; nullopt without accounts.
  std::optional<std::size_t> active_index() const;
  const AccountEntry* active_entry() const;
  // Flips the collapsed flag of the entry at `index` (nothing when out of range); always redraws.
  void toggle_collapsed(std::size_t index);
  // Makes the entry at `index` active when it exists, then selects the Inbox. The model is kept. An
  // account whose server folders are not known yet is connected first (which lists them).
  void choose_account(std::size_t index, bool return_to_list = false);
  // A folder row of the sidebar: makes the account at `index` active when it exists, then selects
  // the folder (without the return to the list).
  void choose_folder(std::size_t index, FolderRole role);
  // The same for a custom folder, by its id.
  void choose_custom_folder(std::size_t index, std::string_view folder_id);
  // The folder list of the account with this address arrived: kept for the sidebar and the server
  // mailboxes of commands, and every selectable server folder recorded as a custom folder of the
  // document.
  void set_server_folders(qdoc::Document* document, std::string_view email, std::vector<ServerFolder> folders);
  // Fills in the server mailboxes a command leaves empty, from its account's folder list; false when
  // the command is about a folder that is not on the server (it stays local).
  bool address_mailboxes(EngineCommand& command) const;

  // --- requests ---------------------------------------------------------------------------------
  void queue(AppRequest::Value request) { requests.push_back(AppRequest{std::move(request)}); }
  // Takes the whole queue, leaving it empty. Engine commands get their server mailboxes here
  // (address_mailboxes); those that stay local are dropped.
  std::vector<AppRequest> take_requests();

  // --- the message list -------------------------------------------------------------------------
  // The list's entries: with a non-blank query the search matches of every folder but Trash (newest
  // first, at most 200, count 1 each); otherwise the conversations of current_folder, latest first.
  // Cached: recomputed only when the model's structure (see MailboxModel::structure_revision),
  // current_folder or the trimmed query changed, or a star changed while Starred is listed; read,
  // label and star changes, here or elsewhere, keep it otherwise.
  // The reference stays valid until the next call after such a change.
  const std::vector<VisibleEntry>& visible_sequence() const;
  // What the reader shows: the conversation of the list that holds the selected message (its
  // messages in the current folder's listing, oldest first), or the selected message alone when
  // the list shows search matches or does not show it; empty without a selected message in the
  // model. Cached by model revision, selection, folder and query; the pointers stay valid until
  // the model next changes.
  const std::vector<const MailMessage*>& selected_conversation() const;
  // The position of the list entry that stands for a message (its conversation's entry, or the
  // search match), if the list shows it.
  std::optional<std::size_t> entry_of(const MessageId& id) const;
  // The message `selected` names, if it is in the model.
  const MailMessage* selected_message() const;
  // The title of the folder shown: the role's, or the custom folder's name (the last level of a
  // server folder).
  std::string_view current_folder_title() const;
  // The newest message of the first conversation of a folder (what a reset selects).
  std::optional<MessageId> first_conversation_message(FolderRole role, std::string_view custom = {}) const;

  // --- message operations (the document may be null) ------------------------------------------
  void set_read(qdoc::Document* document, const MessageId& id, bool read);
  void toggle_star(qdoc::Document* document, const MessageId& id);
  // Custom moves into the custom folder `custom`.
  void move(qdoc::Document* document, const MessageId& id, FolderRole role, std::string_view custom = {});
  // The folder all these messages are in (role, custom folder id), nullopt when they differ.
  std::optional<std::pair<FolderRole, std::string>> common_location(const std::vector<MessageId>& ids) const;
  // "Move to…": moves every listed message not already there, then resets the selection; gives the
  // number moved.
  std::size_t move_to_folder(qdoc::Document* document, const std::vector<MessageId>& ids, FolderRole role,
                             std::string_view custom = {});
  void delete_message(qdoc::Document* document, const MessageId& id);
  void message_action(qdoc::Document* document, const MessageId& id, MessageAction action);
  // An action on a list row (a swipe): while the list shows conversations the row stands for all of
  // its conversation's messages in the listing, as a marked conversation does in bulk mode. Archive
  // moves them to Archive; Delete moves them to Trash, and deletes permanently those already
  // there. Other actions, and rows of search matches, act on the message alone (message_action).
  void row_action(qdoc::Document* document, const MessageId& id, MessageAction action);
  // Acts on the marked messages still in the model (a marked conversation: all of its messages in
  // the listing) and gives the number acted on. Archive, Trash and Purge then clear the marks and
  // keep the selection while it is listed (else the first entry); a refused Purge, or Trash over
  // messages all in Trash already, changes nothing.
  std::size_t bulk_action(qdoc::Document* document, BulkAction action);
  // Shows the message's folder with the message selected, marks it read; false when it is missing.
  bool open_message(qdoc::Document* document, const MessageId& id);
  // As open_message, but as a preview that keeps the read state.
  bool preview_message(const MessageId& id);
  // Bulk mode on, and every message of the visible sequence marked.
  void select_all();
  // Shows a folder (empty query, first conversation selected) and queues its refresh; with
  // return_to_list also ShowList (the reveal operations).
  void select_folder(FolderRole role, bool return_to_list = false);
  // The same for a custom folder, by its id.
  void select_custom_folder(std::string folder_id, bool return_to_list = false);
  // Search typing: sets the query and selects the first visible message (nothing when none).
  void set_search_query(std::string query);
  // Queues the refresh of current_folder for the active account (nothing without one).
  void queue_refresh();
  // After a message was archived, deleted or moved: the newest message of current_folder's first
  // conversation is selected (the search is not consulted). In the compact arrangement with the
  // reader shown, a change of the selected message queues ShowList.
  void reset_selection(bool changed_was_selected);

  // --- selection and bulk mode ----------------------------------------------------------------
  // Moves the selection by +1/−1 within the visible sequence, clamped; the read state is kept.
  void step_selection(int step);
  // Switching on ends search editing; switching off clears the marks.
  void set_bulk_mode(bool on);
  void toggle_bulk_mode() { set_bulk_mode(!bulk_mode); }
  // Marks or unmarks a message in the model (bulk mode switches on); nothing for a missing message.
  void toggle_bulk_mark(const MessageId& id);
  bool is_bulk_marked(const MessageId& id) const;
  // Whether the marked messages may be deleted permanently: the refusal text, or their number.
  PurgeCheck check_purge() const;

  // --- context menu ---------------------------------------------------------------------------
  // The menu's items for a message, in order: Reply, Reply all, Forward, read toggle, star toggle,
  // Archive, Delete, "Move to…", "Move to Inbox" (only for a message in the model outside the Inbox),
  // Mark as junk.
  std::vector<MessageAction> context_menu_items(const MessageId& id) const;
  // The item's label for that message (its current read and starred state).
  std::string_view context_menu_label(const MessageId& id, MessageAction action) const;

 private:
  struct ListCache {
    bool valid = false;
    std::uint64_t structure_revision = 0;
    std::uint64_t star_revision = 0;
    FolderRole folder = FolderRole::Inbox;
    std::string custom;
    std::string query;
    std::vector<VisibleEntry> entries;
  };
  struct ConversationCache {
    bool valid = false;
    std::uint64_t revision = 0;
    MessageId selected;
    const MailMessage* anchor = nullptr;
    FolderRole folder = FolderRole::Inbox;
    std::string custom;
    std::string query;
    std::vector<const MailMessage*> messages;
  };
  mutable ListCache list_cache_;
  mutable ConversationCache conversation_cache_;

  // Whether the list cache matches the model, folder and query before an operation changes the model;
  // an operation that leaves the listing as it was keeps it current through list_settle.
  bool list_current() const;
  void list_settle(bool was_current);
  // Whether the list shows conversations (an empty query) rather than search matches.
  bool listing_conversations() const;
  // The listed conversation holding a message, and its entry's position; null when the list shows
  // search matches or not that message.
  const MailThread* listed_thread(const MessageId& id, std::size_t* index = nullptr) const;
  // The marked messages in the model, each marked conversation expanded to its messages.
  std::vector<MessageId> bulk_targets() const;
  // Moves the messages (all in the model), records the moves and queues one replay per message
  // with its copy from before the move.
  void move_all(qdoc::Document* document, const std::vector<MessageId>& ids, FolderRole role,
                std::string_view custom = {});
  // The same for a permanent deletion.
  void purge_all(qdoc::Document* document, const std::vector<MessageId>& ids);
  std::vector<MailMessage> copies_of(const std::vector<MessageId>& ids) const;
  // Queues the replay `make` gives for each copy when an account is active.
  void queue_replays(std::vector<MailMessage> before,
                     const std::function<EngineCommand(const StoredConfig&, MailMessage)>& make);
  std::optional<MessageId> first_visible() const;
  void show_listing_of(const MailMessage& message);
};

}  // namespace vemo::mail
