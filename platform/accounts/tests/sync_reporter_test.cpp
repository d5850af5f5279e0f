// The sync-status reporter keeps each account's last outcome.
#include "accounts/sync_reporter.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace vemo::accounts;

TEST(AccountSyncReporter, KeepsTheLastStatusPerAccount) {
  char tmpl[] = "/tmp/sync-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; "state" doesn't exist yet, so the first report must
  // create it.
  fs::path dir = mkdtemp(tmpl);
  AccountSyncReporter reporter(dir / "state");
  ASSERT_TRUE(reporter.started("a@example.test"));
  ASSERT_TRUE(reporter.started("b@example.test"));
  // A later report for the same label replaces the earlier one, detail included.
  ASSERT_TRUE(reporter.failed("a@example.test", "connection reset"));
  ASSERT_TRUE(reporter.succeeded("b@example.test"));
  ASSERT_TRUE(reporter.needs_authentication("c@example.test"));
  ASSERT_TRUE(reporter.offline("d@example.test"));

  AccountSyncReporter reader(dir / "state");
  auto a = reader.last("a@example.test");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, SyncStatus::failed);
  EXPECT_EQ(a->detail, "connection reset");
  EXPECT_GT(a->at_unix, 0);
  EXPECT_EQ(reader.last("b@example.test")->status, SyncStatus::succeeded);
  EXPECT_EQ(reader.last("c@example.test")->status, SyncStatus::needs_authentication);
  EXPECT_EQ(reader.last("d@example.test")->status, SyncStatus::offline);
  EXPECT_FALSE(reader.last("nobody"));
  EXPECT_EQ(fs::status(dir / "state" / "sync-status.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A damaged status file is replaced by the next report.
  { std::ofstream(dir / "state" / "sync-status.json") << "{broken"; }
  // A damaged file reads as no state; the next report rewrites the file holding only that label.
  EXPECT_FALSE(reader.last("a@example.test"));
  ASSERT_TRUE(reporter.succeeded("a@example.test"));
  EXPECT_EQ(reader.last("a@example.test")->status, SyncStatus::succeeded);
  fs::remove_all(dir);
}

TEST(AccountSyncReporter, FailuresComeBackAsErrors) {
  char tmpl[] = "/tmp/sync-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  { std::ofstream(dir / "blocker") << "a file where the folder should be"; }
  AccountSyncReporter blocked(dir / "blocker");
  auto r = blocked.started("a@example.test");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // An empty label is refused before any file is touched.
  EXPECT_FALSE(AccountSyncReporter(dir).started(""));
  fs::remove_all(dir);
}
