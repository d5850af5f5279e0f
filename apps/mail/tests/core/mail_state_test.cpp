// The message list and the message operations of the shared view state: what changes in the
// model, what is recorded in the local document and what is queued for the engine.
#include "core/mail_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include "actions/action_registry.hpp"
#include "actions/mail_action.hpp"
#include "base/log.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"
#include "qdoc/persist.hpp"
#include "sample/sample_mailbox.hpp"

namespace vemo::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MailMessage message(std::string_view header, std::string subject, FolderRole folder, std::int64_t date,
                    bool read = false, std::optional<std::string> in_reply_to = std::nullopt) {
  MailMessage m;
  m.message_id = std::string(header);
  m.id = message_id_from_header(header);
  m.subject = std::move(subject);
  m.folder = folder;
  m.date = date;
  m.read = read;
  m.in_reply_to = std::move(in_reply_to);
  m.sender = {"sender@example.org", std::nullopt};
  return m;
}

MessageId id_of(std::string_view header) { return message_id_from_header(header); }

StoredConfig account_config(std::string email) {
  StoredConfig config;
  config.email = std::move(email);
  config.imap_host = "imap.example.org";
  config.password = "in-memory";
  return config;
}

std::vector<AppRequest::Kind> kinds(const MailState& state) {
  std::vector<AppRequest::Kind> out;
  for (const auto& request : state.requests) out.push_back(request.kind());
  return out;
}

std::vector<const EngineCommand*> engine_commands(const MailState& state) {
  std::vector<const EngineCommand*> out;
  for (const auto& request : state.requests) {
    if (const EngineCommand* command = request.engine_command()) out.push_back(command);
  }
  return out;
}

std::vector<MessageId> entry_ids(const std::vector<VisibleEntry>& entries) {
  std::vector<MessageId> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

// A state with one active account, a small mailbox and a real in-memory document in which the
// application's action kind is registered.
class MailStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                                apply_mail_action);
    state.accounts.push_back({"account-1", account_config("me@example.org"), false});
    // Inbox: a two-message conversation (root 100, reply 200) and a single message (300).
    add(message("<root@x>", "Launch plan", FolderRole::Inbox, 100, true));
    add(message("<reply@x>", "Re: Launch plan", FolderRole::Inbox, 200, false, "<root@x>"));
    add(message("<single@x>", "Build report", FolderRole::Inbox, 300, false));
    add(message("<old@x>", "Onboarding", FolderRole::Archive, 50, true));
    add(message("<trashed@x>", "Old news", FolderRole::Trash, 40, true));
  }

  // Adds a message to the model and seeds the document with it, as a sync does.
  void add(const MailMessage& m) {
    state.mailbox.upsert(m);
    MailDocument(document).seed_from_message(m);
  }

  MailDocument doc() { return MailDocument(document); }

  MailState state;
  qdoc::Document document = ui::persist::open_in_memory();
};

TEST_F(MailStateTest, VisibleSequenceListsConversationsOrSearchMatches) {
  EXPECT_THAT(state.visible_sequence(), ElementsAre(VisibleEntry{id_of("<single@x>"), 1},
                                                    VisibleEntry{id_of("<reply@x>"), 2}));

  add(message("<spatial-inbox@x>", "Spatial shell", FolderRole::Inbox, 400));
  add(message("<spatial-archive@x>", "spatial notes", FolderRole::Archive, 500));
  add(message("<spatial-trash@x>", "SPATIAL junk", FolderRole::Trash, 600));
  add(message("<spatial-sent@x>", "Re: spatial", FolderRole::Sent, 350));
  state.search_query = "  spatial  ";
  EXPECT_THAT(state.visible_sequence(), ElementsAre(VisibleEntry{id_of("<spatial-archive@x>"), 1},
                                                    VisibleEntry{id_of("<spatial-inbox@x>"), 1},
                                                    VisibleEntry{id_of("<spatial-sent@x>"), 1}));
  state.search_query = " \t ";
  EXPECT_EQ(state.visible_sequence().size(), 3u);  // a blank query lists the folder
}

TEST_F(MailStateTest, SearchKeepsAtMost200Matches) {
  for (int i = 0; i < 250; ++i) {
    state.mailbox.upsert(message("<many-" + std::to_string(i) + "@x>", "weekly digest", FolderRole::Inbox, 1000 + i));
  }
  state.search_query = "digest";
  const auto& entries = state.visible_sequence();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, id_of("<many-249@x>"));  // newest first
}

TEST_F(MailStateTest, VisibleSequenceFollowsRevisionFolderAndQuery) {
  const auto* first = &state.visible_sequence();
  EXPECT_EQ(&state.visible_sequence(), first);
  EXPECT_EQ(state.visible_sequence().size(), 2u);

  state.mailbox.upsert(message("<new@x>", "Fresh", FolderRole::Inbox, 900));  // revision changes
  EXPECT_EQ(state.visible_sequence().front().id, id_of("<new@x>"));

  state.current_folder = FolderRole::Archive;
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<old@x>")));

  state.search_query = "fresh";
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<new@x>")));
  state.search_query = " fresh ";  // the same trimmed query
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<new@x>")));
  state.search_query.clear();
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<old@x>")));

  // Star changes reach the Starred listing; read and star changes leave other listings as they were.
  state.current_folder = FolderRole::Starred;
  EXPECT_THAT(state.visible_sequence(), IsEmpty());
  state.toggle_star(nullptr, id_of("<single@x>"));
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<single@x>")));
  state.current_folder = FolderRole::Inbox;
  const auto inbox = state.visible_sequence();
  state.toggle_star(nullptr, id_of("<single@x>"));
  state.set_read(nullptr, id_of("<reply@x>"), true);
  state.bulk_selection = {id_of("<root@x>")};
  state.bulk_action(nullptr, BulkAction::MarkUnread);
  EXPECT_EQ(state.visible_sequence(), inbox);
  state.current_folder = FolderRole::Starred;
  EXPECT_THAT(state.visible_sequence(), IsEmpty());

  // A replaced model is seen too.
  state.mailbox = MailboxModel();
  EXPECT_THAT(state.visible_sequence(), IsEmpty());
}

// The reader's conversation is the list's: the reply-linked conversation of the listing that
// holds the selected message. A message with the same subject but no reply link is a conversation
// of its own, and a search match stands alone.
TEST_F(MailStateTest, SelectedConversationIsTheListedConversation) {
  add(message("<unlinked@x>", "RE: Fwd:  Launch plan", FolderRole::Inbox, 150));
  add(message("<elsewhere@x>", "Launch plan", FolderRole::Archive, 120, true, "<root@x>"));
  EXPECT_THAT(state.selected_conversation(), IsEmpty());
  const auto conversation = [&](const char* header) {
    state.selected = id_of(header);
    std::vector<MessageId> out;
    for (const MailMessage* m : state.selected_conversation()) out.push_back(m->id);
    return out;
  };
  struct Case {
    const char* selected;
    FolderRole folder;
    const char* query;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {"<reply@x>", FolderRole::Inbox, "", {"<root@x>", "<reply@x>"}},
      {"<root@x>", FolderRole::Inbox, "", {"<root@x>", "<reply@x>"}},  // an older message: the same one
      {"<unlinked@x>", FolderRole::Inbox, "", {"<unlinked@x>"}},       // same subject, no link
      {"<elsewhere@x>", FolderRole::Archive, "", {"<elsewhere@x>"}},    // its parent is not listed here
      {"<reply@x>", FolderRole::Inbox, "launch", {"<reply@x>"}},        // a search match
      {"<reply@x>", FolderRole::Archive, "", {"<reply@x>"}},            // not listed at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    state.current_folder = c.folder;
    state.search_query = c.query;
    std::vector<MessageId> expected;
    for (const char* header : c.expected) expected.push_back(id_of(header));
    EXPECT_EQ(conversation(c.selected), expected);
    // Every message of the conversation is reached through the entry the list shows for it.
    for (const MessageId& id : expected) {
      if (state.entry_of(id)) { EXPECT_EQ(state.entry_of(id), state.entry_of(expected.back())); }
    }
  }
  state.current_folder = FolderRole::Inbox;
  state.search_query.clear();

  // The conversation follows moves and removals made here and changes made to the model directly.
  state.message_action(nullptr, id_of("<root@x>"), MessageAction::Archive);
  EXPECT_THAT(conversation("<reply@x>"), ElementsAre(id_of("<reply@x>")));
  state.current_folder = FolderRole::Archive;
  EXPECT_THAT(conversation("<elsewhere@x>"), ElementsAre(id_of("<root@x>"), id_of("<elsewhere@x>")));
  state.current_folder = FolderRole::Inbox;
  state.mailbox.upsert(message("<late@x>", "Fw: Launch plan", FolderRole::Inbox, 250, false, "<reply@x>"));
  EXPECT_THAT(conversation("<reply@x>"), ElementsAre(id_of("<reply@x>"), id_of("<late@x>")));
  state.delete_message(nullptr, id_of("<late@x>"));
  EXPECT_THAT(conversation("<reply@x>"), ElementsAre(id_of("<reply@x>")));
  state.mailbox.set_folder(id_of("<late@x>"), FolderRole::Inbox);
  EXPECT_THAT(conversation("<late@x>"), ElementsAre(id_of("<reply@x>"), id_of("<late@x>")));
}

TEST_F(MailStateTest, ChangesMadeDirectlyOnTheModelReachTheConversationAndTheList) {
  const auto conversation = [&] {
    std::vector<MessageId> out;
    for (const MailMessage* m : state.selected_conversation()) out.push_back(m->id);
    return out;
  };
  state.selected = id_of("<reply@x>");
  ASSERT_THAT(conversation(), ElementsAre(id_of("<root@x>"), id_of("<reply@x>")));
  const auto inbox = state.visible_sequence();

  // Read, star and label changes from elsewhere: the same messages, showing their new flags.
  state.mailbox.set_read(id_of("<reply@x>"), true);
  state.mailbox.toggle_star(id_of("<root@x>"));
  state.mailbox.apply_local_state(id_of("<root@x>"), LocalState{.labels = std::vector<std::string>{"work"}});
  EXPECT_THAT(conversation(), ElementsAre(id_of("<root@x>"), id_of("<reply@x>")));
  EXPECT_TRUE(state.selected_conversation()[0]->starred);
  EXPECT_TRUE(state.selected_conversation()[1]->read);
  EXPECT_EQ(state.visible_sequence(), inbox);
  state.current_folder = FolderRole::Starred;
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<root@x>")));
  state.mailbox.toggle_star(id_of("<root@x>"));
  EXPECT_THAT(state.visible_sequence(), IsEmpty());
  state.current_folder = FolderRole::Inbox;

  // A reply link given by an update and a folder changed elsewhere regroup the conversation.
  MailMessage linked = *state.mailbox.find(id_of("<single@x>"));
  linked.in_reply_to = "<reply@x>";
  state.mailbox.upsert(linked);
  EXPECT_THAT(conversation(), ElementsAre(id_of("<root@x>"), id_of("<reply@x>"), id_of("<single@x>")));
  state.mailbox.set_folder(id_of("<root@x>"), FolderRole::Archive);
  EXPECT_THAT(conversation(), ElementsAre(id_of("<reply@x>"), id_of("<single@x>")));
  state.mailbox.apply_local_state(id_of("<single@x>"), LocalState{.folder = FolderRole::Junk});
  EXPECT_THAT(conversation(), ElementsAre(id_of("<reply@x>")));
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<reply@x>")));
  state.search_query = "launch";
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<reply@x>"), id_of("<root@x>")));
}

// A marked conversation stands for all of its messages in the listing: archiving, trashing and
// marking reach every one of them, the confirmation of a permanent deletion counts them all, and
// a search match stands for itself alone.
TEST_F(MailStateTest, BulkActionsOnAConversationReachEveryMessage) {
  add(message("<reply2@x>", "Re: Launch plan", FolderRole::Inbox, 250, false, "<reply@x>"));
  struct Case {
    BulkAction action;
    const char* query;
    std::size_t count;
    FolderRole root_folder;
  };
  const Case cases[] = {
      {BulkAction::Archive, "", 3, FolderRole::Archive},
      {BulkAction::Trash, "", 3, FolderRole::Trash},
      {BulkAction::MarkUnread, "", 3, FolderRole::Inbox},
      {BulkAction::Archive, "launch", 1, FolderRole::Inbox},  // the search match alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    MailState fresh;
    for (const MessageId& id : state.mailbox.order()) fresh.mailbox.upsert(*state.mailbox.find(id));
    fresh.search_query = c.query;
    fresh.select_all();
    fresh.bulk_selection = {id_of("<reply2@x>")};
    EXPECT_EQ(fresh.bulk_action(nullptr, c.action), c.count);
    EXPECT_EQ(fresh.mailbox.find(id_of("<root@x>"))->folder, c.root_folder);
  }
  // In Trash, the confirmation counts the conversation's messages.
  MailState trash;
  for (const MessageId& id : state.mailbox.order()) trash.mailbox.upsert(*state.mailbox.find(id));
  for (const char* header : {"<root@x>", "<reply@x>", "<reply2@x>"}) trash.mailbox.set_folder(id_of(header), FolderRole::Trash);
  trash.current_folder = FolderRole::Trash;
  trash.bulk_selection = {id_of("<reply2@x>")};
  EXPECT_EQ(std::get<std::size_t>(trash.check_purge()), 3u);
  EXPECT_EQ(trash.bulk_action(nullptr, BulkAction::Purge), 3u);
  EXPECT_FALSE(trash.mailbox.contains(id_of("<root@x>")));
}

// A row action on a conversation records and replays each of its messages' move, and the
// selection, which was in it, goes to the entry that took its place.
TEST_F(MailStateTest, ARowActionOnAConversationRecordsAndReplaysEveryMessage) {
  state.selected = id_of("<root@x>");
  state.row_action(&document, id_of("<reply@x>"), MessageAction::Archive);
  for (const char* header : {"<root@x>", "<reply@x>"}) {
    EXPECT_EQ(state.mailbox.find(id_of(header))->folder, FolderRole::Archive) << header;
    EXPECT_EQ(doc().get_folder(message_id_text(id_of(header))), FolderRole::Archive) << header;
  }
  const auto commands = engine_commands(state);
  ASSERT_EQ(commands.size(), 2u);
  for (const EngineCommand* command : commands) {
    const auto* move = std::get_if<EngineCommand::MoveMessage>(&command->value);
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->message.folder, FolderRole::Inbox);  // the copy from before the move
    EXPECT_EQ(move->target, FolderRole::Archive);
  }
  EXPECT_EQ(state.selected, id_of("<single@x>"));
}

// The list stays where the user is: opening a message from Starred or from search results keeps
// that list; removing the selected message selects the entry that took its place in that list.
TEST_F(MailStateTest, OpeningKeepsTheListAndAChangeSelectsTheTopOfTheFolder) {
  state.toggle_star(nullptr, id_of("<single@x>"));
  state.current_folder = FolderRole::Starred;
  ASSERT_TRUE(state.open_message(&document, id_of("<single@x>")));
  EXPECT_EQ(state.current_folder, FolderRole::Starred);

  for (int i = 0; i < 4; ++i) add(message("<plan-" + std::to_string(i) + "@x>", "plan " + std::to_string(i), FolderRole::Inbox, 400 + i));
  state.current_folder = FolderRole::Inbox;
  state.search_query = "plan";
  ASSERT_TRUE(state.open_message(&document, id_of("<plan-2@x>")));
  EXPECT_EQ(state.search_query, "plan");
  // After an archive, delete or move, whichever message it was, the newest message of the folder's
  // first conversation is selected; the search shown is not consulted and stays.
  struct Case {
    MessageAction action;
    const char* selected;
    const char* changed;
    const char* then;
  };
  const Case cases[] = {
      {MessageAction::Delete, "<plan-2@x>", "<plan-2@x>", "<plan-3@x>"},
      {MessageAction::Delete, "<plan-1@x>", "<plan-3@x>", "<plan-1@x>"},
      {MessageAction::Archive, "<plan-0@x>", "<plan-0@x>", "<plan-1@x>"},
      {MessageAction::MarkJunk, "<root@x>", "<plan-1@x>", "<single@x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    state.selected = id_of(c.selected);
    state.message_action(&document, id_of(c.changed), c.action);
    EXPECT_EQ(state.selected, id_of(c.then));
    EXPECT_EQ(state.search_query, "plan");
  }
}

// A folder loads until its first fetch is answered (with messages or a failure); later refreshes
// and other folders do not bring the loading state back.
TEST_F(MailStateTest, AFolderLoadsUntilItsFirstFetchIsAnswered) {
  MailState fresh;
  const Uuid first = Uuid::v4(), again = Uuid::v4(), archive = Uuid::v4(), later = Uuid::v4();
  EXPECT_FALSE(fresh.folder_loading(FolderRole::Inbox));  // nothing asked: no loading (previews)
  fresh.fetch_started(first, "", FolderRole::Inbox);
  fresh.fetch_started(again, "", FolderRole::Inbox);
  fresh.fetch_started(archive, "", FolderRole::Archive);
  EXPECT_TRUE(fresh.folder_loading(FolderRole::Inbox));
  EXPECT_FALSE(fresh.folder_loading(FolderRole::Sent));
  fresh.fetch_finished(Uuid::v4());  // not a first fetch
  EXPECT_TRUE(fresh.folder_loading(FolderRole::Inbox));
  fresh.fetch_finished(again);
  EXPECT_FALSE(fresh.folder_loading(FolderRole::Inbox));
  EXPECT_TRUE(fresh.folder_loading(FolderRole::Archive));
  fresh.fetch_started(later, "", FolderRole::Inbox);
  EXPECT_FALSE(fresh.folder_loading(FolderRole::Inbox));
  fresh.fetch_finished(archive);
  EXPECT_FALSE(fresh.folder_loading(FolderRole::Archive));
}

// Older mail is asked for only when the list's end shows, the folder's first fetch is done, no
// search shows and the server may have more; at most one fetch of a folder runs at a time.
TEST_F(MailStateTest, OlderMailIsAskedForAtTheEndOfAFolderUntilItsOldestMessage) {
  const OlderMailKey inbox{"me@example.org", FolderRole::Inbox, ""};
  const Uuid first = Uuid::v4();
  state.fetch_started(first, "me@example.org", FolderRole::Inbox);
  state.fetch_finished(first);
  struct Case {
    const char* what;
    std::function<void()> change;
    bool wanted;
  };
  const Uuid older = Uuid::v4(), again = Uuid::v4(), last = Uuid::v4();
  const std::vector<Case> cases = {
      {"the end does not show", [] {}, false},
      {"the end shows", [&] { state.older.end_shown = true, state.older.end_revision = state.mailbox.revision(); }, true},
      {"the list changed since", [&] { add(message("<new@x>", "New", FolderRole::Inbox, 400)); }, false},
      {"the end shows again", [&] { state.older.end_revision = state.mailbox.revision(); }, true},
      {"a search shows", [&] { state.search_query = "plan"; }, false},
      {"the search is blank", [&] { state.search_query = "  "; }, true},
      {"its first fetch is under way", [&] { state.select_folder(FolderRole::Archive); }, false},
      {"back in the Inbox", [&] { state.select_folder(FolderRole::Inbox); }, true},
      {"a fetch runs", [&] { state.older.started(older, inbox); }, false},
      {"it brought some", [&] { state.older.finished(older, false); }, true},
      {"it failed", [&] { state.older.started(again, inbox), state.older.failed(again); }, false},
      {"the folder synced since", [&] { state.older.folder_synced(inbox); }, true},
      {"nothing is left", [&] { state.older.started(last, inbox), state.older.finished(last, true); }, false},
      {"even after a sync", [&] { state.older.folder_synced(inbox); }, false},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(state.older_fetch_wanted().has_value(), c.wanted) << c.what;
  }
}

// The lowest UID held of the folder's own mailbox is where a fetch without a cache goes on from.
TEST_F(MailStateTest, AnOlderFetchNamesTheFolderAndTheLowestUidHeldThere) {
  for (auto [header, uid, folder] : {std::tuple{"<a@x>", 40u, FolderRole::Inbox}, std::tuple{"<b@x>", 12u, FolderRole::Inbox},
                                     std::tuple{"<c@x>", 3u, FolderRole::Archive}, std::tuple{"<d@x>", 0u, FolderRole::Inbox}}) {
    MailMessage m = message(header, "Paged", folder, 10);
    m.uid = uid;
    add(m);
  }
  const Uuid first = Uuid::v4();
  state.fetch_started(first, "me@example.org", FolderRole::Inbox);
  state.fetch_finished(first);
  state.older.end_shown = true;
  state.older.end_revision = state.mailbox.revision();
  std::optional<EngineCommand> command = state.older_fetch_wanted();
  ASSERT_TRUE(command);
  const auto& older = std::get<EngineCommand::FetchOlder>(command->value);
  EXPECT_EQ(older.config.email, "me@example.org");
  EXPECT_EQ(older.role, FolderRole::Inbox);
  EXPECT_EQ(older.mailbox, "INBOX");
  EXPECT_EQ(older.below_uid, 12u);
}

TEST_F(MailStateTest, SetReadAndStarRecordAndReplay) {
  const MessageId id = id_of("<single@x>");
  state.set_read(&document, id, true);
  state.toggle_star(&document, id);
  EXPECT_TRUE(state.mailbox.find(id)->read);
  EXPECT_TRUE(state.mailbox.find(id)->starred);
  EXPECT_EQ(doc().get_read(message_id_text(id)), true);
  EXPECT_EQ(doc().get_starred(message_id_text(id)), true);
  const auto commands = engine_commands(state);
  ASSERT_EQ(commands.size(), 2u);
  const auto& flags = std::get<EngineCommand::SyncFlags>(commands[1]->value);
  EXPECT_TRUE(flags.message.read);
  EXPECT_TRUE(flags.message.starred);  // the message as it now stands
  EXPECT_EQ(flags.config.email, "me@example.org");
  EXPECT_EQ(flags.config.password, "in-memory");
  EXPECT_NE(commands[0]->request_id(), commands[1]->request_id());

  // A message that is not in the model changes and queues nothing.
  state.requests.clear();
  state.set_read(&document, id_of("<missing@x>"), true);
  state.toggle_star(&document, id_of("<missing@x>"));
  state.message_action(&document, id_of("<missing@x>"), MessageAction::Archive);
  state.message_action(&document, id_of("<missing@x>"), MessageAction::Delete);
  EXPECT_THAT(state.requests, IsEmpty());
}

TEST_F(MailStateTest, DeleteMovesToTrashOrPurgesInTrash) {
  const MessageId inbox = id_of("<single@x>");
  state.delete_message(&document, inbox);
  EXPECT_EQ(state.mailbox.find(inbox)->folder, FolderRole::Trash);
  EXPECT_EQ(doc().get_folder(message_id_text(inbox)), FolderRole::Trash);
  auto commands = engine_commands(state);
  ASSERT_EQ(commands.size(), 1u);
  const auto& move = std::get<EngineCommand::MoveMessage>(commands[0]->value);
  EXPECT_EQ(move.message.folder, FolderRole::Inbox);  // the copy from before the move
  EXPECT_EQ(move.target, FolderRole::Trash);

  state.requests.clear();
  const MessageId trashed = id_of("<trashed@x>");
  state.delete_message(&document, trashed);
  EXPECT_FALSE(state.mailbox.contains(trashed));
  EXPECT_TRUE(doc().is_withdrawn(message_id_text(trashed)));
  commands = engine_commands(state);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::get<EngineCommand::PurgeMessage>(commands[0]->value).message.id, trashed);
}

TEST_F(MailStateTest, ARefusedRecordingIsLoggedAndTheLocalChangeStands) {
  std::vector<log::Record> records;
  log::set_sink([&](const log::Record& record) { records.push_back(record); });
  // Trash in the model only: the document refuses the permanent deletion.
  const MailMessage local = message("<local-trash@x>", "Local", FolderRole::Trash, 10);
  state.mailbox.upsert(local);
  state.delete_message(&document, local.id);
  log::set_sink(nullptr);
  EXPECT_FALSE(state.mailbox.contains(local.id));
  EXPECT_EQ(engine_commands(state).size(), 1u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "action dispatch failed");
  const auto application = std::find_if(records[0].fields.begin(), records[0].fields.end(),
                                        [](const log::Field& f) { return f.name == "application"; });
  ASSERT_NE(application, records[0].fields.end());
  EXPECT_EQ(application->value, kMailActionId);
}

TEST_F(MailStateTest, SingleMessageMovesResetTheSelection) {
  struct Case {
    MessageAction action;
    const char* changed;
    bool compact_reader;
    FolderRole folder;
    bool show_list;
  };
  const Case cases[] = {
      // Archiving another message (a swipe) still moves the selection to the first conversation.
      {MessageAction::Archive, "<root@x>", false, FolderRole::Archive, false},
      {MessageAction::Archive, "<single@x>", true, FolderRole::Archive, true},
      {MessageAction::Archive, "<root@x>", true, FolderRole::Archive, false},  // not the selected one
      {MessageAction::MarkJunk, "<single@x>", true, FolderRole::Junk, true},
      {MessageAction::Delete, "<single@x>", true, FolderRole::Trash, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    MailState fresh;
    fresh.accounts.push_back({"account-1", account_config("me@example.org"), false});
    for (const char* header : {"<root@x>", "<reply@x>", "<single@x>"}) {
      fresh.mailbox.upsert(message(header, header, FolderRole::Inbox, header[1] == 's' ? 300 : 100));
    }
    fresh.selected = id_of("<single@x>");
    fresh.compact = c.compact_reader;
    fresh.detail_open = c.compact_reader;
    fresh.message_action(&document, id_of(c.changed), c.action);
    EXPECT_EQ(fresh.mailbox.find(id_of(c.changed))->folder, c.folder);
    ASSERT_TRUE(fresh.selected.has_value());
    EXPECT_EQ(*fresh.selected, fresh.visible_sequence().front().id);
    const auto queued = kinds(fresh);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), AppRequest::Kind::ShowList), c.show_list ? 1 : 0);
  }
  // Moving back to the Inbox.
  state.message_action(&document, id_of("<old@x>"), MessageAction::MoveToInbox);
  EXPECT_EQ(state.mailbox.find(id_of("<old@x>"))->folder, FolderRole::Inbox);
  EXPECT_EQ(doc().get_folder(message_id_text(id_of("<old@x>"))), FolderRole::Inbox);
  EXPECT_EQ(state.selected, id_of("<single@x>"));
}

TEST_F(MailStateTest, MessageActionsQueueComposerRequestsAndToggle) {
  const MessageId id = id_of("<reply@x>");
  state.message_action(&document, id, MessageAction::Reply);
  state.message_action(&document, id, MessageAction::ReplyAll);
  state.message_action(&document, id, MessageAction::Forward);
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Reply, AppRequest::Kind::ReplyAll, AppRequest::Kind::Forward));
  EXPECT_EQ(std::get<AppRequest::Forward>(state.requests[2].value).id, id);

  state.message_action(&document, id, MessageAction::ToggleRead);
  EXPECT_TRUE(state.mailbox.find(id)->read);
  state.message_action(&document, id, MessageAction::ToggleRead);
  EXPECT_FALSE(state.mailbox.find(id)->read);
  EXPECT_EQ(doc().get_read(message_id_text(id)), false);
}

TEST_F(MailStateTest, BulkActions) {
  const MessageId root = id_of("<root@x>"), reply = id_of("<reply@x>"), single = id_of("<single@x>");
  state.bulk_selection = {root, reply, single, id_of("<gone@x>")};
  state.bulk_mode = true;

  // Mark read over three (one already read): three acted on, three flag replays, marks kept.
  EXPECT_EQ(state.bulk_action(&document, BulkAction::MarkRead), 3u);
  ASSERT_EQ(engine_commands(state).size(), 3u);
  for (const EngineCommand* command : engine_commands(state)) EXPECT_EQ(command->kind(), CommandKind::sync_flags);
  for (const auto& id : {root, reply, single}) {
    EXPECT_TRUE(state.mailbox.find(id)->read);
    EXPECT_EQ(doc().get_read(message_id_text(id)), true);
  }
  EXPECT_EQ(state.bulk_selection.size(), 4u);

  // Purge refuses a selection not wholly in Trash, changing nothing.
  state.requests.clear();
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Purge), 0u);
  EXPECT_EQ(state.mailbox.size(), 5u);
  EXPECT_THAT(state.requests, IsEmpty());

  // Archive: all moved, recorded, replayed with their old copies; marks cleared, bulk mode kept.
  state.selected = root;
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Archive), 3u);
  const auto commands = engine_commands(state);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(std::get<EngineCommand::MoveMessage>(commands[0]->value).message.folder, FolderRole::Inbox);
  EXPECT_EQ(doc().get_folder(message_id_text(single)), FolderRole::Archive);
  EXPECT_THAT(state.bulk_selection, IsEmpty());
  EXPECT_TRUE(state.bulk_mode);
  EXPECT_FALSE(state.selected.has_value());  // the Inbox is empty now
  EXPECT_THAT(kinds(state), ::testing::Not(::testing::Contains(AppRequest::Kind::ShowList)));

  // Move to Trash over a selection wholly in Trash: refused, 0, nothing changed (the marks stay)
  // and nothing queued.
  state.requests.clear();
  state.bulk_selection = {id_of("<trashed@x>")};
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Trash), 0u);
  EXPECT_THAT(state.bulk_selection, ElementsAre(id_of("<trashed@x>")));
  EXPECT_THAT(state.requests, IsEmpty());

  // Purge of a Trash selection removes, tombstones and replays.
  state.bulk_selection = {id_of("<trashed@x>")};
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Purge), 1u);
  EXPECT_FALSE(state.mailbox.contains(id_of("<trashed@x>")));
  EXPECT_TRUE(doc().is_withdrawn(message_id_text(id_of("<trashed@x>"))));
  ASSERT_EQ(engine_commands(state).size(), 1u);
  EXPECT_EQ(engine_commands(state)[0]->kind(), CommandKind::purge_message);

  // Nothing marked: nothing happens.
  EXPECT_EQ(state.bulk_action(&document, BulkAction::MarkUnread), 0u);
}

TEST_F(MailStateTest, BulkArchiveRecordsEveryMessageOfALargeSelection) {
  for (int i = 0; i < 300; ++i) {
    const MailMessage m = message("<bulk-" + std::to_string(i) + "@x>", "Bulk", FolderRole::Inbox, 1000 + i);
    add(m);
    state.bulk_selection.push_back(m.id);
  }
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Archive), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(doc().get_folder(message_id_text(id_of("<bulk-" + std::to_string(i) + "@x>"))), FolderRole::Archive)
        << i;
  }
}

TEST_F(MailStateTest, WithoutAnActiveAccountTheModelAndDocumentStillChange) {
  state.accounts.clear();
  const MessageId single = id_of("<single@x>");
  state.toggle_star(&document, single);
  state.message_action(&document, id_of("<root@x>"), MessageAction::Archive);
  state.select_folder(FolderRole::Sent);
  state.bulk_selection = {single};
  EXPECT_EQ(state.bulk_action(&document, BulkAction::Trash), 1u);
  EXPECT_THAT(engine_commands(state), IsEmpty());
  EXPECT_TRUE(state.mailbox.find(single)->starred);
  EXPECT_EQ(doc().get_starred(message_id_text(single)), true);
  EXPECT_EQ(doc().get_folder(message_id_text(single)), FolderRole::Trash);
  EXPECT_EQ(doc().get_folder(message_id_text(id_of("<root@x>"))), FolderRole::Archive);

  // Without a document only the model changes.
  state.set_read(nullptr, single, false);
  EXPECT_FALSE(state.mailbox.find(single)->read);
  EXPECT_EQ(doc().get_read(message_id_text(single)), false);  // as seeded
}

TEST_F(MailStateTest, ARecordedMessageTheDocumentDidNotKnowIsMarkedPresent) {
  const MailMessage unseen = message("<unseen@x>", "Local only", FolderRole::Inbox, 700);
  state.mailbox.upsert(unseen);  // in the model, never seeded
  state.toggle_star(&document, unseen.id);
  EXPECT_TRUE(doc().is_present(message_id_text(unseen.id)));
  EXPECT_EQ(doc().get_starred(message_id_text(unseen.id)), true);
}

TEST_F(MailStateTest, OpenMarksReadAndPreviewKeepsTheReadState) {
  const MessageId single = id_of("<single@x>");
  state.current_folder = FolderRole::Archive;
  state.search_query = "launch";  // the list does not show the message: its folder is shown
  state.preview = single;
  ASSERT_TRUE(state.open_message(&document, single));
  EXPECT_EQ(state.current_folder, FolderRole::Inbox);
  EXPECT_THAT(state.search_query, IsEmpty());
  EXPECT_EQ(state.selected, single);
  EXPECT_FALSE(state.preview.has_value());
  EXPECT_TRUE(state.mailbox.find(single)->read);
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Engine, AppRequest::Kind::ShowDetail));

  state.requests.clear();
  const MessageId reply = id_of("<reply@x>");
  ASSERT_TRUE(state.preview_message(reply));
  EXPECT_EQ(state.selected, reply);
  EXPECT_EQ(state.preview, reply);
  EXPECT_FALSE(state.mailbox.find(reply)->read);
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::ShowDetail));

  state.requests.clear();
  EXPECT_FALSE(state.open_message(&document, id_of("<gone@x>")));
  EXPECT_FALSE(state.preview_message(id_of("<gone@x>")));
  EXPECT_EQ(state.selected, reply);
  EXPECT_THAT(state.requests, IsEmpty());
}

TEST_F(MailStateTest, SelectFolderAndChooseAccount) {
  state.accounts.push_back({"account-2", account_config("other@example.org"), false});
  state.search_query = "x";
  state.select_folder(FolderRole::Archive);
  EXPECT_EQ(state.current_folder, FolderRole::Archive);
  EXPECT_THAT(state.search_query, IsEmpty());
  EXPECT_EQ(state.selected, id_of("<old@x>"));
  ASSERT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Engine));
  const auto& fetch = std::get<EngineCommand::FetchFolder>(engine_commands(state)[0]->value);
  EXPECT_EQ(fetch.role, FolderRole::Archive);

  state.requests.clear();
  state.select_folder(FolderRole::Drafts, true);  // the reveal form returns to the list
  EXPECT_FALSE(state.selected.has_value());
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Engine, AppRequest::Kind::ShowList));

  state.requests.clear();
  state.choose_account(1);
  EXPECT_EQ(state.active_account, 1u);
  EXPECT_EQ(state.current_folder, FolderRole::Inbox);
  // Its folders are not known yet: it is connected (which lists them), then its Inbox fetched.
  ASSERT_EQ(engine_commands(state).size(), 2u);
  EXPECT_EQ(std::get<EngineCommand::Connect>(engine_commands(state)[0]->value).config.email, "other@example.org");
  EXPECT_EQ(std::get<EngineCommand::FetchFolder>(engine_commands(state)[1]->value).config.email, "other@example.org");
  state.requests.clear();
  state.set_server_folders(nullptr, "other@example.org", {{"INBOX", "INBOX", "INBOX", 0, FolderRole::Inbox, true}});
  state.choose_account(1);
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Engine));  // known now: the fetch alone
  state.choose_account(7);  // out of range: the active account stays
  EXPECT_EQ(state.active_account, 1u);

  state.requests.clear();
  state.choose_folder(0, FolderRole::Trash);
  EXPECT_EQ(state.active_account, 0u);
  EXPECT_EQ(state.current_folder, FolderRole::Trash);
  EXPECT_EQ(state.selected, id_of("<trashed@x>"));
  EXPECT_THAT(kinds(state), ElementsAre(AppRequest::Kind::Engine));  // no return to the list
}

TEST_F(MailStateTest, SearchTypingSelectsTheFirstMatch) {
  state.set_search_query("launch");
  EXPECT_EQ(state.selected, id_of("<reply@x>"));
  state.set_search_query("no such words");
  EXPECT_FALSE(state.selected.has_value());
  EXPECT_THAT(state.visible_sequence(), IsEmpty());
}

TEST_F(MailStateTest, ActiveAccountIsClamped) {
  state.accounts.push_back({"account-2", account_config("other@example.org"), false});
  state.active_account = 9;
  ASSERT_EQ(state.active_index(), 1u);
  EXPECT_EQ(state.active_entry()->id, "account-2");
  state.accounts.clear();
  EXPECT_FALSE(state.active_index().has_value());
  EXPECT_EQ(state.active_entry(), nullptr);
}

TEST_F(MailStateTest, StepSelectionClampsAndMatchesSubjects) {
  add(message("<third@x>", "Third", FolderRole::Inbox, 50));
  // Sequence: single (300), reply (200, thread of root), third (50).
  state.step_selection(+1);  // nothing selected: Down takes the second entry
  EXPECT_EQ(state.selected, id_of("<reply@x>"));
  state.selected.reset();
  state.step_selection(-1);  // and Up the first
  EXPECT_EQ(state.selected, id_of("<single@x>"));
  state.step_selection(-1);
  EXPECT_EQ(state.selected, id_of("<single@x>"));
  for (int i = 0; i < 4; ++i) state.step_selection(+1);
  EXPECT_EQ(state.selected, id_of("<third@x>"));

  // The conversation's older message is found through its stripped subject.
  state.selected = id_of("<root@x>");
  state.step_selection(+1);
  EXPECT_EQ(state.selected, id_of("<third@x>"));
  EXPECT_FALSE(state.mailbox.find(id_of("<third@x>"))->read);  // stepping keeps the read state

  state.selected = id_of("<gone@x>");  // matches nothing: position 0
  state.step_selection(+1);
  EXPECT_EQ(state.selected, id_of("<reply@x>"));

  // Two conversations with one subject: stepping from the later one moves on past it.
  add(message("<same-a@x>", "Status", FolderRole::Inbox, 40));
  add(message("<same-b@x>", "Re: Status", FolderRole::Inbox, 30));
  add(message("<after@x>", "After", FolderRole::Inbox, 20));
  state.selected = id_of("<same-b@x>");
  state.step_selection(+1);
  EXPECT_EQ(state.selected, id_of("<after@x>"));

  state.current_folder = FolderRole::Drafts;
  state.step_selection(+1);  // an empty list: nothing happens
  EXPECT_EQ(state.selected, id_of("<after@x>"));
}

TEST_F(MailStateTest, SelectAllMarksTheVisibleSequence) {
  state.bulk_selection = {id_of("<old@x>")};
  state.search_active = true;
  state.select_all();
  EXPECT_TRUE(state.bulk_mode);
  EXPECT_FALSE(state.search_active);
  EXPECT_THAT(state.bulk_selection, ElementsAre(id_of("<single@x>"), id_of("<reply@x>")));
}

TEST_F(MailStateTest, BulkModeAndMarks) {
  state.search_active = true;
  state.focus_search = true;
  state.toggle_bulk_mark(id_of("<gone@x>"));
  EXPECT_FALSE(state.bulk_mode);
  state.toggle_bulk_mark(id_of("<root@x>"));
  state.toggle_bulk_mark(id_of("<single@x>"));
  EXPECT_TRUE(state.bulk_mode);
  EXPECT_FALSE(state.search_active);
  EXPECT_FALSE(state.focus_search);
  state.toggle_bulk_mark(id_of("<root@x>"));
  EXPECT_THAT(state.bulk_selection, ElementsAre(id_of("<single@x>")));
  EXPECT_TRUE(state.is_bulk_marked(id_of("<single@x>")));

  state.set_bulk_mode(false);
  state.set_bulk_mode(true);
  EXPECT_THAT(state.bulk_selection, IsEmpty());

  state.toggle_collapsed(0);
  EXPECT_TRUE(state.accounts[0].collapsed);
  state.needs_redraw = false;
  state.toggle_collapsed(5);
  EXPECT_TRUE(state.needs_redraw);
  EXPECT_TRUE(state.accounts[0].collapsed);
}

TEST_F(MailStateTest, PurgeCheck) {
  EXPECT_EQ(std::get<PurgeRefusal>(state.check_purge()).text, "Select messages before deleting them permanently");
  state.bulk_selection = {id_of("<trashed@x>"), id_of("<old@x>")};
  EXPECT_EQ(std::get<PurgeRefusal>(state.check_purge()).text, "Permanent deletion requires an all-Trash selection");
  state.bulk_selection = {id_of("<trashed@x>"), id_of("<gone@x>")};
  EXPECT_TRUE(std::holds_alternative<PurgeRefusal>(state.check_purge()));
  state.bulk_selection = {id_of("<trashed@x>")};
  EXPECT_EQ(std::get<std::size_t>(state.check_purge()), 1u);
}

TEST_F(MailStateTest, ContextMenuItemsAndLabels) {
  const auto inbox = state.context_menu_items(id_of("<root@x>"));
  ASSERT_EQ(inbox.size(), 9u);
  EXPECT_EQ(inbox[7], MessageAction::MoveTo);
  EXPECT_EQ(inbox.back(), MessageAction::MarkJunk);
  const auto archive = state.context_menu_items(id_of("<old@x>"));
  ASSERT_EQ(archive.size(), 10u);
  for (unsigned code = 0; code < 7; ++code) EXPECT_EQ(archive[code], *message_action_from_code(code));
  EXPECT_EQ(archive[7], *message_action_from_code(9));
  EXPECT_EQ(archive[8], *message_action_from_code(7));
  EXPECT_EQ(archive[9], *message_action_from_code(8));

  std::vector<std::string_view> labels;
  for (MessageAction action : archive) labels.push_back(state.context_menu_label(id_of("<old@x>"), action));
  EXPECT_THAT(labels, ElementsAre("Reply", "Reply all", "Forward", "Mark unread", "Star", "Archive", "Delete",
                                  "Move to…", "Move to Inbox", "Mark as junk"));
  state.toggle_star(nullptr, id_of("<reply@x>"));
  EXPECT_EQ(state.context_menu_label(id_of("<reply@x>"), MessageAction::ToggleRead), "Mark read");
  EXPECT_EQ(state.context_menu_label(id_of("<reply@x>"), MessageAction::ToggleStar), "Remove star");
  EXPECT_FALSE(message_action_from_code(10).has_value());
  EXPECT_FALSE(bulk_action_from_code(5).has_value());
}

// Server folders: listed for the account, recorded as custom folders of the document, listed and
// refreshed like the standard ones, and targets of moves that are recorded first and replayed with
// the server's own mailbox names.
class CustomFolderTest : public MailStateTest {
 protected:
  void SetUp() override {
    MailStateTest::SetUp();
    std::vector<ServerFolder> folders = {
        {"INBOX", "INBOX", "INBOX", 0, FolderRole::Inbox, true},
        {"Archives", "Archives", "Archives", 0, FolderRole::Archive, true},
        {"Projets", "Projets", "Projets", 0, std::nullopt, false},
        {"Projets/&AMk-t&AOk- 2003", "Été 2003", "Projets / Été 2003", 1, std::nullopt, true},
    };
    state.set_server_folders(&document, "me@example.org", folders);
  }
  const std::string projets = server_folder_id("Projets/&AMk-t&AOk- 2003");
};

TEST_F(CustomFolderTest, ServerFoldersBecomeDocumentFolders) {
  EXPECT_EQ(state.accounts[0].folders.size(), 4u);
  // Only the selectable folders that are not standard ones; the name is the whole path.
  EXPECT_THAT(doc().custom_folder_entries(), ElementsAre(MailFolder{projets, "Projets / Été 2003"}));
  EXPECT_EQ(state.accounts[0].mailbox_of(FolderRole::Archive, {}), "Archives");
  EXPECT_EQ(state.accounts[0].mailbox_of(FolderRole::Starred, {}), "INBOX");
  EXPECT_EQ(state.accounts[0].mailbox_of(FolderRole::Junk, {}), "Junk");  // not listed: the default name
  EXPECT_EQ(state.accounts[0].mailbox_of(FolderRole::Custom, projets), "Projets/&AMk-t&AOk- 2003");
}

TEST_F(CustomFolderTest, MovesAreRecordedListedAndReplayedToTheServerMailbox) {
  const MessageId id = id_of("<single@x>");
  EXPECT_EQ(state.move_to_folder(&document, {id, id_of("<missing@x>")}, FolderRole::Custom, projets), 1u);
  EXPECT_EQ(state.mailbox.find(id)->folder, FolderRole::Custom);
  EXPECT_EQ(state.mailbox.find(id)->custom_folder, projets);
  EXPECT_EQ(doc().get_folder(message_id_text(id)), FolderRole::Custom);
  EXPECT_EQ(doc().local_state(message_id_text(id))->custom_folder, projets);
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id_of("<reply@x>")));  // gone from the Inbox

  // The engine gets the server's names: the source by role, the target by the folder's mailbox.
  auto requests = state.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& move = std::get<EngineCommand::MoveMessage>(requests[0].engine_command()->value);
  EXPECT_EQ(move.mailbox, "INBOX");
  EXPECT_EQ(move.target_mailbox, "Projets/&AMk-t&AOk- 2003");

  // The folder lists its message and is refreshed from its mailbox; archiving from there replays
  // from that mailbox to the one that plays Archive.
  state.select_custom_folder(projets);
  EXPECT_THAT(entry_ids(state.visible_sequence()), ElementsAre(id));
  EXPECT_EQ(state.current_folder_title(), "Été 2003");
  EXPECT_EQ(state.selected, id);
  state.message_action(&document, id, MessageAction::Archive);
  requests = state.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& fetch = std::get<EngineCommand::FetchFolder>(requests[0].engine_command()->value);
  EXPECT_EQ(fetch.role, FolderRole::Custom);
  EXPECT_EQ(fetch.mailbox, "Projets/&AMk-t&AOk- 2003");
  const auto& archive = std::get<EngineCommand::MoveMessage>(requests[1].engine_command()->value);
  EXPECT_EQ(archive.mailbox, "Projets/&AMk-t&AOk- 2003");
  EXPECT_EQ(archive.target_mailbox, "Archives");
  EXPECT_EQ(doc().get_folder(message_id_text(id)), FolderRole::Archive);
}

TEST_F(CustomFolderTest, TheDocumentDecidesTheFolderOfAFetchedMessage) {
  // A message moved here earlier comes back from the Inbox refresh: the document wins.
  MailMessage fetched = message("<moved@x>", "Budget", FolderRole::Inbox, 400);
  const std::string id = message_id_text(fetched.id);
  doc().mark_present(id);
  doc().set_folder(id, FolderRole::Custom, projets);
  add(fetched);
  ASSERT_TRUE(state.mailbox.apply_local_state(fetched.id, *doc().local_state(id)));
  EXPECT_EQ(state.mailbox.find(fetched.id)->folder, FolderRole::Custom);
  EXPECT_EQ(state.mailbox.find(fetched.id)->custom_folder, projets);
  // A folder text that names neither a role nor a document folder is ignored.
  doc().set_folder(message_id_text(id_of("<single@x>")), FolderRole::Custom, "imap:Nowhere");
  EXPECT_EQ(doc().get_folder(message_id_text(id_of("<single@x>"))), std::nullopt);
}

TEST_F(CustomFolderTest, ALocalOnlyFolderIsNeverAskedOfTheServer) {
  doc().create_folder("ideas", "Ideas");
  state.move(&document, id_of("<single@x>"), FolderRole::Custom, "ideas");
  state.select_custom_folder("ideas");
  EXPECT_EQ(state.mailbox.find(id_of("<single@x>"))->custom_folder, "ideas");
  EXPECT_THAT(state.take_requests(), IsEmpty());  // neither the move nor the refresh
}

TEST(MailStateTexts, BulkResultMessages) {
  struct Case {
    BulkAction action;
    std::size_t count;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {BulkAction::Archive, 1, "Archived 1 message"},
      {BulkAction::Archive, 3, "Archived 3 messages"},
      {BulkAction::Trash, 2, "Moved 2 messages to Trash"},
      {BulkAction::MarkRead, 1, "Marked 1 message read"},
      {BulkAction::MarkUnread, 12, "Marked 12 messages unread"},
      {BulkAction::Purge, 1, "Permanently deleted 1 trashed message"},
      {BulkAction::Purge, 0, std::nullopt},
      {BulkAction::Archive, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bulk_result_message(c.action, c.count), c.text);
}

TEST(MailStateTexts, StripReplyPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Re: Launch", "Launch"},        {"  RE:Fwd: fw:  Launch", "Launch"}, {"Fwd:", ""},
      {"Reply needed", "Reply needed"}, {"Launch re:", "Launch re:"},      {"FW: Re: x ", "x "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_reply_prefixes(in), out) << in;
}

TEST(MailStateSample, SampleMailboxSearchAndFolders) {
  MailState state;
  state.mailbox = SampleMailbox::mailbox();
  state.search_query = " spatial ";
  const auto& matches = state.visible_sequence();
  ASSERT_FALSE(matches.empty());
  std::int64_t previous = std::numeric_limits<std::int64_t>::max();
  for (const auto& entry : matches) {
    const MailMessage* m = state.mailbox.find(entry.id);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->folder, FolderRole::Trash);
    EXPECT_EQ(entry.count, 1u);
    EXPECT_LE(m->date, previous);
    previous = m->date;
  }
  state.search_query.clear();
  std::uint64_t total = 0;
  for (const auto& entry : state.visible_sequence()) total += entry.count;
  EXPECT_EQ(total, state.mailbox.list_folder(FolderRole::Inbox).size());
}

}  // namespace
}  // namespace vemo::mail
