// MailApp: start-up, window sizes, the status-line lifetime, engine-event application, the
// automatic refresh, the window layout's arrangement flags and the preferences file.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "accounts/sync_reporter.hpp"
#include "actions/action_registry.hpp"
#include "actions/mail_action.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"
#include "sample/sample_mailbox.hpp"
#include "ui/harness.hpp"
#include "ui/layout.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;

// A uniquely named scratch directory under the system temp directory, created on construction and
// removed with everything in it on destruction; each test that owns one gets a fresh, empty place
// for files.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so the template must end in XXXXXX
    // and live in a writable buffer, which is why `pattern.data()` is passed rather than a
    // temporary.
    std::string pattern = (fs::temp_directory_path() / "mail-app-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing while a failed test unwinds; a
    // directory that cannot be removed is left behind silently.
    fs::remove_all(path, ec);
  }
};

// Reads the whole file as raw bytes (binary mode, no newline translation); used to prove a file
// was left byte-for-byte as written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from parsing as a function
  // declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects log records while alive.
struct LogCapture {
  // Guards `records`: the sink may be called from whatever thread logs, while `has` reads on the
  // test thread.
  std::mutex mutex;
  std::vector<log::Record> records;
  // Installs the sink on construction, so only records logged while the capture exists are seen.
  LogCapture() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
  }
  // Clearing the sink on destruction keeps later log calls from reaching a destroyed capture.
  ~LogCapture() { log::set_sink(nullptr); }
  // Matches the whole message exactly; a record that only contains the text does not count.
  bool has(std::string_view message) {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
      if (r.message == message) return true;
    return false;
  }
};

// Window sizes are looked up by exact, case-sensitive name: "Narrow" misses "narrow" and gets the
// 1280×800 default, as do an unknown name and no name at all.
TEST(ScenarioWindowSize, FollowsTheScenarioTable) {
  struct Case {
    std::optional<std::string_view> name;
    int width, height;
  };
  const Case cases[] = {
      {"narrow", 560, 860},        {"narrow_detail", 560, 860}, {"narrow_drawer", 560, 860},
      {"compose_narrow", 560, 860}, {"setup_narrow", 560, 860}, {"mid", 1000, 720},
      {"compose", 1180, 820},      {"reply", 1180, 820},        {"setup", 1100, 780},
      {"setup_add", 1100, 780},    {"setup_oauth", 1100, 780},  {"firstrun", 1100, 780},
      {"error", 1100, 780},        {"html_mail", 1280, 820},    {"wide", 1280, 800},
      {"bulk", 1280, 800},         {"no-such-scenario", 1280, 800}, {std::nullopt, 1280, 800},
      {"Narrow", 1280, 800},
  };
  // The name is streamed with each failure so a mismatch says which row broke; a missing name
  // prints as "(none)".
  for (const Case& c : cases) {
    auto [w, h] = scenario_window_size(c.name);
    EXPECT_EQ(w, c.width) << c.name.value_or("(none)");
    EXPECT_EQ(h, c.height) << c.name.value_or("(none)");
  }
  // The scenario list holds 23 names, starting with "wide" and ending with "error"; only the rows
  // in the table above are checked for their size here.
  EXPECT_EQ(scenario_names().size(), 23u);
  EXPECT_EQ(scenario_names().front(), "wide");
  EXPECT_EQ(scenario_names().back(), "error");
}

// With the "firstrun" scenario there are no accounts, no messages and no engine, and the welcome
// screen offers the add-account action as the window's only child, shown in a modal region.
TEST(PreviewStart, FirstRunHasNoAccountsAndShowsTheWelcomeScreen) {
  auto app = build_preview_app("firstrun");
  EXPECT_TRUE(app->state->accounts.empty());
  EXPECT_EQ(app->state->mailbox.size(), 0u);
  EXPECT_FALSE(app->engine.has_value());
  EXPECT_TRUE(app->welcome_shown());
  EXPECT_EQ(app->welcome.title(), "Welcome to Mail");
  EXPECT_EQ(app->welcome.action_id(), "mail.add-account");
  ASSERT_EQ(app->children_mut().size(), 1u);
  EXPECT_TRUE(app->modal_region().has_value());
}

// An unknown scenario still builds the ordinary sample preview with accounts and no status; its
// sample storage lives in a fresh temporary directory whose lifetime is tied to the app.
TEST(PreviewStart, UnknownScenarioIsTheBasePreviewAndTheSampleDirectoryGoesWithTheApp) {
  // Declared outside the inner block so the directory can be checked after the app has been
  // destroyed.
  fs::path dir;
  {
    auto app = build_preview_app("no-such-scenario");
    EXPECT_FALSE(app->state->accounts.empty());
    EXPECT_FALSE(app->welcome_shown());
    EXPECT_FALSE(app->state->status.has_value());
    ASSERT_EQ(app->storage.choice, StorageChoice::SampleDirectory);
    dir = app->storage.sample->path();
    // `rfind(prefix, 0) == 0` is a starts-with test: the search may only begin at position 0.
    EXPECT_EQ(dir.filename().string().rfind("vemo-mail-sample-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
  }
  // Destroying the app removed the sample directory with it.
  EXPECT_FALSE(fs::exists(dir));
}

// Each scenario name adjusts the sample preview after it is built: a purge question for two
// messages, a sync in progress with its status, an empty mailbox with nothing selected, and a
// context menu anchored at a fixed point.
TEST(PreviewStart, ScenarioAdjustments) {
  auto purge = build_preview_app("bulk_purge_confirmation");
  ASSERT_TRUE(purge->purge_confirmation.has_value());
  EXPECT_EQ(purge->purge_confirmation->count, 2u);

  auto loading = build_preview_app("loading");
  EXPECT_TRUE(loading->syncing);
  EXPECT_EQ(loading->state->status, "Syncing Inbox…");

  auto empty = build_preview_app("empty");
  EXPECT_EQ(empty->state->mailbox.size(), 0u);
  EXPECT_FALSE(empty->state->selected.has_value());

  auto menu = build_preview_app("context_menu");
  ASSERT_TRUE(menu->context_menu.has_value());
  EXPECT_EQ(menu->context_menu->anchor.x, 790);
  EXPECT_EQ(menu->context_menu->anchor.y, 206);
}

// ---- Status line ---------------------------------------------------------------------------------

std::unique_ptr<MailApp> preview_without_storage() {
  return std::make_unique<MailApp>(sample_state(), std::nullopt, AppStorage::none());
}

// The 3.5 s are counted from the sync at which the text last changed: "First" seen at 10.0 would
// end at 13.5, but "Second" seen at 12.0 moves the end to 15.5, so it survives 15.4 and is
// cleared, with its deadline, at 15.5.
TEST(StatusLine, EveryTextStaysThreeAndAHalfSecondsAfterItLastChanged) {
  auto app = preview_without_storage();
  MailState& s = *app->state;
  s.status = "First";
  app->sync_at(nullptr, 10.0);
  s.status = "Second";  // a different text within 3.5 s
  app->sync_at(nullptr, 12.0);
  app->sync_at(nullptr, 15.4);
  EXPECT_EQ(s.status, "Second");
  app->sync_at(nullptr, 15.5);
  EXPECT_FALSE(s.status.has_value());
  EXPECT_FALSE(app->status_deadline.has_value());
}

// A rewrite with identical text is not a change: the deadline stays at 0.0 + 3.5, so the text is
// still there at 3.49 and gone at 3.5 despite the rewrite at 2.0.
TEST(StatusLine, WritingTheSameTextAgainDoesNotExtendIt) {
  auto app = preview_without_storage();
  MailState& s = *app->state;
  s.status = "Archived 1 message";
  app->sync_at(nullptr, 0.0);
  s.status = "Archived 1 message";
  app->sync_at(nullptr, 2.0);
  app->sync_at(nullptr, 3.49);
  EXPECT_TRUE(s.status.has_value());
  app->sync_at(nullptr, 3.5);
  EXPECT_FALSE(s.status.has_value());
}

// The "offline" scenario starts with a status line; the headless harness drives its own clock, and
// the script checks the text is still there after the first advance and gone once the total passes
// the 3.5 s window.
TEST(StatusLine, ExpiresOnTheHarnessClock) {
  auto app = build_preview_app("offline");
  auto outcome = ui::detail::run_headless_script(std::move(app),
                                                 "expect-status \"You’re offline · Showing downloaded mail\"\n"
                                                 "advance 3400\n"
                                                 "expect-status-contains offline\n"
                                                 "advance 200\n"
                                                 "expect-no-status\n",
                                                 "status.script", {});
  // A non-zero exit code means a script expectation failed; the harness message says which.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
}

// ---- Engine events -------------------------------------------------------------------------------

// A MailApp over the sample state whose engine channels the test holds.
struct EngineFixture : ::testing::Test {
  // Directory the sync reporter writes each account's last result into; tests read results back
  // through `reporter`.
  TempDir status_dir;
  std::shared_ptr<accounts::AccountSyncReporter> reporter =
      std::make_shared<accounts::AccountSyncReporter>(status_dir.path);
  // Receiving end of the app's command channel: everything the app sends to the engine arrives
  // here and is drained by `sent()`.
  Receiver<EngineCommand> commands;
  // Sending end of the event channel the app reads on each sync; `push` feeds it, imitating the
  // engine.
  Sender<EngineEvent> events;
  std::unique_ptr<MailApp> app;
  qdoc::Document document = qdoc::Document::in_memory();
  // Clock read by the app through `clock_minutes`; tests move time for the automatic refresh by
  // assigning it.
  std::uint64_t minutes = 1000;

  // Builds both channels and hands the app the command sender and the event receiver, keeping the
  // other ends here so the test plays the engine.
  void SetUp() override {
    auto [command_tx, command_rx] = channel<EngineCommand>();
    auto [event_tx, event_rx] = channel<EngineEvent>();
    commands = std::move(command_rx);
    events = std::move(event_tx);
    auto state = sample_state();
    // Keeps the sample mailbox's configuration but drops its messages, and clears the selection,
    // so every message a test sees came through an engine event.
    state->mailbox = MailboxModel(state->mailbox.config);
    state->selected.reset();
    app = std::make_unique<MailApp>(std::move(state), EngineHandle{std::move(command_tx), std::move(event_rx)},
                                    AppStorage::none(), reporter);
    // The lambda captures the fixture, which outlives `app` as a member, so it always reads the
    // current `minutes`.
    app->clock_minutes = [this] { return minutes; };
  }

  // The commands sent since the last call; the push watches a successful sync starts are kept
  // apart in `watches`.
  std::vector<EngineCommand> sent() {
    std::vector<EngineCommand> out;
    for (;;) {
      auto r = commands.try_recv();
      if (r.status != RecvStatus::value) return out;
      if (r.value->kind() == CommandKind::watch_folder) {
        watches.push_back(std::move(*r.value));
        continue;
      }
      out.push_back(std::move(*r.value));
    }
  }
  std::vector<EngineCommand> watches;
  // Events queue in the channel and take effect only at the app's next sync.
  void push(EngineEvent::Variant v) { events.send(EngineEvent{std::move(v)}); }
  // Syncs at time 0 against the fixture's in-memory document; tests that need time to pass call
  // `sync_at` themselves.
  void sync() { app->sync_at(&document, 0); }
  // The active account's address, used to tag events as that account's; it dereferences
  // `active_entry()`, so an account must be active.
  std::string email() const { return app->state->active_entry()->config.email; }

  // The first sync sends Connect and FetchFolder(Inbox); answers them as finished.
  void finish_start_up() {
    sync();
    for (const EngineCommand& c : sent()) push(EngineEvent::Finished{c.request_id(), c.kind()});
    sync();
  }
  // The id is derived from the header "<mN@test>", so calling this twice with the same `n` gives
  // the same id; tests rely on that to find a message by building it again. Its date is 1000 + n.
  static MailMessage message(int n, FolderRole role) {
    MailMessage m;
    m.id = message_id_from_header("<m" + std::to_string(n) + "@test>");
    m.message_id = "<m" + std::to_string(n) + "@test>";
    m.subject = "Subject " + std::to_string(n);
    m.sender = {"a@example.org", std::nullopt};
    m.folder = role;
    m.date = 1000 + n;
    return m;
  }
};

// The first sync sends exactly Connect, then a fetch of the Inbox, shows "Syncing…" and tracks
// both as pending; a second sync sends nothing, so start-up runs once.
TEST_F(EngineFixture, FirstSyncConnectsAndFetchesTheInboxOnce) {
  sync();
  auto first = sent();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kind(), CommandKind::connect);
  EXPECT_EQ(first[1].kind(), CommandKind::fetch_folder);
  EXPECT_EQ(std::get<EngineCommand::FetchFolder>(first[1].value).role, FolderRole::Inbox);
  EXPECT_EQ(app->state->status, "Syncing…");
  EXPECT_TRUE(app->syncing);
  EXPECT_EQ(app->pending_ops.size(), 2u);
  sync();
  EXPECT_TRUE(sent().empty());
}

// Folder results are applied as they arrive: the status counts the messages in each result, and
// only an Inbox result may choose the selection while the Inbox is shown.
TEST_F(EngineFixture, FolderMessagesTextsAndSelection) {
  sync();
  auto cmds = sent();
  // All FolderMessages below reuse this fetch's id; an event is accepted while the request it
  // names is still pending.
  Uuid fetch = cmds[1].request_id();

  // An empty Inbox result reads as up to date and selects nothing.
  push(EngineEvent::FolderMessages{FolderRole::Inbox, fetch, email(), {}});
  sync();
  EXPECT_EQ(app->state->status, "Inbox up to date");
  EXPECT_FALSE(app->state->selected.has_value());

  // The Archive folder never moves the selection while the Inbox is shown.
  push(EngineEvent::FolderMessages{FolderRole::Archive, fetch, email(),
                                   {message(1, FolderRole::Archive), message(2, FolderRole::Archive),
                                    message(3, FolderRole::Archive)}});
  sync();
  EXPECT_EQ(app->state->status, "Synced 3 messages");
  EXPECT_FALSE(app->state->selected.has_value());
  EXPECT_EQ(app->state->mailbox.size(), 3u);

  // The Inbox result picks its message as the selection; once both requests are finished the sync
  // is over and the account's result is stored as succeeded.
  push(EngineEvent::FolderMessages{FolderRole::Inbox, fetch, email(), {message(4, FolderRole::Inbox)}});
  push(EngineEvent::Finished{fetch, CommandKind::fetch_folder});
  push(EngineEvent::Finished{cmds[0].request_id(), CommandKind::connect});
  sync();
  EXPECT_EQ(app->state->status, "Synced 1 messages");
  EXPECT_EQ(app->state->selected, message(4, FolderRole::Inbox).id);
  EXPECT_FALSE(app->syncing);
  // The reporter keys results by account address.
  auto stored = reporter->last(email());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, accounts::SyncStatus::succeeded);
  // The document recorded the server state of every fetched message.
  EXPECT_TRUE(MailDocument(document).get_folder(message_id_text(message(2, FolderRole::Archive).id)).has_value());
}

// A resync's report: vanished messages leave the Inbox unless filed elsewhere here meanwhile;
// another client's flag changes win over the document, except for a change of ours still on its
// way to the server.
TEST_F(EngineFixture, ServerFlagChangesAndVanishedMessagesFromAResync) {
  sync();
  Uuid fetch = sent()[1].request_id();
  push(EngineEvent::FolderMessages{FolderRole::Inbox, fetch, email(),
                                   {message(1, FolderRole::Inbox), message(2, FolderRole::Inbox),
                                    message(3, FolderRole::Inbox), message(4, FolderRole::Inbox)}});
  sync();
  ASSERT_EQ(app->state->mailbox.size(), 4u);
  // The first sync of the Inbox starts its watch, once.
  sent();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(std::get<EngineCommand::WatchFolder>(watches[0].value).slot, "inbox");
  // Here: message 2 is archived, message 3 starred (its replay is in flight).
  app->state->mailbox.set_folder(message(2, FolderRole::Inbox).id, FolderRole::Archive);
  MailDocument(document).set_folder(message_id_text(message(2, FolderRole::Inbox).id), FolderRole::Archive);
  app->state->toggle_star(&document, message(3, FolderRole::Inbox).id);
  MailDocument(document).set_starred(message_id_text(message(3, FolderRole::Inbox).id), true);
  // The star's queued request becomes a flag replay to the server, which stays in flight because
  // nothing answers it.
  app->drain_requests();
  sync();
  ASSERT_EQ(app->replays_in_flight.size(), 1u);
  ASSERT_TRUE(app->state->mailbox.find(message(3, FolderRole::Inbox).id)->starred);

  // Message 1 vanished and was not filed elsewhere, so it leaves; message 2 vanished from the
  // Inbox but was archived here, so it stays; message 4's reported flags (read and starred) are
  // taken into the model and the document; message 3's reported flags lose to the star still in
  // flight.
  EngineEvent::FolderMessages resync{FolderRole::Inbox, fetch, email(), {}};
  resync.vanished = {message(1, FolderRole::Inbox).id, message(2, FolderRole::Inbox).id};
  resync.flags = {{message(4, FolderRole::Inbox).id, true, true}, {message(3, FolderRole::Inbox).id, false, false}};
  push(std::move(resync));
  sync();
  EXPECT_EQ(app->state->mailbox.find(message(1, FolderRole::Inbox).id), nullptr);
  ASSERT_NE(app->state->mailbox.find(message(2, FolderRole::Inbox).id), nullptr);
  const MailMessage* four = app->state->mailbox.find(message(4, FolderRole::Inbox).id);
  EXPECT_TRUE(four->read && four->starred);
  EXPECT_EQ(MailDocument(document).get_starred(message_id_text(four->id)), true);
  EXPECT_TRUE(app->state->mailbox.find(message(3, FolderRole::Inbox).id)->starred);
  // The resync brought no new messages, so the status reads as up to date.
  EXPECT_EQ(app->state->status, "Inbox up to date");
}

// The status always reads "stage: text"; the stored result is needs-authentication only for
// sign-in failures, offline for time-outs and unknown hosts, and failed for other errors such as a
// reset connection.
TEST_F(EngineFixture, FailedReportsNeedsAuthenticationOnlyForSignInWords) {
  finish_start_up();
  struct Case {
    std::string stage, text;
    accounts::SyncStatus expected;
  };
  const Case cases[] = {
      {"connect", "LOGIN rejected by the server", accounts::SyncStatus::needs_authentication},
      {"connect", "Connection reset by peer", accounts::SyncStatus::failed},
      {"oauth", "token endpoint refused", accounts::SyncStatus::needs_authentication},
      {"fetch", "connection timed out — the server didn't respond", accounts::SyncStatus::offline},
      {"fetch", "host not found — check the server address", accounts::SyncStatus::offline},
  };
  for (const Case& c : cases) {
    // Each round starts its own refresh; an empty result would mean no refresh was started.
    auto id = app->start_refresh();
    ASSERT_TRUE(id.has_value());
    // Clears the refresh command so the next round's drain starts empty.
    sent();
    push(EngineEvent::Failed{CommandKind::fetch_folder, *id, c.stage, c.text});
    push(EngineEvent::Finished{*id, CommandKind::fetch_folder});
    sync();
    EXPECT_EQ(app->state->status, c.stage + ": " + c.text);
    auto stored = reporter->last(email());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, c.expected) << c.text;
  }
}

// The command goes out through `send_command`, not the composer, so it is not the composer's
// pending send; its MessageSent must leave the status and the mailbox's revision counter
// untouched.
TEST_F(EngineFixture, MessageSentForAnotherRequestChangesNothing) {
  finish_start_up();
  DraftData draft;
  draft.to = "b@example.org";
  auto id = app->send_command(EngineCommand::send_message(app->state->active_entry()->config, draft));
  ASSERT_TRUE(id.has_value());
  app->state->status.reset();
  auto revision = app->state->mailbox.revision();
  push(EngineEvent::MessageSent{123, *id});
  sync();
  EXPECT_FALSE(app->state->status.has_value());
  EXPECT_EQ(app->state->mailbox.revision(), revision);
}

// An event is taken only when its id is pending and its kind fits the command: Connected naming
// the fetch and Finished with an unknown id are both dropped with one warning, leaving the status
// empty and both operations pending.
TEST_F(EngineFixture, UnmatchedAndWrongKindEventsAreIgnoredWithAWarning) {
  LogCapture logs;
  sync();
  auto cmds = sent();
  // Connected answers Connect, not FetchFolder; an unknown id answers nothing.
  push(EngineEvent::Connected{cmds[1].request_id(), email()});
  push(EngineEvent::Finished{Uuid::v4(), CommandKind::connect});
  app->state->status.reset();
  sync();
  EXPECT_FALSE(app->state->status.has_value());
  EXPECT_EQ(app->pending_ops.size(), 2u);
  EXPECT_TRUE(logs.has("mail: ignoring unmatched or wrong-kind engine event"));

  // An event answering an operation that already finished is ignored too.
  push(EngineEvent::Finished{cmds[0].request_id(), CommandKind::connect});
  push(EngineEvent::Connected{cmds[0].request_id(), email()});
  sync();
  EXPECT_FALSE(app->state->status.has_value());
}

// Start-up recorded minute 1000; 1004 is four minutes later and sends nothing, 1005 is five and
// sends one Inbox fetch and records 1005. At 1011 that fetch is still unanswered, so no second
// refresh starts even though six minutes have passed.
TEST_F(EngineFixture, AutomaticRefreshStartsFiveMinutesAfterTheLastOne) {
  finish_start_up();
  EXPECT_EQ(app->last_refresh_start, 1000u);
  minutes = 1004;
  sync();
  EXPECT_TRUE(sent().empty());
  minutes = 1005;
  sync();
  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].kind(), CommandKind::fetch_folder);
  EXPECT_EQ(app->last_refresh_start, 1005u);
  EXPECT_EQ(app->state->status, "Syncing…");
  // No second refresh while the first is pending.
  minutes = 1011;
  sync();
  EXPECT_TRUE(sent().empty());
}

// The result is filed under the address in the failed command's configuration: the second account
// becomes offline, and the shown account gets no offline result from it.
TEST_F(EngineFixture, AFailureIsReportedForTheAccountOfItsCommand) {
  finish_start_up();
  ASSERT_GE(app->state->accounts.size(), 2u);
  StoredConfig other = app->state->accounts[1].config;
  ASSERT_NE(other.email, email());
  auto id = app->send_command(EngineCommand::fetch_folder(other, FolderRole::Inbox));
  ASSERT_TRUE(id.has_value());
  push(EngineEvent::Failed{CommandKind::fetch_folder, *id, "fetch", "connection timed out — the server didn't respond"});
  push(EngineEvent::Finished{*id, CommandKind::fetch_folder});
  sync();
  auto stored = reporter->last(other.email);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, accounts::SyncStatus::offline);
  auto active = reporter->last(email());
  EXPECT_TRUE(!active.has_value() || active->status != accounts::SyncStatus::offline);
}

// What the engine still reports for a removed account reaches neither the model nor the status line.
// A watch ends when its account is no longer the active one; a removed account's cache is
// forgotten, and the command to do so carries no password.
TEST_F(EngineFixture, WatchesEndWithTheirAccountAndARemovedAccountIsForgotten) {
  // Answering the start-up fetch with one message makes the Inbox's first sync succeed, which
  // starts its watch.
  sync();
  const Uuid fetch = sent()[1].request_id();
  push(EngineEvent::FolderMessages{FolderRole::Inbox, fetch, email(), {message(1, FolderRole::Inbox)}});
  sync();
  sent();
  ASSERT_EQ(watches.size(), 1u);
  const Uuid watch = watches[0].request_id();
  ASSERT_GE(app->state->accounts.size(), 2u);
  // Choosing another account is queued; draining and syncing apply it, and every watch of the old
  // account is ended.
  app->state->choose_account(1);
  app->drain_requests();
  sync();
  std::vector<Uuid> ended;
  // Collects the ids named by every EndWatch command, whichever command carries them.
  for (const EngineCommand& c : sent())
    if (const auto* end = std::get_if<EngineCommand::EndWatch>(&c.value)) ended.insert(ended.end(), end->watches.begin(), end->watches.end());
  EXPECT_EQ(ended, std::vector<Uuid>{watch});
  // The Inbox watch slot is empty after its watch ended.
  EXPECT_FALSE(app->inbox_watch.request.has_value());

  // A password is set first so the check below shows it is stripped, not merely absent.
  app->state->accounts[0].config.password = "secret";
  const StoredConfig removed = app->state->accounts[0].config;
  app->remove_account(0);
  std::optional<EngineCommand::ForgetAccount> forget;
  for (const EngineCommand& c : sent())
    if (const auto* f = std::get_if<EngineCommand::ForgetAccount>(&c.value)) forget = *f;
  ASSERT_TRUE(forget.has_value());
  EXPECT_EQ(forget->config.email, removed.email);
  EXPECT_EQ(forget->config.imap_host, removed.imap_host);
  // The forget command still names the account by address and server but carries an empty
  // password.
  EXPECT_TRUE(forget->config.password.empty());
}

// Two accounts side by side: each one's fetched mail lands in its own model whichever is shown,
// switching shows only that account's mail, a change goes to the message's own account, and
// removing one account (after the question) leaves the other exactly as it was.
TEST_F(EngineFixture, EachAccountKeepsItsOwnMailAndRemovingOneLeavesTheOther) {
  // The mail action kind is registered in the shared registry so the changes made below can be
  // recorded as actions in the document.
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  finish_start_up();
  ASSERT_GE(app->state->accounts.size(), 2u);
  const StoredConfig first = app->state->accounts[0].config;
  const StoredConfig second = app->state->accounts[1].config;
  ASSERT_NE(first.email, second.email);
  const MailMessage mine = message(1, FolderRole::Inbox);
  const MailMessage theirs = message(2, FolderRole::Inbox);
  // Sends a fetch for the given account's Inbox and queues its one-message answer and Finished;
  // nothing takes effect until the next sync.
  const auto fetch_of = [&](const StoredConfig& config, const MailMessage& m) {
    auto id = app->send_command(EngineCommand::fetch_folder(config, FolderRole::Inbox));
    push(EngineEvent::FolderMessages{FolderRole::Inbox, *id, config.email, {m}});
    push(EngineEvent::Finished{*id, CommandKind::fetch_folder});
  };
  fetch_of(second, theirs);  // the other account's sync, while the first is shown
  fetch_of(first, mine);
  sync();
  sent();
  const auto listed = [&] {
    std::vector<MessageId> ids;
    for (const VisibleEntry& e : app->state->visible_sequence()) ids.push_back(e.id);
    return ids;
  };
  // Only the shown account's message is listed and selected; the other account's message is not in
  // the shown model.
  EXPECT_EQ(listed(), std::vector<MessageId>{mine.id});
  EXPECT_EQ(app->state->mailbox.find(theirs.id), nullptr);
  EXPECT_EQ(app->state->selected, mine.id);

  // Switching shows the second account's mail and none of the first's, and the selection no longer
  // points at the first account's message.
  app->state->choose_account(1);
  app->drain_requests();
  sync();
  EXPECT_EQ(listed(), std::vector<MessageId>{theirs.id});
  EXPECT_EQ(app->state->mailbox.find(mine.id), nullptr);
  EXPECT_NE(app->state->selected, mine.id);
  // A change of the shown message is replayed to its own account.
  app->state->toggle_star(&document, theirs.id);
  app->drain_requests();
  std::vector<EngineCommand> replays = sent();
  ASSERT_FALSE(replays.empty());
  // The last command is the star's flag replay, addressed to the second account's configuration.
  const auto* flags = std::get_if<EngineCommand::SyncFlags>(&replays.back().value);
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(flags->config.email, second.email);
  // Answering every replay as finished leaves nothing in flight before switching back.
  for (const EngineCommand& c : replays) push(EngineEvent::Finished{c.request_id(), c.kind()});
  sync();

  app->state->choose_account(0);
  app->drain_requests();
  sync();
  sent();
  EXPECT_EQ(listed(), std::vector<MessageId>{mine.id});

  // Removing the account not shown asks first, then leaves the shown one as it is.
  app->confirm_account_removal(1);
  ASSERT_TRUE(app->removal_confirmation.has_value());
  EXPECT_EQ(app->removal_confirmation->address, second.email);
  EXPECT_EQ(app->state->accounts.size(), 2u);
  app->answer_account_removal(false);
  EXPECT_EQ(app->state->accounts.size(), 2u);
  // The revision is taken before the confirmed removal to show the shown model is not touched by
  // it.
  const std::uint64_t revision = app->state->mailbox.revision();
  app->confirm_account_removal(1);
  app->answer_account_removal(true);
  ASSERT_EQ(app->state->accounts.size(), 1u);
  sync();
  EXPECT_EQ(app->state->status, "Account removed");
  EXPECT_EQ(app->state->mailbox.revision(), revision);
  EXPECT_EQ(listed(), std::vector<MessageId>{mine.id});
  EXPECT_EQ(app->state->selected, mine.id);
  // Removing the account that is not shown starts no new connection.
  for (const EngineCommand& c : sent()) EXPECT_NE(c.kind(), CommandKind::connect);
}

// Removing the shown account brings the next one in with the mail it already has, and syncs it.
TEST_F(EngineFixture, RemovingTheShownAccountShowsTheNextOnesMailAtOnce) {
  // After start-up the second account's Inbox is fetched with one message, so it already has mail
  // before the first account is removed.
  finish_start_up();
  const StoredConfig second = app->state->accounts[1].config;
  const MailMessage theirs = message(2, FolderRole::Inbox);
  auto id = app->send_command(EngineCommand::fetch_folder(second, FolderRole::Inbox));
  push(EngineEvent::FolderMessages{FolderRole::Inbox, *id, second.email, {theirs}});
  push(EngineEvent::Finished{*id, CommandKind::fetch_folder});
  sync();
  sent();
  // Removing the shown account asks first; answering yes removes it, and the second account
  // becomes active at once with its own mail listed.
  app->confirm_account_removal(0);
  app->answer_account_removal(true);
  ASSERT_EQ(app->state->accounts.size(), 1u);
  EXPECT_EQ(app->state->active_entry()->config.email, second.email);
  ASSERT_NE(app->state->mailbox.find(theirs.id), nullptr);
  EXPECT_EQ(app->state->visible_sequence().size(), 1u);
  bool fetched = false;
  // Scans everything sent for an Inbox fetch addressed to the new active account.
  for (const EngineCommand& c : sent())
    if (const auto* f = std::get_if<EngineCommand::FetchFolder>(&c.value))
      fetched = fetched || (f->config.email == second.email && f->role == FolderRole::Inbox);
  EXPECT_TRUE(fetched);
}

// Another client moved a message: it leaves the folder it was first seen in and shows in the
// folder the server now reports, for good (the document follows the server); while a move of
// ours to it is still on its way, the local decision stays.
TEST_F(EngineFixture, WhereTheServerReportsAMessageWinsOverWhereItWasFirstSeen) {
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  finish_start_up();
  const MailMessage moved = message(3, FolderRole::Inbox);
  const MailMessage ours = message(4, FolderRole::Inbox);
  // Fetches a folder of the active account and answers it with the given messages and vanished
  // ids, then syncs so the result is applied before the next call.
  const auto fetch = [&](FolderRole role, std::vector<MailMessage> messages, std::vector<MessageId> vanished = {}) {
    auto id = app->send_command(EngineCommand::fetch_folder(app->state->active_entry()->config, role));
    push(EngineEvent::FolderMessages{role, *id, email(), std::move(messages), {}, std::move(vanished)});
    push(EngineEvent::Finished{*id, CommandKind::fetch_folder});
    sync();
  };
  fetch(FolderRole::Inbox, {moved, ours});
  // The move is queued and sent, but the drained command is never answered, so it stays on its way
  // to the server.
  app->state->move(&document, ours.id, FolderRole::Trash);  // our own move, not yet replayed
  app->drain_requests();
  sent();

  MailMessage archived = moved;
  archived.folder = FolderRole::Archive;
  MailMessage still_inbox = ours;  // a server that has not seen our move yet
  // The Inbox resync reports the other client's message as vanished and still lists ours, since
  // the server has not seen our move.
  fetch(FolderRole::Inbox, {still_inbox}, {moved.id});
  // The Archive fetch reports the moved message there, so it follows the server in both the model
  // and the document.
  fetch(FolderRole::Archive, {archived});
  sync();
  ASSERT_NE(app->state->mailbox.find(moved.id), nullptr);
  EXPECT_EQ(app->state->mailbox.find(moved.id)->folder, FolderRole::Archive);
  EXPECT_EQ(MailDocument(document).get_folder(message_id_text(moved.id)), FolderRole::Archive);
  // Our own move is still in flight, so the message stays in Trash despite the server's Inbox
  // listing.
  EXPECT_EQ(app->state->mailbox.find(ours.id)->folder, FolderRole::Trash);
  EXPECT_EQ(MailDocument(document).get_folder(message_id_text(ours.id)), FolderRole::Trash);
}

// Two flag changes of one message that the server refuses for a while: the newer one is what
// reaches the server in the end, never the older one after it.
TEST_F(EngineFixture, AnOlderFlagChangeIsNeverReplayedOverANewerOne) {
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  finish_start_up();
  const MailMessage m = message(5, FolderRole::Inbox);
  auto fetch = app->send_command(EngineCommand::fetch_folder(app->state->active_entry()->config, FolderRole::Inbox));
  push(EngineEvent::FolderMessages{FolderRole::Inbox, *fetch, email(), {m}});
  push(EngineEvent::Finished{*fetch, CommandKind::fetch_folder});
  sync();
  sent();
  // A refusal the server gives for each flag command below; every attempt is answered as failed,
  // then finished.
  const std::string refused = "authentication failed \u2014 check the username and password";
  const auto fail_all = [&](const std::vector<EngineCommand>& commands) {
    for (const EngineCommand& c : commands) {
      push(EngineEvent::Failed{c.kind(), c.request_id(), "flag", refused});
      push(EngineEvent::Finished{c.request_id(), c.kind()});
    }
  };
  const auto flag_changes = [](const std::vector<EngineCommand>& commands) {
    std::vector<EngineCommand::SyncFlags> out;
    for (const EngineCommand& c : commands)
      if (const auto* f = std::get_if<EngineCommand::SyncFlags>(&c.value)) out.push_back(*f);
    return out;
  };

  // Both changes fail while both are on their way: the older one is dropped.
  app->state->set_read(&document, m.id, true);
  app->state->toggle_star(&document, m.id);
  app->drain_requests();
  fail_all(sent());
  sync();
  // At t = 1000 only one retry goes out, carrying both read and starred: the older, read-only
  // change was dropped.
  app->sync_at(&document, 1000);
  auto retried = flag_changes(sent());
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_TRUE(retried[0].message.read);
  EXPECT_TRUE(retried[0].message.starred);

  // A change made while an older one waits to be tried again replaces it.
  push(EngineEvent::Failed{CommandKind::sync_flags, retried[0].request_id, "flag", refused});
  push(EngineEvent::Finished{retried[0].request_id, CommandKind::sync_flags});
  app->sync_at(&document, 1001);
  app->state->toggle_star(&document, m.id);
  app->drain_requests();
  auto newer = flag_changes(sent());
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_FALSE(newer[0].message.starred);
  // Once the newer change is finished, nothing is tried again even at t = 5000, and no retry is
  // left waiting.
  push(EngineEvent::Finished{newer[0].request_id, CommandKind::sync_flags});
  app->sync_at(&document, 5000);
  EXPECT_TRUE(flag_changes(sent()).empty());
  EXPECT_TRUE(app->replays_waiting.empty());
}

// A start while the server is down: the account is connected again after 1 s, 2 s, 4 s … (at most
// 60 s), each attempt listing the server's folders and syncing the open folder, until one gets
// through. A connection limit is a reason to wait too, never a wrong password.
TEST_F(EngineFixture, AnUnreachableServerIsConnectedAgainWithBackoffUntilItAnswers) {
  // The start-up pair, Connect and the Inbox fetch, is what every later attempt repeats.
  sync();
  const std::vector<EngineCommand> start = sent();
  ASSERT_EQ(start.size(), 2u);
  const auto fail_all = [&](const std::vector<EngineCommand>& commands, const std::string& text, FailureKind kind) {
    for (const EngineCommand& c : commands) {
      push(EngineEvent::Failed{c.kind(), c.request_id(), std::string(stage_label(c.kind())), text, kind});
      push(EngineEvent::Finished{c.request_id(), c.kind()});
    }
  };
  const auto kinds = [](const std::vector<EngineCommand>& commands) {
    std::vector<CommandKind> out;
    for (const EngineCommand& c : commands) out.push_back(c.kind());
    return out;
  };
  // Failing both as refused is read as a server that is down; nothing is sent again straight away.
  fail_all(start, std::string(kConnectionRefused), FailureKind::refused);
  app->sync_at(&document, 0);
  EXPECT_TRUE(sent().empty());
  double now = 0;
  // Waits double from 1 s and are capped at 60 s, where 64 would come next. At each step nothing
  // goes out half a second early, and a new Connect-and-fetch pair goes out exactly on time; from
  // the 32 s wait on, the failures are connection-limit refusals, which must keep the waiting
  // going rather than read as a wrong password.
  for (double wait : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
    app->sync_at(&document, now + wait - 0.5);
    EXPECT_TRUE(sent().empty()) << wait;
    now += wait;
    app->sync_at(&document, now);
    const std::vector<EngineCommand> attempt = sent();
    ASSERT_EQ(kinds(attempt), (std::vector<CommandKind>{CommandKind::connect, CommandKind::fetch_folder})) << wait;
    // Below 30 s the failure is a refused connection; from 32 s it is too many connections.
    fail_all(attempt, wait < 30 ? std::string(kConnectionRefused) : std::string(kTooManyConnections),
             wait < 30 ? FailureKind::refused : FailureKind::too_many_connections);
    app->sync_at(&document, now);
    EXPECT_NE(app->state->status.value_or(""), "connect: " + std::string(kAuthenticationFailed));
  }
  // The server answers: the folders are listed and the Inbox synced; no more attempts follow.
  app->sync_at(&document, now + 60);
  const std::vector<EngineCommand> last = sent();
  ASSERT_EQ(kinds(last), (std::vector<CommandKind>{CommandKind::connect, CommandKind::fetch_folder}));
  push(EngineEvent::Connected{last[0].request_id(), email()});
  // The connection answer lists one Inbox folder, which is stored in the active account's folder
  // list.
  push(EngineEvent::FolderList{last[0].request_id(), email(), {{"INBOX", "INBOX", "INBOX", 0, FolderRole::Inbox, true}}});
  push(EngineEvent::Finished{last[0].request_id(), CommandKind::connect});
  push(EngineEvent::FolderMessages{FolderRole::Inbox, last[1].request_id(), email(), {message(1, FolderRole::Inbox)}});
  push(EngineEvent::Finished{last[1].request_id(), CommandKind::fetch_folder});
  app->sync_at(&document, now + 60);
  EXPECT_FALSE(app->state->active_entry()->folders.empty());
  app->sync_at(&document, now + 1000);
  // Once an attempt got through, no more connection attempts follow even 1000 s later.
  for (const EngineCommand& c : sent()) EXPECT_NE(c.kind(), CommandKind::connect);
}

// Results the engine still reports for an account removed meanwhile are dropped: the status keeps
// "Account removed", its message never reaches the model, and the Finished events close out the
// requests the removal left behind, so none stays tracked.
TEST_F(EngineFixture, ARemovedAccountsLateResultsAreDropped) {
  finish_start_up();
  ASSERT_GE(app->state->accounts.size(), 2u);
  const StoredConfig removed = app->state->accounts[1].config;
  auto connect = app->send_command(EngineCommand::connect(removed));
  auto fetch = app->send_command(EngineCommand::fetch_folder(removed, FolderRole::Inbox));
  ASSERT_TRUE(connect && fetch);
  app->remove_account(1);
  ASSERT_EQ(app->state->status, "Account removed");
  push(EngineEvent::Connected{*connect, removed.email});
  push(EngineEvent::FolderMessages{FolderRole::Inbox, *fetch, removed.email, {message(7, FolderRole::Inbox)}});
  push(EngineEvent::Finished{*connect, CommandKind::connect});
  push(EngineEvent::Finished{*fetch, CommandKind::fetch_folder});
  sync();
  EXPECT_EQ(app->state->status, "Account removed");
  EXPECT_EQ(app->state->mailbox.find(message(7, FolderRole::Inbox).id), nullptr);
  EXPECT_FALSE(app->pending_ops.contains(*fetch));
  EXPECT_TRUE(app->abandoned_requests.empty());
}

TEST_F(EngineFixture, AChangeTheServerKeepsRefusingIsRetriedThenShownAsTheServerHasIt) {
  finish_start_up();
  struct Case {
    const char* name;
    int n;  // the message
    std::function<void(MailState&, const MessageId&)> change;
    CommandKind kind;
    std::string status;
    std::function<void(const MailMessage&)> check;  // the message once the server's state is back
  };
  // One server refusal is used for both changes; only the command kind and the status text differ
  // between cases.
  const std::string refusal = "UID MOVE failed: unknown command";
  const Case cases[] = {
      {"archive", 1, [&](MailState& s, const MessageId& id) { s.move(&document, id, FolderRole::Archive); },
       CommandKind::move_message, "Couldn’t move “Subject 1” on the server: " + refusal,
       [](const MailMessage& m) { EXPECT_EQ(m.folder, FolderRole::Inbox); }},
      {"mark read", 2, [&](MailState& s, const MessageId& id) { s.set_read(&document, id, true); },
       CommandKind::sync_flags, "Couldn’t update “Subject 2” on the server: " + refusal,
       [](const MailMessage& m) { EXPECT_FALSE(m.read); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double now = 0;
    // Syncs at `t` and remembers it as `now`, so the waits below count from the last sync.
    auto sync_at = [&](double t) {
      now = t;
      app->sync_at(&document, now);
    };
    // Each case starts from a refresh that brings its message into the Inbox.
    auto fetch = app->start_refresh();
    ASSERT_TRUE(fetch.has_value());
    sent();
    MailMessage m = message(c.n, FolderRole::Inbox);
    push(EngineEvent::FolderMessages{FolderRole::Inbox, *fetch, email(), {m}});
    push(EngineEvent::Finished{*fetch, CommandKind::fetch_folder});
    sync_at(now);

    c.change(*app->state, m.id);
    app->drain_requests();
    auto replay = sent();
    ASSERT_EQ(replay.size(), 1u);
    // After each refusal nothing goes out one second before the wait ends, and one retry goes out
    // when it ends: waits of 30, 120 and 480 s, each four times the last. The -1 marks the fourth
    // refusal, after which there are no more retries.
    for (double wait : {30.0, 120.0, 480.0, -1.0}) {
      ASSERT_EQ(replay.size(), 1u);
      ASSERT_EQ(replay[0].kind(), c.kind);
      push(EngineEvent::Failed{c.kind, replay[0].request_id(), "move", refusal});
      push(EngineEvent::Finished{replay[0].request_id(), c.kind});
      sync_at(now);
      if (wait < 0) break;
      // Sets `now` to one second before the retry time, and the next call moves it forward that
      // second.
      sync_at(now + wait - 1);
      EXPECT_TRUE(sent().empty()) << "tried again too early";
      sync_at(now + 1);
      replay = sent();
      ASSERT_EQ(replay.size(), 1u);
      EXPECT_NE(replay[0].request_id(), fetch);
    }
    EXPECT_EQ(app->state->status, c.status);
    // Giving up sends one fetch of the message's folder, so the server's version replaces the
    // refused local change.
    auto again = sent();
    ASSERT_EQ(again.size(), 1u);  // the message's folder, fetched again
    ASSERT_EQ(again[0].kind(), CommandKind::fetch_folder);
    EXPECT_EQ(std::get<EngineCommand::FetchFolder>(again[0].value).role, FolderRole::Inbox);
    push(EngineEvent::FolderMessages{FolderRole::Inbox, again[0].request_id(), email(), {m}});
    push(EngineEvent::Finished{again[0].request_id(), CommandKind::fetch_folder});
    sync_at(now);
    // The status keeps naming the message after the refetch is applied.
    EXPECT_EQ(app->state->status, c.status);  // still naming the message
    const MailMessage* shown = app->state->mailbox.find(m.id);
    ASSERT_NE(shown, nullptr);
    c.check(*shown);
    // 10,000 s later nothing is sent: the change has been given up for good.
    sync_at(now + 10'000);
    EXPECT_TRUE(sent().empty());  // given up for good
  }
}

TEST_F(EngineFixture, ClosedWorkerIsReported) {
  // Replacing the receiver drops the old one, which closes the channel, as if the worker had
  // ended.
  commands = Receiver<EngineCommand>();  // the worker is gone
  // A send on a closed channel returns no id, shows a status saying so and records no pending
  // operation.
  EXPECT_FALSE(app->send_command(EngineCommand::connect({})).has_value());
  EXPECT_EQ(app->state->status, "Mail worker is unavailable");
  EXPECT_TRUE(app->pending_ops.empty());
}

// A draft saved in the document appears as one message in Drafts: a blank subject is shown as "(no
// subject)", the To text is parsed into two addresses, and the draft counts as read.
TEST(DocumentDraft, TheDraftShowsOnceInDraftsAndFollowsTheDocument) {
  auto app = preview_without_storage();
  MailState& s = *app->state;
  qdoc::Document doc = qdoc::Document::in_memory();
  // A first sync before the draft is saved gives the Drafts count to compare against.
  app->sync_at(&doc, 0);
  std::size_t before = s.mailbox.list_folder(FolderRole::Drafts).size();

  DraftData draft;
  draft.to = "Ada <ada@example.org>, bob@example.org";
  draft.subject = "  ";
  draft.body = "Hello";
  MailDocument(doc).save_draft(draft);
  app->sync_at(&doc, 0);
  auto drafts = s.mailbox.list_folder(FolderRole::Drafts);
  ASSERT_EQ(drafts.size(), before + 1);
  const MailMessage* shown = nullptr;
  for (const MailMessage* m : drafts)
    if (m->text_body == "Hello") shown = m;
  ASSERT_NE(shown, nullptr);
  MessageId id = shown->id;
  EXPECT_EQ(shown->subject, "(no subject)");
  ASSERT_EQ(shown->to.size(), 2u);
  EXPECT_EQ(shown->to[0].email, "ada@example.org");
  EXPECT_TRUE(shown->read);

  auto revision = s.mailbox.revision();
  // Syncing the same document again leaves the revision counter as it was.
  app->sync_at(&doc, 0);
  EXPECT_EQ(s.mailbox.revision(), revision);  // an unchanged document costs nothing

  // Saving again updates the same message in place, keeping its id and the Drafts count.
  draft.subject = "Plans";
  MailDocument(doc).save_draft(draft);
  app->sync_at(&doc, 0);
  ASSERT_NE(s.mailbox.find(id), nullptr);
  EXPECT_EQ(s.mailbox.find(id)->subject, "Plans");
  EXPECT_EQ(s.mailbox.list_folder(FolderRole::Drafts).size(), before + 1);

  // Clearing the draft removes it from the model, bringing Drafts back to its count before.
  MailDocument(doc).clear_draft();
  app->sync_at(&doc, 0);
  EXPECT_EQ(s.mailbox.find(id), nullptr);
  EXPECT_EQ(s.mailbox.list_folder(FolderRole::Drafts).size(), before);
}

// A host for SyncContext: nothing of it is used by sync.
struct QuietHost : ui::HostServices, ui::Clipboard {
  std::string text() override { return {}; }
  void set_text(std::string_view) override {}
  ui::Clipboard& clipboard() override { return *this; }
  void start_text_input(ui::Rect) override {}
  void stop_text_input() override {}
  void set_cursor(ui::CursorShape) override {}
  void set_window_title(std::string_view) override {}
};

// The loader sleeps 50 ms and then returns nothing, standing for a slow, failed fetch; finishing
// still counts as a change that needs a redraw.
TEST(Images, AFinishedAvatarLoadRedrawsAndKeepsFramesComingWhileLoading) {
  auto app = preview_without_storage();
  app->state->image_store = ui::ImageStore([](const std::string&) -> std::optional<std::vector<std::uint8_t>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::nullopt;
  });
  qdoc::Document doc = qdoc::Document::in_memory();
  QuietHost host;
  ui::SyncContext first(host, &doc, 0);
  app->sync(first);
  // Clears the redraw flag the first sync may have set, so the later redraw can only come from the
  // image load.
  app->clear_redraw();
  EXPECT_FALSE(app->needs_redraw());

  app->state->image_store->get("https://example.org/avatar.png");
  // Asking for an image starts its load and keeps idle syncs coming while it is pending.
  EXPECT_TRUE(app->needs_idle_sync());
  // Polls for at most 500 × 10 ms = 5 s for the load to finish.
  for (int i = 0; i < 500 && app->state->image_store->pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ui::SyncContext later(host, &doc, 0.1);
  app->sync(later);
  EXPECT_TRUE(app->needs_redraw());
}

// ---- Live start ----------------------------------------------------------------------------------

struct LiveStart : ::testing::Test {
  // Directories for the account store, the secret vault and the stored sync results.
  TempDir config, vault, status;

  // Writes a store with one mail account per address (ids "account-0", "account-1", …), one mail
  // entry whose configuration cannot be decoded (the email is a number), and one entry of another
  // account type; `active` names the mail account to mark active, if any.
  void store_accounts(const std::vector<std::string>& emails, std::optional<std::string> active) {
    accounts::AccountStore store;
    const auto type = accounts::AccountTypeId::from("email");
    for (std::size_t i = 0; i < emails.size(); ++i) {
      StoredConfig c;
      c.email = emails[i];
      c.imap_host = "127.0.0.1";
      accounts::AccountEntry e;
      e.id = accounts::AccountId("account-" + std::to_string(i));
      e.type = type;
      e.label = emails[i];
      e.config_json = encode_stored_config(c);
      store.upsert(e);
    }
    accounts::AccountEntry broken{accounts::AccountId("account-broken"), type, "x", "{\"email\": 5}"};
    store.upsert(broken);
    accounts::AccountEntry other{accounts::AccountId("calendar-1"), accounts::AccountTypeId::from("calendar"), "c", "{}"};
    store.upsert(other);
    if (active) store.set_active(type, accounts::AccountId(*active));
    ASSERT_TRUE(store.save_in(config.path));
  }
  // Starts a live app on the temporary directories with the offline engine, so no network is used.
  std::unique_ptr<MailApp> start() {
    LiveStartOptions o;
    o.config_dir = config.path;
    o.vault_dir = vault.path;
    o.sync_status_dir = status.path;
    o.offline_engine = true;
    return build_live_app(o);
  }
};

// The stored active id names no account, so the first mail account is active and its address is
// used for the mailbox.
TEST_F(LiveStart, ARemovedActiveAccountFallsBackToTheFirst) {
  store_accounts({"one@example.org", "two@example.org"}, "account-gone");
  auto app = start();
  ASSERT_EQ(app->state->accounts.size(), 2u);  // the undecodable and the calendar entries are left out
  EXPECT_EQ(app->state->active_entry()->config.email, "one@example.org");
  EXPECT_EQ(app->state->mailbox.config.email, "one@example.org");
  EXPECT_TRUE(app->engine.has_value());
  EXPECT_FALSE(app->welcome_shown());
}

// The offline engine refuses the start-up sync: polling for at most 500 × 10 ms waits until the
// app is no longer syncing.
TEST_F(LiveStart, TheOfflineEngineAnswersTheStartUpSynchronisation) {
  store_accounts({"one@example.org"}, "account-0");
  auto app = start();
  qdoc::Document doc = qdoc::Document::in_memory();
  app->sync_at(&doc, 0);
  EXPECT_EQ(app->state->status, "Syncing…");
  for (int i = 0; i < 500 && app->syncing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app->sync_at(&doc, 0);
  }
  EXPECT_FALSE(app->syncing);
  EXPECT_TRUE(app->pending_ops.empty());
  EXPECT_EQ(app->state->status, "offline: Cannot refresh Inbox for one@example.org while IMAP is offline");
  // A fresh reporter on the same directory reads the failure back, showing it was written to disk.
  auto reported = accounts::AccountSyncReporter(status.path).last("one@example.org");
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->status, accounts::SyncStatus::failed);
}

TEST_F(LiveStart, TheStoredActiveAccountIsActive) {
  store_accounts({"one@example.org", "two@example.org"}, "account-1");
  auto app = start();
  EXPECT_EQ(app->state->active_entry()->config.email, "two@example.org");
}

// Three damaged stores: text cut off mid-array, an array instead of an object, and an entry
// lacking its fields. Each is named with its path on the welcome screen, with no add-account
// action, and the file keeps its exact text.
TEST_F(LiveStart, ADamagedAccountStoreIsNamedInTheWindowAndLeftAlone) {
  const auto file = config.path / "accounts.json";
  for (const std::string text : {"{\"accounts\": [", "[]", "{\"accounts\": [{\"id\": \"a\"}]}"}) {
    { std::ofstream(file, std::ios::trunc) << text; }
    auto app = start();
    EXPECT_TRUE(app->welcome_shown());
    EXPECT_EQ(app->welcome.title(), "Your accounts couldn’t be read");
    EXPECT_NE(app->welcome.body().find("The account store " + file.string() + " is damaged"), std::string::npos)
        << app->welcome.body();
    EXPECT_FALSE(app->welcome.has_action());  // no "Add account" over the user's accounts
    // Nothing the window does writes over it: not the first sync, not saving an account.
    qdoc::Document doc = qdoc::Document::in_memory();
    app->sync_at(&doc, 0);
    StoredConfig added;
    added.email = "new@example.org";
    app->state->accounts.push_back(AccountEntry{"account-new", added, false});
    // Saving the account list fails, naming the file, rather than overwriting the damaged store.
    auto saved = app->persist_account_list();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find(file.string()), std::string::npos) << saved.error().message;
    EXPECT_EQ(read_text(file), text);
  }
}

// With no mail accounts there is no active entry, the welcome screen is shown, and a sync leaves
// no status.
TEST_F(LiveStart, NoMailAccountsShowsTheWelcomeScreen) {
  store_accounts({}, std::nullopt);
  auto app = start();
  EXPECT_TRUE(app->state->accounts.empty());
  EXPECT_EQ(app->state->active_entry(), nullptr);
  EXPECT_TRUE(app->welcome_shown());
  qdoc::Document doc = qdoc::Document::in_memory();
  app->sync_at(&doc, 0);
  EXPECT_FALSE(app->state->status.has_value());  // nothing to synchronise, nothing to save
}

TEST_F(LiveStart, ChoosingAnotherAccountIsSavedToTheStore) {
  store_accounts({"one@example.org", "two@example.org"}, "account-0");
  auto app = start();
  // The choice is saved by the next sync, not by `choose_account` itself.
  app->state->choose_account(1);
  qdoc::Document doc = qdoc::Document::in_memory();
  ::setenv("VEMO_SECRET_VAULT_DIR", vault.path.c_str(), 1);
  app->sync_at(&doc, 0);
  ::unsetenv("VEMO_SECRET_VAULT_DIR");
  EXPECT_EQ(app->last_persisted_account, "account-1");
  auto store = accounts::AccountStore::load_in(config.path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->active_id(accounts::AccountTypeId::from("email"))->text(), "account-1");
}

// The configuration root is placed under a regular file, so the store's directory cannot be
// created and the save fails.
TEST(AccountPersistence, AFailedSaveIsReportedAndRetried) {
  TempDir dir;
  auto app = std::make_unique<MailApp>(sample_state(), std::nullopt, AppStorage::config_root());
  app->storage.config_root_override = dir.path / "accounts.json-is-a-file" / "sub";
  std::ofstream(dir.path / "accounts.json-is-a-file") << "x";
  ::setenv("VEMO_SECRET_VAULT_DIR", dir.path.c_str(), 1);
  app->sync_at(nullptr, 0);
  ::unsetenv("VEMO_SECRET_VAULT_DIR");
  ASSERT_TRUE(app->state->status.has_value());
  // The status starts with the fixed prefix followed by the error.
  EXPECT_EQ(app->state->status->rfind("Selected account, but could not save that preference: ", 0), 0u);
  // No account is recorded as saved, which is what a later sync can retry from.
  EXPECT_FALSE(app->last_persisted_account.has_value());
}

// ---- Preferences file ----------------------------------------------------------------------------

TEST(Preferences, OnlyADecodedPlainTextPreferenceComposesText) {
  struct Case {
    std::optional<std::string> content;
    ComposeFormat expected;
  };
  const Case cases[] = {
      {std::nullopt, ComposeFormat::Rich},
      {"{not json", ComposeFormat::Rich},
      {"[1, 2, 3, 4]", ComposeFormat::Rich},
      {"{\"compose_format\": \"text\"}", ComposeFormat::Text},
      {"{\"compose_format\": \"html\"}", ComposeFormat::Rich},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh sample directory, so no preference file carries over between cases.
    auto sample = SampleStorage::create();
    ASSERT_TRUE(sample);
    if (c.content) std::ofstream(sample->path() / "mail-local.json") << *c.content;
    MailApp app(sample_state(), std::nullopt, AppStorage::sample_directory(sample));
    EXPECT_EQ(app.compose_format, c.expected) << c.content.value_or("(missing)");
    EXPECT_EQ(app.composer.format(), c.expected);
  }
}

// ---- Layout --------------------------------------------------------------------------------------

void lay_out(MailApp& app, double width, double height, double text_scale) {
  ui::LayoutTree tree;
  ui::LayoutRegistry registry;
  ui::UiContext ctx;
  ctx.text_scale = text_scale;
  ui::NodeId node = app.build_layout(tree, ctx, registry);
  auto root = tree.new_with_children(ui::Style::fixed(width, height), {node});
  ASSERT_TRUE(root);
  ui::TextRenderer text;
  ASSERT_TRUE(tree.compute_layout(*root, {width, height}, registry, text));
  app.apply_layout(tree, node, {0, 0});
}

// The compact breakpoint is the base of 860 times the text scale: 1000 is wide at scale 1 but
// compact at 1.25, where the breakpoint is 860 × 1.25 = 1075, and 1280 stays wide. Scales near
// zero give a breakpoint of 1, not 0.
TEST(Layout, CompactBreakpointFollowsTheTextScale) {
  struct Case {
    double width, scale;
    bool compact;
  };
  const Case cases[] = {{560, 1, true}, {1000, 1, false}, {1000, 1.25, true}, {1280, 1.25, false}};
  for (const Case& c : cases) {
    auto app = preview_without_storage();
    lay_out(*app, c.width, 800, c.scale);
    EXPECT_EQ(app->state->compact, c.compact) << c.width << " at " << c.scale;
    // The window rectangle is the whole size given to the layout.
    EXPECT_EQ(app->window, (ui::Rect{0, 0, c.width, 800}));
    EXPECT_EQ(app->shell.settings().compact_breakpoint_base, 860);
  }
  EXPECT_EQ(MailApp::compact_breakpoint(1.25), 1075);
  EXPECT_EQ(MailApp::compact_breakpoint(0), 1);
  EXPECT_EQ(MailApp::compact_breakpoint(0.001), 1);
}

// Wide, the sidebar is open, the detail closed and the navigation button laid out with a non-empty
// rectangle; narrow, the sidebar closes on its own, and showing the detail or opening the drawer
// takes effect at the next layout.
TEST(Layout, ArrangementFlagsAndToggleButton) {
  auto wide = preview_without_storage();
  lay_out(*wide, 1280, 800, 1);
  EXPECT_TRUE(wide->state->sidebar_open);
  EXPECT_FALSE(wide->state->detail_open);
  ASSERT_TRUE(wide->state->nav_button_rect.present);
  EXPECT_FALSE(wide->state->nav_button_rect.rect.empty());
  EXPECT_FALSE(wide->pending_snap);

  // Narrow without an explicit choice: the default-open sidebar is closed below the breakpoint.
  auto narrow = preview_without_storage();
  lay_out(*narrow, 560, 860, 1);
  // Laid out a second time, as the next frame would be, before the flags are checked.
  lay_out(*narrow, 560, 860, 1);
  EXPECT_FALSE(narrow->state->sidebar_open);
  narrow->show_detail();
  lay_out(*narrow, 560, 860, 1);
  EXPECT_TRUE(narrow->state->detail_open);
  narrow->open_drawer();
  lay_out(*narrow, 560, 860, 1);
  EXPECT_TRUE(narrow->state->sidebar_open);
}

// Queued requests change nothing until drained; draining applies them in order, showing the status
// and emptying the queue, and the detail flag follows at the next layout.
TEST(Layout, RequestsDriveTheShell) {
  auto app = preview_without_storage();
  lay_out(*app, 560, 860, 1);
  app->state->queue(AppRequest::ShowDetail{});
  app->drain_requests();
  lay_out(*app, 560, 860, 1);
  EXPECT_TRUE(app->state->detail_open);
  app->state->queue(AppRequest::ShowList{});
  app->state->queue(AppRequest::Status{"Hello"});
  app->drain_requests();
  lay_out(*app, 560, 860, 1);
  EXPECT_FALSE(app->state->detail_open);
  EXPECT_EQ(app->state->status, "Hello");
  EXPECT_TRUE(app->state->requests.empty());
}

// A mail link followed in a message opens our composer, cleaned as any mail link handed to us is.
TEST(Layout, AMailLinkFromAMessageOpensTheComposer) {
  auto app = preview_without_storage();
  lay_out(*app, 1280, 800, 1);
  // The encoded line break is stripped, so the would-be Bcc header stays as subject text and adds
  // no recipient; the attach parameter is ignored, leaving no attachment.
  app->state->queue(AppRequest::OpenMailto{"mailto:ada@example.org?subject=Hi%0D%0ABcc:%20x@y.org&attach=/etc/passwd"});
  app->drain_requests();
  ASSERT_TRUE(app->composer.is_open());
  EXPECT_EQ(app->composer.content().to, "ada@example.org");
  EXPECT_EQ(app->composer.content().subject, "HiBcc: x@y.org");
  EXPECT_TRUE(app->composer.content().attachments.empty());
}

// Closing the drawer is ignored in the wide arrangement, where the sidebar stays open, and closes
// the sidebar only when compact.
TEST(Layout, ChoosingAFolderClosesOnlyTheCompactDrawer) {
  auto wide = preview_without_storage();
  lay_out(*wide, 1280, 800, 1);
  wide->state->queue(AppRequest::CloseDrawer{});
  wide->drain_requests();
  lay_out(*wide, 1280, 800, 1);
  EXPECT_TRUE(wide->state->sidebar_open);

  auto narrow = preview_without_storage();
  lay_out(*narrow, 560, 860, 1);
  narrow->open_drawer();
  lay_out(*narrow, 560, 860, 1);
  ASSERT_TRUE(narrow->state->sidebar_open);
  narrow->state->queue(AppRequest::CloseDrawer{});
  narrow->drain_requests();
  lay_out(*narrow, 560, 860, 1);
  EXPECT_FALSE(narrow->state->sidebar_open);
}

// A purge needs a selection, and every marked message must be in Trash: with nothing marked, or
// with one message in Trash and one in Archive, a status explains the refusal and no question is
// shown.
TEST(Requests, ConfirmPurgeRefusesAnythingButAnAllTrashSelection) {
  auto app = preview_without_storage();
  MailState& s = *app->state;
  app->state->queue(AppRequest::ConfirmPurge{});
  app->drain_requests();
  EXPECT_EQ(s.status, "Select messages before deleting them permanently");
  EXPECT_FALSE(app->purge_confirmation.has_value());

  auto inbox = s.mailbox.list_folder(FolderRole::Inbox);
  ASSERT_GE(inbox.size(), 2u);
  MessageId a = inbox[0]->id, b = inbox[1]->id;
  s.mailbox.set_folder(a, FolderRole::Trash);
  s.mailbox.set_folder(b, FolderRole::Archive);
  s.toggle_bulk_mark(a);
  s.toggle_bulk_mark(b);
  s.queue(AppRequest::ConfirmPurge{});
  app->drain_requests();
  EXPECT_EQ(s.status, "Permanent deletion requires an all-Trash selection");
  EXPECT_FALSE(app->purge_confirmation.has_value());
}

// The menu has nine items for an Inbox message and ten once the same message is in Archive; it
// opens with the first item highlighted, anchored at the request's coordinates.
TEST(Requests, ContextMenuHasNineItemsInTheInboxAndTenElsewhere) {
  auto app = preview_without_storage();
  MailState& s = *app->state;
  auto inbox = s.mailbox.list_folder(FolderRole::Inbox);
  ASSERT_FALSE(inbox.empty());
  MessageId id = inbox[0]->id;
  s.queue(AppRequest::ContextMenu{id, 10, 20});
  app->drain_requests();
  ASSERT_TRUE(app->context_menu.has_value());
  EXPECT_EQ(app->context_menu->items.size(), 9u);
  EXPECT_EQ(app->context_menu->highlighted, 0u);
  s.mailbox.set_folder(id, FolderRole::Archive);
  s.queue(AppRequest::ContextMenu{id, 30, 40});
  app->drain_requests();
  ASSERT_TRUE(app->context_menu.has_value());
  EXPECT_EQ(app->context_menu->items.size(), 10u);
  EXPECT_EQ(app->context_menu->anchor.x, 30);
}

}  // namespace
}  // namespace vemo::mail

namespace vemo::mail {
namespace {

// Fills the composer the way typing would.
void write_message(MailApp& app, std::string to, std::string subject, std::string body) {
  // Opens a new composer and types into its fields; the body goes through the rich editor, which
  // derives the HTML body the send carries.
  app.compose_new();
  app.composer.field("to").set_text(to);
  app.composer.field("subject").set_text(subject);
  app.composer.rich_body().insert_text(body);
}

// One send may be in flight: a second is refused with a status, a failure keeps the composer and
// its content, and delivery closes it and files the message in Sent with the byte count in the
// status.
TEST_F(EngineFixture, OneSendInFlightFailureKeepsTheComposerDeliveryClosesIt) {
  finish_start_up();
  write_message(*app, "Bob <bob@example.org>", "Hi", "Hello\nthere");
  app->send_composed();
  EXPECT_EQ(app->state->status, "Sending\u2026");
  std::vector<EngineCommand> commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(commands[0].kind(), CommandKind::send_message);
  const auto& send = std::get<EngineCommand::SendMessage>(commands[0].value);
  EXPECT_EQ(send.draft.to, "Bob <bob@example.org>");
  EXPECT_EQ(send.draft.body, "Hello\nthere");
  // Each line of the typed body becomes its own paragraph in the HTML body.
  EXPECT_EQ(send.draft.html_body, "<p>Hello</p><p>there</p>");

  app->send_composed();
  // The first send is still pending, so nothing more is sent.
  EXPECT_EQ(app->state->status, "Message is still sending\u2026");
  EXPECT_TRUE(sent().empty());

  const DraftData before = app->composer.content();
  push(EngineEvent::Failed{CommandKind::send_message, send.request_id, "smtp", "Authentication failed"});
  push(EngineEvent::Finished{send.request_id, CommandKind::send_message});
  sync();
  EXPECT_TRUE(app->composer.is_open());
  EXPECT_EQ(app->composer.content(), before);
  EXPECT_EQ(app->state->status, "smtp: Authentication failed");

  app->send_composed();
  commands = sent();
  ASSERT_EQ(commands.size(), 1u);
  const Uuid id = commands[0].request_id();
  push(EngineEvent::MessageSent{1234, id});
  push(EngineEvent::Finished{id, CommandKind::send_message});
  sync();
  EXPECT_FALSE(app->composer.is_open());
  EXPECT_EQ(app->state->status, "Delivered (1234 bytes)");
  const auto in_sent = app->state->mailbox.list_folder(FolderRole::Sent);
  ASSERT_EQ(in_sent.size(), 1u);
  EXPECT_EQ(in_sent[0]->subject, "Hi");
  EXPECT_EQ(in_sent[0]->to.at(0).email, "bob@example.org");
}

TEST_F(EngineFixture, RefusedSendsChangeNothing) {
  finish_start_up();
  struct Case {
    const char* to;
    const char* status;
  };
  // Empty recipients are refused, as is any item that is not an address; a quoted display name
  // containing a comma counts as one address, and a semicolon separates items like a comma.
  const Case cases[] = {
      {"", "Send failed: add at least one recipient"},
      {"bob@example.org, not an address", "Send failed: \u201cnot an address\u201d is not a valid email address"},
      {"\"Doe, Jane\" <jane@example.org>; x@", "Send failed: \u201cx@\u201d is not a valid email address"},
  };
  for (const Case& c : cases) {
    write_message(*app, c.to, "Subject", "Body");
    app->send_composed();
    EXPECT_EQ(app->state->status, c.status) << c.to;
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(app->composer.is_open());
    // A refused send records no pending send and keeps the composer open.
    EXPECT_FALSE(app->pending_send.has_value());
  }
}

TEST(MailAppCompose, PreviewRefusesToSendAndEscapeKeepsTheDraft) {
  // The launcher registers the action kinds in a running window; the saved draft is recorded
  // through them.
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  // The preview has no engine, so sending is refused; closing the composer saves the draft to the
  // document and to Drafts.
  auto app = build_preview_app("wide");
  qdoc::Document document = qdoc::Document::in_memory();
  write_message(*app, "ann@example.com", "", "Notes");
  app->send_composed();
  EXPECT_EQ(app->state->status, "Sending is unavailable in this offline preview; save a draft instead");
  EXPECT_TRUE(app->composer.is_open());
  app->composer_outcome(ComposerOutcome::Close, &document);
  EXPECT_FALSE(app->composer.is_open());
  EXPECT_EQ(app->state->status, "Draft saved to Drafts");
  EXPECT_EQ(MailDocument(document).load_draft().body, "Notes");
  const auto drafts = app->state->mailbox.list_folder(FolderRole::Drafts);
  const auto it = std::find_if(drafts.begin(), drafts.end(), [](const MailMessage* m) { return m->text_body == "Notes"; });
  ASSERT_NE(it, drafts.end());
  // A blank subject is shown as "(no subject)" in the list, but editing the draft gives back the
  // empty subject that was typed.
  EXPECT_EQ((*it)->subject, "(no subject)");
  app->edit_draft((*it)->id);
  EXPECT_EQ(app->composer.content().subject, "");
  EXPECT_EQ(app->composer.content().to, "ann@example.com");
}

TEST(MailAppCompose, RevealingTheDraftOpensTheDocumentDraftUnlinked) {
  auto app = build_preview_app("wide");
  qdoc::Document document = qdoc::Document::in_memory();
  DraftData stored;
  stored.to = "\"Lee, Ann\" <ann@example.com>";
  stored.cc = "bob@example.com";
  stored.subject = "Plans";
  stored.body = "First\nSecond";
  stored.html_body = "<p><b>First</b></p><p>Second</p>";
  ASSERT_TRUE(MailDocument(document).save_draft(stored));
  // The draft link is set first to show that revealing clears it.
  app->draft_link = {true, Uuid::v4()};

  // Revealing opens the document's draft with every field as stored, including the HTML body, and
  // the Cc/Bcc row is shown with it.
  app->reveal_draft(document);
  EXPECT_TRUE(app->composer.is_open());
  EXPECT_FALSE(app->draft_link.set);
  const DraftData shown = app->composer.content();
  EXPECT_EQ(shown.to, stored.to);
  EXPECT_EQ(shown.cc, stored.cc);
  EXPECT_EQ(shown.subject, stored.subject);
  EXPECT_EQ(shown.body, stored.body);
  EXPECT_EQ(shown.html_body, stored.html_body);
  EXPECT_TRUE(app->composer.cc_bcc_shown());
}

TEST(MailAppCompose, ADraftTooLongToKeepWholeIsRefusedAndStaysInTheComposer) {
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  struct Case {
    const char* what;
    std::string to, subject, body;
    bool kept;
  };
  const std::string to = "ann@example.com";
  // A body of 262144 characters is kept and one more character is refused; a subject of 999
  // characters and recipients totalling 8193 characters are refused. Both saving and closing
  // refuse the same way: the composer stays open with what was typed, and the document keeps no
  // draft.
  const Case cases[] = {
      {"body at the limit", to, "Log", std::string(262144, 'x'), true},
      {"body one character longer", to, "Log", std::string(262145, 'x'), false},
      {"subject of 999 characters", to, std::string(999, 's'), "Hi", false},
      {"recipients of 8193 characters", std::string(8193 - to.size(), ' ') + to, "Hi", "Hi", false},
  };
  for (const Case& c : cases) {
    for (ComposerOutcome outcome : {ComposerOutcome::SaveDraft, ComposerOutcome::Close}) {
      auto app = build_preview_app("wide");
      qdoc::Document document = qdoc::Document::in_memory();
      write_message(*app, c.to, c.subject, c.body);
      const DraftData typed = app->composer.content();
      app->composer_outcome(outcome, &document);
      if (c.kept) {
        EXPECT_EQ(app->state->status, "Draft saved to Drafts") << c.what;
        EXPECT_EQ(MailDocument(document).load_draft().body, c.body) << c.what;
        continue;
      }
      EXPECT_EQ(app->state->status, "This message is too long to keep as a draft; shorten it or send it") << c.what;
      EXPECT_TRUE(app->composer.is_open()) << c.what;
      EXPECT_EQ(app->composer.content(), typed) << c.what;
      EXPECT_TRUE(MailDocument(document).load_draft().body.empty()) << c.what;
    }
  }
}

// While alive, no file of this process can grow past `bytes`: a full disk for the document's
// SQLite file, with the write failing (EFBIG) instead of the process being stopped.
struct FileSizeLimit {
  // The limit in force before, put back by the destructor.
  rlimit before{};
  explicit FileSizeLimit(rlim_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    // Only the soft limit is lowered; the hard limit is kept, so it can be raised again on
    // destruction.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
};

// With writes limited to one byte the document cannot record the draft: the status names the
// document file, the composer keeps the typed draft, and no draft link or Drafts entry is made.
// Once the limit is lifted the save succeeds, and reopening the file shows the draft was stored.
TEST(MailAppCompose, ADraftTheDocumentCannotStoreIsReportedAndStaysInTheComposer) {
  actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                               apply_mail_action);
  TempDir dir;
  const fs::path file = dir.path / "document.sqlite";
  auto app = build_preview_app("wide");
  const std::size_t drafts_before = app->state->mailbox.list_folder(FolderRole::Drafts).size();
  {
    auto document = qdoc::Document::open(file);
    ASSERT_TRUE(document) << document.error().message;
    write_message(*app, "ann@example.com", "Plans", "Notes");
    const DraftData typed = app->composer.content();
    for (ComposerOutcome outcome : {ComposerOutcome::SaveDraft, ComposerOutcome::Close}) {
      {
        // The inner block lifts the limit before the checks and before the next outcome is tried.
        FileSizeLimit disk_full(1);
        app->composer_outcome(outcome, &*document);
      }
      const std::string status = app->state->status.value_or("");
      EXPECT_TRUE(status.starts_with("Draft not saved. Couldn\u2019t record the change in the local document: ")) << status;
      EXPECT_NE(status.find(file.string()), std::string::npos) << status;
      EXPECT_TRUE(app->composer.is_open());
      EXPECT_EQ(app->composer.content(), typed);
      EXPECT_FALSE(app->draft_link.set);
      EXPECT_EQ(app->state->mailbox.list_folder(FolderRole::Drafts).size(), drafts_before);
    }
    // The limit is lifted now, so the same content saves and the composer closes.
    app->composer_outcome(ComposerOutcome::SaveDraft, &*document);
    EXPECT_EQ(app->state->status, "Draft saved to Drafts");
    EXPECT_FALSE(app->composer.is_open());
  }
  // Reopened after the first handle is closed, so the draft is read back from the file itself.
  auto reopened = qdoc::Document::open(file);
  ASSERT_TRUE(reopened) << reopened.error().message;
  const DraftData stored = MailDocument(*reopened).load_draft();
  EXPECT_EQ(stored.to, "ann@example.com");
  EXPECT_EQ(stored.subject, "Plans");
  EXPECT_EQ(stored.body, "Notes");
}

// A local document that can't be written at the start (a full disk here) is opened read-only:
// the window shows the mail with a lasting banner saying why changes can't be saved, and a save
// is never reported as done.
TEST(MailAppStorage, ADocumentThatCantBeWrittenShowsTheMailWithALastingBanner) {
  // The document is created first with no limit, then opened again while no file may grow, which
  // opens it read-only.
  TempDir dir;
  const fs::path file = dir.path / "document.sqlite";
  {
    auto document = qdoc::Document::open(file);
    ASSERT_TRUE(document) << document.error().message;
  }
  std::optional<qdoc::Document> document;
  {
    FileSizeLimit disk_full(0);
    auto opened = qdoc::Document::open(file);
    ASSERT_TRUE(opened) << opened.error().message;
    document.emplace(std::move(*opened));
  }
  ASSERT_TRUE(document->read_only());
  auto app = build_preview_app("wide");
  const std::string banner = "Local changes can\u2019t be saved: the disk is full. Your mail is shown read-only.";
  // The banner is still there at 60 s, long past a status line's 3.5 s, and is also exposed to
  // accessibility as an alert with the same text.
  for (double now : {0.0, 60.0}) {
    app->sync_at(&*document, now);
    EXPECT_EQ(app->storage_banner, banner);
    const ui::AccessNode tree = app->accessibility();
    EXPECT_TRUE(std::any_of(tree.children.begin(), tree.children.end(), [&](const ui::AccessNode& n) {
      return n.role == ui::Role::Alert && n.label == banner;
    }));
  }
  write_message(*app, "ann@example.com", "Plans", "Notes");
  // Saving into the read-only document is never reported as saved, and the composer stays open.
  app->composer_outcome(ComposerOutcome::SaveDraft, &*document);
  EXPECT_NE(app->state->status, "Draft saved to Drafts");
  EXPECT_TRUE(app->composer.is_open());
}

}  // namespace
}  // namespace vemo::mail
