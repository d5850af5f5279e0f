#include "doc/mail_document.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "doc/invitation.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

using qdoc::ObjId;
using qdoc::ObjType;

constexpr std::string_view kId = "b5ecf327-a47b-b782-51bb-f391107f64c5";
constexpr std::string_view kOther = "00000000-0000-4000-8000-000000000001";

const std::string kInvitation =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

DraftAttachment attachment(char digit, std::uint64_t size = 10) {
  return {std::string(kContentKeyPrefix) + std::string(64, digit), "a.pdf", "application/pdf", size};
}

class MailDocumentTest : public ::testing::Test {
 protected:
  qdoc::Document store = qdoc::Document::in_memory("replica-a");
  MailDocument doc{store};

  ObjId flags_entry(std::string_view id) {
    return *store.map_get(*store.map_get(ObjId::root(), "flags")->as_map(), id)->as_map();
  }
};

TEST_F(MailDocumentTest, FlagsReadBackAndMissingOrMistypedValuesAreAbsent) {
  EXPECT_EQ(doc.get_read(kId), std::nullopt);
  doc.set_read(kId, true);
  doc.set_starred(kId, false);
  doc.set_folder(kId, FolderRole::Archive);
  EXPECT_EQ(doc.get_read(kId), true);
  EXPECT_EQ(doc.get_starred(kId), false);
  EXPECT_EQ(doc.get_folder(kId), FolderRole::Archive);
  EXPECT_EQ(doc.get_read(kOther), std::nullopt);

  // The document stores keys, not numbers, and only exact keys are roles.
  const ObjId entry = flags_entry(kId);
  EXPECT_EQ(store.map_get(entry, "folder")->as_text(), "archive");
  ASSERT_TRUE(store.map_put(entry, "folder", "Inbox"));
  ASSERT_TRUE(store.map_put(entry, "read", "yes"));
  ASSERT_TRUE(store.map_put(entry, "starred", 1));
  EXPECT_EQ(doc.get_folder(kId), std::nullopt);
  EXPECT_EQ(doc.get_read(kId), std::nullopt);
  EXPECT_EQ(doc.get_starred(kId), std::nullopt);

  // Upper-case id text is another key.
  std::string upper(kId);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(doc.get_folder(upper), std::nullopt);
  EXPECT_FALSE(doc.is_present(upper));
}

TEST_F(MailDocumentTest, EnsureReplacesValuesOfTheWrongKind) {
  ASSERT_TRUE(store.map_put(ObjId::root(), "flags", "not a map"));
  EXPECT_EQ(doc.get_read(kId), std::nullopt);
  doc.set_read(kId, true);
  EXPECT_EQ(doc.get_read(kId), true);

  ASSERT_TRUE(store.map_put(flags_entry(kId), "labels", "not a list"));
  EXPECT_TRUE(doc.get_labels(kId).empty());
  doc.add_label(kId, "work");
  EXPECT_EQ(doc.get_labels(kId), std::vector<std::string>{"work"});
}

TEST_F(MailDocumentTest, LabelsAreCaseSensitiveAndUnique) {
  doc.add_label(kId, "work");
  doc.add_label(kId, "work");
  doc.add_label(kId, "Work");
  doc.add_label(kId, "");
  doc.add_label(kId, "home");
  EXPECT_EQ(doc.get_labels(kId), (std::vector<std::string>{"work", "Work", "home"}));
  doc.remove_label(kId, "WORK");
  doc.remove_label(kId, "work");
  EXPECT_EQ(doc.get_labels(kId), (std::vector<std::string>{"Work", "home"}));
  doc.remove_label(kOther, "x");  // ensures an empty list, removes nothing
  EXPECT_TRUE(doc.get_labels(kOther).empty());
  const auto state = doc.local_state(kOther);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->labels, std::vector<std::string>{});
}

TEST_F(MailDocumentTest, PresenceAndTombstones) {
  EXPECT_FALSE(doc.is_present(kId));
  EXPECT_FALSE(doc.is_withdrawn(kId));

  // Without a "messages" entry a flags entry alone counts as present.
  doc.set_read(kId, true);
  EXPECT_TRUE(doc.is_present(kId));

  doc.mark_present(kId);
  EXPECT_TRUE(doc.is_present(kId));
  EXPECT_FALSE(doc.is_withdrawn(kId));

  doc.purge(kId);
  EXPECT_FALSE(doc.is_present(kId));
  EXPECT_TRUE(doc.is_withdrawn(kId));
  doc.mark_present(kId);  // a re-fetch never clears a purge
  EXPECT_FALSE(doc.is_present(kId));
  EXPECT_TRUE(doc.is_withdrawn(kId));

  doc.mark_present("");
  EXPECT_FALSE(store.map_get(*store.map_get(ObjId::root(), "messages")->as_map(), "").has_value());
}

TEST_F(MailDocumentTest, MessageEntriesDecidePresenceOverFlags) {
  auto messages = *store.map_put_object(ObjId::root(), "messages", ObjType::map);
  auto entry = *store.map_put_object(messages, kId, ObjType::map);
  doc.set_read(kId, true);  // a flags entry exists too
  struct Row {
    std::optional<bool> present, purged;
    bool is_present, is_withdrawn;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, false, false},  // absent "present" does not withdraw
      {true, std::nullopt, true, false},
      {false, std::nullopt, false, true},
      {true, true, false, true},
      {true, false, true, false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(store.map_remove(entry, "present"));
    ASSERT_TRUE(store.map_remove(entry, "purged"));
    if (row.present) {
      ASSERT_TRUE(store.map_put(entry, "present", *row.present));
    }
    if (row.purged) {
      ASSERT_TRUE(store.map_put(entry, "purged", *row.purged));
    }
    EXPECT_EQ(doc.is_present(kId), row.is_present);
    EXPECT_EQ(doc.is_withdrawn(kId), row.is_withdrawn);
  }
}

TEST_F(MailDocumentTest, CustomFolders) {
  EXPECT_TRUE(doc.custom_folders().empty());
  doc.rename_folder("never", "Ghost");
  EXPECT_TRUE(doc.custom_folders().empty());
  doc.create_folder("b", "Bills");
  doc.create_folder("a", "Travel");
  doc.create_folder("B", "Upper");
  doc.create_folder("", "Nameless");
  doc.create_folder("a", "Trips");
  doc.rename_folder("b", "Invoices");
  EXPECT_EQ(doc.custom_folders(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(doc.custom_folder_entries(),
            (std::vector<MailFolder>{{"B", "Upper"}, {"a", "Trips"}, {"b", "Invoices"}}));
  doc.delete_folder("B");
  doc.delete_folder("missing");
  EXPECT_EQ(doc.custom_folders(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store.map_put(ObjId::root(), "folders", 3));
  EXPECT_TRUE(doc.custom_folders().empty());
}

TEST_F(MailDocumentTest, DraftRoundTripAndItsKeepRules) {
  EXPECT_EQ(doc.load_draft(), DraftData{});
  DraftData rich{"to@x",   "cc@x",          "bcc@x", "Plan", "Body\nline", "<p>Body</p>", kInvitation, {attachment('a')},
                 "<p@x>", "<r@x> <p@x>"};
  doc.save_draft(rich);
  EXPECT_EQ(doc.load_draft(), rich);

  // A plain-text save is the whole draft: the earlier HTML body, invitation and threading go (an
  // older HTML body would otherwise be sent in place of the new text).
  DraftData plain{"to@x", "", "", "Plan", "Body", std::nullopt, std::nullopt, {}};
  doc.save_draft(plain);
  EXPECT_EQ(doc.load_draft(), plain);

  // Threading keeps only well-formed identifiers, a single parent and a bounded thread.
  DraftData threaded = plain;
  threaded.in_reply_to = "junk <a@x> <b@x>";
  threaded.references = "<bad id@x> <1@x>";
  for (int i = 2; i <= 30; ++i) *threaded.references += " <" + std::to_string(i) + "@x>";
  doc.save_draft(threaded);
  const DraftData loaded = doc.load_draft();
  EXPECT_EQ(loaded.in_reply_to, "<a@x>");
  ASSERT_TRUE(loaded.references);
  EXPECT_EQ(loaded.references->substr(0, 12), "<1@x> <12@x>");
  EXPECT_EQ(loaded.references->substr(loaded.references->size() - 6), "<30@x>");

  // An unacceptable invitation is never stored, and one that got in anyway is not loaded.
  plain.calendar_ics = "BEGIN:VCALENDAR\nEND:VCALENDAR\n";
  doc.save_draft(plain);
  const ObjId map = *store.map_get(ObjId::root(), "draft")->as_map();
  EXPECT_FALSE(store.map_contains(map, "calendar_ics"));
  ASSERT_TRUE(store.map_put(map, "calendar_ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\n"));
  EXPECT_EQ(doc.load_draft().calendar_ics, std::nullopt);

  doc.clear_draft();
  EXPECT_EQ(doc.load_draft(), DraftData{});
  EXPECT_EQ(store.map_size(map), 0u);
}

// Every saved draft has its own record: saving one never touches another, a plain save drops an
// earlier HTML body, and an entry without a well-formed Message-ID is no draft.
TEST_F(MailDocumentTest, StoredDraftsAreKeptApart) {
  EXPECT_FALSE(doc.keeps_stored_drafts());
  DraftData reply{"ann@x", "", "", "Re: Plan", "Yes", "<p>Yes</p>", std::nullopt, {}};
  DraftData other{"bob@x", "", "", "Other", "No", std::nullopt, std::nullopt, {attachment('b')}};
  ASSERT_TRUE(doc.save_stored_draft({std::string(kId), reply, "<d1@x>", "me@x", false}));
  ASSERT_TRUE(doc.save_stored_draft({std::string(kOther), other, "<d2@x>", "me@x", true}));
  EXPECT_TRUE(doc.keeps_stored_drafts());
  auto all = doc.stored_drafts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(doc.stored_draft(kId)->draft, reply);
  EXPECT_EQ(doc.stored_draft(kOther)->draft, other);
  EXPECT_FALSE(doc.stored_draft(kId)->stored);

  // Saved again as plain text: the HTML body goes with it.
  DraftData edited{"ann@x", "", "", "Plan", "Edited", std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(doc.save_stored_draft({std::string(kId), edited, "<d1@x>", "me@x", false}));
  EXPECT_EQ(doc.stored_draft(kId)->draft, edited);
  EXPECT_EQ(doc.stored_draft(kOther)->draft, other);
  doc.mark_draft_stored(kId);
  EXPECT_TRUE(doc.stored_draft(kId)->stored);

  doc.remove_stored_draft(kId);
  EXPECT_FALSE(doc.stored_draft(kId));
  ASSERT_EQ(doc.stored_drafts().size(), 1u);
  const ObjId drafts = *store.map_get(ObjId::root(), "drafts")->as_map();
  ASSERT_TRUE(store.map_put(*store.map_get(drafts, kOther)->as_map(), "message_id", "not an id"));
  EXPECT_TRUE(doc.stored_drafts().empty());
}

// Messages waiting for the server: recorded, listed, removed; an entry missing what it needs, or
// with a folder that is no role, is left out.
TEST_F(MailDocumentTest, PendingAppendsAreRecordedUntilRemoved) {
  EXPECT_TRUE(doc.pending_appends().empty());
  const MailDocument::PendingAppend sent{"k1", "me@x", FolderRole::Sent, "k1", "<s1@x>", "Hello"};
  ASSERT_TRUE(doc.add_pending_append(sent));
  ASSERT_TRUE(doc.add_pending_append({"k2", "", FolderRole::Sent, "k2", "<s2@x>", "No account"}));
  EXPECT_EQ(doc.pending_appends(), std::vector<MailDocument::PendingAppend>{sent});
  const ObjId appends = *store.map_get(ObjId::root(), "appends")->as_map();
  ASSERT_TRUE(store.map_put(*store.map_get(appends, "k1")->as_map(), "folder", "Sent"));
  EXPECT_TRUE(doc.pending_appends().empty());
  doc.remove_pending_append("k1");
  doc.remove_pending_append("k2");
  EXPECT_EQ(store.map_size(appends), 0u);
}

// A change waiting for its server: the latest of each message and kind replaces the older one and
// comes last; only the try that carries the entry may remove it.
TEST_F(MailDocumentTest, PendingChangesKeepTheLatestIntentInTheOrderMade) {
  using Kind = MailDocument::ChangeKind;
  MailDocument::PendingChange star;
  star.account = "me@x";
  star.id = std::string(kId);
  star.message_id = "<m1@x>";
  star.subject = "Hello";
  star.request = "r1";
  star.starred = true;
  star.mailbox = "INBOX";
  MailDocument::PendingChange move = star;
  move.kind = Kind::move;
  move.request = "r2";
  move.target = FolderRole::Custom;
  move.target_folder = "srv:Projects";
  move.target_mailbox = "Projects";
  MailDocument::PendingChange other = star;
  other.id = std::string(kOther);
  other.message_id = "<m2@x>";
  other.account = "you@x";
  other.request = "r3";
  other.folder = FolderRole::Custom;
  other.custom_folder = "srv:Old";
  for (const auto* change : {&star, &move, &other}) ASSERT_TRUE(doc.record_change(*change));
  auto held = doc.pending_changes();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].order, 1);
  star.order = 1;
  move.order = 2;
  other.order = 3;
  EXPECT_EQ(held, (std::vector<MailDocument::PendingChange>{star, move, other}));

  // Unstarred again: one flag change, now the newest; the earlier try cannot remove it.
  MailDocument::PendingChange unstar = star;
  unstar.starred = false;
  unstar.read = true;
  unstar.request = "r4";
  ASSERT_TRUE(doc.record_change(unstar));
  doc.remove_change(star.id, Kind::flags, "r1");
  held = doc.pending_changes();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held.back().request, "r4");
  EXPECT_TRUE(held.back().read);
  EXPECT_FALSE(held.back().starred);
  doc.set_change_request(star.id, Kind::flags, "r5");
  doc.remove_change(star.id, Kind::flags, "r4");
  EXPECT_EQ(doc.pending_changes().size(), 3u);
  doc.remove_change(star.id, Kind::flags, "r5");
  EXPECT_EQ(doc.pending_changes(), (std::vector<MailDocument::PendingChange>{move, other}));

  // An entry without its Message-ID or with an unknown kind is left out; an account's go with it.
  const ObjId changes = *store.map_get(ObjId::root(), "changes")->as_map();
  ASSERT_TRUE(store.map_put(*store.map_get(changes, std::string(kOther) + "/flags")->as_map(), "kind", "label"));
  EXPECT_EQ(doc.pending_changes(), (std::vector<MailDocument::PendingChange>{move}));
  doc.remove_changes_of("me@x");
  EXPECT_TRUE(doc.pending_changes().empty());
}

TEST_F(MailDocumentTest, DraftAttachmentsAreCleanedOnSaveAndLoad) {
  DraftData d;
  for (char c : std::string("0123456789abcdef0123")) d.attachments.push_back(attachment(c));
  doc.save_draft(d);
  auto loaded = doc.load_draft();
  ASSERT_EQ(loaded.attachments.size(), 16u);
  EXPECT_EQ(loaded.attachments[0], attachment('0'));
  EXPECT_EQ(loaded.attachments[15], attachment('f'));

  const ObjId map = *store.map_get(ObjId::root(), "draft")->as_map();
  ASSERT_TRUE(store.map_put(map, "attachments", encode_draft_attachments({attachment('1'), attachment('1'),
                                                                           attachment('2', 33554433)})));
  EXPECT_EQ(doc.load_draft().attachments, std::vector<DraftAttachment>{attachment('1')});

  // A corrupt attachment list loads as empty; the other fields still load.
  ASSERT_TRUE(store.map_put(map, "subject", "Kept"));
  for (std::string_view corrupt : {"[{", "{}", R"([{"content_id":1}])", "[]"}) {
    ASSERT_TRUE(store.map_put(map, "attachments", corrupt));
    const auto draft = doc.load_draft();
    EXPECT_TRUE(draft.attachments.empty()) << corrupt;
    EXPECT_EQ(draft.subject, "Kept");
  }
  ASSERT_TRUE(store.map_put(map, "to", 5));
  EXPECT_EQ(doc.load_draft().to, "");
}

TEST_F(MailDocumentTest, SeedingNeverOverridesLocalValues) {
  MailMessage m;
  m.id = *Uuid::parse(kId);
  m.read = true;
  m.starred = true;
  m.folder = FolderRole::Inbox;
  doc.set_read(kId, false);
  doc.set_folder(kId, FolderRole::Archive);
  doc.seed_from_message(m);
  EXPECT_EQ(doc.get_read(kId), false);
  EXPECT_EQ(doc.get_starred(kId), true);
  EXPECT_EQ(doc.get_folder(kId), FolderRole::Archive);
  EXPECT_TRUE(doc.is_present(kId));

  doc.purge(kId);
  doc.seed_from_message(m);
  EXPECT_TRUE(doc.is_withdrawn(kId));
}

TEST_F(MailDocumentTest, ReseedingWritesNothingUnlessAValueIsMissing) {
  MailMessage m;
  m.id = *Uuid::parse(kId);
  m.read = true;
  m.folder = FolderRole::Inbox;
  doc.seed_from_message(m);
  const auto seeded = store.version();
  doc.seed_from_message(m);
  EXPECT_EQ(store.version(), seeded);

  // Whatever the document cannot give again is filled in: a folder it no longer knows, a flag gone
  // astray, the presence of a message marked absent.
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"unknown custom folder", [&] { doc.set_folder(kId, FolderRole::Custom, "imap:Gone"); }},
      {"starred not a flag", [&] { ASSERT_TRUE(store.map_put(flags_entry(kId), "starred", "yes")); }},
      {"not present", [&] {
         auto messages = *store.map_get(ObjId::root(), "messages")->as_map();
         ASSERT_TRUE(store.map_put(*store.map_get(messages, kId)->as_map(), "present", false));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    doc.seed_from_message(m);
    EXPECT_EQ(doc.get_folder(kId), FolderRole::Inbox);
    EXPECT_EQ(doc.get_starred(kId), false);
    EXPECT_TRUE(doc.is_present(kId));
  }
}

TEST(MailDocumentReplicas, ConcurrentChangesConverge) {
  qdoc::Document a = qdoc::Document::in_memory("replica-a");
  qdoc::Document b = qdoc::Document::in_memory("replica-b");
  MailDocument da(a), db(b);
  da.mark_present(kId);
  da.set_folder(kId, FolderRole::Trash);
  ASSERT_TRUE(b.merge(a.changes_since({})));

  // Concurrently: A labels and marks read, B purges and creates a folder.
  da.add_label(kId, "keep");
  da.set_read(kId, true);
  db.purge(kId);
  db.create_folder("f1", "Receipts");

  ASSERT_TRUE(a.merge(b.changes_since({})));
  ASSERT_TRUE(b.merge(a.changes_since({})));
  EXPECT_EQ(a.dump(), b.dump());
  for (MailDocument* d : {&da, &db}) {
    EXPECT_TRUE(d->is_withdrawn(kId));
    EXPECT_EQ(d->get_labels(kId), std::vector<std::string>{"keep"});
    EXPECT_EQ(d->custom_folders(), std::vector<std::string>{"f1"});
    // The tombstone holds after a later re-fetch on either replica.
    d->mark_present(kId);
    EXPECT_FALSE(d->is_present(kId));
  }
}

}  // namespace
}  // namespace vemo::mail
