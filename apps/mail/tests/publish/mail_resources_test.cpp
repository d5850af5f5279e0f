// The published resource tree: what each resource offers, how its actions encode, and the
// checks that stand between an outside program's arguments and the mailbox.
#include "publish/mail_resources.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/mail_action.hpp"
#include "core/mail_state.hpp"

namespace vemo::mail {
namespace {

using actions::ActionArgs;
using actions::Resource;

MailMessage message(std::string_view header, std::string subject, FolderRole folder, std::int64_t date,
                    std::optional<std::string> in_reply_to = std::nullopt) {
  MailMessage m;
  m.message_id = std::string(header);
  m.id = message_id_from_header(header);
  m.subject = std::move(subject);
  m.folder = folder;
  m.date = date;
  m.in_reply_to = std::move(in_reply_to);
  m.sender = {"sender@example.org", std::nullopt};
  return m;
}

std::string id_text(std::string_view header) { return message_id_text(message_id_from_header(header)); }

struct Fixture {
  MailState state;
  PublishedExtras extras;

  Fixture() {
    StoredConfig config;
    config.email = "ada@example.org";
    config.display_name = "Ada";
    state.accounts.push_back(AccountEntry{"acc-1", config, false});
    config.email = "bob@example.org";
    state.accounts.push_back(AccountEntry{"acc-2", config, false});
    state.active_account = 0;
    extras.connected = true;
  }
  void add(MailMessage m) { state.mailbox.upsert(std::move(m)); }
  Resource tree() const { return build_mail_resources(state, extras); }
  std::optional<Resource> resolve(std::string_view address) const { return resolve_mail_resource(state, extras, address); }
};

std::vector<std::string> action_names(const Resource& resource) {
  std::vector<std::string> names;
  for (const auto& action : resource.actions()) names.push_back(action.name());
  return names;
}

// With two accounts, no messages and a connected state, the root lists its actions in a fixed
// order, and optional resources appear only once the matching extras are set.
TEST(MailResources, MailboxOffersItsActionsAndChildren) {
  Fixture f;
  const Resource root = f.tree();
  EXPECT_EQ(root.address(), "mail.mailbox");
  // The order matters here because action_names keeps the order the resource reports.
  EXPECT_EQ(action_names(root), (std::vector<std::string>{"compose", "archive-messages", "move-messages-to-trash",
                                                          "mark-messages-read", "mark-messages-unread",
                                                          "purge-trashed-messages", "refresh", "new-folder",
                                                          "prepare-calendar-invitation"}));
  // Of the two root actions checked, only purging trashed messages is marked destructive;
  // archiving is not.
  EXPECT_TRUE(root.find_action("purge-trashed-messages")->is_destructive());
  EXPECT_FALSE(root.find_action("archive-messages")->is_destructive());
  // Archive's first parameter reuses kMessageIdsSchema, the same schema whose limits are probed
  // further down (256 ids, 128 characters each).
  EXPECT_EQ(root.find_action("archive-messages")->params().at(0).schema(), kMessageIdsSchema);

  const Resource* accounts = root.find("mail.accounts");
  ASSERT_NE(accounts, nullptr);
  ASSERT_EQ(accounts->children().size(), 2u);
  EXPECT_EQ(accounts->children()[0].address(), "mail.account:acc-1");
  // The " · Active" suffix follows state.active_account, which the fixture sets to 0, so only
  // acc-1 carries it.
  EXPECT_TRUE(accounts->children()[0].label().ends_with(" · Active"));
  EXPECT_FALSE(accounts->children()[1].label().ends_with(" · Active"));
  // All seven built-in folders are present even though the mailbox holds no messages.
  for (const char* folder : {"inbox", "starred", "sent", "drafts", "archive", "trash", "junk"})
    EXPECT_NE(root.find(std::string("mail.folder:") + folder), nullptr) << folder;
  // No draft, no search failure: neither resource exists.
  EXPECT_EQ(root.find("mail.draft:current"), nullptr);
  EXPECT_EQ(root.find("mail.search-status"), nullptr);

  // Each change is made before a second tree() call, which picks up the new extras. A draft
  // subject alone is enough to make the draft resource appear, and the custom folder is addressed
  // by its id "f-1", not by its name.
  f.extras.draft.subject = "Plans";
  f.extras.search_error = "disk full";
  f.extras.custom_folders.push_back({"f-1", "Receipts"});
  const Resource more = f.tree();
  const Resource* draft = more.find("mail.draft:current");
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(action_names(*draft), (std::vector<std::string>{"open", "discard", "discard-draft"}));
  EXPECT_TRUE(draft->find_action("discard")->is_destructive());
  ASSERT_NE(more.find("mail.search-status"), nullptr);
  // The search error text is appended to a fixed prefix to form the label.
  EXPECT_EQ(more.find("mail.search-status")->label(), "Search index unavailable: disk full");
  const Resource* custom = more.find("mail.folder:f-1");
  ASSERT_NE(custom, nullptr);
  // Custom folders add rename and delete-folder. Built-in folders such as inbox offer only open
  // (see the next check).
  EXPECT_EQ(action_names(*custom), (std::vector<std::string>{"open", "rename", "delete-folder"}));
  EXPECT_TRUE(custom->find_action("delete-folder")->is_destructive());
  EXPECT_EQ(action_names(*more.find("mail.folder:inbox")), (std::vector<std::string>{"open"}));
}

// Labels and actions are derived from each message's fields: starring, labels, folder and an empty
// subject each change what the resource shows.
TEST(MailResources, MessageActionsFollowTheMessagesState) {
  Fixture f;
  MailMessage labelled = message("<a@x>", "Quarterly", FolderRole::Inbox, 100);
  labelled.labels = {"work", "later"};
  labelled.starred = true;
  f.add(labelled);
  f.add(message("<b@x>", "", FolderRole::Trash, 90));

  auto inbox = f.resolve("mail.message:" + id_text("<a@x>"));
  ASSERT_TRUE(inbox);
  // The "★ " prefix comes from starred being true. An empty subject instead shows "(no subject)",
  // as checked below.
  EXPECT_EQ(inbox->label(), "★ Quarterly");
  // The star action is labelled as a toggle, so a starred message offers "Unstar".
  EXPECT_EQ(inbox->find_action("star")->label(), "Unstar");
  EXPECT_EQ(inbox->find_action("read")->label(), "Mark read");
  // In the inbox, delete is a harmless move to trash. For a message already in trash it becomes a
  // destructive purge (checked below).
  EXPECT_EQ(inbox->find_action("delete")->label(), "Delete");
  EXPECT_FALSE(inbox->find_action("delete")->is_destructive());
  // Each label gets its own remove-label-<label> action, so two labels yield two actions.
  ASSERT_NE(inbox->find_action("remove-label-work"), nullptr);
  ASSERT_NE(inbox->find_action("remove-label-later"), nullptr);
  EXPECT_EQ(inbox->find_action("remove-label-later")->label(), "Remove label “later”");
  EXPECT_EQ(inbox->find_action("save"), nullptr);  // no attachments

  auto trashed = f.resolve("mail.message:" + id_text("<b@x>"));
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->label(), "(no subject)");
  EXPECT_EQ(trashed->find_action("delete")->label(), "Delete permanently");
  EXPECT_TRUE(trashed->find_action("delete")->is_destructive());

  // What the actions produce.
  struct Case {
    std::string address, action;
    std::string kind, payload;
  };
  const std::string a = id_text("<a@x>"), b = id_text("<b@x>");
  // Every action is invoked with empty arguments: the message id is taken from the resource
  // itself. For example, star on the starred message encodes starred:false, and delete on the
  // trashed message encodes Purge rather than Move.
  const std::vector<Case> cases = {
      {"mail.message:" + a, "star", "mail.action", R"({"SetStarred":{"ids":[")" + a + R"("],"starred":false}})"},
      {"mail.message:" + a, "read", "mail.action", R"({"SetRead":{"ids":[")" + a + R"("],"read":true}})"},
      {"mail.message:" + a, "archive", "mail.action", R"({"Move":{"folder":"archive","ids":[")" + a + R"("]}})"},
      {"mail.message:" + a, "delete", "mail.action", R"({"Move":{"folder":"trash","ids":[")" + a + R"("]}})"},
      {"mail.message:" + b, "delete", "mail.action", R"({"Purge":{"ids":[")" + b + R"("]}})"},
      {"mail.message:" + a, "open", "mail.operation", R"({"RevealMessage":{"id":")" + a + R"("}})"},
      {"mail.message:" + a, "remove-label-work", "mail.action",
       R"({"RemoveLabel":{"ids":[")" + a + R"("],"label":"work"}})"},
  };
  for (const Case& c : cases) {
    auto resource = f.resolve(c.address);
    ASSERT_TRUE(resource) << c.address;
    auto encoded = resource->find_action(c.action)->invoke(ActionArgs{});
    ASSERT_TRUE(encoded) << c.action << ": " << encoded.error().message;
    EXPECT_EQ(encoded->kind, c.kind) << c.action;
    // Both sides are parsed before comparing, so key order and spacing in the payload do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(encoded->payload), nlohmann::json::parse(c.payload)) << c.action;
  }
}

// Each attachment becomes a child resource in list order. The first is ready, with three content
// bytes and size 3; the second has no content and its flag is false.
TEST(MailResources, AttachmentsAreChildrenAndUnavailableUntilDownloaded) {
  Fixture f;
  MailMessage m = message("<att@x>", "Files", FolderRole::Inbox, 100);
  AttachmentMeta ready{"report.pdf", "application/pdf", {1, 2, 3}, std::nullopt, 3, true, std::nullopt};
  AttachmentMeta missing{"photo.jpg", "image/jpeg", {}, std::nullopt, 2048, false, std::nullopt};
  m.attachments = {ready, missing};
  f.add(m);
  auto resource = f.resolve("mail.message:" + id_text("<att@x>"));
  ASSERT_TRUE(resource);
  ASSERT_NE(resource->find_action("save"), nullptr);
  ASSERT_EQ(resource->children().size(), 2u);
  // The label joins the file name with its size, here 3 giving "3 B".
  EXPECT_EQ(resource->children()[0].label(), "report.pdf · 3 B");
  EXPECT_TRUE(resource->children()[0].find_action("file-save")->is_available());
  const auto* unavailable = resource->children()[1].find_action("file-save");
  ASSERT_FALSE(unavailable->is_available());
  // An unavailable action still exists; its contract carries the reason code.
  EXPECT_EQ(unavailable->contract().unavailable->reason, "not_downloaded");
  // Invoking an unavailable action is refused with a message rather than encoding anything.
  auto refused = unavailable->invoke(ActionArgs{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Attachment content is not downloaded yet");
  // Attachment addresses end in a zero-based index, so with two attachments ":1" resolves and ":2"
  // does not.
  EXPECT_TRUE(f.resolve("mail.attachment:" + id_text("<att@x>") + ":1"));
  EXPECT_FALSE(f.resolve("mail.attachment:" + id_text("<att@x>") + ":2"));
}

// The inbox holds 123 messages and the archive one. Only the current folder is filled with
// threads, and only from its newest hundred messages.
TEST(MailResources, OnlyTheCurrentFolderListsItsThreadsOverItsNewestHundredMessages) {
  Fixture f;
  f.add(message("<t1@x>", "Trip", FolderRole::Inbox, 100));
  f.add(message("<t2@x>", "Re: Trip", FolderRole::Inbox, 200, "<t1@x>"));
  f.add(message("<solo@x>", "Solo", FolderRole::Inbox, 150));
  // Dates 0 to 119 sit below the three named messages (100, 150, 200). The newest hundred are
  // therefore those three plus the old ones dated 23 to 119, which is 97; old0 to old22 are left
  // out.
  for (int i = 0; i < 120; ++i) f.add(message("<old" + std::to_string(i) + "@x>", "Old", FolderRole::Inbox, i));
  f.add(message("<arch@x>", "Archived", FolderRole::Archive, 300));
  f.state.current_folder = FolderRole::Inbox;

  const Resource root = f.tree();
  const Resource* inbox = root.find("mail.folder:inbox");
  ASSERT_NE(inbox, nullptr);
  std::size_t messages = 0;
  for (const Resource& thread : inbox->children()) {
    EXPECT_EQ(thread.kind(), "mail.thread");
    EXPECT_TRUE(thread.address().starts_with("mail.thread:inbox:"));
    messages += thread.children().size();
  }
  // The count is summed over the threads' children, so it counts messages, not threads.
  EXPECT_EQ(messages, 100u);
  // The archive has a message, but it is not the current folder, so it lists no threads.
  EXPECT_EQ(root.find("mail.folder:archive")->children().size(), 0u);
  // The two messages of the trip share one thread, the oldest first.
  const Resource* trip = root.find("mail.message:" + id_text("<t1@x>"));
  ASSERT_NE(trip, nullptr);
  const Resource* thread = nullptr;
  for (const Resource& t : inbox->children())
    if (t.find("mail.message:" + id_text("<t2@x>"))) thread = &t;
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(thread->children().size(), 2u);
  // t2 replies to t1, so both land in one thread. The thread takes the label "Trip" from the first
  // message, not "Re: Trip".
  EXPECT_EQ(thread->label(), "Trip");
  // The thread resolves by its address; a message outside the tree still resolves.
  auto resolved = f.resolve(thread->address());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->children().size(), 2u);
  // resolve finds messages directly by id, so a message that is absent from the built tree still
  // resolves.
  EXPECT_TRUE(f.resolve("mail.message:" + id_text("<arch@x>")));
  // Refused inputs include an unknown folder, a thread address with no id, an unknown thread id,
  // an empty or malformed message id, an attachment address with no index, an unknown folder name
  // and an unknown kind.
  for (const char* bad : {"mail.thread:nowhere:x", "mail.thread:inbox", "mail.thread:inbox:missing", "mail.message:",
                          "mail.message:not-a-uuid", "mail.attachment:x", "mail.folder:nowhere", "mail.other"})
    EXPECT_FALSE(f.resolve(bad)) << bad;
}

// Size and type limits are enforced by the schema. The handler then trims and deduplicates ids and
// refuses a list that ends up empty.
TEST(MailResources, IdsAreCheckedByTheSchemaAndCleanedByTheHandler) {
  Fixture f;
  const Resource root = f.tree();
  const auto* archive = root.find_action("archive-messages");
  // Builds n ids of the given length, each ending in a letter chosen by i % 26. For example, n=2
  // and length=3 gives "aaa" and "aab".
  auto ids_json = [](std::size_t n, std::size_t length) {
    nlohmann::json ids = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) ids.push_back(std::string(length - 1, 'a') + static_cast<char>('a' + i % 26));
    return nlohmann::json{{"ids", ids}}.dump();
  };
  struct Case {
    std::string args;
    bool ok;
  };
  // The boundaries are 256 ids (257 refused) and 128 characters per id (129 refused). An empty
  // list, a non-array, a non-string item, an empty string and a missing key are all refused.
  const std::vector<Case> cases = {
      {ids_json(256, 10), true},  {ids_json(257, 10), false}, {ids_json(1, 128), true},
      {ids_json(1, 129), false},  {R"({"ids":[]})", false},   {R"({"ids":"a"})", false},
      {R"({"ids":[1]})", false},  {R"({"ids":[""]})", false}, {R"({})", false},
      {R"({"ids":["  x  ","x"," y"]})", true},
  };
  for (const Case& c : cases) {
    auto args = ActionArgs::from_json(c.args);
    ASSERT_TRUE(args);
    auto encoded = archive->invoke(*args);
    EXPECT_EQ(static_cast<bool>(encoded), c.ok) << c.args.substr(0, 80);
  }
  auto cleaned = archive->invoke(*ActionArgs::from_json(R"({"ids":["  x  ","x"," y"]})"));
  // "  x  " and "x" both trim to "x" and collapse into one entry, while " y" trims to "y", giving
  // ["x","y"] in first-seen order.
  EXPECT_EQ(nlohmann::json::parse(cleaned->payload)["Move"]["ids"], (nlohmann::json{"x", "y"}));
  // Only white space: the schema lets it through, the cleaning leaves nothing, so it is refused.
  EXPECT_FALSE(archive->invoke(*ActionArgs::from_json(R"({"ids":["   "]})")));
}

// Setting extras.connected to false turns both network-bound root actions unavailable. Each keeps
// its own message, and their contracts stay readable.
TEST(MailResources, WithoutAConnectedAccountRefreshAndInvitationAreUnavailable) {
  Fixture f;
  f.extras.connected = false;
  const Resource root = f.tree();
  const auto* refresh = root.find_action("refresh");
  const auto* invitation = root.find_action("prepare-calendar-invitation");
  ASSERT_FALSE(refresh->is_available());
  EXPECT_EQ(refresh->contract().unavailable->reason, "account_offline");
  EXPECT_EQ(refresh->contract().unavailable->message, "No connected mail account is available");
  ASSERT_FALSE(invitation->is_available());
  EXPECT_EQ(invitation->contract().unavailable->message, "Connect a Mail account before preparing an invitation");
  // The contract also declares the resources an action touches, its privacy class and its effects.
  EXPECT_EQ(invitation->contract().touched_resources, (std::vector<std::string>{"mail.draft"}));
  EXPECT_EQ(invitation->contract().privacy_class, "device-local-sensitive");
  EXPECT_EQ(refresh->contract().effects, (std::vector<std::string>{"network", "mail"}));
}

// check_invitation_texts returns nullopt when the texts are accepted, otherwise the first refusal.
// Checks run in the order recipient, subject, message, calendar; the last case, where every field
// is bad, reports the recipient.
TEST(MailResources, InvitationTextsAreCheckedInOrder) {
  const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  struct Case {
    std::string to, subject, body, ics;
    std::optional<std::string_view> refusal;
  };
  // The recipient is trimmed before checking, so surrounding spaces and a trailing newline pass. A
  // missing "@", ASCII or non-ASCII control characters, and an address of 8194 bytes are refused.
  const std::vector<Case> cases = {
      {" ada@example.org ", "Sync", "See you", ics, std::nullopt},
      {"ada.example.org", "Sync", "", ics, "invitation recipient is invalid"},
      {"ada@example.org\n", "Sync", "", ics, std::nullopt},  // trimmed first
      {"ada@exa\x01mple.org", "Sync", "", ics, "invitation recipient is invalid"},
      {"ada@exa\xC2\x85mple.org", "Sync", "", ics, "invitation recipient is invalid"},
      {std::string(8190, 'a') + "@xyz", "Sync", "", ics, "invitation recipient is invalid"},
      {"ada@example.org", "   ", "", ics, "invitation subject is invalid"},
      {"ada@example.org", std::string(999, 's'), "", ics, "invitation subject is invalid"},
      {"ada@example.org", "Sync", std::string("a\0b", 3), ics, "invitation message is too large or invalid"},
      {"ada@example.org", "Sync", std::string(262145, 'b'), ics, "invitation message is too large or invalid"},
      {"ada@example.org", "Sync", "", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
       "calendar invitation is not a bounded METHOD:REQUEST VCALENDAR"},
      {"nobody", "", "", "", "invitation recipient is invalid"},  // the first failure wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_invitation_texts(c.to, c.subject, c.body, c.ics), c.refusal) << c.to.substr(0, 40) << " / " << c.subject.substr(0, 20);
  }
}

// render_json turns the tree into JSON, and the id schema's limits appear there as maxItems 256
// and maxLength 128.
TEST(MailResources, TheTreeRendersAsJsonWithSchemas) {
  Fixture f;
  f.add(message("<a@x>", "Hello", FolderRole::Inbox, 100));
  auto json = actions::render_json(f.tree());
  ASSERT_TRUE(json) << json.error().message;
  auto tree = nlohmann::json::parse(*json);
  EXPECT_EQ(tree["address"], "mail.mailbox");
  bool found = false;
  for (const auto& action : tree["actions"]) {
    if (action["name"] == "archive-messages") {
      found = true;
      EXPECT_EQ(action["params"][0]["schema"]["maxItems"], 256);
      EXPECT_EQ(action["params"][0]["schema"]["items"]["maxLength"], 128);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vemo::mail
