// The live application against a real Dovecot account: the Inbox appears after the first syncs; a
// star and an archive made in the client reach the server; the server's own folders are listed,
// opened and moved into; a wrong password is reported.
#include <cairo.h>

#include "live_app_fixture.hpp"
#include "widgets/nav_shell.hpp"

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

// Writes the window as a PNG into $VEMO_LIVE_SCREENSHOTS, when set (for looking at the result).
void maybe_screenshot(ui::detail::FrameDriver& driver, const std::string& name) {
  const char* dir = std::getenv("VEMO_LIVE_SCREENSHOTS");
  if (dir == nullptr || *dir == '\0' || driver.surface() == nullptr) return;
  cairo_surface_write_to_png(driver.surface(), (std::string(dir) + "/" + name + ".png").c_str());
}

// The server's own folders: listed under the account after the start-up sync (nested, decoded),
// opened from the sidebar with their messages fetched from the server, and targets of "Move to…".
TEST_F(LiveDovecotFlow, ServerFoldersAreListedOpenedAndMovedInto) {
  server_->add_message("Projets.&AMk-t&AOk- 2003", make_test_message("<live-projet@flow.test>", "Budget de l’été"));
  server_->add_message("Projets.Alpha", make_test_message("<live-alpha@flow.test>", "Alpha kickoff"));
  server_->add_message("&ZeVnLIqe-", make_test_message("<live-kanji@flow.test>", "Kanji notes"));
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  const std::string ete = "mail.folder:0:" + server_folder_id("Projets/&AMk-t&AOk- 2003");
  const std::string kanji = "mail.folder:0:" + server_folder_id("&ZeVnLIqe-");
  ASSERT_TRUE(run_until([&] { return has_control(tree(), ete) && has_control(tree(), kanji); }))
      << "the server's folders did not appear; status: " << app_->status_text().value_or("(none)");
  ASSERT_TRUE(run_until([&] { return !has_label(tree(), "Syncing mail"); }));
  const ui::AccessNode root = tree();
  const ui::AccessNode* parent = root.find_label("Projets");
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(parent->control_id.empty());  // never created itself: shown, not selectable
  EXPECT_EQ(parent->children.size(), 2u);
  maybe_screenshot(*driver_, "sidebar-1280x800");

  // Opening a folder fetches it from the server with the folder's own name.
  ASSERT_TRUE(activate(ete));
  const std::string projet = id_text("<live-projet@flow.test>");
  ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + projet); }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(app_->state->current_folder_title(), "Été 2003");
  // The open folder is watched while it is open, and no longer once the Inbox is opened again.
  ASSERT_TRUE(run_until([&] { return app_->open_watch.request.has_value(); }));
  const Uuid folder_watch = *app_->open_watch.request;

  // "Move to…" from the Inbox into 日本語: at once in the window, then on the server.
  ASSERT_TRUE(activate("mail.folder:0:inbox"));
  EXPECT_FALSE(app_->open_watch.request.has_value());
  ASSERT_TRUE(run_until([&] { return !app_->pending_ops.contains(folder_watch); })) << "the folder's watch did not end";
  const MessageId keep = message_id_from_header("<live-keep@flow.test>");
  app_->open_context_menu(keep, 700, 200);
  const auto item = app_->context_menu->find(static_cast<std::uint8_t>(MessageAction::MoveTo));
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(activate("mail.context:" + message_id_text(keep) + ":" + std::to_string(*item)));
  ASSERT_TRUE(app_->folder_chooser.has_value());
  frame();
  maybe_screenshot(*driver_, "chooser-1280x800");
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < app_->folder_chooser->choices().size(); ++i) {
    if (app_->folder_chooser->choices()[i].label == "日本語") target = i;
  }
  ASSERT_TRUE(target.has_value());
  ASSERT_TRUE(activate(FolderChooser::control_id(*target)));
  EXPECT_EQ(app_->state->mailbox.find(keep)->custom_folder, server_folder_id("&ZeVnLIqe-"));
  ASSERT_TRUE(run_until([&] {
    return server_has("&ZeVnLIqe-", "<live-keep@flow.test>", "") && !server_has("INBOX", "<live-keep@flow.test>", "");
  })) << "the move did not reach the server; status: " << app_->status_text().value_or("(none)");
  ASSERT_TRUE(activate(kanji));
  ASSERT_TRUE(run_until([&] { return !has_label(tree(), "Syncing mail"); }));
  EXPECT_EQ(app_->state->visible_sequence().size(), 2u);

  driver_->resize({560, 860}, 1.0);
  ASSERT_TRUE(activate("mail.folder:0:inbox"));
  // The narrow window shows the folders in the drawer; its opening animation has run its course
  // once no animation frame is asked for.
  ASSERT_TRUE(activate(std::string(ui::NavShell::kToggleControlId)));
  ASSERT_TRUE(run_until([&] { return app_->state->sidebar_open && !driver_->root().needs_animation_frame(); }));
  EXPECT_TRUE(has_control(tree(), ete));
  maybe_screenshot(*driver_, "sidebar-560x860");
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
