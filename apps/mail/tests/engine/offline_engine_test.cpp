// The worker and the offline backend: exact texts, one Finished per command as the last event,
// no interleaving, and the SignIn refusal of the live backend without a client id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "engine/mail_engine.hpp"
#include "engine_test_support.hpp"

namespace vemo::mail {
namespace {

using testing::events_until_finished;

// Test account with hosts and a password but no ports. Only the email address appears in the
// expected texts.
StoredConfig account() {
  StoredConfig c;
  c.display_name = "Alice";
  c.email = "alice@example.com";
  c.imap_host = "imap.example.com";
  c.smtp_host = "smtp.example.com";
  c.password = "hunter2";
  return c;
}

DraftData draft() {
  DraftData d;
  d.to = "bob@example.com";
  d.subject = "Hello";
  d.body = "Hi Bob\n";
  return d;
}

// Every command kind, run on the offline backend, produces exactly one Failed event with its stage
// and text, then a Finished event of the same kind.
TEST(OfflineEngine, EveryCommandFailsWithItsTextThenFinishes) {
  auto engine = MailEngine::start(EngineOptions{.offline = true});
  ASSERT_TRUE(engine);
  MailMessage message;
  // `message` is a pattern for std::regex_match, so it must match the whole text, and literal dots
  // are escaped.
  struct Case {
    EngineCommand command;
    std::string stage;
    std::string message;  // a regular expression
  };
  std::vector<Case> cases;
  cases.push_back({EngineCommand::connect(account()), "offline",
                   "IMAP is unavailable for alice@example\\.com; rebuild with the live mail backend to connect"});
  cases.push_back({EngineCommand::fetch_folder(account(), FolderRole::Archive), "offline",
                   "Cannot refresh Archive for alice@example\\.com while IMAP is offline"});
  // The flag, move and purge commands all share a default MailMessage and one expected text.
  for (auto command : {EngineCommand::sync_flags(account(), message),
                       EngineCommand::move_message(account(), message, FolderRole::Trash),
                       EngineCommand::purge_message(account(), message)})
    cases.push_back({std::move(command), "offline", "Local change saved; it was not synchronized to IMAP"});
  // The pattern [1-9][0-9]+ accepts only a count of two or more digits with no leading zero.
  cases.push_back({EngineCommand::send_message(account(), draft()), "send",
                   "SMTP is offline; validated [1-9][0-9]+ MIME bytes locally but did not send"});
  cases.push_back({EngineCommand::sign_in("carol@gmail.com", "carol@gmail.com", SignInProvider::google), "oauth",
                   "OAuth sign-in for carol@gmail\\.com requires the live build"});

  // Post everything at once: the events of each command must arrive complete and in order.
  std::vector<std::pair<Uuid, CommandKind>> posted;
  // Each id and kind is recorded before posting. Everything is posted before any event is read, so
  // ordering across commands is actually exercised.
  for (const auto& c : cases) {
    posted.emplace_back(c.command.request_id(), c.command.kind());
    ASSERT_TRUE(engine->post(c.command));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].stage + ": " + cases[i].message);
    std::vector<EngineEvent> others;
    // `others` collects events of other requests that arrive before this one's. It must stay
    // empty, which shows commands are answered in post order with no interleaving.
    auto events = events_until_finished(*engine, posted[i].first, std::chrono::seconds(30), &others);
    EXPECT_TRUE(others.empty()) << "events of another command came first";
    ASSERT_EQ(events.size(), 2u);
    const auto& failed = std::get<EngineEvent::Failed>(events[0].value);
    EXPECT_EQ(failed.kind, posted[i].second);
    EXPECT_EQ(failed.stage, cases[i].stage);
    EXPECT_TRUE(std::regex_match(failed.message, std::regex(cases[i].message))) << failed.message;
    const auto& finished = std::get<EngineEvent::Finished>(events[1].value);
    EXPECT_EQ(finished.kind, posted[i].second);
  }
}

// The byte count in the send failure is compared with a fresh build of the same draft, within 4
// bytes. A failing attachment loader must replace the offline sentence with the build error.
TEST(OfflineEngine, SendReportsTheSizeOfTheMessageItWouldSubmitOrTheBuildError) {
  auto engine = MailEngine::start(EngineOptions{.offline = true});
  ASSERT_TRUE(engine);
  auto send = EngineCommand::send_message(account(), draft());
  auto id = send.request_id();
  engine->post(std::move(send));
  auto message = testing::failure_of(events_until_finished(*engine, id));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(message, m, std::regex("validated ([0-9]+) MIME bytes")));
  auto built = build_message(sender_mailbox(account()), draft(), {});
  ASSERT_TRUE(built);
  // Date and Message-ID are made anew for each build; their lengths barely vary.
  EXPECT_NEAR(std::stod(m[1]), static_cast<double>(built->size()), 4.0);

  DraftData broken = draft();
  // The attachment reference is never resolved: the loader below always fails, so building the
  // message fails before any offline reporting.
  broken.attachments.push_back(DraftAttachment{"mail-attachment:blake3:" + std::string(64, 'a'), "a.pdf", "application/pdf", 3});
  EngineOptions options{.offline = true};
  options.load_attachment = [](const std::string&) -> Result<std::string> { return fail(std::string("attachment a.pdf is missing")); };
  auto engine2 = MailEngine::start(options);
  ASSERT_TRUE(engine2);
  auto send2 = EngineCommand::send_message(account(), broken);
  auto id2 = send2.request_id();
  engine2->post(std::move(send2));
  auto events = events_until_finished(*engine2, id2);
  const auto& failed = std::get<EngineEvent::Failed>(events.at(0).value);
  EXPECT_EQ(failed.stage, "send");
  EXPECT_EQ(failed.message.find("SMTP is offline"), std::string::npos) << failed.message;
}

// Returning an empty optional for the client id makes the live sign-in fail at once, and the
// browser callback must never run.
TEST(LiveEngine, SignInWithoutClientIdFailsAtOnceNamingTheVariable) {
  auto tls = net::ClientConfig::create();
  ASSERT_TRUE(tls);
  EngineOptions options;
  options.tls = *tls;
  bool browser_opened = false;
  options.credentials.oauth.client_id = [](OAuthProvider) { return std::optional<std::string>(); };
  options.credentials.oauth.open_browser = [&](const std::string&) -> Result<void> {
    browser_opened = true;
    return {};
  };
  auto engine = MailEngine::start(options);
  ASSERT_TRUE(engine);
  auto sign_in = EngineCommand::sign_in("dana@outlook.com", "dana@outlook.com", SignInProvider::microsoft);
  auto id = sign_in.request_id();
  engine->post(std::move(sign_in));
  auto events = events_until_finished(*engine, id);
  ASSERT_EQ(events.size(), 2u);
  const auto& failed = std::get<EngineEvent::Failed>(events[0].value);
  EXPECT_EQ(failed.stage, "oauth");
  EXPECT_EQ(failed.message, "set VEMO_MAIL_MICROSOFT_CLIENT_ID to sign in");
  EXPECT_FALSE(browser_opened);
}

// The receiver is moved out and the command sender reset right after posting one connect. Events
// are counted until the channel closes. Exactly one Finished shows the queued command still ran
// before the worker ended.
TEST(OfflineEngine, DroppingTheHandleEndsTheWorker) {
  auto engine = MailEngine::start(EngineOptions{.offline = true});
  ASSERT_TRUE(engine);
  // The events channel closes once the worker has dropped its sender, i.e. the thread ended.
  Receiver<EngineEvent> events = std::move(engine->events);
  engine->post(EngineCommand::connect(account()));
  engine->commands.reset();
  int finished = 0;
  for (;;) {
    auto r = events.recv_for(std::chrono::seconds(10));
    if (r.status == RecvStatus::closed) break;
    // A ten-second wait that returns empty means the worker neither sent an event nor closed the
    // channel.
    ASSERT_EQ(r.status, RecvStatus::value) << "worker still running";
    finished += std::holds_alternative<EngineEvent::Finished>(r.value->value);
  }
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace vemo::mail
