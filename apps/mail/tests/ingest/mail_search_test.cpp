// The mail entries of the platform search catalogue: what is published, when it is rewritten,
// how results resolve, and the status text when the catalogue cannot be replaced.
#include "ingest/mail_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

#include "search/search_catalog.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each call gives a new random v4 id, and every message shares the same sender name, address and
// the labels "work" and "q3", so those words match every message a query reaches.
MailMessage message(std::string subject, std::string body, FolderRole folder) {
  MailMessage m;
  m.id = Uuid::v4();
  m.sender = {"ada@example.test", "Ada Example"};
  m.subject = std::move(subject);
  m.text_body = std::move(body);
  m.folder = folder;
  m.labels = {"work", "q3"};
  return m;
}

// catalog is declared before index, so it is built before the index that is given it and destroyed
// after it. The value of the in-memory catalogue is taken without a check.
struct MailSearchIndexTest : ::testing::Test {
  ui::SearchCatalog catalog = std::move(ui::SearchCatalog::in_memory().value());
  MailSearchIndex index{catalog};
  MailboxModel model;
};

TEST_F(MailSearchIndexTest, PublishesFoldersAndMessagesOutsideTrash) {
  MailMessage kept = message("  Launch plan  ", "the rollout order", FolderRole::Inbox);
  MailMessage trashed = message("Old news", "gone", FolderRole::Trash);
  MailMessage blank = message("   ", "", FolderRole::Archive);
  for (const auto& m : {kept, trashed, blank}) model.upsert(m);
  // refresh gives std::nullopt on success and an error text on failure, as the damaged-database
  // test below shows.
  EXPECT_EQ(index.refresh(model), std::nullopt);
  EXPECT_EQ(index.status_error(), std::nullopt);
  // Seven folder entries plus two messages: the kept message and the blank one. The trashed
  // message is left out.
  EXPECT_EQ(catalog.size(), 7u + 2u);

  auto junk = catalog.entry("mail.folder:junk");  // folders are there even when empty
  ASSERT_TRUE(junk.has_value());
  EXPECT_EQ(junk->title, "Junk");
  EXPECT_EQ(junk->action, "open");
  EXPECT_EQ(junk->group, "Mail folders");
  EXPECT_EQ(junk->kind, "Mail folder");
  EXPECT_FALSE(junk->icon.empty());

  // The entry title is the subject with its surrounding spaces trimmed: "  Launch plan  " gives
  // "Launch plan".
  auto entry = catalog.entry("mail.message:" + message_id_text(kept.id));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->title, "Launch plan");
  EXPECT_EQ(entry->action, "open");
  // The search text holds the subject, the sender's name and address, the body and the labels.
  for (const char* query : {"Launch plan", "Ada Example", "ada@example.test", "rollout order", "work q3"}) {
    auto hits = index.query(query);
    EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const MailSearchHit& h) { return h.message == kept.id; }))
        << query;
  }
  // "gone" appears only in the body of the trashed message, so an empty result shows that trashed
  // text is not searchable.
  EXPECT_TRUE(index.query("gone").empty());  // only the trashed message says it
  EXPECT_THAT(entry->payload, HasSubstr("\"thread_subject\":\"Launch plan\""));
  EXPECT_THAT(entry->payload, HasSubstr("\"folder\":\"inbox\""));
  // A subject of only spaces trims to nothing and gets the title "(no subject)".
  EXPECT_EQ(catalog.entry("mail.message:" + message_id_text(blank.id))->title, "(no subject)");
  EXPECT_FALSE(catalog.entry("mail.message:" + message_id_text(trashed.id)).has_value());
}

TEST_F(MailSearchIndexTest, RewritesOnlyAfterTheModelChanged) {
  MailMessage m = message("Coffee", "before the standup?", FolderRole::Inbox);
  model.upsert(m);
  ASSERT_EQ(index.refresh(model), std::nullopt);
  // Empty the catalogue behind the index's back: an unchanged model must not replace it again.
  ASSERT_TRUE(catalog.replace({}).has_value());
  EXPECT_EQ(index.refresh(model), std::nullopt);
  EXPECT_EQ(catalog.size(), 0u);

  // Marking the message read changes the model, so this refresh rewrites its entry and the payload
  // now reads "read":true.
  model.set_read(m.id, true);
  EXPECT_EQ(index.refresh(model), std::nullopt);
  EXPECT_THAT(catalog.entry("mail.message:" + message_id_text(m.id))->payload, HasSubstr("\"read\":true"));

  // A replaced record whose long body changed only in the middle, keeping its length, is noticed.
  MailMessage edited = m;
  // The edited word sits between two runs of 400 dots, so the start and end of the body stay the
  // same and only the middle changes.
  const std::string padding(400, '.');
  edited.text_body = padding + " zebrafish " + padding;
  model.upsert(edited);
  index.refresh(model);
  edited.text_body = padding + " platypus " + padding;
  model.upsert(edited);
  index.refresh(model);
  // After the second edit, only the new word may be found and the old one must be gone.
  EXPECT_EQ(index.query("platypus").size(), 1u);
  EXPECT_TRUE(index.query("zebrafish").empty());

  // Moving the message to Trash removes its entry, which leaves only the seven folder entries.
  model.set_folder(m.id, FolderRole::Trash);
  index.refresh(model);
  EXPECT_FALSE(catalog.entry("mail.message:" + message_id_text(m.id)).has_value());
  EXPECT_EQ(catalog.size(), 7u);
}

TEST_F(MailSearchIndexTest, FollowsRemovalsAndNewMessagesAnywhereInTheOrder) {
  std::vector<MailMessage> messages;
  for (const char* word : {"alpha", "bravo", "charlie", "delta"}) {
    messages.push_back(message(word, std::string(word) + " body", FolderRole::Inbox));
    model.upsert(messages.back());
  }
  ASSERT_EQ(index.refresh(model), std::nullopt);
  // One change in the middle of the order (removing bravo), one at the end (delta read) and one
  // new message (echo in Archive) are made before a single refresh.
  model.remove(messages[1].id);
  model.set_read(messages[3].id, true);
  MailMessage echo = message("echo", "echo body", FolderRole::Archive);
  model.upsert(echo);
  ASSERT_EQ(index.refresh(model), std::nullopt);
  // alpha, charlie, delta and echo remain beside the seven folders.
  EXPECT_EQ(catalog.size(), 7u + 4u);
  EXPECT_FALSE(catalog.entry("mail.message:" + message_id_text(messages[1].id)).has_value());
  EXPECT_THAT(catalog.entry("mail.message:" + message_id_text(messages[3].id))->payload, HasSubstr("\"read\":true"));
  EXPECT_EQ(index.query("echo").size(), 1u);
  EXPECT_EQ(index.query("charlie").size(), 1u);
}

TEST_F(MailSearchIndexTest, QueriesResolveToMessagesAndFolders) {
  MailMessage m = message("Spanning-tree notes", "gossip mesh", FolderRole::Inbox);
  model.upsert(m);
  // The second message, in Sent, shares no word with the query, so the message query must match
  // exactly one message.
  model.upsert(message("Unrelated", "nothing here", FolderRole::Sent));
  index.refresh(model);

  // The spaces around the query are trimmed before matching.
  auto hits = index.query("  gossip  ");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, MailSearchHit::Kind::Message);
  EXPECT_EQ(hits[0].message, m.id);

  // "junk" matches the Junk folder entry and no message.
  auto folders = index.query("junk");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].kind, MailSearchHit::Kind::Folder);
  EXPECT_EQ(folders[0].folder, FolderRole::Junk);

  EXPECT_TRUE(index.query("   ").empty());
}

TEST(MailSearchAddress, ResolvesOnlyMailAddresses) {
  // The id parses from the same lowercase text that the first valid address carries.
  const Uuid id = *Uuid::parse("0123abcd-0000-4000-8000-00000000beef");
  struct Case {
    std::string address;
    std::optional<MailSearchHit::Kind> kind;
  };
  // Only the lowercase id form and lowercase names of known folders resolve. Uppercase hex, a
  // malformed id, a capitalised or unknown folder name and any other prefix give std::nullopt.
  const std::vector<Case> cases = {
      {"mail.message:0123abcd-0000-4000-8000-00000000beef", MailSearchHit::Kind::Message},
      {"mail.message:0123ABCD-0000-4000-8000-00000000BEEF", std::nullopt},
      {"mail.message:not-an-id", std::nullopt},
      {"mail.folder:archive", MailSearchHit::Kind::Folder},
      {"mail.folder:Archive", std::nullopt},
      {"mail.folder:custom", std::nullopt},
      {"calendar.event:1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto hit = resolve_search_address(c.address);
    // Presence is compared first, so *c.kind is read only when both sides hold a value.
    ASSERT_EQ(hit.has_value(), c.kind.has_value()) << c.address;
    if (hit) {
      EXPECT_EQ(hit->kind, *c.kind) << c.address;
    }
  }
  EXPECT_EQ(resolve_search_address("mail.message:0123abcd-0000-4000-8000-00000000beef")->message, id);
  EXPECT_EQ(resolve_search_address("mail.folder:archive")->folder, FolderRole::Archive);
}

TEST(MailSearchFailure, RecordsTheErrorTextWhenTheCatalogueCannotBeReplaced) {
  // The process id keeps the folder apart from runs of other processes.
  auto dir = std::filesystem::temp_directory_path() / ("mail-search-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "catalog.sqlite";
  {
    auto opened = ui::SearchCatalog::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    ui::SearchCatalog catalog = std::move(*opened);
    MailSearchIndex index(catalog);
    MailboxModel model;
    model.upsert(message("First", "one", FolderRole::Inbox));
    ASSERT_EQ(index.refresh(model), std::nullopt);

    // Damage the database and its journal files under the open catalogue; the next replacement
    // must fail.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto file = path;
      file += suffix;
      if (!std::filesystem::exists(file)) continue;
      std::ofstream damage(file, std::ios::binary | std::ios::in | std::ios::out);
      std::string junk(64 * 1024, '\x5a');
      damage.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The new message changes the model, so refresh must try to replace the catalogue.
    model.upsert(message("Second", "two", FolderRole::Inbox));
    auto error = index.refresh(model);
    ASSERT_TRUE(error.has_value());
    // The error text starts with a fixed prefix followed by the underlying reason, and
    // status_error keeps the same text afterwards.
    EXPECT_THAT(*error, StartsWith("Mail search could not replace its catalogue: "));
    EXPECT_EQ(index.status_error(), error);
  }
  // The catalogue was closed when the inner scope ended, before its folder is removed.
  std::filesystem::remove_all(dir);
}

// After any mix of changes between refreshes, the catalogue kept up to date change by change
// holds exactly what a catalogue built afresh from the same model holds.
TEST(MailSearchIncremental, MatchesAFreshBuildOverRandomChanges) {
  const std::vector<std::string> words = {"otter", "heron", "lynx", "bison", "wren", "moose"};
  // Two fixed seeds make every run replay the same sequence of changes.
  for (unsigned seed = 1; seed <= 2; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_message = [&](Uuid id) {
      // A subject is a word and a number below 100, and a body is a word plus 0, 50 or 100 'x'.
      // The folder is one of the seven roles, picked from 0 to 6, and the labels are a single
      // word.
      MailMessage m = message(words[pick(words.size())] + " " + std::to_string(pick(100)),
                              words[pick(words.size())] + " body " + std::string(pick(3) * 50, 'x'),
                              static_cast<FolderRole>(pick(7)));
      m.id = id;
      m.labels = {words[pick(words.size())]};
      return m;
    };
    ui::SearchCatalog catalog = std::move(ui::SearchCatalog::in_memory().value());
    MailSearchIndex index(catalog);
    MailboxModel model;
    // Only ids at even positions exist at first, so later changes also reach ids that are absent
    // from the model.
    std::vector<Uuid> ids(30);
    for (auto& id : ids) id = Uuid::v4();
    for (std::size_t i = 0; i < ids.size(); i += 2) model.upsert(random_message(ids[i]));
    for (int step = 0; step < 70; ++step) {
      const Uuid& id = ids[pick(ids.size())];
      // Values 0 to 5 change the model, while 6 and 7 leave it as it is.
      switch (pick(8)) {
        case 0: model.upsert(random_message(id)); break;
        case 1: model.set_read(id, pick(2) == 0); break;
        case 2: model.toggle_star(id); break;
        case 3: model.set_folder(id, pick(2) == 0 ? FolderRole::Trash : FolderRole::Archive); break;
        case 4: model.remove(id); break;
        // The copy is made before set_read, so assigning it back discards the read mark and keeps
        // only the toggled star.
        case 5: {  // the model is replaced by a copy that went its own way
          MailboxModel copy = model;
          copy.toggle_star(id);
          model.set_read(id, true);
          model = copy;
          break;
        }
        default: break;
      }
      // About one step in three skips the refresh, so several changes build up before the next
      // one.
      if (pick(3) == 0) continue;  // changes pile up between refreshes
      ASSERT_EQ(index.refresh(model), std::nullopt);

      // A catalogue built from nothing with the same model serves as the reference for each step.
      ui::SearchCatalog fresh_catalog = std::move(ui::SearchCatalog::in_memory().value());
      MailSearchIndex fresh(fresh_catalog);
      ASSERT_EQ(fresh.refresh(model), std::nullopt);
      // The size comparison also covers the folder entries. After it come per-id presence, title
      // and payload, then per-word query results compared as sets, so their order does not matter.
      ASSERT_EQ(catalog.size(), fresh_catalog.size()) << "seed " << seed << " step " << step;
      for (const auto& message_id : ids) {
        const std::string address = "mail.message:" + message_id_text(message_id);
        auto kept = catalog.entry(address);
        auto built = fresh_catalog.entry(address);
        ASSERT_EQ(kept.has_value(), built.has_value()) << "seed " << seed << " step " << step;
        if (kept) {
          EXPECT_EQ(kept->title, built->title);
          EXPECT_EQ(kept->payload, built->payload);
        }
      }
      for (const auto& word : words) {
        auto a = catalog.query_all(word);
        auto b = fresh_catalog.query_all(word);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(std::set<std::string>(a->begin(), a->end()), std::set<std::string>(b->begin(), b->end()))
            << "seed " << seed << " step " << step << " " << word;
      }
    }
  }
}

}  // namespace
}  // namespace vemo::mail
