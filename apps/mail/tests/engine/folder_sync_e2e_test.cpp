// Resynchronising a folder against the account's cache, on a real Dovecot server with its
// modification sequences (QRESYNC) and without them (flags of every cached UID). Another IMAP
// session changes flags and expunges; new mail is delivered; the folder's UIDVALIDITY changes.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <algorithm>
#include <set>

#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using testing::make_test_message;

MessageId id_of(const std::string& header) { return message_id_from_header(header); }

std::set<MessageId> ids(const std::vector<MailMessage>& messages) {
  std::set<MessageId> out;
  for (const auto& m : messages) out.insert(m.id);
  return out;
}

class FolderSyncE2e : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server_ = DovecotServer::start("alice", "s3cret pass", '/', /*modseq=*/GetParam());
    for (int i = 1; i <= 5; ++i)
      server_->add_message("INBOX", make_test_message(header(i), "Message " + std::to_string(i)), i == 1 ? "S" : "");
    auto config = net::ClientConfig::create({server_->ca_file()});
    ASSERT_TRUE(config) << config.error().message;
    auto tls = imap_tls_context(*config);
    ASSERT_TRUE(tls);
    ctx_ = ImapTaskContext{io_.get_executor(), *tls};
    config_.email = "alice@example.com";
    config_.imap_host = "127.0.0.1";
    config_.imap_port = server_->port();
    credential_ = Credential{Credential::Kind::password, server_->user(), server_->password()};
    dir_ = imap::testing::make_temp_dir("vemo-folder-sync");
    auto cache = MailCache::open(std::filesystem::path(dir_) / "cache" / "account.sqlite");
    ASSERT_TRUE(cache) << cache.error().message;
    cache_ = *cache;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string header(int i) { return "<sync-" + std::to_string(i) + "@test>"; }

  FolderSync sync() {
    auto r = imap::testing::run_task(io_, sync_folder(ctx_, config_, credential_, FolderRole::Inbox, "", cache_));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : FolderSync{};
  }

  OlderFetch older(std::uint32_t below_uid = 0, bool cached = true) {
    auto r = imap::testing::run_task(
        io_, fetch_older(ctx_, config_, credential_, FolderRole::Inbox, "", below_uid, cached ? cache_ : nullptr));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(*r) : OlderFetch{};
  }

  void add_messages(int first, int last) {
    for (int i = first; i <= last; ++i)
      server_->add_message("INBOX", make_test_message(header(i), "Message " + std::to_string(i)));
  }

  static std::set<MessageId> range(int first, int last) {
    std::set<MessageId> out;
    for (int i = first; i <= last; ++i) out.insert(id_of(header(i)));
    return out;
  }

  // A second IMAP session, as another mail program of the user would hold one.
  std::unique_ptr<imap::Client> other_session() {
    auto tls = imap::TlsContext::create(imap::TlsSettings{server_->ca_file()});
    auto client = imap::testing::run_task(io_, imap::Client::connect_tls(io_.get_executor(), "127.0.0.1", server_->port(), *tls));
    EXPECT_TRUE(client) << client.error().message;
    auto login = imap::testing::run_task(io_, (*client)->login(server_->user(), server_->password()));
    EXPECT_TRUE(login);
    auto selected = imap::testing::run_task(io_, (*client)->select("INBOX"));
    EXPECT_TRUE(selected);
    uid_validity_ = selected->uid_validity;
    return std::move(*client);
  }

  std::unique_ptr<DovecotServer> server_;
  asio::io_context io_;
  ImapTaskContext ctx_;
  StoredConfig config_;
  Credential credential_;
  std::string dir_;
  std::shared_ptr<MailCache> cache_;
  std::uint32_t uid_validity_ = 0;
};

TEST_P(FolderSyncE2e, OnlyWhatChangedOnTheServerComesBackAndNoBodyTwice) {
  FolderSync first = sync();
  EXPECT_EQ(first.messages.size(), 5u);
  EXPECT_TRUE(first.flags.empty());
  EXPECT_TRUE(first.vanished.empty());
  EXPECT_EQ(cache_->entries("INBOX")->size(), 5u);

  FolderSync unchanged = sync();
  EXPECT_TRUE(unchanged.messages.empty());
  EXPECT_TRUE(unchanged.flags.empty());
  EXPECT_TRUE(unchanged.vanished.empty());

  // Another client stars 2, reads 3, unreads 1 and expunges 4; a new message arrives.
  {
    auto other = other_session();
    const std::vector<std::string> flagged{"\\Flagged"}, seen{"\\Seen"}, deleted{"\\Deleted"};
    ASSERT_TRUE(imap::testing::run_task(io_, other->uid_store(2, imap::StoreMode::add, flagged)));
    ASSERT_TRUE(imap::testing::run_task(io_, other->uid_store(3, imap::StoreMode::add, seen)));
    ASSERT_TRUE(imap::testing::run_task(io_, other->uid_store(1, imap::StoreMode::remove, seen)));
    ASSERT_TRUE(imap::testing::run_task(io_, other->uid_store(4, imap::StoreMode::add_silent, deleted)));
    ASSERT_TRUE(imap::testing::run_task(io_, other->uid_expunge(4)));
    (void)imap::testing::run_task(io_, other->logout());
  }
  server_->add_message("INBOX", make_test_message(header(6), "Message 6"));

  FolderSync changed = sync();
  ASSERT_EQ(changed.messages.size(), 1u);
  EXPECT_EQ(changed.messages[0].id, id_of(header(6)));
  EXPECT_EQ(changed.vanished, std::vector<MessageId>{id_of(header(4))});
  std::map<MessageId, std::pair<bool, bool>> flags;
  for (const auto& f : changed.flags) flags[f.id] = {f.read, f.starred};
  EXPECT_EQ(flags, (std::map<MessageId, std::pair<bool, bool>>{{id_of(header(1)), {false, false}},
                                                              {id_of(header(2)), {false, true}},
                                                              {id_of(header(3)), {true, false}}}));
  // The cache follows the server.
  auto entries = cache_->entries("INBOX");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 5u);
  EXPECT_TRUE(cache_->message("INBOX", 2)->starred);
  EXPECT_FALSE(cache_->message("INBOX", 4).has_value());

  FolderSync again = sync();
  EXPECT_TRUE(again.messages.empty() && again.flags.empty() && again.vanished.empty());
}

TEST_P(FolderSyncE2e, AChangedUidValidityRebuildsTheFolder) {
  ASSERT_EQ(sync().messages.size(), 5u);
  (void)other_session();
  ASSERT_EQ(server_->doveadm("mailbox update --uid-validity " + std::to_string(uid_validity_ + 7) + " INBOX"), 0);

  FolderSync rebuilt = sync();
  // Every cached message is dropped and the folder fetched as new.
  EXPECT_EQ(std::set<MessageId>(rebuilt.vanished.begin(), rebuilt.vanished.end()), ids(rebuilt.messages));
  EXPECT_EQ(rebuilt.messages.size(), 5u);
  EXPECT_EQ(cache_->folder("INBOX")->uid_validity, uid_validity_ + 7);
  EXPECT_EQ(cache_->entries("INBOX")->size(), 5u);
  FolderSync after = sync();
  EXPECT_TRUE(after.messages.empty() && after.vanished.empty());
}

// Older mail comes 50 at a time, newest first, until the folder's oldest message; each page is
// cached, so nothing comes twice.
TEST_P(FolderSyncE2e, OlderMailReachesEveryMessageOfAFolderFiftyAtATime) {
  add_messages(6, 130);
  EXPECT_EQ(ids(sync().messages), range(81, 130));
  struct Page {
    int first, last;
    bool complete;
  };
  for (const Page& page : {Page{31, 80, false}, Page{1, 30, true}, Page{1, 0, true}}) {
    OlderFetch fetched = older();
    EXPECT_EQ(ids(fetched.messages), range(page.first, page.last)) << "page ending at " << page.last;
    EXPECT_EQ(fetched.complete, page.complete) << "page ending at " << page.last;
  }
  EXPECT_EQ(cache_->entries("INBOX")->size(), 130u);
  // Paging back leaves the resynchronisation state alone: the next sync finds nothing new.
  FolderSync after = sync();
  EXPECT_TRUE(after.messages.empty() && after.flags.empty() && after.vanished.empty());
}

// More new mail than one sync takes: the messages between the last cached one and the newest 50
// are the next older mail. Mail arriving after the last sync is not older mail: the next sync
// brings it as new.
TEST_P(FolderSyncE2e, MailArrivingFasterThanASyncTakesItStaysReachable) {
  ASSERT_EQ(sync().messages.size(), 5u);
  add_messages(6, 75);
  EXPECT_EQ(ids(sync().messages), range(26, 75));
  add_messages(76, 76);
  OlderFetch gap = older();
  EXPECT_EQ(ids(gap.messages), range(6, 25));
  EXPECT_TRUE(gap.complete);
  EXPECT_EQ(cache_->entries("INBOX")->size(), 75u);
  EXPECT_EQ(ids(sync().messages), range(76, 76));
}

// Without a cache the engine pages below the lowest UID the application holds.
TEST_P(FolderSyncE2e, WithoutACacheOlderMailPagesBelowTheLowestUidHeld) {
  add_messages(6, 60);
  struct Page {
    std::uint32_t below;
    int first, last;
    bool complete;
  };
  for (const Page& page : {Page{0, 11, 60, false}, Page{11, 1, 10, true}, Page{1, 1, 0, true}}) {
    OlderFetch fetched = older(page.below, /*cached=*/false);
    EXPECT_EQ(ids(fetched.messages), range(page.first, page.last)) << "below " << page.below;
    EXPECT_EQ(fetched.complete, page.complete) << "below " << page.below;
  }
  EXPECT_TRUE(cache_->entries("INBOX")->empty());
}

INSTANTIATE_TEST_SUITE_P(Modseq, FolderSyncE2e, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithQresync") : std::string("WithoutModseq");
                         });

}  // namespace
}  // namespace vemo::mail
