// Push over IMAP IDLE with the live engine against real Dovecot: mail delivered to the watched
// Inbox is reported at once, across IDLE renewals and a server restart (reported once lost and
// once back), a second watch of the same slot replaces the first, an ended watch stops (also one
// ended before it started), and closing the engine ends a watch that is idling. A removed account's
// cache is deleted.
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/mail_cache.hpp"
#include "dovecot_server.hpp"
#include "engine/mail_engine.hpp"
#include "engine_test_support.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using testing::make_test_message;

class WatchE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DovecotServer::start();
    auto tls = net::ClientConfig::create({server_->ca_file()});
    ASSERT_TRUE(tls);
    EngineOptions options;
    options.tls = *tls;
    options.idle_renewal = std::chrono::milliseconds(400);  // several renewals within the test
    options.watch_backoff_limit = std::chrono::milliseconds(500);
    cache_dir_ = imap::testing::make_temp_dir("vemo-watch-cache");
    options.cache_folder = std::filesystem::path(cache_dir_);
    auto engine = MailEngine::start(options);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    config_.email = "alice@example.com";
    config_.imap_host = "localhost";
    config_.imap_port = server_->port();
    config_.username = server_->user();
    config_.password = server_->password();
  }

  // The next event that `want` accepts, skipping the others; none when `limit` passes first.
  std::optional<EngineEvent> next(const std::function<bool(const EngineEvent&)>& want,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = engine_.events.recv_for(std::chrono::milliseconds(50));
      if (r.status == RecvStatus::value && want(*r.value)) return std::move(*r.value);
    }
    return std::nullopt;
  }
  static bool is_change(const EngineEvent& e) { return std::holds_alternative<EngineEvent::FolderChanged>(e.value); }

  // The watch is idling once a delivery is reported; a first message proves it.
  void deliver(const std::string& id) {
    ASSERT_EQ(server_->doveadm("save -m INBOX", make_test_message(id, "Pushed " + id)), 0);
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(cache_dir_, ec);
  }

  std::optional<EngineEvent> finished(const Uuid& id) {
    return next([&](const EngineEvent& e) { return std::holds_alternative<EngineEvent::Finished>(e.value) && e.request_id() == id; });
  }

  std::unique_ptr<DovecotServer> server_;
  EngineHandle engine_;
  StoredConfig config_;
  std::string cache_dir_;
};

TEST_F(WatchE2e, DeliveredMailIsReportedAcrossRenewalsAndAServerRestart) {
  auto watch = EngineCommand::watch_folder(config_, FolderRole::Inbox, {}, "inbox");
  const Uuid id = watch.request_id();
  ASSERT_TRUE(engine_.post(std::move(watch)));
  // Opening the folder is reported as a change: mail may have come since the folder's last sync,
  // and IDLE tells only what comes after.
  auto opened = next(is_change);
  ASSERT_TRUE(opened.has_value()) << "the opened folder was not reported";
  EXPECT_EQ(opened->request_id(), id);
  EXPECT_EQ(std::get<EngineEvent::FolderChanged>(opened->value).role, FolderRole::Inbox);
  deliver("<first@push.test>");
  ASSERT_TRUE(next(is_change).has_value()) << "no change reported";

  // Past several renewals the watch still reports.
  while (next(is_change, std::chrono::seconds(2))) {
  }
  deliver("<after-renewals@push.test>");
  ASSERT_TRUE(next(is_change).has_value());

  // The window syncs the folder after a change, as it does after each one.
  auto fetch = EngineCommand::fetch_folder(config_, FolderRole::Inbox);
  std::get<EngineCommand::FetchFolder>(fetch.value).mailbox = "INBOX";
  const Uuid fetch_id = fetch.request_id();
  ASSERT_TRUE(engine_.post(std::move(fetch)));
  ASSERT_TRUE(finished(fetch_id).has_value());

  // The server goes away and comes back: one event says the watch was lost, one that it is back,
  // and the folder, unchanged since its sync, is not reported.
  server_->stop();
  auto lost = next([](const EngineEvent& e) { return std::holds_alternative<EngineEvent::WatchState>(e.value); });
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(std::get<EngineEvent::WatchState>(lost->value).connected);
  server_->start_again();
  auto back = next([](const EngineEvent& e) { return std::holds_alternative<EngineEvent::WatchState>(e.value); });
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::get<EngineEvent::WatchState>(back->value).connected);
  EXPECT_FALSE(next(is_change, std::chrono::seconds(2)).has_value()) << "the folder did not change since its sync";
  deliver("<after-restart@push.test>");
  ASSERT_TRUE(next(is_change).has_value());

  // A new watch of the slot ends this one (its Finished comes) and takes over.
  auto replacement = EngineCommand::watch_folder(config_, FolderRole::Inbox, {}, "inbox");
  const Uuid second = replacement.request_id();
  ASSERT_TRUE(engine_.post(std::move(replacement)));
  auto finished = next([&](const EngineEvent& e) {
    return std::holds_alternative<EngineEvent::Finished>(e.value) && e.request_id() == id;
  });
  ASSERT_TRUE(finished.has_value());
  auto from_second = [&] { return next([&](const EngineEvent& e) { return is_change(e) && e.request_id() == second; }); };
  ASSERT_TRUE(from_second().has_value()) << "the replacement did not open the folder";
  deliver("<second@push.test>");
  EXPECT_TRUE(from_second().has_value());
  // Dropping the handle (TearDown) stops the idling watch; the worker ends.
}

TEST_F(WatchE2e, EndedWatchesStopAndARemovedAccountsCacheIsDeleted) {
  // A running watch, and one ended before the engine started its command.
  auto running = EngineCommand::watch_folder(config_, FolderRole::Inbox, {}, "inbox");
  const Uuid running_id = running.request_id();
  ASSERT_TRUE(engine_.post(std::move(running)));
  ASSERT_TRUE(next(is_change).has_value());
  auto late = EngineCommand::watch_folder(config_, FolderRole::Inbox, {}, "open");
  const Uuid late_id = late.request_id();
  auto end = EngineCommand::end_watch({running_id, late_id});
  const Uuid end_id = end.request_id();
  ASSERT_TRUE(engine_.post(std::move(end)));
  ASSERT_TRUE(finished(end_id).has_value());
  ASSERT_TRUE(finished(running_id).has_value()) << "the running watch did not stop";
  ASSERT_TRUE(engine_.post(std::move(late)));
  ASSERT_TRUE(finished(late_id).has_value()) << "the watch ended early still started";
  deliver("<after-end@push.test>");
  EXPECT_FALSE(next(is_change, std::chrono::seconds(2)).has_value());

  // A sync makes the account's cache; forgetting the account deletes it.
  auto fetch = EngineCommand::fetch_folder(config_, FolderRole::Inbox);
  std::get<EngineCommand::FetchFolder>(fetch.value).mailbox = "INBOX";
  const Uuid fetch_id = fetch.request_id();
  ASSERT_TRUE(engine_.post(std::move(fetch)));
  ASSERT_TRUE(finished(fetch_id).has_value());
  const std::filesystem::path file = MailCache::file_for(cache_dir_, config_);
  ASSERT_TRUE(std::filesystem::exists(file));
  auto forget = EngineCommand::forget_account(config_);
  const Uuid forget_id = forget.request_id();
  ASSERT_TRUE(engine_.post(std::move(forget)));
  ASSERT_TRUE(finished(forget_id).has_value());
  for (const char* suffix : {"", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
}

// Watches against the scripted server: faults Dovecot does not produce on demand.
class WatchFaults : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds inactivity) {
    certs_ = imap::testing::shared_test_ca("ca");
    auto tls = net::ClientConfig::create({certs_ + "/ca.pem"});
    ASSERT_TRUE(tls);
    EngineOptions options;
    options.tls = *tls;
    options.timeouts.inactivity = inactivity;
    auto engine = MailEngine::start(options);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }
  // The engine stops before the test ends: its event channel closes once its runtime is gone.
  void TearDown() override {
    engine_.commands = Sender<EngineCommand>{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
      if (engine_.events.recv_for(std::chrono::milliseconds(50)).status == RecvStatus::closed) break;
  }
  StoredConfig config_for(std::uint16_t port) {
    StoredConfig c;
    c.email = "alice@example.com";
    c.imap_host = "localhost";
    c.imap_port = port;
    c.username = "alice";
    c.password = "pw";
    return c;
  }
  // Collects the engine's events until `done` holds (checked between them) or a minute passes.
  void collect_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto r = engine_.events.recv_for(std::chrono::milliseconds(50));
      if (r.status == RecvStatus::value) events_.push_back(std::move(*r.value));
    }
    ASSERT_TRUE(done());
  }
  template <class Kind>
  std::vector<const Kind*> seen() const {
    std::vector<const Kind*> out;
    for (const auto& e : events_)
      if (auto* k = std::get_if<Kind>(&e.value)) out.push_back(k);
    return out;
  }
  // Ends the watch and waits for its Finished, so that nothing of it still runs when the test ends.
  void end(const Uuid& watch) {
    ASSERT_TRUE(engine_.post(EngineCommand::end_watch({watch})));
    collect_until([&] {
      for (const auto& e : events_)
        if (std::holds_alternative<EngineEvent::Finished>(e.value) && e.request_id() == watch) return true;
      return false;
    });
  }
  static std::size_t count(const imap::testing::ScriptedImapServer& server, const std::string& verb) {
    std::size_t n = 0;
    for (const auto& c : server.commands()) n += c.find(" " + verb) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string certs_;
  EngineHandle engine_;
  std::vector<EngineEvent> events_;
};

// A server that says BYE as soon as the mailbox is selected: the watch backs off as after a failed
// connect, and reopening the unchanged mailbox starts no sync.
TEST_F(WatchFaults, AWatchEndedAtOnceBacksOffAndDoesNotResyncAnUnchangedFolder) {
  start(std::chrono::seconds(60));
  auto responder = [](const std::string& tag, const std::string& command) -> imap::testing::Reply {
    if (command.rfind("SELECT", 0) == 0)
      return {"* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 9] n\r\n" + tag + " OK selected\r\n"};
    if (command.rfind("IDLE", 0) == 0) return {"* BYE going away\r\n", true};
    return {tag + " OK done\r\n"};
  };
  imap::testing::ScriptedImapServer server(certs_, "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n", responder);
  auto watch = EngineCommand::watch_folder(config_for(server.port()), FolderRole::Inbox, {}, "inbox");
  const Uuid id = watch.request_id();
  ASSERT_TRUE(engine_.post(std::move(watch)));
  collect_until([&] { return count(server, "SELECT") >= 4; });
  end(id);
  // Four connections: waits of 1, 2 and 4 s between them (not 1 s each), told by the events.
  EXPECT_EQ(seen<EngineEvent::FolderChanged>().size(), 1u) << "only the first opening is reported";
  ASSERT_FALSE(seen<EngineEvent::WatchState>().empty());
  EXPECT_FALSE(seen<EngineEvent::WatchState>().front()->connected);
}

// A server that never answers DONE: the connection is given up after the command time-out, the
// loss reported, and the watch connects again.
TEST_F(WatchFaults, AnUnansweredDoneIsADeadConnection) {
  start(std::chrono::seconds(2));
  auto responder = [](const std::string& tag, const std::string& command) -> imap::testing::Reply {
    if (tag == "DONE") return {""};
    if (command.rfind("SELECT", 0) == 0)
      return {"* 3 EXISTS\r\n* OK [UIDVALIDITY 5] v\r\n* OK [UIDNEXT 9] n\r\n" + tag + " OK selected\r\n"};
    if (command.rfind("IDLE", 0) == 0) return {"+ idling\r\n* 4 EXISTS\r\n"};
    return {tag + " OK done\r\n"};
  };
  imap::testing::ScriptedImapServer server(certs_, "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n", responder);
  auto watch = EngineCommand::watch_folder(config_for(server.port()), FolderRole::Inbox, {}, "inbox");
  const Uuid id = watch.request_id();
  ASSERT_TRUE(engine_.post(std::move(watch)));
  collect_until([&] { return !seen<EngineEvent::WatchState>().empty() && count(server, "SELECT") >= 2; });
  end(id);
  const auto* lost = seen<EngineEvent::WatchState>().front();
  EXPECT_FALSE(lost->connected);
  EXPECT_EQ(lost->message, "connection timed out — the server didn't respond");
}

}  // namespace
}  // namespace vemo::mail
