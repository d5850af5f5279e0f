// The launch descriptor, the live start and the preview scenarios.
#include "app/app_launch.hpp"
#include "app/app_publish.hpp"

#include <array>
#include <chrono>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "accounts/sync_reporter.hpp"
#include "actions/action_registry.hpp"
#include "actions/mail_action.hpp"
#include "base/log.hpp"
#include "cache/mail_cache.hpp"
#include "compose/reply_rules.hpp"
#include "core/mail_state.hpp"
#include "desktop/image_store.hpp"
#include "panes/avatar_loader.hpp"
#include "qdoc/document.hpp"
#include "qdoc/persist.hpp"
#include "sample/sample_mailbox.hpp"
#include "ui/widget.hpp"

namespace vemo::mail {

namespace {

// The scenario names, in the order the launcher lists them; each name is matched as a string in
// scenario_window_size, build_preview_app and apply_scenario, and a name with no branch there
// (such as "wide" or "mid" in apply_scenario) gets the base preview unchanged.
constexpr std::array<std::string_view, 23> kScenarios = {
    "wide",   "narrow", "narrow_detail", "narrow_drawer", "mid",     "compose", "compose_narrow", "setup",
    "setup_narrow", "setup_add", "setup_oauth", "firstrun", "html_mail", "search", "preview", "bulk",
    "bulk_purge_confirmation", "reply", "context_menu", "loading", "empty", "offline", "error",
};

// Linear scan over a short list; an empty list gives false.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// An image store whose loader answers every request with no data; previews use it, and so does a
// live start whose preferences do not allow remote avatars.
ui::ImageStore never_loading_images() {
  return ui::ImageStore([](const std::string&) -> std::optional<std::vector<std::uint8_t>> { return std::nullopt; });
}

std::uint64_t current_minutes() { return MailApp::system_minutes(); }

// The action host decodes "mail.action" payloads through this registration.
void register_mail_actions(actions::ActionRegistry& registry) {
  registry.register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action, apply_mail_action);
}

// Streams the account's cached messages into its model, one at a time.
void load_cached_mail(MailboxModel& model, const std::filesystem::path& folder, const StoredConfig& account,
                      std::uint64_t attachment_limit) {
  // The cache file and its identity both derive from the account's stored config; a failed open is
  // only logged and leaves the model as it was.
  auto cache = MailCache::open(MailCache::file_for(folder, account), attachment_limit, MailCache::account_identity(account));
  if (!cache) {
    log::warn("mail: offline cache unavailable", {{"error", cache.error().message}});
    return;
  }
  // Each message is moved into the model as it is read, so messages delivered before a read
  // failure stay in the model; on success the count of loaded messages is returned.
  auto loaded = (*cache)->for_each([&](MailMessage&& message) { model.upsert(std::move(message)); });
  if (!loaded) {
    log::warn("mail: offline cache unreadable", {{"error", loaded.error().message}});
    return;
  }
  log::info("mail: cached messages loaded", {{"count", std::to_string(*loaded)}});
}

}  // namespace

// A view over the static array, valid for the whole run.
std::span<const std::string_view> scenario_names() { return kScenarios; }

// Checks run in this order, so "compose_narrow" gets the narrow size before the compose check is
// reached; "reply" gives 1180×820, and any name not listed (including "wide", "search" or no name)
// gives 1280×800.
std::pair<int, int> scenario_window_size(std::optional<std::string_view> scenario) {
  std::string_view name = scenario.value_or("wide");
  if (one_of(name, {"narrow", "narrow_detail", "narrow_drawer", "compose_narrow", "setup_narrow"})) return {560, 860};
  if (name == "mid") return {1000, 720};
  if (one_of(name, {"compose", "reply"})) return {1180, 820};
  if (one_of(name, {"setup", "setup_add", "setup_oauth", "firstrun", "error"})) return {1100, 780};
  if (name == "html_mail") return {1280, 820};
  return {1280, 800};
}

// ---- Live start ----------------------------------------------------------------------------------

std::unique_ptr<MailApp> build_live_app(const LiveStartOptions& options) {
  // A store that fails to load is replaced by an empty one so the window still starts; its message
  // is kept and shown once the app exists.
  auto store = options.config_dir ? accounts::AccountStore::load_in(*options.config_dir) : accounts::AccountStore::load();
  std::optional<std::string> store_error;
  if (!store) {
    log::warn("mail: account store unavailable", {{"error", store.error().message}});
    store_error = store.error().message;
    store = accounts::AccountStore{};
  }
  // A missing vault is only logged; accounts then keep whatever password their stored config
  // decoded to.
  auto vault = options.vault_dir ? accounts::SecretVault::open_in(*options.vault_dir) : accounts::SecretVault::open();
  if (!vault) log::warn("mail: secret vault unavailable", {{"error", vault.error().message}});

  auto state = std::make_shared<MailState>();
  const auto type = accounts::AccountTypeId::from(kMailAccountType);
  // Only entries of the mail account type are read, in the store's order, which becomes the index
  // order of state->accounts.
  for (const accounts::AccountEntry& stored : store->list(type)) {
    auto decoded = decode_stored_account(stored.config_json);
    if (!decoded) continue;  // an entry that does not decode is left out without a message
    AccountEntry entry{stored.id.to_string(), std::move(decoded->config), decoded->collapsed};
    if (vault) {
      // The password is replaced only when the lookup succeeded and a secret is stored under this
      // account's id.
      if (auto secret = vault->get(entry.id); secret && *secret) entry.config.password = **secret;
    }
    state->accounts.push_back(std::move(entry));
  }
  std::optional<std::string> stored_active;
  // The stored active id is matched against the accounts that decoded; if it names one that was
  // skipped, active_account keeps MailState's own value and stored_active stays empty.
  if (auto active = store->active_id(type)) {
    for (std::size_t i = 0; i < state->accounts.size(); ++i) {
      if (state->accounts[i].id == active->to_string()) {
        state->active_account = i;
        stored_active = state->accounts[i].id;
        break;
      }
    }
  }
  AppStorage storage = AppStorage::config_root();
  // With a config_dir override, preferences and storage resolve inside that folder too.
  storage.config_root_override = options.config_dir;
  state->image_store = remote_avatars_allowed(storage.preferences_file()) ? ui::ImageStore(avatar_loader())
                                                                          : never_loading_images();
  const AccountEntry* active = state->active_entry();
  // With no active account the model is built over a default StoredConfig.
  state->mailbox = MailboxModel(active ? active->config : StoredConfig{});
  state->now_minutes = current_minutes();
  // The last known mail is on screen from the first frame, before any network traffic.
  std::optional<std::filesystem::path> cache_folder = options.cache_folder ? options.cache_folder
                                                                           : MailCache::default_folder();
  // One attachment limit, read from the preferences, governs both the caches read here and the
  // engine's writes.
  const std::uint64_t attachment_limit = cache_attachment_limit(storage.preferences_file());
  // Every account's last known mail, each in its own model, so that switching shows it at once.
  for (const AccountEntry& account : state->accounts) {
    // Without a cache folder no account can load, so the loop stops at once.
    if (!cache_folder) break;
    MailboxModel* model = state->mailbox_for(account.config.email);
    // A model that already holds messages is not loaded again, and an email with no model is
    // skipped.
    if (model && model->size() == 0) load_cached_mail(*model, *cache_folder, account.config, attachment_limit);
  }

  EngineOptions engine_options;
  engine_options.cache_folder = cache_folder;
  engine_options.cache_attachment_limit = attachment_limit;
  // Large received attachments are kept where the window reads attachments from.
  if (storage.config_root_override)
    if (auto dir = storage.directory()) engine_options.blob_folder = *dir / "blobs";
  engine_options.offline = options.offline_engine;
  engine_options.credentials.oauth = options.oauth;
  auto engine = MailEngine::start(engine_options);
  // The fallback uses a fresh offline-only option set, without the cache folder, attachment limit
  // or OAuth environment; if it fails too, the app runs with no engine handle.
  if (!engine) {
    log::warn("mail: live engine unavailable, using offline backend", {{"error", engine.error().message}});
    EngineOptions offline;
    offline.offline = true;
    engine = MailEngine::start(offline);
  }
  std::optional<EngineHandle> handle;
  if (engine) handle = std::move(*engine);

  // With no status folder the reporter uses its own default place.
  auto reporter = options.sync_status_dir ? std::make_shared<accounts::AccountSyncReporter>(*options.sync_status_dir)
                                          : std::make_shared<accounts::AccountSyncReporter>();
  auto app = std::make_unique<MailApp>(std::move(state), std::move(handle), std::move(storage), std::move(reporter));
  // The store already names this account as active: nothing to write back at the first sync.
  app->last_persisted_account = stored_active;
  if (store_error) app->show_account_store_error(*store_error);
  app->start_notifications();
  // No action_bus means nothing is published; an empty string means the session bus, and a failure
  // to publish is only logged.
  if (options.action_bus) {
    auto published = PublishedActions::open(*app, *options.action_bus, kMailBusName);
    if (published) {
      app->published = std::move(*published);
    } else {
      log::warn("mail: actions not published", {{"error", published.error().message}});
    }
  }
  return app;
}

// ---- Preview start -------------------------------------------------------------------------------

std::shared_ptr<MailState> sample_state() {
  auto state = std::make_shared<MailState>();
  SampleAccounts sample = SampleMailbox::accounts();
  for (SampleAccount& account : sample.accounts)
    state->accounts.push_back(AccountEntry{std::move(account.id), std::move(account.config), account.collapsed});
  state->active_account = sample.active;
  state->image_store = never_loading_images();
  state->mailbox = SampleMailbox::mailbox();
  // A fixed clock keeps every relative time in the preview the same from run to run.
  state->now_minutes = static_cast<std::uint64_t>(kSampleNowMinutes);
  // The window opens on the newest conversation of the Inbox, as a live run does after its first
  // synchronisation.
  state->selected = state->first_conversation_message(FolderRole::Inbox);
  return state;
}

namespace {

// Ids are copied out first and marked afterwards, so marking happens only after the walk over
// visible_sequence ends; with fewer than n entries, all of them are marked.
void toggle_first_entries(MailState& state, std::size_t n) {
  std::vector<MessageId> ids;
  for (const VisibleEntry& entry : state.visible_sequence()) {
    if (ids.size() == n) break;
    ids.push_back(entry.id);
  }
  for (const MessageId& id : ids) state.toggle_bulk_mark(id);
}

// Turns bulk mode on and leaves the search field inactive and unfocused.
void end_search_editing(MailState& state) {
  state.set_bulk_mode(true);
  state.search_active = false;
  state.focus_search = false;
}

// The composing preview: the sample reply, its body written block by block as a user would.
void open_sample_reply(Composer& composer) {
  const SampleComposeReply reply = SampleMailbox::compose_reply();
  DraftData draft;
  draft.to = written_address(reply.to);
  draft.subject = reply.subject;
  composer.open_with(draft);
  RichDocument& body = composer.rich_body();
  body.move_end(false, true);
  for (std::size_t i = 0; i < reply.blocks.size(); ++i) {
    const SampleRichBlock& block = reply.blocks[i];
    // A new block is started only between blocks, so the first sample block is written into the
    // body's existing block.
    if (i > 0) body.enter();
    BlockKind kind = BlockKind::Paragraph;
    std::uint8_t level = 0;
    switch (block.kind) {
      case SampleRichBlock::Kind::Paragraph: break;
      case SampleRichBlock::Kind::Heading:
        kind = BlockKind::Heading;
        level = static_cast<std::uint8_t>(block.heading_level);
        break;
      case SampleRichBlock::Kind::BulletItem: kind = BlockKind::Bulleted; break;
      case SampleRichBlock::Kind::Quote: kind = BlockKind::Quote; break;
    }
    // Setting a block's own kind again would turn it back into a paragraph.
    const RichBlock& current = body.blocks()[body.caret().block];
    // For example, with a Bulleted caret block and a Heading of level 2 wanted, Bulleted is set
    // again to return to a paragraph and Heading 2 is then set; a block that already matches is
    // left alone.
    if (current.block_kind() != kind || current.level != level) {
      if (current.block_kind() != BlockKind::Paragraph) body.set_block_kind(current.block_kind(), current.level);
      if (kind != BlockKind::Paragraph) body.set_block_kind(kind, level);
    }
    for (const SampleRichSpan& span : block.spans) {
      // Bold is toggled on before the span and off after it, so it covers only that span's text.
      if (span.bold) body.toggle_mark(RichMark::Bold);
      body.insert_text(span.text);
      if (span.bold) body.toggle_mark(RichMark::Bold);
    }
  }
}

// Puts the base preview into the state a scenario shows; any name without a branch only gets the
// redraw flags set at the end.
void apply_scenario(MailApp& app, std::string_view name) {
  MailState& state = *app.state;
  if (name == "narrow_detail") {
    app.show_detail(true);
  } else if (name == "narrow_drawer") {
    app.open_drawer();
  } else if (name == "html_mail") {
    std::optional<MessageId> newsletter;
    // The first message in mailbox order sent from the sample newsletter address is the one
    // opened.
    for (const MessageId& id : state.mailbox.order()) {
      const MailMessage* message = state.mailbox.find(id);
      if (message && message->sender.email == kSampleNewsletterAddress) {
        newsletter = id;
        break;
      }
    }
    if (newsletter) {
      // The launcher registers the action kinds only after building the window; the scratch
      // recording needs them now.
      register_mail_actions(actions::ActionRegistry::shared());
      qdoc::Document scratch = qdoc::Document::in_memory();
      // Opening is recorded into a throwaway in-memory document; with no newsletter in the mailbox
      // the selection is cleared instead.
      state.open_message(&scratch, *newsletter);
    } else {
      state.selected.reset();
    }
    // Processes the requests queued while opening, so the message is shown when the scenario is
    // built.
    app.drain_requests();
  } else if (name == "search") {
    state.search_query = "spatial";
    const auto& entries = state.visible_sequence();
    // The first visible result is selected; with no results the selection is left as it was.
    if (!entries.empty()) state.selected = entries.front().id;
  } else if (name == "preview") {
    // Only the first unread Inbox message is previewed; with none unread nothing changes.
    for (const MailMessage* message : state.mailbox.list_folder(FolderRole::Inbox)) {
      if (!message->read) {
        state.preview_message(message->id);
        app.drain_requests();
        break;
      }
    }
  } else if (name == "bulk") {
    end_search_editing(state);
    toggle_first_entries(state, 2);
  } else if (name == "bulk_purge_confirmation") {
    end_search_editing(state);
    std::vector<MessageId> ids;
    // The first two Inbox messages are moved to Trash and marked, then the queued purge request is
    // drained so the confirmation is open on screen.
    for (const MailMessage* message : state.mailbox.list_folder(FolderRole::Inbox)) {
      if (ids.size() == 2) break;
      ids.push_back(message->id);
    }
    for (const MessageId& id : ids) {
      state.mailbox.set_folder(id, FolderRole::Trash);
      state.toggle_bulk_mark(id);
    }
    state.queue(AppRequest::ConfirmPurge{});
    app.drain_requests();
  } else if (name == "context_menu") {
    // Opens the menu at a fixed point for the selected message; with nothing selected no menu
    // opens.
    if (state.selected) app.open_context_menu(*state.selected, 790, 206);
  } else if (name == "loading") {
    app.syncing = true;
    state.status = "Syncing Inbox…";
  } else if (name == "empty") {
    // A fresh model with the same config leaves the mailbox empty.
    state.mailbox = MailboxModel(state.mailbox.config);
    state.selected.reset();
  } else if (name == "offline") {
    state.status = "You’re offline · Showing downloaded mail";
  } else if (name == "compose" || name == "compose_narrow") {
    open_sample_reply(app.composer);
    // apply_layout places the composer only on a layout pass, which this flag forces.
    app.layout_dirty = true;
  } else if (name == "reply") {
    if (state.selected) app.compose_reply(*state.selected, ReplyKind::Reply);
  } else if (name == "setup" || name == "setup_narrow") {
    // Edits the active account, or the first one when none is active.
    app.open_setup_edit(state.active_index().value_or(0));
  } else if (name == "setup_add" || name == "setup_oauth" || name == "error") {
    // A sample identity at a provider the built-in table knows; the OAuth one signs in through
    // its provider.
    app.open_setup_add();
    app.setup.set_text(kFieldDisplayName, "Ada Lovelace");
    app.setup.set_text(kFieldEmail, name == "setup_oauth" ? "ada.lovelace@gmail.com" : "ada.lovelace@fastmail.com");
    // Discovery runs from the typed email address before focus moves to the IMAP host field.
    app.setup.discover(true);
    app.setup.focus(kFieldImapHost);
    if (name == "error")
      app.setup.set_error("Couldn\u2019t connect to IMAP. Check the server, port, and TLS settings, then try again.");
  }
  // Both flags are set so that every scenario, including ones without a branch, draws on the first
  // frame.
  state.needs_redraw = true;
  app.redraw = true;
}

}  // namespace

// Previews never start an engine and use a sample storage directory; "firstrun" gets a state with
// no accounts and no mailbox, and every other name gets the sample state with apply_scenario run
// over it.
std::unique_ptr<MailApp> build_preview_app(std::string_view scenario) {
  if (scenario == "firstrun") {
    auto state = std::make_shared<MailState>();
    state->image_store = never_loading_images();
    state->now_minutes = static_cast<std::uint64_t>(kSampleNowMinutes);
    return std::make_unique<MailApp>(std::move(state), std::nullopt,
                                     AppStorage::sample_directory(SampleStorage::create()));
  }
  auto app = std::make_unique<MailApp>(sample_state(), std::nullopt, AppStorage::sample_directory(SampleStorage::create()));
  apply_scenario(*app, scenario);
  return app;
}

// ---- The descriptor ------------------------------------------------------------------------------

ui::launch::LaunchDescriptor make_launch_descriptor(std::vector<std::string> command_line) {
  ui::launch::LaunchDescriptor d;
  d.app_id = std::string(kMailAppId);
  for (std::string_view name : kScenarios) d.scenarios.emplace_back(name);
  // The command line is captured by value and handed to the live app only after it is built; an
  // empty action_bus string publishes on the session bus.
  d.create_app = [command_line = std::move(command_line)]() -> ui::launch::RootWidget {
    LiveStartOptions options;
    options.action_bus = std::string();
    auto app = build_live_app(options);
    app->handle_command_line(command_line);
    return app;
  };
  d.create_scenario = [](const ui::LaunchContext& context) -> ui::launch::RootWidget {
    // A launch without a scenario opens the wide preview.
    return build_preview_app(context.scenario.value_or("wide"));
  };
  d.configure_app = [](ui::App& app) {
    app.set_window_title(std::string(kMailWindowTitle));
    // Sets the title and registers the mail action kinds with the app's own registry once the
    // window exists.
    register_mail_actions(app.action_registry_mut());
  };
  d.window_size = [](const ui::LaunchContext& context) {
    // The stored scenario string is viewed, not copied, for the size lookup.
    return scenario_window_size(context.scenario ? std::optional<std::string_view>(*context.scenario) : std::nullopt);
  };
  d.may_close = [] { return true; };
  d.open_document = [] { return ui::persist::open(); };
  d.resizable = true;
  d.start_maximized = false;
  d.high_dpi = true;
  d.scenarios_enabled = true;
  return d;
}

}  // namespace vemo::mail
