// The live application over its offline cache: with the server stopped, a new start shows the
// Inbox from the cache at the first frame, a message opens and takes a star, and the star reaches
// the server once it is back and a sync succeeds; another client's changes then show up.
#include "doc/mail_document.hpp"
#include "live_app_fixture.hpp"

namespace vemo::mail {
namespace {

TEST_F(LiveDovecotFlow, TheInboxShowsFromTheCacheWhileTheServerIsDownAndAStarReachesItLater) {
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  const std::string star = id_text("<live-star@flow.test>");
  const std::string keep = id_text("<live-keep@flow.test>");
  ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + keep) && !app_->syncing; }))
      << "status: " << app_->status_text().value_or("(none)");

  // The window closes, the server goes away, the window opens again.
  driver_.reset();
  app_ = nullptr;
  server_->stop();
  start_app();
  frame();
  const ui::AccessNode first = tree();
  EXPECT_TRUE(has_control(first, "mail.message:" + star));
  EXPECT_TRUE(has_control(first, "mail.message:" + keep));
  EXPECT_EQ(app_->state->mailbox.list_folder(FolderRole::Inbox).size(), 3u);

  // Reading and starring work without the server.
  ASSERT_TRUE(activate("mail.message:" + star));
  EXPECT_EQ(app_->state->selected, message_id_from_header("<live-star@flow.test>"));
  ASSERT_TRUE(activate("mail.reader:" + star + ":star"));
  EXPECT_TRUE(app_->state->mailbox.find(message_id_from_header("<live-star@flow.test>"))->starred);
  // The replay finds no server and waits; the start-up sync has said so.
  ASSERT_TRUE(run_until([&] { return !app_->replays_waiting.empty() && !app_->syncing; }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_FALSE(server_has("INBOX", "<live-star@flow.test>", "F"));

  // The server is back: the next refresh succeeds and the waiting star goes out at once.
  server_->start_again();
  key(ui::Key::F5);
  ASSERT_TRUE(run_until([&] { return server_has("INBOX", "<live-star@flow.test>", "F"); }))
      << "the star did not reach the server; status: " << app_->status_text().value_or("(none)");
  EXPECT_TRUE(app_->state->mailbox.find(message_id_from_header("<live-star@flow.test>"))->starred);

  // Another client reads the kept message's neighbour and expunges the starred one; a refresh
  // shows both without fetching the Inbox again.
  ASSERT_TRUE(run_until([&] { return !app_->syncing; }));
  ASSERT_EQ(server_->doveadm("flags add '\\Seen' mailbox INBOX header Message-ID '<live-archive@flow.test>'"), 0);
  ASSERT_EQ(server_->doveadm("expunge mailbox INBOX header Message-ID '<live-star@flow.test>'"), 0);
  key(ui::Key::F5);
  ASSERT_TRUE(run_until([&] {
    const MailMessage* read = app_->state->mailbox.find(message_id_from_header("<live-archive@flow.test>"));
    return read && read->read && !has_control(tree(), "mail.message:" + star);
  })) << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(app_->status_text().value_or(""), "Inbox up to date");
}

}  // namespace
}  // namespace vemo::mail

namespace vemo::mail {
namespace {

// Read and starred changes made while the server is down are kept in the document, not only in
// the window: the window ends before the server is back, and the next start replays them, the
// latest intent of each message in the order made, without the first sync's older server flags
// taking their place.
TEST_F(LiveDovecotFlow, ChangesMadeWhileTheServerIsDownReachItAfterARestart) {
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  const std::string star = id_text("<live-star@flow.test>");
  const std::string keep = id_text("<live-keep@flow.test>");
  ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + keep) && !app_->syncing; }))
      << "status: " << app_->status_text().value_or("(none)");

  server_->stop();
  // Opening reads the message; then it takes a star. The kept message is starred and unstarred
  // again: its latest intent is no star.
  ASSERT_TRUE(activate("mail.message:" + star));
  ASSERT_TRUE(activate("mail.reader:" + star + ":star"));
  ASSERT_TRUE(activate("mail.message:" + keep));
  ASSERT_TRUE(activate("mail.reader:" + keep + ":star"));
  ASSERT_TRUE(activate("mail.reader:" + keep + ":star"));
  ASSERT_TRUE(run_until([&] { return app_->replays_in_flight.empty() && !app_->replays_waiting.empty(); }))
      << "status: " << app_->status_text().value_or("(none)");
  const auto changes = MailDocument(document_).pending_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, star);
  EXPECT_TRUE(changes[0].read && changes[0].starred);
  EXPECT_EQ(changes[1].id, keep);
  EXPECT_TRUE(changes[1].read && !changes[1].starred);

  // The window ends; the server comes back; the window starts again.
  driver_.reset();
  app_ = nullptr;
  server_->start_again();
  start_app();
  ASSERT_NE(app_, nullptr);
  ASSERT_TRUE(run_until([&] {
    return server_has("INBOX", "<live-star@flow.test>", "SF") && MailDocument(document_).pending_changes().empty();
  })) << "status: " << app_->status_text().value_or("(none)");
  EXPECT_TRUE(server_has("INBOX", "<live-keep@flow.test>", "S"));
  EXPECT_FALSE(server_has("INBOX", "<live-keep@flow.test>", "F"));
  EXPECT_FALSE(server_has("INBOX", "<live-archive@flow.test>", "S"));

  // A refresh reads the server's flags back: the window still shows what the user did.
  ASSERT_TRUE(run_until([&] { return !app_->syncing; }));
  key(ui::Key::F5);
  ASSERT_TRUE(run_until([&] { return !app_->syncing && app_->status_text().value_or("") == "Inbox up to date"; }))
      << "status: " << app_->status_text().value_or("(none)");
  const MailMessage* starred = app_->state->mailbox.find(message_id_from_header("<live-star@flow.test>"));
  ASSERT_NE(starred, nullptr);
  EXPECT_TRUE(starred->read && starred->starred);
  const MailMessage* kept = app_->state->mailbox.find(message_id_from_header("<live-keep@flow.test>"));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->read && !kept->starred);
}


// Mail delivered to the server shows in the window by itself (the Inbox's IDLE watch), and the
// watch does not keep the busy indicator on.
TEST_F(LiveDovecotFlow, DeliveredMailAppearsWithoutARefresh) {
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  const std::string keep = id_text("<live-keep@flow.test>");
  ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + keep) && !app_->syncing; }))
      << "status: " << app_->status_text().value_or("(none)");
  ASSERT_TRUE(run_until([&] { return app_->inbox_watch.request.has_value(); }));
  // The watch may still be selecting when the first delivery lands; each delivery is a new message.
  bool shown = false;
  for (int i = 0; i < 10 && !shown; ++i) {
    const std::string header = "<live-pushed-" + std::to_string(i) + "@flow.test>";
    ASSERT_EQ(server_->doveadm("save -m INBOX", make_test_message(header, "Pushed " + std::to_string(i))), 0);
    shown = run_until([&] { return has_control(tree(), "mail.message:" + id_text(header)); }, std::chrono::seconds(3));
  }
  EXPECT_TRUE(shown) << "status: " << app_->status_text().value_or("(none)");
  EXPECT_TRUE(run_until([&] { return !has_label(tree(), "Syncing mail"); }));
}

}  // namespace
}  // namespace vemo::mail
