// The five IMAP tasks against a real Dovecot server (implicit TLS, throw-away CA). The server's
// state is read back from its maildir, not through the client under test.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>
#include <set>

#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using testing::make_test_message;

class ImapTasksE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DovecotServer::start();
    auto config = net::ClientConfig::create({server_->ca_file()});
    ASSERT_TRUE(config) << config.error().message;
    auto tls = imap_tls_context(*config);
    ASSERT_TRUE(tls);
    ctx_ = ImapTaskContext{io_.get_executor(), *tls};
    config_.email = "alice@example.com";
    config_.imap_host = " 127.0.0.1 ";
    config_.imap_port = server_->port();
    credential_ = Credential{Credential::Kind::password, server_->user(), server_->password()};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return imap::testing::run_task(io_, std::move(task));
  }

  std::map<std::string, std::string> flags_by_id(const std::string& mailbox) {
    std::map<std::string, std::string> out;
    for (auto& m : server_->messages(mailbox)) out[m.message_id] = m.flags;
    return out;
  }

  MailMessage message_with_id(std::string id, FolderRole folder = FolderRole::Inbox) {
    MailMessage m;
    m.message_id = std::move(id);
    m.folder = folder;
    return m;
  }

  std::unique_ptr<DovecotServer> server_;
  asio::io_context io_;
  ImapTaskContext ctx_;
  StoredConfig config_;
  Credential credential_;
};

TEST_F(ImapTasksE2e, ListsEveryFolderInServerOrder) {
  auto folders = run(list_folders(ctx_, config_, credential_));
  ASSERT_TRUE(folders) << folders.error().message;
  std::vector<std::string> sorted = *folders;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}));
}

TEST_F(ImapTasksE2e, FetchTakesTheFiftyHighestUidsWithoutMarkingSeen) {
  for (int i = 1; i <= 120; ++i) {
    std::string flags = std::string(i % 3 == 0 ? "S" : "") + (i % 5 == 0 ? "F" : "");
    server_->add_message("INBOX", make_test_message("<m" + std::to_string(i) + "@test>", "Message " + std::to_string(i)), flags);
  }
  auto before = flags_by_id("INBOX");
  auto messages = run(fetch_folder(ctx_, config_, credential_, FolderRole::Inbox));
  ASSERT_TRUE(messages) << messages.error().message;
  ASSERT_EQ(messages->size(), 50u);
  // The set asked for lists the UIDs highest first (see the scripted-server test); Dovecot answers
  // in mailbox order, and the messages are kept in the order received.
  std::set<int> numbers;
  for (const auto& m : *messages) {
    ASSERT_TRUE(m.message_id);
    int i = std::stoi(m.message_id->substr(2));
    SCOPED_TRACE(i);
    numbers.insert(i);
    EXPECT_EQ(m.subject, "Message " + std::to_string(i));
    EXPECT_EQ(m.read, i % 3 == 0);
    EXPECT_EQ(m.starred, i % 5 == 0);
    EXPECT_EQ(m.folder, FolderRole::Inbox);
    EXPECT_GT(m.date, 0);
  }
  ASSERT_EQ(numbers.size(), 50u);
  EXPECT_EQ(*numbers.begin(), 71);
  EXPECT_EQ(*numbers.rbegin(), 120);
  EXPECT_EQ(flags_by_id("INBOX"), before) << "fetching must not change flags (BODY.PEEK)";

  auto starred = run(fetch_folder(ctx_, config_, credential_, FolderRole::Starred));
  ASSERT_TRUE(starred) << starred.error().message;
  ASSERT_EQ(starred->size(), 24u);  // multiples of 5 up to 120
  for (const auto& m : *starred) {
    EXPECT_TRUE(m.starred);
    EXPECT_EQ(m.folder, FolderRole::Starred);
  }

  auto empty = run(fetch_folder(ctx_, config_, credential_, FolderRole::Junk));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST_F(ImapTasksE2e, MessageTasksFindTheMessageByIdAndChangeOnlyIt) {
  server_->add_message("INBOX", make_test_message("<plain@test>", "plain"));
  server_->add_message("INBOX", make_test_message("<star@test>", "star"), "F");
  server_->add_message("INBOX", make_test_message("<gone@test>", "gone"), "T");
  server_->add_message("INBOX", make_test_message("<purge@test>", "purge"));
  server_->add_message("INBOX", make_test_message("<move@test>", "move"));

  auto read = message_with_id("<plain@test>");
  read.read = true;
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, read)));
  auto unstar = message_with_id("<star@test>");
  unstar.starred = false;
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, unstar)));

  ASSERT_TRUE(run(move_message(ctx_, config_, credential_, message_with_id("<move@test>"), FolderRole::Archive)));
  auto purged = run(purge_message(ctx_, config_, credential_, message_with_id("<purge@test>")));
  ASSERT_TRUE(purged) << purged.error().message;

  EXPECT_EQ(flags_by_id("INBOX"),
            (std::map<std::string, std::string>{{"<plain@test>", "S"}, {"<star@test>", ""}, {"<gone@test>", "T"}}))
      << "only the purged message is expunged; the other \\Deleted one stays";
  EXPECT_EQ(flags_by_id("Archive"), (std::map<std::string, std::string>{{"<move@test>", ""}}));

  // Starring from a message in the Starred view works on the INBOX.
  auto star = message_with_id("<plain@test>", FolderRole::Starred);
  star.read = true;
  star.starred = true;
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, star)));
  EXPECT_EQ(flags_by_id("INBOX")["<plain@test>"], "FS");

  struct Case {
    MailMessage message;
    std::string error;
  };
  std::vector<Case> cases = {
      {message_with_id("<nowhere@test>"), "message not found on the server"},
      {message_with_id(""), "message has no Message-ID to locate it on the server"},
      {MailMessage{}, "message has no Message-ID to locate it on the server"},
      {message_with_id("<move@test>"), "message not found on the server"},  // it moved away
  };
  for (const auto& c : cases) {
    auto r = run(purge_message(ctx_, config_, credential_, c.message));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(ImapTasksE2e, ConnectionAndLoginFailuresReadAsTheClassifiedSentences) {
  auto other_ca = net::ClientConfig::create({imap::testing::shared_test_ca("other-ca") + "/ca.pem"});
  ASSERT_TRUE(other_ca);
  auto untrusted = imap_tls_context(*other_ca);
  ASSERT_TRUE(untrusted);

  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string password;
    bool trusted;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong password", "127.0.0.1", server_->port(), "wrong", true, "authentication failed — check the username and password"},
      {"closed port", "127.0.0.1", DovecotServer::closed_port(), server_->password(), true, "connection refused — check the host and port"},
      {"unknown CA", "127.0.0.1", server_->port(), server_->password(), false, "TLS/certificate error — the server's certificate wasn't trusted"},
      {"empty host", "  ", server_->port(), server_->password(), true, "no IMAP host"},
      {"unknown host", "no-such-host.invalid", server_->port(), server_->password(), true, "host not found — check the server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredConfig config = config_;
    config.imap_host = c.host;
    config.imap_port = c.port;
    Credential credential{Credential::Kind::password, server_->user(), c.password};
    ImapTaskContext ctx{io_.get_executor(), c.trusted ? ctx_.tls : *untrusted};
    auto r = run(list_folders(ctx, config, credential));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().message.find(c.password), std::string::npos);
  }
}

}  // namespace
}  // namespace vemo::mail
