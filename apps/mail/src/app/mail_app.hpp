// MailApp: the root widget of the mail window. It owns the navigation shell with the three panes,
// the welcome screen, the overlays (composer, account setup form, context menu, permanent-deletion
// confirmation, shortcut sheet, status toast), the link to the mail engine with its
// running-operation bookkeeping, the file pickers, the status-line timer and the persistence choices. The panes never call it: they queue AppRequests
// in the shared MailState, which MailApp carries out after every event it routes (drain_requests).
//
// The members are public on purpose: the input routing (app_input.cpp), the accessibility tree
// (app_access.cpp), the preview scenarios and the tests reach them directly. Only the UI thread
// touches a MailApp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounts/sync_reporter.hpp"
#include "actions/encoded_action.hpp"
#include "actions/invocation.hpp"
#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "compose/composer.hpp"
#include "desktop/file_portal.hpp"
#include "desktop/notifications.hpp"
#include "doc/mail_document.hpp"
#include "doc/mail_records.hpp"
#include "content/attachment_store.hpp"
#include "doc/stored_config.hpp"
#include "compose/reply_rules.hpp"
#include "engine/engine_protocol.hpp"
#include "engine/mail_engine.hpp"
#include "overlays/account_removal_confirmation.hpp"
#include "overlays/context_menu.hpp"
#include "overlays/folder_chooser.hpp"
#include "overlays/invocation_confirmation.hpp"
#include "overlays/purge_confirmation.hpp"
#include "overlays/shortcut_sheet.hpp"
#include "setup/setup_form.hpp"
#include "state/apply_document.hpp"
#include "ui/widget.hpp"
#include "widgets/empty_state.hpp"
#include "widgets/nav_shell.hpp"

namespace vemo::ui {
class SearchCatalog;
}

namespace vemo::mail {

struct MailState;
struct AccountEntry;
class MailSearchIndex;
class PublishedActions;

// The window title and the application identifier (also the action context's identifier).
inline constexpr std::string_view kMailWindowTitle = "Mail";
inline constexpr std::string_view kMailAppId = "io.vemo.mail";

// A fresh temporary directory "vemo-mail-sample-XXXXXX" for a preview's files; removed with its
// contents when the last shared holder releases it.
class SampleStorage {
 public:
  // Nothing when the directory cannot be created.
  static std::shared_ptr<SampleStorage> create();
  ~SampleStorage();
  SampleStorage(const SampleStorage&) = delete;
  SampleStorage& operator=(const SampleStorage&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SampleStorage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Where the preferences file and the account list live, chosen once per MailApp.
enum class StorageChoice : std::uint8_t {
  ConfigRoot,       // live run: the account configuration root and the default account store
  SampleDirectory,  // preview: files inside the sample storage directory
  None,             // preview without a directory: nothing is read or written
};

struct AppStorage {
  StorageChoice choice = StorageChoice::None;
  std::shared_ptr<SampleStorage> sample;  // held for SampleDirectory
  // ConfigRoot only: the configuration root to use instead of accounts::config_root() (tests).
  std::optional<std::filesystem::path> config_root_override;

  static AppStorage config_root();
  static AppStorage sample_directory(std::shared_ptr<SampleStorage> sample);
  static AppStorage none() { return {}; }

  // The directory that holds "mail-local.json", accounts.json and the file vault; none for None,
  // or when the configuration root cannot be determined.
  std::optional<std::filesystem::path> directory() const;
  // "mail-local.json" inside directory().
  std::optional<std::filesystem::path> preferences_file() const;
};

// The composer is editing this Drafts-folder message; `message_id` is the Message-ID its copy on
// the server carries (empty for a draft not yet saved with one).
struct StoredDraftLink {
  bool set = false;
  MessageId id;
  std::string message_id = {};
};

// The send in flight (at most one).
struct PendingSend {
  Uuid request_id;
  MailMessage sent_copy;
  StoredDraftLink draft_link;
  // The Drafts-folder message standing for the document's draft, and the document version it was
  // built from.
  std::optional<MessageId> draft_message_id;
  std::optional<qdoc::VersionVector> draft_seen_version;
  // The Drafts-folder message for a draft (sender, recipients, "(no subject)", now, read).
  MailMessage draft_message(const DraftData& draft, const MessageId& id) const;
};

// A received attachment being saved: what the save picker's answer will be written from.
struct AttachmentSave {
  AttachmentMeta attachment;  // a copy, content included
  MessageId message;
  std::size_t index = 0;
};

// Invocations from other programs whose outcome comes later.
struct PendingRefreshInvocation {
  Uuid request_id;
  actions::InvocationToken token;
};
struct PendingSaveInvocation {
  actions::InvocationToken token;
};

class MailApp : public ui::Widget {
 public:
  // Builds the panes and the shell over `state`. Without an engine handle every engine operation
  // reports the unavailable state (previews). `reporter` receives the accounts' synchronisation
  // status; null: the platform's default place.
  MailApp(std::shared_ptr<MailState> state, std::optional<EngineHandle> engine, AppStorage storage,
          std::shared_ptr<accounts::AccountSyncReporter> reporter = nullptr);
  ~MailApp() override;

  // ---- Operations ----------------------------------------------------------------------------

  // Carries out every queued AppRequest in order (requests queued meanwhile wait for the next
  // drain), then asks for a redraw.
  void drain_requests();
  // Hands a command to the engine; the request id, or nothing when it was not handed over.
  // `retry`: a replayed change tried again (its record in the document is already there).
  std::optional<Uuid> send_command(EngineCommand command, bool retry = false);
  // FetchFolder for the active account and the current folder; the request id, or nothing.
  std::optional<Uuid> start_refresh();
  // Whether a sync runs that was asked for (a refresh, a folder opened, a connect), not one a
  // watch started for a change on the server.
  bool requested_sync_running() const;
  // The whole per-frame work with an explicit clock (sync() passes the context's clock).
  void sync_at(qdoc::Document* document, double now_seconds);
  // Writes the account list with its active account to the store of the storage choice.
  Result<void> persist_account_list();
  // Writes `accounts` with the active entry `active` (the shown list changes only after success).
  Result<void> persist_accounts(const std::vector<AccountEntry>& accounts, std::optional<std::size_t> active);
  // Opens the context menu for a message at (x, y), or closes it when the message has no items.
  void open_context_menu(const MessageId& id, double x, double y);
  // "Move to…" for these messages: the folders of the active account.
  void open_folder_chooser(std::vector<MessageId> ids);
  // Opens the permanent-deletion confirmation for the bulk selection when it is wholly in Trash.
  void confirm_purge();

  // Layout operations of the shell.
  void show_detail(bool snap = false);
  void hide_detail();
  void open_drawer();
  void close_drawer();

  // The compact breakpoint for a text scale: max(860 × scale, 1).
  static double compact_breakpoint(double text_scale);
  // Writes compact, detail_open and sidebar_open into MailState from the shell and the window.
  void publish_arrangement();
  // Writes nav_button_rect into MailState from the shell's toggle button.
  void publish_nav_button();

  // Whether the welcome screen covers the window (no account, setup form closed).
  bool welcome_shown() const;
  // The account store could not be read: the welcome screen tells why, naming the file, and offers
  // no "Add account" that would write over it.
  void show_account_store_error(const std::string& error);

  // ---- Widget operations ---------------------------------------------------------------------

  std::string_view type_name() const override { return "MailApp"; }
  void sync(ui::SyncContext& ctx) override;
  ui::NodeId build_layout(ui::LayoutTree& tree, const ui::LayoutContext& ctx, ui::LayoutRegistry& registry) override;
  void apply_layout(const ui::LayoutTree& tree, ui::NodeId node, ui::Point origin) override;
  bool needs_layout() const override;
  bool needs_redraw() const override;
  void clear_redraw() override;
  bool needs_idle_sync() const override;
  bool needs_animation_frame() const override;
  void draw(ui::Painter& painter, const ui::DrawContext& ctx) override;
  void draw_with_presence(ui::Painter& painter, const ui::DrawContext& ctx,
                          const ui::PermissionContext& presence) override;
  // Input routing and the control identifiers (app_input.cpp).
  void handle_event(const ui::Event& event, ui::EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const ui::SemanticAction& action,
                               ui::EventContext& ctx) override;
  // The accessibility tree (app_access.cpp).
  ui::AccessNode accessibility() const override;
  std::optional<ui::Rect> modal_region() const override;
  bool hit_test(ui::Point p) const override;
  std::vector<ui::Widget*> children_mut() override;
  std::optional<std::string> status_text() const override;
  std::optional<std::string> selected_control() const override;

  // ---- Layout and views ----------------------------------------------------------------------

  ui::NavShell shell;  // owns the three panes (sidebar, list, reader)
  ui::Rect window;     // rewritten by every apply_layout
  ui::EmptyState welcome;
  std::optional<ui::NodeId> welcome_node;
  ui::UiContext context_snapshot;  // the context laid out and drawn with (replaced on scale changes)
  ui::UiContext layout_snapshot;   // replaced at every build_layout; its text scale drives the breakpoint
  bool pending_snap = true;
  bool redraw = true;  // the window's needs-redraw flag
  bool layout_dirty = true;

  // ---- Shared state --------------------------------------------------------------------------

  std::shared_ptr<MailState> state;

  // ---- Engine link ---------------------------------------------------------------------------

  std::optional<EngineHandle> engine;
  std::unordered_map<Uuid, CommandKind> pending_ops;  // request id → operation kind
  std::unordered_map<Uuid, std::string> pending_accounts;  // request id → the command's account e-mail
  // A replayed change (flags, move, purge) is kept until it finishes, so that a failure can be
  // tried again later; after kReplayAttempts failures the user is told and the message is fetched
  // again with the server's state winning over the document's for it.
  struct Replay {
    EngineCommand command;
    int failures = 0;
    double due = 0;  // seconds on the loop clock
  };
  static constexpr int kReplayAttempts = 4;
  std::unordered_map<Uuid, Replay> replays_in_flight;
  std::vector<Replay> replays_waiting;
  std::unordered_set<MessageId> server_wins;
  std::unordered_set<Uuid> quiet_refreshes;  // fetches whose success leaves the status line alone
  // Requests of a removed account: only their Finished events still count.
  std::unordered_set<Uuid> abandoned_requests;
  void abandon_requests_of(const std::string& email);
  double loop_seconds = 0;  // the loop clock of the current sync
  void retry_due_replays();
  // Reconnecting the active account after the server could not be reached.
  struct Reconnect {
    std::string email;
    double wait = 0;             // seconds before the next attempt; 0: no failure streak
    std::optional<double> due;   // the next attempt, on the loop clock; none while one runs
  };
  static constexpr double kReconnectFirstSeconds = 1;
  static constexpr double kReconnectLastSeconds = 60;
  Reconnect reconnect;
  void schedule_reconnect(const std::string& email);
  void retry_connection();
  void reconnected(const std::string& email);
  void replay_failed(const Uuid& id, const EngineEvent::Failed& failed);
  // A replayed change is kept in the document until its server confirms it or refuses it for
  // good, so one made while the server is away reaches it after a restart too: recorded when made,
  // its try under way noted, forgotten at the end, and waiting again at the next start.
  void remember_replay(const EngineCommand& command, bool retry);
  void forget_replay(const EngineCommand& command);
  void restore_replays(qdoc::Document& document);
  // Replayed changes of one message go out in the order made, never an older one over a newer.
  void coalesce_waiting_replays(EngineCommand& command);
  bool superseded(const Uuid& id, const EngineCommand& command) const;
  // What a fetch of an account reports goes to that account's model.
  void apply_vanished(const EngineEvent::FolderMessages& e, MailboxModel& model);
  void take_server_message(MailMessage&& message, FolderRole role, MailboxModel& model, qdoc::Document* document);
  // New-mail notifications (app_notify.cpp): none without a session bus or when turned off.
  std::unique_ptr<desktop::Notifier> notifier;
  bool window_focused = true;
  void start_notifications();
  void announce_new_mail(const EngineEvent::FolderMessages& e, bool first_sync);
  void take_notification_activations(ui::SyncContext& ctx);
  // Older mail (app_older.cpp): asked for when the list's end shows, and taken in.
  void request_older_mail();
  void apply_older_messages(EngineEvent::OlderMessages& e, qdoc::Document* document);
  void apply_server_flags(const EngineEvent::FolderMessages& e, MailboxModel& model, qdoc::Document* document);
  bool replaying(const MessageId& id, CommandKind kind) const;
  // Push: the IDLE watches of the Inbox and of another open folder, and the syncs they start.
  struct Watch {
    std::optional<Uuid> request;
    std::string key;    // account and folder
    std::string email;  // the account
  };
  Watch inbox_watch;
  Watch open_watch;
  // Ends the watches of an account that is no longer the active one, and the open folder's watch
  // once its folder is no longer open.
  void end_stale_watches();
  struct PushFetch {
    std::string key;
    std::string email;
    FolderRole role = FolderRole::Inbox;
    std::string custom_folder;
  };
  std::unordered_map<Uuid, PushFetch> push_fetches;
  std::unordered_set<std::string> push_again;
  void watch_after_sync(const EngineEvent::FolderMessages& e);
  void forget_watch(const Uuid& id);
  // How many watches the server lets this client keep (two until it says it has too many
  // connections of this user).
  int watch_allowance = 2;
  void give_up_a_watch();
  void push_fetch(const std::string& email, FolderRole role, const std::string& custom_folder);
  static std::string folder_key(FolderRole role, const std::string& custom_folder);
  bool syncing = false;                               // the syncing indicator
  bool initial_sync_sent = false;
  std::uint64_t last_refresh_start = 0;  // minutes; 0 = never
  std::shared_ptr<accounts::AccountSyncReporter> reporter;
  // The wall clock in whole minutes since the Unix epoch; empty: the system clock (tests set it).
  std::function<std::uint64_t()> clock_minutes;
  static std::uint64_t system_minutes();

  // ---- Status-line timer ---------------------------------------------------------------------

  std::optional<std::string> last_status;
  // Shown for as long as the window runs when the local document opened read-only: local changes
  // can't be saved, and why.
  std::optional<std::string> storage_banner;
  std::optional<double> status_deadline;  // seconds on the loop clock

  // ---- Overlays ------------------------------------------------------------------------------

  std::optional<ContextMenu> context_menu;
  std::optional<FolderChooser> folder_chooser;
  bool chooser_text_input = false;  // text input was turned on for the open folder chooser
  std::optional<PurgeConfirmation> purge_confirmation;  // the count of messages to delete
  // Asked before an account is removed; over the setup form.
  std::optional<AccountRemovalConfirmation> removal_confirmation;
  ShortcutSheet shortcut_sheet;

  // ---- Composer and sending (app_compose.cpp) -------------------------------------------------

  Composer composer;
  ComposeFormat compose_format = ComposeFormat::Rich;  // the saved preference
  StoredDraftLink draft_link;
  // The Drafts-folder message standing for the document's draft, and the document version it was
  // built from.
  std::optional<MessageId> draft_message_id;
  std::optional<qdoc::VersionVector> draft_seen_version;
  // The Drafts-folder message for a draft (sender, recipients, "(no subject)", now, read).
  MailMessage draft_message(const DraftData& draft, const MessageId& id) const;
  // Opens the composer empty, or with a reply, reply to all or forward of a message (nothing when
  // the message is gone), or with a stored Drafts-folder message.
  void compose_new();
  void compose_reply(const MessageId& id, ReplyKind kind);
  void forward_attachments(const MailMessage& message, DraftData& draft);
  void edit_draft(const MessageId& id);
  // Opens the composer on the local document's draft, not linked to a Drafts-folder message (a
  // later save records it as a new one).
  void reveal_draft(qdoc::Document& document);
  // Carries out what the composer asked for; then saves the compose format when it changed.
  void composer_outcome(ComposerOutcome outcome, qdoc::Document* document);
  void send_composed();
  // False, with the reason in the status line and the composer left open, when the document
  // could not record the draft.
  bool save_composed_draft(qdoc::Document* document);
  void save_compose_format();
  std::optional<PendingSend> pending_send;
  // Copies of sent messages on their way to the account's Sent folder (APPEND): recorded in the
  // document until the server has them, so a failure or a restart never loses one; retried like
  // replayed changes, without giving up, and named in the status line when they fail.
  void keep_sent_copy(qdoc::Document* document, const std::string& email, const EngineEvent::MessageSent& sent,
                      const std::string& subject);
  void post_pending_appends(qdoc::Document* document, const std::string& email);
  bool post_append(const std::string& email, FolderRole folder, std::string content_key, std::string message_id,
                   std::string subject);
  void append_stored(qdoc::Document* document, const EngineCommand::AppendMessage& append);
  void append_failed(qdoc::Document* document, const Uuid& id, const EngineEvent::Failed& failed);
  std::unordered_set<std::string> appends_posted;  // content keys handed to the engine in this run
  // Saved drafts: each one a record of the document's "drafts" map and a message in the server's
  // Drafts folder, replaced there when saved again; never another draft's.
  void post_draft_append(const MailDocument::StoredDraft& draft);
  void post_pending_drafts(qdoc::Document* document, const std::string& email);
  void draft_stored(qdoc::Document* document, const EngineCommand::AppendMessage& append);
  // Removes a saved draft: its record, its message in the model and its copy on the server.
  void remove_saved_draft(qdoc::Document* document, const MessageId& id, const std::string& message_id);
  std::unordered_set<MessageId> shown_drafts;  // Drafts-folder messages standing for "drafts" records
  std::optional<MessageId> discard_asked;      // Discard pressed once on this saved draft
  qdoc::Document* document_seen = nullptr;     // the document of the last sync (the live one)

  // ---- Account setup -------------------------------------------------------------------------

  SetupForm setup;
  // Opens the form for a new account, or to edit the account at `index`.
  void open_setup_add();
  void open_setup_edit(std::size_t index);
  // Carries out what the form asked for (saving, removing, handing a sign-in to the engine).
  void carry_out_setup_requests();
  void save_account(StoredConfig config, SetupMode mode, std::size_t index);
  // Asks whether the account at `index` should be removed; remove_account once the user agrees.
  void confirm_account_removal(std::size_t index);
  void answer_account_removal(bool remove);
  void remove_account(std::size_t index);
  void hand_over_sign_in(const std::string& address, OAuthProvider provider);

  // ---- Attachments (app_attachments.cpp) ----------------------------------------------------

  std::optional<Receiver<ui::SavePick>> save_picker;
  std::optional<AttachmentSave> save_state;
  std::optional<Receiver<ui::OpenPick>> attach_picker;
  // Where picked files are staged: the per-user blob store for the live window, the preview's
  // own folder otherwise; opened at first use.
  std::optional<AttachmentStore> attachment_store;
  Result<AttachmentStore*> open_attachment_store();
  // A refusal text, or nothing when the save picker opened.
  std::optional<std::string> start_save_attachment(const MessageId& id, std::size_t index);
  void start_attach();
  void collect_save_answer();
  void collect_attach_answer();
  bool save_in_progress() const;

  // ---- Invocations from other programs (app_invocations.cpp, app_publish.cpp) ---------------

  // The entry points of the action runtime. Invoke with admission: RevealMessage in the
  // interactive mode, PrepareCalendarInvitation in the with-outcome mode, the rest as invoke with
  // outcome, which admits only the with-outcome mode (refresh and attachment save, answered
  // pending). Perform now: what each mode carries out at once (Done), or Declined, or Refused.
  actions::InvocationAnswer invoke_with_admission(std::string_view address, const actions::ActionArgs& args,
                                                  actions::AdmissionMode mode, const actions::InvocationToken& token,
                                                  qdoc::Document* document);
  actions::InvocationAnswer invoke_with_outcome(std::string_view address, const actions::ActionArgs& args,
                                                actions::AdmissionMode mode, const actions::InvocationToken& token);
  actions::InvocationAnswer perform_now(std::string_view address, const actions::ActionArgs& args,
                                        actions::AdmissionMode mode, qdoc::Document* document);
  // The outcome for the token when it is ready, or the cancellation of a pending save.
  std::optional<actions::InvocationOutcome> take_outcome(const actions::InvocationToken& token, bool cancel);
  // After the runtime applied a mailbox change to the document: the model follows at once and the
  // change is replayed to the server like one made in the window.
  void replay_applied_action(const actions::EncodedAction& encoded, qdoc::Document* document);

  std::optional<PendingRefreshInvocation> pending_refresh_invocation;
  std::optional<PendingSaveInvocation> pending_save_invocation;
  std::optional<actions::InvocationOutcome> refresh_outcome;
  std::optional<actions::InvocationOutcome> save_outcome;
  // A mailto: link opens the composer on a new message (not while one is being written); the
  // command line of a start carries such links. What the user was told (the status line), or "".
  std::string open_mailto(std::string_view link);
  std::string handle_command_line(const std::vector<std::string>& args);
  // A later start of the program handed its command line over: the next frame raises the window.
  bool raise_requested = false;

  // The actions published on the session bus (live window only) and the confirmation they await.
  std::unique_ptr<PublishedActions> published;
  std::optional<InvocationConfirmation> invocation_confirmation;

  // ---- Persistence ---------------------------------------------------------------------------

  AppStorage storage;
  std::optional<std::string> last_persisted_account;
  std::unique_ptr<ui::SearchCatalog> search_catalog;
  std::unique_ptr<MailSearchIndex> search_index;

 private:
  void apply_events(std::vector<EngineEvent> events, qdoc::Document* document);
  void apply_event(EngineEvent& event, qdoc::Document* document);
  void apply_status_lifetime(double now_seconds);
  void load_or_merge_document(qdoc::Document* document);
  void merge_document(qdoc::Document* document);
  void show_document_draft(qdoc::Document& document);
  void show_stored_drafts(MailDocument& doc);
  void automatic_refresh();
  void persist_active_account();
  void refresh_search_catalogue();
  // At the start the catalogue is brought up to date right after the first frame, not before it.
  bool search_waits_for_first_frame = false;
  std::string indexed_account;  // the account whose mail the catalogue follows
  bool search_refresh_due = false;
  void report_sync(accounts::SyncStatus outcome, std::string_view label);
  bool layout_shell();
  void refresh_context_snapshot(const ui::UiContext& ctx);
};

}  // namespace vemo::mail
