// The live application against a real Dovecot account: the Inbox appears after the first syncs; a
// star and an archive made in the client reach the server; a wrong password is reported.
#include "live_app_fixture.hpp"

namespace vemo::mail {
namespace {

TEST_F(LiveDovecotFlow, ShowsTheInboxAndReplaysAStarAndAnArchiveToTheServer) {
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  const std::string star = id_text("<live-star@flow.test>");
  const std::string archive = id_text("<live-archive@flow.test>");
  const std::string keep = id_text("<live-keep@flow.test>");

  // The first syncs connect and fetch the Inbox; the list then shows the three messages.
  ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + keep); }))
      << "the Inbox did not appear; status: " << app_->status_text().value_or("(none)");
  auto inbox = tree();
  EXPECT_TRUE(has_control(inbox, "mail.message:" + star));
  EXPECT_TRUE(has_control(inbox, "mail.message:" + archive));
  EXPECT_EQ(app_->state->mailbox.list_folder(FolderRole::Inbox).size(), 3u);
  EXPECT_EQ(app_->status_text().value_or(""), "Synced 3 messages");
  // The first conversation is selected once the Inbox arrived.
  EXPECT_TRUE(app_->state->selected.has_value());

  // Star one message through the reader's control, archive another.
  ASSERT_TRUE(activate("mail.message:" + star));
  ASSERT_TRUE(activate("mail.reader:" + star + ":star"));
  ASSERT_TRUE(activate("mail.message:" + archive));
  ASSERT_TRUE(activate("mail.reader:" + archive + ":archive"));
  // The model shows both changes at once.
  EXPECT_FALSE(has_control(tree(), "mail.message:" + archive));
  const MailMessage* starred = app_->state->mailbox.find(message_id_from_header("<live-star@flow.test>"));
  ASSERT_NE(starred, nullptr);
  EXPECT_TRUE(starred->starred);
  EXPECT_TRUE(starred->read);

  // The engine replays them: flagged and seen on the server, and moved to Archive.
  ASSERT_TRUE(run_until([&] {
    return server_has("INBOX", "<live-star@flow.test>", "FS") && server_has("Archive", "<live-archive@flow.test>", "") &&
           !server_has("INBOX", "<live-archive@flow.test>", "");
  })) << "the changes did not reach the server; status: " << app_->status_text().value_or("(none)");
  EXPECT_TRUE(server_has("INBOX", "<live-keep@flow.test>", "S"));

  // Once the engine reports every operation finished, the busy indicator goes away.
  EXPECT_TRUE(run_until([&] { return !has_label(tree(), "Syncing mail"); }));
  EXPECT_FALSE(app_->status_text().value_or("").find(':') != std::string::npos)
      << "a replay failed: " << app_->status_text().value_or("");

  // The account's synchronisation status was reported to the desktop.
  accounts::AccountSyncReporter reporter;
  auto last = reporter.last("alice@example.com");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, accounts::SyncStatus::succeeded);
}

TEST_F(LiveDovecotFlow, AWrongPasswordIsReportedAndAsksForSignIn) {
  store_account("not the password");
  start_app();
  ASSERT_NE(app_, nullptr);

  // The start-up sync fails at the login, first the connection, then the Inbox fetch: the status
  // line says why, the list stays empty, and the desktop learns that the account needs its
  // credentials again.
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").rfind("fetch: ", 0) == 0; }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(app_->status_text().value_or(""), "fetch: authentication failed — check the username and password");
  EXPECT_TRUE(app_->state->mailbox.list_folder(FolderRole::Inbox).empty());
  EXPECT_FALSE(has_control(tree(), "mail.message:" + id_text("<live-keep@flow.test>")));
  accounts::AccountSyncReporter reporter;
  auto last = reporter.last("alice@example.com");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, accounts::SyncStatus::needs_authentication);
  // Both start-up commands end; nothing stays pending.
  EXPECT_TRUE(run_until([&] { return !has_label(tree(), "Syncing mail"); }));
}

}  // namespace
}  // namespace vemo::mail
