// MailEngine with its live backend against real Dovecot: the events each command produces, in
// order, and the sentences of failures.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "dovecot_server.hpp"
#include "engine/mail_engine.hpp"
#include "engine_test_support.hpp"
#include "scripted_imap_server.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using testing::events_until_finished;
using testing::failure_of;
using testing::make_test_message;

// Fixture shared by the Dovecot tests. SetUp starts a fresh server for each test, starts an engine
// whose TLS config trusts that server's CA file, and fills `config_` with an account for the
// server's port, user and password.
class LiveEngineE2e : public ::testing::Test {
 protected:
  // The server must start first, because its CA file and port feed both the TLS config and the
  // account. If any ASSERT here fails, gtest skips the test body.
  void SetUp() override {
    server_ = DovecotServer::start();
    auto tls = net::ClientConfig::create({server_->ca_file()});
    ASSERT_TRUE(tls);
    EngineOptions options;
    options.tls = *tls;
    auto engine = MailEngine::start(options);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    config_.display_name = "Alice";
    config_.email = "alice@example.com";
    config_.imap_host = "localhost";
    config_.imap_port = server_->port();
    config_.username = server_->user();
    config_.password = server_->password();
  }

  // The request id is read before the command is moved into the engine. The helper then collects
  // that request's events through its Finished event. It uses EXPECT rather than ASSERT because
  // gtest's ASSERT macros only work in functions returning void.
  std::vector<EngineEvent> post(EngineCommand command) {
    auto id = command.request_id();
    EXPECT_TRUE(engine_.post(std::move(command)));
    return events_until_finished(engine_, id);
  }

  std::unique_ptr<DovecotServer> server_;
  EngineHandle engine_;
  StoredConfig config_;
};

// A successful connect yields exactly three events in the order Connected, FolderList, Finished.
// The FolderList carries the connect's own request id, and INBOX is one of the six folders, with
// the Inbox role.
TEST_F(LiveEngineE2e, ConnectReportsConnectedThenTheFolderList) {
  auto connect = EngineCommand::connect(config_);
  auto id = connect.request_id();
  auto events = post(std::move(connect));
  ASSERT_EQ(events.size(), 3u) << failure_of(events);
  // std::get throws std::bad_variant_access if the event at this index holds another alternative,
  // so a wrong event order fails the test even after the size check passes.
  const auto& connected = std::get<EngineEvent::Connected>(events[0].value);
  EXPECT_EQ(connected.email, "alice@example.com");
  const auto& list = std::get<EngineEvent::FolderList>(events[1].value);
  EXPECT_EQ(list.request_id, id);
  EXPECT_EQ(list.folders.size(), 6u);
  EXPECT_NE(std::find_if(list.folders.begin(), list.folders.end(),
                         [](const ServerFolder& f) { return f.mailbox == "INBOX" && f.role == FolderRole::Inbox; }),
            list.folders.end());
  const auto& finished = std::get<EngineEvent::Finished>(events[2].value);
  EXPECT_EQ(finished.kind, CommandKind::connect);
}

// Three messages are seeded. The second is stored with the flag string "S", which the fetch must
// report as read. The third is stored with "T" and must keep that flag string untouched through
// every later command.
TEST_F(LiveEngineE2e, RefreshAndReplayedChangesReachTheServer) {
  server_->add_message("INBOX", make_test_message("<one@test>", "one"));
  server_->add_message("INBOX", make_test_message("<two@test>", "two"), "S");
  server_->add_message("INBOX", make_test_message("<three@test>", "three"), "T");

  auto events = post(EngineCommand::fetch_folder(config_, FolderRole::Inbox));
  ASSERT_EQ(events.size(), 2u) << failure_of(events);
  auto fetched = std::get<EngineEvent::FolderMessages>(events[0].value);
  EXPECT_EQ(fetched.role, FolderRole::Inbox);
  EXPECT_EQ(fetched.email, "alice@example.com");
  ASSERT_EQ(fetched.messages.size(), 3u);
  // Looks a message up by Message-ID, since the test does not assume a fetch order. On a miss it
  // records a failure and returns a default MailMessage, so the checks that follow fail instead of
  // dereferencing end().
  auto by_id = [&](const std::string& id) {
    auto it = std::find_if(fetched.messages.begin(), fetched.messages.end(),
                           [&](const MailMessage& m) { return m.message_id == id; });
    EXPECT_NE(it, fetched.messages.end()) << id;
    return it == fetched.messages.end() ? MailMessage{} : *it;
  };
  MailMessage one = by_id("<one@test>");
  MailMessage two = by_id("<two@test>");
  EXPECT_FALSE(one.read);
  EXPECT_TRUE(two.read);

  // Commands 2–4 succeed with a Finished alone.
  one.read = true;
  // The three commands run in this order: a flag change on one, a move of two to Archive, then a
  // purge of one. Each reports success as a single Finished event. The purge has to come last,
  // because the replay below depends on one being gone.
  one.starred = true;
  EXPECT_EQ(post(EngineCommand::sync_flags(config_, one)).size(), 1u);
  EXPECT_EQ(post(EngineCommand::move_message(config_, two, FolderRole::Archive)).size(), 1u);
  EXPECT_EQ(post(EngineCommand::purge_message(config_, one)).size(), 1u);

  // Only three is left in INBOX, with its flags unchanged, and Archive holds the moved message.
  auto inbox = server_->messages("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].message_id, "<three@test>");
  EXPECT_EQ(inbox[0].flags, "T");
  ASSERT_EQ(server_->messages("Archive").size(), 1u);

  // The purged message is gone: replaying a flag change for it fails and says why.
  auto again = post(EngineCommand::sync_flags(config_, one));
  // Two events come back, Failed then Finished, because the purged message can no longer be found.
  ASSERT_EQ(again.size(), 2u);
  const auto& failed = std::get<EngineEvent::Failed>(again[0].value);
  EXPECT_EQ(failed.stage, "flag");
  EXPECT_EQ(failed.message, "message not found on the server");
}

// Covers a bad password (stage "connect") and a port with nothing listening. Each failure is a
// Failed event carrying a fixed sentence. A final valid connect still returns all three events.
TEST_F(LiveEngineE2e, FailuresAreOneFailedEventWithTheSentence) {
  StoredConfig wrong = config_;
  wrong.password = "not the password";
  auto events = post(EngineCommand::connect(wrong));
  ASSERT_EQ(events.size(), 2u);
  const auto& failed = std::get<EngineEvent::Failed>(events[0].value);
  EXPECT_EQ(failed.kind, CommandKind::connect);
  EXPECT_EQ(failed.stage, "connect");
  EXPECT_EQ(failed.message, "authentication failed — check the username and password");

  StoredConfig closed = config_;
  closed.imap_port = DovecotServer::closed_port();
  EXPECT_EQ(failure_of(post(EngineCommand::fetch_folder(closed, FolderRole::Inbox))),
            "connection refused — check the host and port");

  // The worker keeps serving after failures.
  EXPECT_EQ(post(EngineCommand::connect(config_)).size(), 3u);
}

// The scripted server stalls 300 ms on SELECT. While a fetch is inside that SELECT, the handle's
// command side is dropped and the test drains events until the channel closes. Because the last
// command the server sees is LOGOUT, the running fetch must have finished and logged out rather
// than been cut off.
TEST(LiveEngine, DroppingTheHandleLetsTheRunningCommandFinish) {
  std::string certs = imap::testing::shared_test_ca("ca");
  imap::testing::ReplyScript script;
  std::atomic<bool> in_select{false};
  // Wraps the script's responder. `in_select` is atomic because it is set on the server's thread
  // and polled on the test's thread, and it is set before the sleep so the main loop knows SELECT
  // is in progress.
  auto slow = [&, inner = script.responder()](const std::string& tag, const std::string& command) {
    if (command.rfind("SELECT", 0) == 0) {
      in_select = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return inner(tag, command);
  };
  imap::testing::ScriptedImapServer server(certs, "* OK ready\r\n", slow);
  auto tls = net::ClientConfig::create({certs + "/ca.pem"});
  ASSERT_TRUE(tls);
  EngineOptions options;
  options.tls = *tls;
  auto engine = MailEngine::start(options);
  ASSERT_TRUE(engine);
  StoredConfig config;
  config.email = "a@example.com";
  config.imap_host = "127.0.0.1";
  config.imap_port = server.port();
  config.username = "a";
  config.password = "pw";
  engine->post(EngineCommand::fetch_folder(config, FolderRole::Inbox));
  while (!in_select) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Keep only the event receiver to see the worker end (its sender is dropped then).
  Receiver<EngineEvent> events = std::move(engine->events);
  // Drops the command sender. With no further commands possible, the worker should end once the
  // running fetch is done.
  engine->commands.reset();
  for (;;) {
    // Each wait is capped at 30 s. An empty result means the worker neither sent an event nor
    // closed the channel in that time.
    auto r = events.recv_for(std::chrono::seconds(30));
    ASSERT_NE(r.status, RecvStatus::empty) << "worker still running";
    if (r.status == RecvStatus::closed) break;
  }
  EXPECT_EQ(server.commands().back(), "A4 LOGOUT");
}

TEST(LiveEngine, AStalledServerHoldsUpNoOtherAccountAndNoSend) {
  std::string certs = imap::testing::shared_test_ca("ca");
  // Account A's IMAP server accepts and never greets; account B's answers at once.
  imap::testing::ReplyScript never;
  // The greeting is an empty string and the script has no replies, so this account's connection
  // waits on its greeting until the engine's time-out.
  imap::testing::ScriptedImapServer stalled(certs, "", never.responder());
  std::string body = "Message-ID: <b@x>\r\nSubject: from b\r\n\r\nhi\r\n";
  // The FETCH literal's length comes from body.size(), so the byte count announced in braces
  // always matches the body that follows.
  imap::testing::ReplyScript answers{{
      {"UID SEARCH", {"* SEARCH 3\r\n{tag} OK\r\n"}},
      {"UID FETCH", {"* 1 FETCH (UID 3 FLAGS () BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n{tag} OK\r\n"}},
  }};
  imap::testing::ScriptedImapServer healthy(certs, "* OK ready\r\n", answers.responder());
  nettest::SmtpServer smtp;

  nettest::TempDir dir;
  // Joins both CA files into one bundle, so a single TLS config trusts the IMAP test servers and
  // the SMTP server alike.
  nettest::write_file(dir / "cas.pem", nettest::read_file(certs + "/ca.pem") + nettest::read_file(smtp.ca_file()));
  auto tls = net::ClientConfig::create({(dir / "cas.pem").string()});
  ASSERT_TRUE(tls);
  EngineOptions options;
  options.tls = *tls;
  // Long enough that the other commands finish well inside it, short enough that the stalled one
  // ends before the test does (its TLS state must be released, not abandoned at exit).
  options.timeouts.greeting = std::chrono::seconds(20);
  auto engine = MailEngine::start(options);
  ASSERT_TRUE(engine);
  auto account = [](std::string email, std::uint16_t imap_port) {
    StoredConfig config;
    config.email = std::move(email);
    config.imap_host = "localhost";
    config.imap_port = imap_port;
    config.username = "alice";
    config.password = "correct horse";
    return config;
  };
  StoredConfig a = account("alice@example.com", stalled.port());
  a.smtp_host = "127.0.0.1";
  a.smtp_port = static_cast<std::uint16_t>(smtp.port());
  a.smtp_tls = false;  // STARTTLS
  StoredConfig b = account("bob@example.com", healthy.port());

  // All three commands are posted without waiting, with the stalled fetch first. If the worker ran
  // commands one after another, the other two would queue behind it and the 60 s wait below would
  // fail.
  auto stalled_fetch = EngineCommand::fetch_folder(a, FolderRole::Inbox);
  Uuid stalled_id = stalled_fetch.request_id();
  ASSERT_TRUE(engine->post(std::move(stalled_fetch)));
  auto other_fetch = EngineCommand::fetch_folder(b, FolderRole::Inbox);
  Uuid other_id = other_fetch.request_id();
  ASSERT_TRUE(engine->post(std::move(other_fetch)));
  DraftData draft;
  draft.to = "bob@x.test";
  draft.body = "sent while the refresh hangs";
  auto send = EngineCommand::send_message(a, draft);
  Uuid send_id = send.request_id();
  ASSERT_TRUE(engine->post(std::move(send)));

  // Both finish, in whichever order, while the first command still waits for its greeting.
  std::map<Uuid, std::vector<EngineEvent>> events;
  // Uses operator[], so asking about an id with no events yet creates an empty entry and returns
  // false.
  auto finished = [&](const Uuid& id) {
    return !events[id].empty() && std::holds_alternative<EngineEvent::Finished>(events[id].back().value);
  };
  while (!finished(other_id) || !finished(send_id)) {
    auto r = engine->events.recv_for(std::chrono::seconds(60));
    ASSERT_EQ(r.status, RecvStatus::value) << "a command waited behind the stalled one";
    // Events are grouped by request id because the three commands may interleave.
    events[r.value->request_id()].push_back(std::move(*r.value));
  }
  const auto& fetched = events[other_id];
  ASSERT_EQ(fetched.size(), 2u) << failure_of(fetched);
  EXPECT_EQ(std::get<EngineEvent::FolderMessages>(fetched[0].value).messages.size(), 1u);
  const auto& sent = events[send_id];
  ASSERT_EQ(sent.size(), 2u) << failure_of(sent);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::MessageSent>(sent[0].value));
  EXPECT_EQ(smtp.deliveries().size(), 1u);
  // When the other two have finished, the stalled fetch has sent no event at all.
  EXPECT_TRUE(events[stalled_id].empty());

  // The stalled command then ends on its own with the time-out sentence.
  while (!finished(stalled_id)) {
    auto r = engine->events.recv_for(std::chrono::seconds(60));
    ASSERT_EQ(r.status, RecvStatus::value) << "the stalled command never timed out";
    events[r.value->request_id()].push_back(std::move(*r.value));
  }
  // After the 20 s greeting time-out, the stalled fetch ends as Failed followed by Finished.
  ASSERT_EQ(events[stalled_id].size(), 2u);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Failed>(events[stalled_id][0].value));
}

}  // namespace
}  // namespace vemo::mail
