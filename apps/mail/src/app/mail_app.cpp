// MailApp construction, the request drain and the overlays the drain opens.
#include "app/mail_app.hpp"
#include "app/app_publish.hpp"
#include "app/overloaded.hpp"

#include <type_traits>
#include <variant>

#include "accounts/secret_vault.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "ingest/mail_search.hpp"
#include "panes/mail_pane.hpp"
#include "qdoc/data_home.hpp"
#include "qdoc/private_files.hpp"
#include "search/search_catalog.hpp"
#include "ui/icon.hpp"

namespace vemo::mail {

namespace {

// Default sidebar width in layout units. The constructor writes it as both the current and the
// default width and marks it as not set by the user, as it does the list width and the breakpoint
// below.
constexpr double kSidebarWidth = 260;
constexpr double kListWidth = 340;
// Base width for the compact arrangement. The header gives the scaled value as max(860 × scale,
// 1), so a text scale of 1.5 gives 1290.
constexpr double kCompactBreakpoint = 860;

// Every pane gets the same MailState. The panes queue AppRequests there, and drain_requests
// carries them out.
std::unique_ptr<ui::Widget> make_pane(PaneKind kind, const std::shared_ptr<MailState>& state) {
  return std::make_unique<MailPane>(kind, state);
}

// The compose format kept in the preferences file; rich text whenever the file is missing,
// unreadable or does not decode.
ComposeFormat read_compose_format(const AppStorage& storage) {
  auto file = storage.preferences_file();
  if (!file) return ComposeFormat::Rich;
  // Reads at most 64 KiB. A failed read and an empty result both fall back to rich text, as an
  // undecodable file does.
  auto text = qdoc::private_files::read(*file, 64 * 1024);
  if (!text || !*text) return ComposeFormat::Rich;
  auto prefs = decode_local_preferences(**text);
  if (!prefs) return ComposeFormat::Rich;
  return prefs->plain_text() ? ComposeFormat::Text : ComposeFormat::Rich;
}

// The search catalogue: kept beside the other per-user data for a live run, in memory otherwise.
std::unique_ptr<ui::SearchCatalog> open_search_catalog(const AppStorage& storage) {
  // Only a live run tries a file. An override root gets "mail-search.sqlite" directly in it;
  // otherwise the file is "mail/search.sqlite" under the data home. With neither, the catalogue
  // quietly goes to memory.
  if (storage.choice == StorageChoice::ConfigRoot) {
    std::optional<std::filesystem::path> file;
    if (storage.config_root_override) {
      file = *storage.config_root_override / "mail-search.sqlite";
    } else if (auto home = qdoc::vemo_data_home()) {
      file = *home / "mail" / "search.sqlite";
    }
    if (file) {
      // It holds words of every message: private, and never reached through a link.
      auto prepared = qdoc::private_files::ensure_folder(file->parent_path());
      if (prepared) prepared = qdoc::private_files::prepare_file(*file);
      // opened starts as a failure so one check covers both failing steps. The warning reports
      // whichever error applies: preparation's if the folder or file could not be prepared, the
      // open's otherwise.
      Result<ui::SearchCatalog> opened = fail(std::string("not opened"));
      if (prepared) opened = ui::SearchCatalog::open(*file);
      if (opened) return std::make_unique<ui::SearchCatalog>(std::move(*opened));
      log::warn("mail: search catalogue unavailable, keeping it in memory",
                {{"error", prepared ? opened.error().message : prepared.error().message}});
    }
  }
  // If even the in-memory catalogue fails, the result is null, and the constructor then builds no
  // search index.
  auto memory = ui::SearchCatalog::in_memory();
  if (!memory) {
    log::warn("mail: search catalogue unavailable", {{"error", memory.error().message}});
    return nullptr;
  }
  return std::make_unique<ui::SearchCatalog>(std::move(*memory));
}

}  // namespace

// shell is built from `shared` before `shared` is moved into state. Members initialise in
// declaration order, and shell is declared before state, so reordering those declarations would
// hand the panes a moved-from pointer.
MailApp::MailApp(std::shared_ptr<MailState> shared, std::optional<EngineHandle> engine_handle, AppStorage storage_choice,
                 std::shared_ptr<accounts::AccountSyncReporter> sync_reporter)
    : shell(make_pane(PaneKind::List, shared), make_pane(PaneKind::Reader, shared)),
      welcome("Welcome to Mail", "Add your email account to start reading and sending mail.", "Add account",
              "mail.add-account"),
      state(std::move(shared)),
      engine(std::move(engine_handle)),
      reporter(sync_reporter ? std::move(sync_reporter) : std::make_shared<accounts::AccountSyncReporter>()),
      storage(std::move(storage_choice)) {
  // The sidebar pane is made from state, since `shared` has already been moved.
  shell.with_sidebar(make_pane(PaneKind::Sidebar, state));
  ui::NavShellSettings& s = shell.settings();
  s.sidebar_width = s.sidebar_width_default = kSidebarWidth;
  s.primary_width = s.primary_width_default = kListWidth;
  s.compact_breakpoint = s.compact_breakpoint_base = kCompactBreakpoint;
  s.sidebar_width_user_set = s.primary_width_user_set = s.compact_breakpoint_user_set = false;

  // The format must be read before the composer is made, because the composer is constructed with
  // it.
  compose_format = read_compose_format(storage);
  composer = Composer(compose_format);

  // layout_snapshot copies the themed context, so both snapshots start identical.
  context_snapshot.theme = ui::Theme::dark();
  layout_snapshot = context_snapshot;

  welcome.with_icon(ui::IconName::Mail);
  // The button asks for the account setup form; the form opens right after the event that
  // pressed it (or at the next sync).
  welcome.on_action([this](ui::EventContext&) { setup.reopen_requested = true; });

  // Previews never look providers up on the network; their OAuth tokens live in the sample folder.
  if (storage.choice != StorageChoice::ConfigRoot) setup.network_discovery = false;
  // The vault lambda captures a copy of the sample path, so it does not depend on storage later.
  if (storage.choice == StorageChoice::SampleDirectory) {
    if (std::optional<std::filesystem::path> dir = storage.directory())
      setup.verification.open_vault = [dir = *dir] { return accounts::SecretVault::open_in(dir); };
  }

  search_catalog = open_search_catalog(storage);
  // A search index exists only when some catalogue opened.
  if (search_catalog) search_index = std::make_unique<MailSearchIndex>(*search_catalog);

  // Both flags are set so that the first frame draws.
  state->needs_redraw = true;
  redraw = true;
}

MailApp::~MailApp() = default;

// The error text comes first, followed by the advice. Only the shared state's redraw flag is
// raised, not the app's own.
void MailApp::show_account_store_error(const std::string& error) {
  welcome.set_content("Your accounts couldn’t be read",
                      error + " Mail has left the file as it is: repair it or move it elsewhere, then start Mail again.");
  state->needs_redraw = true;
}

// The welcome button sets setup.reopen_requested. Once the form opens, this turns false even with
// no accounts.
bool MailApp::welcome_shown() const { return state->accounts.empty() && !setup.is_open(); }

void MailApp::drain_requests() {
  // The queue is taken out whole, so requests queued by the handlers below wait for the next drain
  // rather than being carried out in this loop.
  std::vector<AppRequest> requests = state->take_requests();
  for (AppRequest& request : requests) {
    std::visit(Overloaded{
                   [&](AppRequest::ShowDetail&) { show_detail(); },
                   [&](AppRequest::ShowList&) { hide_detail(); },
                   // Only the compact arrangement shows the sidebar as a drawer over the list; in the
                   // wide arrangement choosing a folder must not hide the folder column.
                   [&](AppRequest::CloseDrawer&) {
                     if (state->compact) close_drawer();
                   },
                   [&](AppRequest::ComposeNew&) {
                     // Any open context menu closes before the composer opens.
                     context_menu.reset();
                     compose_new();
                   },
                   [&](AppRequest::Reply& r) { compose_reply(r.id, ReplyKind::Reply); },
                   [&](AppRequest::ReplyAll& r) { compose_reply(r.id, ReplyKind::ReplyAll); },
                   [&](AppRequest::Forward& r) { compose_reply(r.id, ReplyKind::Forward); },
                   [&](AppRequest::EditDraft& r) { edit_draft(r.id); },
                   [&](AppRequest::ContextMenu& r) { open_context_menu(r.id, r.x, r.y); },
                   [&](AppRequest::OpenAccountSetup& r) {
                     // r.index counts only when editing an account.
                     if (r.edit)
                       open_setup_edit(r.index);
                     else
                       open_setup_add();
                   },
                   [&](AppRequest::SaveAttachment& r) {
                     // A refusal text replaces the status line. With no refusal, the save picker
                     // is open and the answer arrives later.
                     if (auto refusal = start_save_attachment(r.id, r.index)) state->status = std::move(*refusal);
                   },
                   [&](AppRequest::Engine& r) { send_command(std::move(r.command)); },
                   [&](AppRequest::Status& r) { state->status = std::move(r.text); },
                   [&](AppRequest::ConfirmPurge&) { confirm_purge(); },
                   [&](AppRequest::ChooseFolder& r) { open_folder_chooser(std::move(r.ids)); },
                   [&](AppRequest::OpenMailto& r) { open_mailto(r.link); },
               },
               request.value);
  }
  // A redraw is asked for even when the queue was empty.
  redraw = true;
}

void MailApp::open_context_menu(const MessageId& id, double x, double y) {
  // An empty item list closes any open menu instead of showing an empty one.
  std::vector<MessageAction> actions = state->context_menu_items(id);
  if (actions.empty()) {
    context_menu.reset();
    return;
  }
  ContextMenu menu;
  menu.message = id;
  menu.items.reserve(actions.size());
  // Actions are kept as their uint8_t codes, and the first one starts highlighted.
  for (MessageAction action : actions) menu.items.push_back(static_cast<std::uint8_t>(action));
  menu.anchor = {x, y};
  menu.highlighted = 0;
  context_menu = std::move(menu);
  redraw = true;
}

void MailApp::open_folder_chooser(std::vector<MessageId> ids) {
  // Messages no longer in the mailbox are dropped. For example, {a, b} with b gone opens the
  // chooser for {a}. If none remain, nothing opens and any context menu stays.
  std::erase_if(ids, [this](const MessageId& id) { return !state->mailbox.contains(id); });
  if (ids.empty()) return;
  context_menu.reset();
  // Without an active account the choices come from an empty folder list. The messages' shared
  // location is passed along with the folders.
  folder_chooser = FolderChooser(ids, FolderChooser::choices_for(state->active_entry() ? state->active_entry()->folders
                                                                                      : std::vector<ServerFolder>{},
                                                                  state->common_location(ids)));
  redraw = true;
}

void MailApp::confirm_purge() {
  // The check yields either a refusal or the count of messages to delete. A refusal goes to the
  // status line and no confirmation opens.
  PurgeCheck check = state->check_purge();
  if (const auto* refusal = std::get_if<PurgeRefusal>(&check)) {
    state->status = std::string(refusal->text);
    state->needs_redraw = true;
    return;
  }
  // The confirmation carries the count that the check returned.
  purge_confirmation = PurgeConfirmation{std::get<std::size_t>(check)};
  redraw = true;
}

std::optional<std::string> MailApp::status_text() const { return state->status; }

std::optional<std::string> MailApp::selected_control() const {
  if (!state->selected) return std::nullopt;
  // Control identifier of the selected message: "mail.message:" followed by its id text. With no
  // selection there is none.
  return "mail.message:" + message_id_text(*state->selected);
}

}  // namespace vemo::mail
