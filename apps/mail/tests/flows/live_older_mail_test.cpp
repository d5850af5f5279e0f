// Older mail in the live window: a folder holds more than one fetch brings, and scrolling to the
// end of the list brings the next older messages, with a loading row, until the oldest is there.
#include "ingest/mail_search.hpp"
#include "live_app_fixture.hpp"

namespace vemo::mail {
namespace {

const ui::AccessNode* find_label(const ui::AccessNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& child : node.children)
    if (const ui::AccessNode* found = find_label(child, label)) return found;
  return nullptr;
}

class LiveOlderMailFlow : public LiveDovecotFlow {
 protected:
  std::size_t inbox_count() { return app_->state->mailbox.list_folder(FolderRole::Inbox).size(); }

  // The wheel turned far down over the message list.
  void scroll_list_to_end() {
    const ui::AccessNode root = tree();
    const ui::AccessNode* list = find_label(root, "Message list");
    ASSERT_NE(list, nullptr);
    const ui::Point at{list->bounds.center().x, list->bounds.bottom - 40};
    send(ui::Event::wheel(at, {0, -10000}, {0, -1000000}));
  }
};

TEST_F(LiveOlderMailFlow, ScrollingToTheEndLoadsOlderMailUntilTheOldestMessage) {
  // 3 messages of the fixture and 127 more: 130 in the Inbox.
  for (int i = 1; i <= 127; ++i)
    server_->add_message("INBOX", make_test_message("<older-" + std::to_string(i) + "@flow.test>", "Older " + std::to_string(i)));
  store_account(server_->password());
  start_app();
  ASSERT_NE(app_, nullptr);
  ASSERT_TRUE(run_until([&] { return inbox_count() == 50 && !app_->syncing; }))
      << "status: " << app_->status_text().value_or("(none)");
  const OlderMailKey inbox{"alice@example.com", FolderRole::Inbox, ""};
  EXPECT_FALSE(app_->state->older.loading(inbox));  // the list's end does not show yet

  for (std::size_t expected : {100u, 130u}) {
    scroll_list_to_end();
    EXPECT_TRUE(app_->state->older.loading(inbox)) << "before " << expected;
    EXPECT_TRUE(has_label(tree(), "Loading older messages…")) << "before " << expected;
    ASSERT_TRUE(run_until([&] { return inbox_count() == expected && !app_->state->older.loading(inbox); }))
        << "status: " << app_->status_text().value_or("(none)");
  }
  EXPECT_TRUE(app_->state->older.settled(inbox));
  EXPECT_FALSE(has_label(tree(), "Loading older messages…"));

  // The oldest message is listed, and the search catalogue finds it.
  scroll_list_to_end();
  EXPECT_FALSE(app_->state->older.loading(inbox));
  EXPECT_TRUE(has_control(tree(), "mail.message:" + id_text("<live-star@flow.test>")));
  ASSERT_NE(app_->search_index, nullptr);
  const MessageId oldest = message_id_from_header("<live-star@flow.test>");
  bool found = false;
  for (const MailSearchHit& hit : app_->search_index->query("Please star me")) found = found || hit.message == oldest;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vemo::mail
