/*
 * Checks that apply_to_model and DocumentApplier carry the per-message state a MailDocument holds
 * onto a MailboxModel: read, starred, folder, labels, and presence and purge marks. The fixture
 * pairs an in-memory qdoc store, a MailDocument over that store, and an empty model. Each test
 * edits the document or the model, applies, and then inspects the model's records and its
 * revision. The last test drives random edits, replica merges and server updates, and requires the
 * applier's incremental passes to leave a model equal to one updated only by full passes.
 */
#include "state/apply_document.hpp"

#include <gtest/gtest.h>

#include <random>

#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

// Derives id from the header text, so a later lookup with the same string finds this message in
// the model.
MailMessage message(std::string_view message_id, FolderRole folder = FolderRole::Inbox) {
  MailMessage m;
  m.message_id = std::string(message_id);
  m.id = message_id_from_header(message_id);
  m.folder = folder;
  return m;
}

// The document keys its entries by the id's text form, not by the header string; text("m1") yields
// the key that set_read and the other setters expect.
std::string text(std::string_view message_id) { return message_id_text(message_id_from_header(message_id)); }

class ApplyDocumentTest : public ::testing::Test {
 protected:
  qdoc::Document store = qdoc::Document::in_memory("replica-a");
  // Built from store, which must already exist; member declaration order constructs store first.
  MailDocument doc{store};
  MailboxModel model;
};

TEST_F(ApplyDocumentTest, LocalValuesWinAndLabelsAreCopied) {
  auto m = message("m1");
  m.read = true;
  doc.seed_from_message(m);
  model.upsert(m);
  // The document's read=false must override the read=true the message was seeded with.
  doc.set_read(text("m1"), false);
  doc.set_starred(text("m1"), true);
  doc.set_folder(text("m1"), FolderRole::Archive);
  doc.add_label(text("m1"), "work");

  const auto before = model.revision();
  apply_to_model(doc, model);
  const MailMessage& applied = *model.find(m.id);
  EXPECT_FALSE(applied.read);
  EXPECT_TRUE(applied.starred);
  EXPECT_EQ(applied.folder, FolderRole::Archive);
  EXPECT_EQ(applied.labels, std::vector<std::string>{"work"});
  // Applying values that differ from the record must raise the revision.
  EXPECT_GT(model.revision(), before);

  // Nothing new: no bump.
  const auto settled = model.revision();
  apply_to_model(doc, model);
  EXPECT_EQ(model.revision(), settled);
}

TEST_F(ApplyDocumentTest, PurgedAndWithdrawnMessagesLeaveTheModel) {
  // "unknown-to-doc" is never marked present or seeded, so the document has no entry for it and
  // the apply must leave it alone.
  for (auto id : {"gone", "kept", "unknown-to-doc"}) model.upsert(message(id));
  doc.mark_present(text("gone"));
  doc.mark_present(text("kept"));
  doc.purge(text("gone"));
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("gone")), nullptr);
  EXPECT_NE(model.find(message_id_from_header("kept")), nullptr);
  EXPECT_NE(model.find(message_id_from_header("unknown-to-doc")), nullptr);
  // Only "gone" leaves, so two of the three records remain.
  EXPECT_EQ(model.order().size(), 2u);

  // The server listing it again changes nothing.
  doc.seed_from_message(message("gone"));
  // The model gets "gone" back, but the purge held in the document still wins on the next apply.
  model.upsert(message("gone"));
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("gone")), nullptr);
}

TEST_F(ApplyDocumentTest, InvalidFolderValuesAreIgnored) {
  model.upsert(message("m1", FolderRole::Sent));
  // Writes raw entries straight into the store under "flags" with plain strings as values,
  // bypassing MailDocument's setters; the dereference assumes each put succeeds.
  auto flags = *store.map_put_object(qdoc::ObjId::root(), "flags", qdoc::ObjType::map);
  auto entry = *store.map_put_object(flags, text("m1"), qdoc::ObjType::map);
  ASSERT_TRUE(store.map_put(entry, "folder", "Inbox"));
  ASSERT_TRUE(store.map_put(entry, "read", "true"));
  const auto before = model.revision();
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("m1"))->folder, FolderRole::Sent);
  EXPECT_FALSE(model.find(message_id_from_header("m1"))->read);
  // Neither string value was taken, so the record is untouched and the revision stays where it
  // was.
  EXPECT_EQ(model.revision(), before);
}

// apply reports true when it ran a pass and false when it found nothing new to apply.
TEST_F(ApplyDocumentTest, ApplierSkipsOnlyWhileNothingChanged) {
  DocumentApplier applier;
  model.upsert(message("m1"));
  doc.seed_from_message(message("m1"));
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_FALSE(applier.apply(doc, model));

  doc.set_read(text("m1"), true);  // the document changed
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_TRUE(model.find(message_id_from_header("m1"))->read);
  EXPECT_FALSE(applier.apply(doc, model));

  model.upsert(message("m1"));  // the server's copy replaced the model's (read = false)
  // The document is unchanged, but the model's record was replaced, so the pass runs and restores
  // read=true.
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_TRUE(model.find(message_id_from_header("m1"))->read);

  model = MailboxModel();  // a fresh model is a change too
  model.upsert(message("m1"));
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_TRUE(model.find(message_id_from_header("m1"))->read);
}

// The applier's incremental passes leave the model exactly as full passes do, whatever mix of
// document edits, merges from another replica, server updates and removals comes between them.
TEST_F(ApplyDocumentTest, IncrementalPassesMatchFullPassesOverRandomEdits) {
  constexpr std::size_t kIds = 30;
  const std::vector<std::string> labels = {"work", "home", "later"};
  // Ten fixed seeds make every failure reproducible from the seed and step printed below.
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    qdoc::Document local = qdoc::Document::in_memory("local");
    qdoc::Document remote = qdoc::Document::in_memory("remote");
    // Two replicas are used, but only ldoc is ever applied, so rdoc's edits reach the models only
    // through the merges of case 9.
    MailDocument ldoc(local), rdoc(remote);
    MailboxModel incremental, full;
    std::vector<MailMessage> server(kIds);
    for (std::size_t i = 0; i < kIds; ++i) {
      // Folder roles are drawn from the seven enum values 0 to 6.
      server[i] = message("m" + std::to_string(i), static_cast<FolderRole>(pick(7)));
      server[i].date = static_cast<std::int64_t>(i);
    }
    // Only even-numbered messages start in the model and the document; odd-numbered ones enter
    // through case 6.
    for (std::size_t i = 0; i < kIds; i += 2) {
      incremental.upsert(server[i]);
      ldoc.seed_from_message(server[i]);
    }
    // Both models start identical; from here on, full gets only full passes and incremental only
    // the applier's passes.
    full = incremental;
    DocumentApplier applier;
    for (int step = 0; step < 200; ++step) {
      const std::size_t i = pick(kIds);
      const std::string id = message_id_text(server[i].id);
      // One edit in four goes to the remote replica.
      MailDocument& d = pick(4) == 0 ? rdoc : ldoc;
      switch (pick(12)) {
        case 0: d.set_read(id, pick(2) == 0); break;
        case 1: d.set_starred(id, pick(2) == 0); break;
        case 2: d.set_folder(id, static_cast<FolderRole>(pick(7))); break;
        case 3: d.add_label(id, labels[pick(labels.size())]); break;
        case 4: d.remove_label(id, labels[pick(labels.size())]); break;
        case 5:
          // Only a quarter of these picks purge.
          if (pick(4) == 0) d.purge(id);
          break;
        case 6: {  // the server reports the message (again), with its own flags
          MailMessage m = server[i];
          m.read = pick(2) == 0;
          m.starred = pick(2) == 0;
          d.seed_from_message(m);
          // Server reports reach both models the same way, so any divergence can only come from
          // the two apply paths.
          incremental.upsert(m);
          full.upsert(m);
          break;
        }
        case 7:
          incremental.remove(server[i].id);
          full.remove(server[i].id);
          break;
        case 8: {
          const FolderRole role = static_cast<FolderRole>(pick(7));
          incremental.set_folder(server[i].id, role);
          full.set_folder(server[i].id, role);
          break;
        }
        case 9: {  // exchange with the other replica, sometimes everything again
          qdoc::Document& from = pick(2) == 0 ? remote : local;
          qdoc::Document& to = &from == &local ? remote : local;
          // Merging since to.version() sends only what the target lacks; an empty VersionVector
          // resends the whole history, which must merge without effect.
          ASSERT_TRUE(to.merge(from.changes_since(pick(2) == 0 ? to.version() : qdoc::VersionVector{})));
          break;
        }
        case 10:
          if (pick(10) == 0) {
            // Puts a new map object at the root's "flags" key in the local store while other
            // entries already exist.
            ASSERT_TRUE(local.map_put_object(qdoc::ObjId::root(), "flags", qdoc::ObjType::map));
          }
          break;
        default: break;  // a frame with nothing new
      }
      if (pick(3) == 0) continue;  // changes pile up between passes
      // The applier's return value is ignored; only the resulting model state is compared.
      applier.apply(ldoc, incremental);
      apply_to_model(ldoc, full);
      ASSERT_EQ(incremental.order(), full.order()) << "seed " << seed << " step " << step;
      for (const auto& mid : full.order()) {
        ASSERT_EQ(*incremental.find(mid), *full.find(mid)) << "seed " << seed << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace vemo::mail
