// The per-frame synchronisation: engine events, the status-line lifetime, the local document, the
// start-up synchronisation and the automatic refresh, the active account's persistence and the
// search catalogue.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "app/mail_app.hpp"
#include "app/app_publish.hpp"
#include "app/overloaded.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "desktop/catalog.hpp"
#include "doc/mail_document.hpp"
#include "ingest/mail_search.hpp"
#include "qdoc/document.hpp"
#include "send/message_builder.hpp"

namespace vemo::mail {

namespace {

// The lasting banner of a document that opened read-only.
std::string read_only_banner(const qdoc::Document::ReadOnly& why) {
  using Cause = qdoc::Document::ReadOnly::Cause;
  const std::string reason = why.cause == Cause::no_space ? ui::EmbeddedCatalog::t("mail-storage-reason-no-space")
                             : why.cause == Cause::not_writable
                                 ? ui::EmbeddedCatalog::t("mail-storage-reason-not-writable")
                                 : ui::EmbeddedCatalog::t_args("mail-storage-reason-failing", {{"detail", why.detail}});
  return ui::EmbeddedCatalog::t_args("mail-storage-read-only", {{"reason", reason}});
}

constexpr double kStatusSeconds = 3.5;
constexpr std::uint64_t kRefreshMinutes = 5;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Failures that say the server could not be reached: the account is offline, not broken.
bool names_unreachable_server(std::string_view status) {
  std::string lower = lower_ascii(status);
  for (std::string_view sentence : {"connection timed out", "connection refused", "host not found", "network unreachable"})
    if (lower.find(sentence) != std::string::npos) return true;
  return false;
}

bool is_sync(CommandKind kind) {
  return kind != CommandKind::watch_folder && kind != CommandKind::fetch_older && kind != CommandKind::end_watch &&
         kind != CommandKind::forget_account && kind != CommandKind::append_message;
}

bool is_replay(CommandKind kind) {
  return kind == CommandKind::sync_flags || kind == CommandKind::move_message || kind == CommandKind::purge_message ||
         kind == CommandKind::append_message;
}

// Waits after the first, second and third failure of a replayed change.
double replay_backoff_seconds(int failures) {
  static constexpr double kSeconds[] = {30, 120, 480};
  return kSeconds[std::clamp(failures, 1, 3) - 1];
}

// The account a command works for (the address for a sign-in).
std::string command_account(const EngineCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (requires { c.config; }) {
          return c.config.email;
        } else if constexpr (requires { c.address; }) {
          return c.address;
        } else {
          return {};
        }
      },
      command.value);
}

// The message a replayed change is about.
const MailMessage* replayed_message(const EngineCommand& command) {
  return std::visit(
      [](const auto& c) -> const MailMessage* {
        if constexpr (requires { c.message; }) {
          return &c.message;
        } else {
          return nullptr;
        }
      },
      command.value);
}

// Two replayed changes of the same kind to the same message of the same account.
bool same_change(const EngineCommand& a, const EngineCommand& b) {
  const MailMessage* ma = replayed_message(a);
  const MailMessage* mb = replayed_message(b);
  return ma && mb && a.kind() == b.kind() && ma->id == mb->id && command_account(a) == command_account(b);
}

// What the document keeps of a replayed change until its server confirms it; none for a command
// that is no such change or a message that cannot be found on a server (no Message-ID).
std::optional<MailDocument::PendingChange> pending_change(const EngineCommand& command) {
  const MailMessage* message = replayed_message(command);
  if (message == nullptr || !message->message_id || message->message_id->empty()) return std::nullopt;
  MailDocument::PendingChange change;
  change.account = command_account(command);
  change.request = command.request_id().to_string();
  change.id = message_id_text(message->id);
  change.message_id = *message->message_id;
  change.subject = message->subject;
  change.folder = message->folder;
  change.custom_folder = message->custom_folder;
  change.read = message->read;
  change.starred = message->starred;
  const bool known = std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EngineCommand::SyncFlags>) {
          change.kind = MailDocument::ChangeKind::flags;
          change.mailbox = c.mailbox;
        } else if constexpr (std::is_same_v<C, EngineCommand::PurgeMessage>) {
          change.kind = MailDocument::ChangeKind::purge;
          change.mailbox = c.mailbox;
        } else if constexpr (std::is_same_v<C, EngineCommand::MoveMessage>) {
          change.kind = MailDocument::ChangeKind::move;
          change.mailbox = c.mailbox;
          change.target = c.target;
          change.target_folder = c.target_folder;
          change.target_mailbox = c.target_mailbox;
        } else {
          return false;
        }
        return true;
      },
      command.value);
  if (!known) return std::nullopt;
  return change;
}

// The command that replays a kept change for its account.
EngineCommand replay_command(const MailDocument::PendingChange& change, const StoredConfig& config) {
  MailMessage message;
  message.id = message_id_from_header(change.message_id);
  if (auto id = Uuid::parse(change.id)) message.id = *id;
  message.message_id = change.message_id;
  message.subject = change.subject;
  message.folder = change.folder;
  message.custom_folder = change.custom_folder;
  message.read = change.read;
  message.starred = change.starred;
  switch (change.kind) {
    case MailDocument::ChangeKind::flags: {
      EngineCommand command = EngineCommand::sync_flags(config, std::move(message));
      std::get<EngineCommand::SyncFlags>(command.value).mailbox = change.mailbox;
      return command;
    }
    case MailDocument::ChangeKind::purge: {
      EngineCommand command = EngineCommand::purge_message(config, std::move(message));
      std::get<EngineCommand::PurgeMessage>(command.value).mailbox = change.mailbox;
      return command;
    }
    case MailDocument::ChangeKind::move: break;
  }
  EngineCommand command = EngineCommand::move_message(config, std::move(message), change.target, change.target_folder);
  auto& move = std::get<EngineCommand::MoveMessage>(command.value);
  move.mailbox = change.mailbox;
  move.target_mailbox = change.target_mailbox;
  return command;
}

// The same command under a new request id. A message to store goes to the mailbox the account's
// folder list names at that time.
EngineCommand renewed(EngineCommand command) {
  std::visit([](auto& c) { c.request_id = Uuid::v4(); }, command.value);
  if (auto* append = std::get_if<EngineCommand::AppendMessage>(&command.value)) append->mailbox.clear();
  return command;
}

// A failure whose text names the sign-in asks the user to authenticate again.
bool names_authentication(std::string_view status) {
  std::string lower = lower_ascii(status);
  for (std::string_view word : {"auth", "login", "password", "oauth", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The operation kind each event answers; Failed and Finished carry theirs.
CommandKind expected_kind(const EngineEvent& event) {
  return std::visit(Overloaded{
                        [](const EngineEvent::Connected&) { return CommandKind::connect; },
                        [](const EngineEvent::FolderList&) { return CommandKind::connect; },
                        [](const EngineEvent::FolderMessages&) { return CommandKind::fetch_folder; },
                        [](const EngineEvent::MessageSent&) { return CommandKind::send_message; },
                        [](const EngineEvent::SignedIn&) { return CommandKind::sign_in; },
                        [](const EngineEvent::Failed& e) { return e.kind; },
                        [](const EngineEvent::Finished& e) { return e.kind; },
                        [](const EngineEvent::FolderChanged&) { return CommandKind::watch_folder; },
                        [](const EngineEvent::WatchState&) { return CommandKind::watch_folder; },
                        [](const EngineEvent::OlderMessages&) { return CommandKind::fetch_older; },
                    },
                    event.value);
}

// Whether a Drafts-folder message already shows this draft (its date aside).
bool shows_same_draft(const MailMessage& shown, const MailMessage& draft) {
  return shown.to == draft.to && shown.cc == draft.cc && shown.subject == draft.subject &&
         shown.text_body == draft.text_body && shown.html_body == draft.html_body &&
         shown.attachments == draft.attachments && shown.folder == FolderRole::Drafts;
}

std::vector<MailAddress> addresses(std::string_view list) {
  std::vector<MailAddress> out;
  for (AddressEntry& entry : parse_address_list(list)) out.push_back({std::move(entry.address), std::move(entry.display_name)});
  return out;
}

}  // namespace

MailMessage MailApp::draft_message(const DraftData& draft, const MessageId& id) const {
  MailMessage message;
  message.id = id;
  if (const AccountEntry* active = state->active_entry()) message.sender.email = active->config.email;
  message.to = addresses(draft.to);
  message.cc = addresses(draft.cc);
  message.subject = trim(draft.subject).empty() ? std::string("(no subject)") : draft.subject;
  message.text_body = draft.body;
  message.html_body = draft.html_body;
  for (const DraftAttachment& a : draft.attachments) {
    AttachmentMeta meta;
    meta.filename = a.filename;
    meta.mime = a.mime;
    meta.content_key = a.content_id;
    meta.size = a.size;
    meta.has_content = true;
    message.attachments.push_back(std::move(meta));
  }
  message.date = static_cast<std::int64_t>(state->now_minutes);
  message.read = true;
  message.folder = FolderRole::Drafts;
  return message;
}

std::uint64_t MailApp::system_minutes() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since).count();
  return minutes > 0 ? static_cast<std::uint64_t>(minutes) : 0;
}

// ---- Sending commands ----------------------------------------------------------------------------

std::optional<Uuid> MailApp::send_command(EngineCommand command, bool retry) {
  if (!engine) return std::nullopt;
  Uuid id = command.request_id();
  CommandKind kind = command.kind();
  std::string account = command_account(command);
  std::optional<EngineCommand> replay;
  if (is_replay(kind)) {
    if (!retry) coalesce_waiting_replays(command);
    replay = command;
  }
  const auto* fetch = std::get_if<EngineCommand::FetchFolder>(&command.value);
  const FolderRole fetch_role = fetch ? fetch->role : FolderRole::Inbox;
  const std::string fetch_custom = fetch && fetch->role == FolderRole::Custom ? server_folder_id(fetch->mailbox) : "";
  if (!engine->post(std::move(command))) {
    state->status = "Mail worker is unavailable";
    state->needs_redraw = true;
    return std::nullopt;
  }
  pending_ops[id] = kind;
  pending_accounts[id] = account;
  if (replay) {
    remember_replay(*replay, retry);
    replays_in_flight.insert_or_assign(id, Replay{std::move(*replay)});
  }
  if (kind == CommandKind::fetch_folder) state->fetch_started(id, account, fetch_role, fetch_custom);
  // A watch runs as long as the window does, and older mail shows its own loading row: neither is
  // a sync in progress.
  if (is_sync(kind)) syncing = true;
  return id;
}

bool MailApp::requested_sync_running() const {
  return std::any_of(pending_ops.begin(), pending_ops.end(),
                     [&](const auto& op) { return is_sync(op.second) && !push_fetches.contains(op.first); });
}

std::optional<Uuid> MailApp::start_refresh() {
  const AccountEntry* active = state->active_entry();
  if (!active || !engine) return std::nullopt;
  StoredConfig config = active->config;
  std::string label = config.email;
  EngineCommand command = EngineCommand::fetch_folder(std::move(config), state->current_folder, state->current_custom);
  if (!state->address_mailboxes(command)) return std::nullopt;  // a folder that is not on the server
  auto id = send_command(std::move(command));
  if (!id) return std::nullopt;
  report_sync(accounts::SyncStatus::started, label);
  last_refresh_start = state->now_minutes;
  state->status = "Syncing…";
  state->needs_redraw = true;
  return id;
}

void MailApp::report_sync(accounts::SyncStatus outcome, std::string_view label) {
  std::string_view account = trim(label);
  if (account.empty() || !reporter) return;
  Result<void> reported;
  switch (outcome) {
    case accounts::SyncStatus::started: reported = reporter->started(account); break;
    case accounts::SyncStatus::succeeded: reported = reporter->succeeded(account); break;
    case accounts::SyncStatus::offline: reported = reporter->offline(account); break;
    case accounts::SyncStatus::needs_authentication: reported = reporter->needs_authentication(account); break;
    case accounts::SyncStatus::failed: reported = reporter->failed(account); break;
  }
  if (!reported)
    log::warn("mail: could not persist sync status", {{"error", reported.error().message}, {"account", std::string(account)}});
}

// ---- sync ----------------------------------------------------------------------------------------

void MailApp::sync(ui::SyncContext& ctx) {
  sync_at(ctx.document(), ctx.now());
  take_notification_activations(ctx);
  setup.sync(ctx);
  // Avatar pictures that finished loading are drawn at the next frame.
  if (state->image_store && state->image_store->take_updates()) state->needs_redraw = true;
  shell.sync(ctx);
  // Also right after the composer closed: its fields then turn text input off.
  composer.sync(ctx);
  // "Move to…" finds a folder by the typed start of its name: text input is on while it is open.
  if (folder_chooser.has_value() != chooser_text_input) {
    chooser_text_input = folder_chooser.has_value();
    if (chooser_text_input) ctx.host().start_text_input(window);
    else ctx.host().stop_text_input();
  }
  if (raise_requested) {
    raise_requested = false;
    ctx.host().raise_window();
  }
  if (state->needs_redraw || redraw) ctx.request_redraw();
}

void MailApp::sync_at(qdoc::Document* document, double now_seconds) {
  // 1. The setup form asked to open again (the welcome screen's button).
  if (setup.reopen_requested) {
    setup.reopen_requested = false;
    open_setup_add();
  }

  // 2. Engine events, collected first and applied as one batch; then the replayed changes whose
  //    wait after a failure is over go out again.
  loop_seconds = now_seconds;
  document_seen = document;
  if (engine) {
    std::vector<EngineEvent> events = engine->drain();
    if (!events.empty()) apply_events(std::move(events), document);
    retry_due_replays();
    retry_connection();
  }

  // 3–4. The verification and discovery results, and what the form then asks for.
  setup.collect_results();
  carry_out_setup_requests();
  // 5–6. The file pickers' answers.
  collect_save_answer();
  collect_attach_answer();

  // 7.
  apply_status_lifetime(now_seconds);
  // 8.
  load_or_merge_document(document);
  // The document's file was deleted while the window ran and has been made again: said once.
  if (document)
    if (auto notice = document->take_storage_notice()) state->status = std::move(*notice);
  if (document && document->read_only() && !storage_banner) {
    storage_banner = read_only_banner(*document->read_only());
    state->needs_redraw = true;
  }
  // 9.
  end_stale_watches();
  automatic_refresh();
  request_older_mail();
  // 10.
  persist_active_account();
  // 11. Another account's mail shown: its first frame comes before the catalogue follows.
  const AccountEntry* shown = state->active_entry();
  std::string shown_account = shown ? shown->config.email : std::string();
  if (shown_account != indexed_account) {
    indexed_account = std::move(shown_account);
    search_waits_for_first_frame = true;
  }
  if (search_waits_for_first_frame) {
    search_waits_for_first_frame = false;
    search_refresh_due = true;
  } else {
    refresh_search_catalogue();
    search_refresh_due = false;
  }
  if (published) published->frame(document);
}

void MailApp::apply_events(std::vector<EngineEvent> events, qdoc::Document* document) {
  for (EngineEvent& event : events) apply_event(event, document);
  state->needs_redraw = true;
  syncing = std::any_of(pending_ops.begin(), pending_ops.end(), [](const auto& op) { return is_sync(op.second); });
}

void MailApp::apply_event(EngineEvent& event, qdoc::Document* document) {
  const Uuid& id = event.request_id();
  auto pending = pending_ops.find(id);
  if (pending == pending_ops.end() || pending->second != expected_kind(event)) {
    log::warn("mail: ignoring unmatched or wrong-kind engine event", {{"request_id", id.to_string()}});
    return;
  }
  if (abandoned_requests.contains(id) && !std::holds_alternative<EngineEvent::Finished>(event.value)) {
    if (std::holds_alternative<EngineEvent::FolderMessages>(event.value) ||
        std::holds_alternative<EngineEvent::Failed>(event.value))
      state->fetch_finished(id);
    state->older.failed(id);
    return;
  }
  std::visit(
      Overloaded{
          [&](EngineEvent::Connected& e) {
            state->status = "Connected " + e.email;
            report_sync(accounts::SyncStatus::started, e.email);
          },
          [&](EngineEvent::FolderList& e) {
            log::info("mail: server folders listed", {{"count", std::to_string(e.folders.size())}});
            state->set_server_folders(document, e.email, std::move(e.folders));
            // The account's folders are known now: what waits to be stored on its server goes out.
            post_pending_appends(document, e.email);
            post_pending_drafts(document, e.email);
          },
          [&](EngineEvent::FolderMessages& e) {
            // Each account's mail goes to its own model, whichever account is shown.
            const bool shown = state->is_active_email(e.email);
            if (shown) announce_new_mail(e, !state->fetched.contains({e.role, e.custom_folder}));
            state->fetch_finished(id);
            std::size_t count = e.messages.size();
            if (MailboxModel* model = state->mailbox_for(e.email)) {
              apply_vanished(e, *model);
              for (MailMessage& message : e.messages) take_server_message(std::move(message), e.role, *model, document);
              apply_server_flags(e, *model, document);
            }
            state->older.folder_synced({e.email, e.role, e.custom_folder});
            if (shown && e.role == state->current_folder && !state->selected)
              state->selected = state->first_conversation_message(state->current_folder, state->current_custom);
            if (quiet_refreshes.erase(id) != 0) {
              // The status line keeps saying which change the server refused.
            } else if (count != 0) {
              state->status = "Synced " + std::to_string(count) + " messages";
            } else {
              state->status = std::string(e.role == state->current_folder ? state->current_folder_title()
                                                                          : folder_role_title(e.role)) +
                              " up to date";
            }
            report_sync(accounts::SyncStatus::succeeded, e.email);
            reconnected(e.email);
            watch_after_sync(e);
            // The server answers again: what waited for it goes out now.
            for (Replay& waiting : replays_waiting)
              if (command_account(waiting.command) == e.email) waiting.due = loop_seconds;
            if (pending_refresh_invocation && pending_refresh_invocation->request_id == id) {
              refresh_outcome = actions::InvocationOutcome{pending_refresh_invocation->token,
                                                           actions::OutcomeSucceeded{}};
              pending_refresh_invocation.reset();
            }
          },
          [&](EngineEvent::MessageSent& e) {
            if (!pending_send || pending_send->request_id != id) return;
            PendingSend sent = std::move(*pending_send);
            pending_send.reset();
            // The draft it was sent from leaves Drafts, here and on the server.
            if (sent.draft_link.set) remove_saved_draft(document, sent.draft_link.id, sent.draft_link.message_id);
            // The copy carries the delivered Message-ID, so the server's copy in Sent, once fetched,
            // takes its place instead of showing beside it.
            if (!e.message_id.empty()) {
              sent.sent_copy.message_id = e.message_id;
              sent.sent_copy.id = message_id_from_header(e.message_id);
            }
            const std::string subject = sent.sent_copy.subject;
            state->mailbox.upsert(std::move(sent.sent_copy));
            draft_link = {};
            composer.close();
            state->status = "Delivered (" + std::to_string(e.size) + " bytes)";
            auto account = pending_accounts.find(id);
            keep_sent_copy(document, account != pending_accounts.end() ? account->second : std::string(), e, subject);
          },
          [&](EngineEvent::SignedIn& e) {
            state->status = "Signed in as " + e.address;
            report_sync(accounts::SyncStatus::succeeded, e.address);
          },
          [&](EngineEvent::Failed& e) {
            state->fetch_finished(id);
            state->older.failed(id);
            // A removed account's cache that stays behind is only disk space: the log says so.
            if (e.kind == CommandKind::forget_account) {
              log::warn("mail: removed account's cache not deleted", {{"error", e.message}});
              return;
            }
            // Without IDLE the automatic refresh keeps polling; nothing to tell the user.
            if (e.kind == CommandKind::watch_folder) {
              log::info("mail: push unavailable, polling", {{"error", e.message}});
              return;
            }
            // Older mail waits for the folder's next sync; the account's sync state is not touched.
            if (e.kind == CommandKind::fetch_older) {
              log::info("mail: older mail unavailable", {{"error", e.message}});
              if (e.stage != "offline") state->status = "Couldn’t load older messages: " + e.message;
              return;
            }
            if (e.kind == CommandKind::append_message) {
              append_failed(document, id, e);
              return;
            }
            std::string text = e.stage + ": " + e.message;
            // What failed decides what follows; a failure of unknown kind is read from its words.
            if (e.failure == FailureKind::other)
              e.failure = names_authentication(text)         ? FailureKind::authentication
                          : names_unreachable_server(text)  ? FailureKind::refused
                                                            : failure_kind(e.message);
            // The report goes to the account the command worked for; several accounts' commands
            // run side by side.
            std::string account;
            if (auto it = pending_accounts.find(id); it != pending_accounts.end()) account = it->second;
            if (account.empty())
              if (const AccountEntry* active = state->active_entry()) account = active->config.email;
            if (!account.empty()) {
              report_sync(e.failure == FailureKind::authentication ? accounts::SyncStatus::needs_authentication
                          : is_transient(e.failure)                ? accounts::SyncStatus::offline
                                                                   : accounts::SyncStatus::failed,
                          account);
            }
            if ((e.kind == CommandKind::connect || e.kind == CommandKind::fetch_folder) && is_transient(e.failure))
              schedule_reconnect(account);
            if (e.failure == FailureKind::too_many_connections) give_up_a_watch();
            state->status = text;
            if (is_replay(e.kind)) replay_failed(id, e);
            if (pending_send && pending_send->request_id == id) pending_send.reset();
            if (pending_refresh_invocation && pending_refresh_invocation->request_id == id) {
              refresh_outcome = actions::InvocationOutcome{pending_refresh_invocation->token,
                                                           actions::OutcomeFailed{"mail.refresh_failed", text}};
              pending_refresh_invocation.reset();
            }
          },
          [&](EngineEvent::FolderChanged& e) { push_fetch(e.email, e.role, e.custom_folder); },
          [&](EngineEvent::OlderMessages& e) { apply_older_messages(e, document); },
          [&](EngineEvent::WatchState& e) {
            // One line when push is lost and one when it is back, however often it retries.
            state->status = e.connected ? std::string("New mail arrives again as it comes")
                                        : "New mail is checked every 5 minutes while the server can’t be reached: " + e.message;
          },
          [&](EngineEvent::Finished& e) {
            if (e.kind == CommandKind::watch_folder) forget_watch(id);
            // Still in flight at its end: the server took it (a failure moves it to the waiting ones).
            if (auto replay = replays_in_flight.find(id); replay != replays_in_flight.end()) {
              if (const auto* append = std::get_if<EngineCommand::AppendMessage>(&replay->second.command.value)) {
                if (append->draft) {
                  draft_stored(document, *append);
                } else {
                  append_stored(document, *append);
                }
              } else {
                forget_replay(replay->second.command);
              }
            }
            state->older.failed(id);  // a fetch of older mail that never answered may be asked again later
            if (auto it = push_fetches.find(id); it != push_fetches.end()) {
              PushFetch done = std::move(it->second);
              push_fetches.erase(it);
              if (push_again.erase(done.key) != 0) push_fetch(done.email, done.role, done.custom_folder);
            }
            pending_ops.erase(id);
            pending_accounts.erase(id);
            replays_in_flight.erase(id);
            quiet_refreshes.erase(id);
            abandoned_requests.erase(id);
          },
      },
      event.value);
}

// A message the server sent: the document learns its server state unless it already has its own,
// and the model shows it.
void MailApp::take_server_message(MailMessage&& message, FolderRole role, MailboxModel& model,
                                  qdoc::Document* document) {
  if (document) {
    MailDocument doc(*document);
    // What the server reports is where the message is and how it is flagged, unless a change of
    // ours to it is still on its way (then the document's value is the newer one). Another client
    // may have moved it here or changed its flags; a change the server kept refusing is shown as
    // the server has it too.
    const bool refused = server_wins.erase(message.id) != 0;
    const std::string key = message_id_text(message.id);
    const bool moving = replaying(message.id, CommandKind::move_message) || replaying(message.id, CommandKind::purge_message);
    const bool flagging = replaying(message.id, CommandKind::sync_flags);
    if (const std::optional<LocalState> held = doc.local_state(key)) {
      qdoc::Document::Batch batch(*document);
      if (refused || !flagging) {
        if (held->read && *held->read != message.read) doc.set_read(key, message.read);
        if (held->starred && *held->starred != message.starred) doc.set_starred(key, message.starred);
      }
      // A message filed in a folder that exists only here stays there: the server never saw it.
      const bool local_only = held->folder == FolderRole::Custom && !server_folder_mailbox(held->custom_folder);
      if ((refused || !moving) && !local_only && role != FolderRole::Starred && held->folder &&
          (*held->folder != message.folder || held->custom_folder != message.custom_folder))
        doc.set_folder(key, message.folder, message.custom_folder);
    }
    doc.seed_from_message(message);
  }
  // A saved draft shows its local record, which is what the server has or newer.
  if (shown_drafts.contains(message.id)) return;
  model.upsert(std::move(message));
}

// Messages the server no longer has in the synced mailbox leave the model, unless the user has
// filed them elsewhere in the meantime (a local move the server has not seen yet, or just did).
void MailApp::apply_vanished(const EngineEvent::FolderMessages& e, MailboxModel& model) {
  std::vector<MessageId> gone;
  for (const MessageId& id : e.vanished) {
    const MailMessage* message = model.find(id);
    // A saved draft's earlier copy goes when it is saved again; the draft itself stays.
    if (shown_drafts.contains(id)) continue;
    if (message && message->folder == e.role && message->custom_folder == e.custom_folder) gone.push_back(id);
  }
  if (!gone.empty()) model.remove_all(gone);
}

// A read or starred state another client changed on the server since the last sync is newer than
// what the document holds, so it becomes the document's value; changes made here that are still
// on their way to the server are not among them (the server did not change those messages).
void MailApp::apply_server_flags(const EngineEvent::FolderMessages& e, MailboxModel& model, qdoc::Document* document) {
  for (const EngineEvent::FlagChange& change : e.flags) {
    if (!model.find(change.id)) continue;
    if (replaying(change.id, CommandKind::sync_flags)) continue;
    if (document) {
      MailDocument doc(*document);
      const std::string key = message_id_text(change.id);
      qdoc::Document::Batch batch(*document);
      doc.set_read(key, change.read);
      doc.set_starred(key, change.starred);
    }
    LocalState server;
    server.read = change.read;
    server.starred = change.starred;
    model.apply_local_state(change.id, server);
  }
}

// Whether a change of this kind to this message made here is still waiting for, or on its way
// to, the server.
bool MailApp::replaying(const MessageId& id, CommandKind kind) const {
  auto is_change_of = [&](const EngineCommand& command) {
    const MailMessage* message = replayed_message(command);
    return message && command.kind() == kind && message->id == id;
  };
  for (const auto& [request, replay] : replays_in_flight)
    if (is_change_of(replay.command)) return true;
  for (const Replay& replay : replays_waiting)
    if (is_change_of(replay.command)) return true;
  return false;
}

// After a successful sync of the Inbox (and of another open folder), a watch keeps it current.
void MailApp::watch_after_sync(const EngineEvent::FolderMessages& e) {
  const AccountEntry* active = state->active_entry();
  if (!active || active->config.email != e.email || e.role == FolderRole::Starred) return;
  const bool inbox = e.role == FolderRole::Inbox;
  if (!inbox && (e.role != state->current_folder || e.custom_folder != state->current_custom)) return;
  if (watch_allowance < (inbox ? 1 : 2)) return;
  Watch& watch = inbox ? inbox_watch : open_watch;
  const std::string key = e.email + "\n" + folder_key(e.role, e.custom_folder);
  if (watch.request && watch.key == key) return;
  EngineCommand command = EngineCommand::watch_folder(active->config, e.role, e.custom_folder, inbox ? "inbox" : "open");
  if (!state->address_mailboxes(command)) return;
  if (auto id = send_command(std::move(command))) watch = Watch{*id, key, e.email};
}

void MailApp::end_stale_watches() {
  const AccountEntry* active = state->active_entry();
  const std::string email = active ? active->config.email : std::string();
  const std::string open_key = email + "\n" + folder_key(state->current_folder, state->current_custom);
  std::vector<Uuid> ended;
  for (Watch* watch : {&inbox_watch, &open_watch}) {
    if (!watch->request) continue;
    if (watch->email == email && (watch == &inbox_watch || watch->key == open_key)) continue;
    ended.push_back(*watch->request);
    *watch = Watch{};
  }
  if (!ended.empty()) send_command(EngineCommand::end_watch(std::move(ended)));
}

// The server has no room for another connection of this user: the open folder's watch goes first,
// then the Inbox's; the 5-minute refresh keeps the mail current meanwhile.
void MailApp::give_up_a_watch() {
  if (watch_allowance == 0) return;
  --watch_allowance;
  Watch& dropped = watch_allowance == 1 ? open_watch : inbox_watch;
  if (watch_allowance == 1 && !open_watch.request) {
    // No open-folder watch runs: the allowance of one keeps the Inbox's.
    return;
  }
  if (dropped.request) {
    send_command(EngineCommand::end_watch({*dropped.request}));
    dropped = Watch{};
  }
  log::info("mail: fewer watches for the server's connection limit", {{"count", std::to_string(watch_allowance)}});
}

void MailApp::forget_watch(const Uuid& id) {
  for (Watch* watch : {&inbox_watch, &open_watch})
    if (watch->request == id) *watch = Watch{};
}

// A change the watch reported: the folder is synced again without a word in the status line; a
// change reported while that sync runs makes one more follow it.
void MailApp::push_fetch(const std::string& email, FolderRole role, const std::string& custom_folder) {
  const AccountEntry* active = state->active_entry();
  if (!active || active->config.email != email) return;
  const std::string key = email + "\n" + folder_key(role, custom_folder);
  for (const auto& [request, fetch] : push_fetches) {
    if (fetch.key != key) continue;
    push_again.insert(key);
    return;
  }
  EngineCommand command = EngineCommand::fetch_folder(active->config, role, custom_folder);
  if (!state->address_mailboxes(command)) return;
  auto id = send_command(std::move(command));
  if (!id) return;
  quiet_refreshes.insert(*id);
  push_fetches.emplace(*id, PushFetch{key, email, role, custom_folder});
}

std::string MailApp::folder_key(FolderRole role, const std::string& custom_folder) {
  return role == FolderRole::Custom ? custom_folder : std::string(folder_role_key(role));
}

// A change of a message whose earlier change of the same kind still waits to be tried again
// replaces it: a flag change carries the whole latest intent (read and starred), and a move goes
// from where the message is on the server (the waiting move's source) to the latest target.
void MailApp::coalesce_waiting_replays(EngineCommand& command) {
  auto* move = std::get_if<EngineCommand::MoveMessage>(&command.value);
  std::erase_if(replays_waiting, [&](Replay& waiting) {
    if (!same_change(waiting.command, command)) return false;
    if (move) {
      const auto& earlier = std::get<EngineCommand::MoveMessage>(waiting.command.value);
      move->message = earlier.message;
      move->mailbox = earlier.mailbox;
    }
    return true;
  });
}

// Whether a later change of the same kind for the same message is waiting or on its way: a
// failed older one must then never be tried again over it.
bool MailApp::superseded(const Uuid& id, const EngineCommand& command) const {
  for (const auto& [request, replay] : replays_in_flight)
    if (request != id && same_change(replay.command, command)) return true;
  for (const Replay& replay : replays_waiting)
    if (same_change(replay.command, command)) return true;
  return false;
}

void MailApp::replay_failed(const Uuid& id, const EngineEvent::Failed& failed) {
  auto it = replays_in_flight.find(id);
  // Without a network there is nothing to try again; the change stays in the document.
  if (it == replays_in_flight.end() || failed.stage == "offline") return;
  Replay replay = std::move(it->second);
  replays_in_flight.erase(it);
  if (superseded(id, replay.command)) return;
  // A server that cannot be reached has not refused the change: it waits, however long the
  // network is away, and goes out as soon as a sync of its account succeeds again.
  if (is_transient(failed.failure)) {
    replay.due = loop_seconds + replay_backoff_seconds(3);
    replays_waiting.push_back(std::move(replay));
    return;
  }
  if (++replay.failures < kReplayAttempts) {
    replay.due = loop_seconds + replay_backoff_seconds(replay.failures);
    replays_waiting.push_back(std::move(replay));
    return;
  }
  // Given up: say which message, and show it as the server has it.
  forget_replay(replay.command);
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EngineCommand::SyncFlags> || std::is_same_v<C, EngineCommand::MoveMessage> ||
                      std::is_same_v<C, EngineCommand::PurgeMessage>) {
          std::string_view verb = std::is_same_v<C, EngineCommand::SyncFlags>     ? "update"
                                  : std::is_same_v<C, EngineCommand::MoveMessage> ? "move"
                                                                                  : "delete";
          state->status = "Couldn’t " + std::string(verb) + " “" + c.message.subject + "” on the server: " + failed.message;
          // A permanent deletion stays a tombstone: the message is kept hidden whatever the server says.
          if constexpr (!std::is_same_v<C, EngineCommand::PurgeMessage>) {
            server_wins.insert(c.message.id);
            if (auto refresh = send_command(EngineCommand::fetch_folder(c.config, c.message.folder)))
              quiet_refreshes.insert(*refresh);
          }
        }
      },
      replay.command.value);
}

// A message to store that the server did not take waits and goes out again, however often it
// fails: giving up would lose the server's copy.
void MailApp::append_failed(qdoc::Document* document, const Uuid& id, const EngineEvent::Failed& failed) {
  auto it = replays_in_flight.find(id);
  if (it == replays_in_flight.end()) return;
  Replay replay = std::move(it->second);
  replays_in_flight.erase(it);
  const auto& append = std::get<EngineCommand::AppendMessage>(replay.command.value);
  if (append.draft && document != nullptr) {
    // Only the draft as it is now is worth storing: one sent, discarded or saved again since
    // has its own way to the server (or none).
    auto record = MailDocument(*document).stored_draft(message_id_text(message_id_from_header(append.message_id)));
    if (!record || record->draft != *append.draft) return;
  }
  if (failed.message == kAppendCopyMissing) {
    // Stored before, with its record left behind by an interruption: nothing is left to do.
    log::warn("mail: dropping a message to store whose kept copy is gone", {{"request_id", id.to_string()}});
    append_stored(document, append);
    return;
  }
  state->status = "Couldn’t store “" + append.subject + "” in " + std::string(folder_role_title(append.role)) +
                  " on the server; Mail will try again: " + failed.message;
  // Without a network the record waits in the document for a start with one.
  if (failed.stage == "offline") return;
  if (!names_unreachable_server(failed.message)) ++replay.failures;
  replay.due = loop_seconds + replay_backoff_seconds(std::max(replay.failures, 1));
  replays_waiting.push_back(std::move(replay));
}

// What the engine still has to say about a removed account's mailbox must not reach the model of
// the accounts that are left; a sent message is still reported.
void MailApp::abandon_requests_of(const std::string& email) {
  for (const auto& [id, account] : pending_accounts) {
    const CommandKind kind = pending_ops.at(id);
    if (account != email || kind == CommandKind::send_message || kind == CommandKind::sign_in) continue;
    abandoned_requests.insert(id);
    replays_in_flight.erase(id);
    quiet_refreshes.erase(id);
  }
  std::erase_if(replays_waiting, [&](const Replay& r) { return command_account(r.command) == email; });
  if (document_seen != nullptr) MailDocument(*document_seen).remove_changes_of(email);
}

void MailApp::remember_replay(const EngineCommand& command, bool retry) {
  if (document_seen == nullptr) return;
  std::optional<MailDocument::PendingChange> change = pending_change(command);
  if (!change) return;
  MailDocument doc(*document_seen);
  if (retry) {
    doc.set_change_request(change->id, change->kind, change->request);
    return;
  }
  if (auto recorded = doc.record_change(*change); !recorded)
    state->status = "“" + change->subject + "” is changed here but Mail couldn’t keep the change for the server: " +
                    recorded.error().message;
}

void MailApp::forget_replay(const EngineCommand& command) {
  if (document_seen == nullptr) return;
  if (std::optional<MailDocument::PendingChange> change = pending_change(command))
    MailDocument(*document_seen).remove_change(change->id, change->kind, change->request);
}

// The changes a run before this one made and its server never confirmed wait again, in the order
// they were made, and go out as soon as the engine takes commands.
void MailApp::restore_replays(qdoc::Document& document) {
  for (const MailDocument::PendingChange& change : MailDocument(document).pending_changes()) {
    const AccountEntry* account = state->account_for(change.account);
    if (account == nullptr) continue;
    replays_waiting.push_back(Replay{replay_command(change, account->config), 0, loop_seconds});
  }
}

// The server could not be reached (or had no room for another connection): the active account is
// connected again after 1 s, then 2, 4, … up to 60 s between attempts, each one listing the
// server's folders again and syncing the open folder.
void MailApp::schedule_reconnect(const std::string& email) {
  if (email.empty() || !state->is_active_email(email)) return;
  // The connect and the fetch of one attempt fail together: one wait for both.
  if (reconnect.due && reconnect.email == email) return;
  reconnect.wait = reconnect.wait == 0 ? kReconnectFirstSeconds : std::min(kReconnectLastSeconds, reconnect.wait * 2);
  reconnect.due = loop_seconds + reconnect.wait;
  reconnect.email = email;
}

void MailApp::retry_connection() {
  if (!reconnect.due || loop_seconds < *reconnect.due) return;
  reconnect.due.reset();
  const AccountEntry* active = state->active_entry();
  if (!active || active->config.email != reconnect.email) {
    reconnect = Reconnect{};
    return;
  }
  send_command(EngineCommand::connect(active->config));
  EngineCommand fetch = EngineCommand::fetch_folder(active->config, state->current_folder, state->current_custom);
  if (!state->address_mailboxes(fetch)) fetch = EngineCommand::fetch_folder(active->config, FolderRole::Inbox);
  if (auto id = send_command(std::move(fetch))) quiet_refreshes.insert(*id);
}

// A sync of the account succeeded: the streak of failures is over. When there was one, the
// server's folders are listed again (they may have changed, or never been listed this run).
void MailApp::reconnected(const std::string& email) {
  if (reconnect.email != email || reconnect.wait == 0) return;
  // An attempt of ours listed the folders already; another sync that got through did not.
  const bool attempt_ran = !reconnect.due.has_value();
  reconnect = Reconnect{};
  if (!attempt_ran)
    if (const AccountEntry* active = state->active_entry(); active && active->config.email == email)
      send_command(EngineCommand::connect(active->config));
}

void MailApp::retry_due_replays() {
  if (replays_waiting.empty()) return;
  std::vector<Replay> due;
  std::erase_if(replays_waiting, [&](Replay& r) {
    if (r.due > loop_seconds) return false;
    due.push_back(std::move(r));
    return true;
  });
  for (Replay& r : due) {
    EngineCommand command = renewed(std::move(r.command));
    if (!state->address_mailboxes(command)) continue;
    Uuid id = command.request_id();
    if (!send_command(std::move(command), true)) continue;
    replays_in_flight.at(id).failures = r.failures;
  }
}

void MailApp::apply_status_lifetime(double now_seconds) {
  if (state->status != last_status) {
    last_status = state->status;
    status_deadline = state->status ? std::optional<double>(now_seconds + kStatusSeconds) : std::nullopt;
  }
  if (status_deadline && now_seconds >= *status_deadline) {
    state->status.reset();
    state->needs_redraw = true;
    last_status.reset();
    status_deadline.reset();
  }
}

void MailApp::load_or_merge_document(qdoc::Document* document) {
  if (!state->loaded) {
    // The cached mail the model starts with: the document learns what it did not know of it and
    // the model shows the document's state, in one read.
    if (document) {
      MailDocument doc(*document);
      state->applier.seed_and_apply(doc, state->mailbox);
      state->needs_redraw = true;
      // Before anything the server says about these messages is taken in.
      if (engine) restore_replays(*document);
    }
    search_waits_for_first_frame = true;
    merge_document(document);
    if (!state->accounts.empty() && !initial_sync_sent) {
      if (engine) {
        StoredConfig config = state->active_entry()->config;
        send_command(EngineCommand::connect(config));
        send_command(EngineCommand::fetch_folder(config, FolderRole::Inbox));
        state->status = "Syncing…";
        state->needs_redraw = true;
      }
      initial_sync_sent = true;
    }
    state->loaded = true;
    return;
  }
  merge_document(document);
}

void MailApp::merge_document(qdoc::Document* document) {
  if (!document) return;
  if (state->applier.apply(MailDocument(*document), state->mailbox)) state->needs_redraw = true;
  show_document_draft(*document);
}

// The Drafts folder shows the document's draft once. It is rebuilt only when the document changed,
// and keeps its id while it stands for the same draft, so an unchanged draft costs nothing per frame.
void MailApp::show_document_draft(qdoc::Document& document) {
  qdoc::VersionVector version = document.version();
  if (draft_seen_version && *draft_seen_version == version) return;
  draft_seen_version = std::move(version);

  MailDocument doc(document);
  if (doc.keeps_stored_drafts()) {
    show_stored_drafts(doc);
    return;
  }
  DraftData draft = doc.load_draft();
  bool shown = !draft.to.empty() || !draft.subject.empty() || !draft.body.empty();
  std::optional<MessageId> id;
  if (draft_link.set)
    id = draft_link.id;
  else if (shown)
    id = draft_message_id.value_or(Uuid::v4());
  if (draft_message_id && (!shown || draft_message_id != id)) {
    state->mailbox.remove(*draft_message_id);
    state->needs_redraw = true;
  }
  draft_message_id.reset();
  if (!shown) return;
  MailMessage message = draft_message(draft, *id);
  const MailMessage* existing = state->mailbox.find(*id);
  if (!existing || !shows_same_draft(*existing, message)) {
    state->mailbox.upsert(std::move(message));
    state->needs_redraw = true;
  }
  draft_message_id = *id;
}

// Every saved draft is a Drafts-folder message; one whose record went (sent, discarded, or removed
// by another replica) leaves the folder.
void MailApp::show_stored_drafts(MailDocument& doc) {
  if (draft_message_id) {
    state->mailbox.remove(*draft_message_id);
    draft_message_id.reset();
    state->needs_redraw = true;
  }
  std::unordered_set<MessageId> shown;
  for (const MailDocument::StoredDraft& saved : doc.stored_drafts()) {
    const MessageId id = message_id_from_header(saved.message_id);
    shown.insert(id);
    MailMessage message = draft_message(saved.draft, id);
    message.message_id = saved.message_id;
    if (!saved.account.empty()) message.sender.email = saved.account;
    const MailMessage* existing = state->mailbox.find(id);
    if (!existing || !shows_same_draft(*existing, message)) {
      state->mailbox.upsert(std::move(message));
      state->needs_redraw = true;
    }
  }
  for (const MessageId& id : shown_drafts) {
    if (shown.contains(id)) continue;
    state->mailbox.remove(id);
    state->needs_redraw = true;
  }
  shown_drafts = std::move(shown);
}

void MailApp::automatic_refresh() {
  if (!engine) return;
  state->now_minutes = clock_minutes ? clock_minutes() : system_minutes();
  if (syncing || state->accounts.empty()) return;
  if (last_refresh_start == 0) {
    last_refresh_start = state->now_minutes;
  } else if (state->now_minutes >= last_refresh_start && state->now_minutes - last_refresh_start >= kRefreshMinutes) {
    start_refresh();
  }
}

// ---- Persistence ---------------------------------------------------------------------------------

Result<void> MailApp::persist_account_list() { return persist_accounts(state->accounts, state->active_index()); }

// In this order, the first error stopping it: load the store and open the vault; remove the mail
// accounts no longer listed, with their secrets; upsert every entry with its password in the vault
// (or no vault entry without one); set the active account; save the vault, then the store.
Result<void> MailApp::persist_accounts(const std::vector<AccountEntry>& list, std::optional<std::size_t> active) {
  if (storage.choice == StorageChoice::None) return {};
  auto dir = storage.directory();
  if (!dir) return fail(std::string("no configuration folder is available"));
  auto store = accounts::AccountStore::load_in(*dir);
  if (!store) return fail(store.error().message);
  // The live run keeps secrets in the desktop's vault; a preview keeps them in its own folder.
  auto vault = storage.choice == StorageChoice::ConfigRoot ? accounts::SecretVault::open()
                                                           : accounts::SecretVault::open_in(*dir);
  if (!vault) return fail(vault.error().message);

  const auto type = accounts::AccountTypeId::from(kMailAccountType);
  for (const accounts::AccountEntry& stored : store->list(type)) {
    bool kept = std::any_of(list.begin(), list.end(),
                            [&](const AccountEntry& a) { return a.id == stored.id.text(); });
    if (kept) continue;
    store->remove(stored.id);
    if (auto removed = vault->remove(stored.id.text()); !removed) return fail(removed.error().message);
  }
  for (const AccountEntry& account : list) {
    accounts::AccountEntry entry;
    entry.id = accounts::AccountId(account.id);
    entry.type = type;
    entry.label = account_label(account.config);
    entry.config_json = encode_stored_account(StoredAccount{account.config, account.collapsed});
    store->upsert(std::move(entry));
    auto secret = account.config.password.empty() ? vault->remove(account.id)
                                                  : vault->put(account.id, account.config.password);
    if (!secret) return fail(secret.error().message);
  }
  if (active && *active < list.size()) store->set_active(type, accounts::AccountId(list[*active].id));
  if (auto saved = vault->try_save(); !saved) return fail(saved.error().message);
  return store->save_in(*dir);
}

void MailApp::persist_active_account() {
  const AccountEntry* active = state->active_entry();
  std::optional<std::string> id = active ? std::optional<std::string>(active->id) : std::nullopt;
  if (id == last_persisted_account) return;
  auto saved = persist_account_list();
  if (saved) {
    last_persisted_account = std::move(id);
    return;
  }
  state->status = "Selected account, but could not save that preference: " + saved.error().message;
  state->needs_redraw = true;
}

void MailApp::refresh_search_catalogue() {
  if (!search_index) return;
  if (auto error = search_index->refresh(state->mailbox)) {
    state->status = *error;
    state->needs_redraw = true;
  }
}

}  // namespace vemo::mail
