#include "state/apply_document.hpp"

#include <gtest/gtest.h>

#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

MailMessage message(std::string_view message_id, FolderRole folder = FolderRole::Inbox) {
  MailMessage m;
  m.message_id = std::string(message_id);
  m.id = message_id_from_header(message_id);
  m.folder = folder;
  return m;
}

std::string text(std::string_view message_id) { return message_id_text(message_id_from_header(message_id)); }

class ApplyDocumentTest : public ::testing::Test {
 protected:
  qdoc::Document store = qdoc::Document::in_memory("replica-a");
  MailDocument doc{store};
  MailboxModel model;
};

TEST_F(ApplyDocumentTest, LocalValuesWinAndLabelsAreCopied) {
  auto m = message("m1");
  m.read = true;
  doc.seed_from_message(m);
  model.upsert(m);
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
  EXPECT_GT(model.revision(), before);

  // Nothing new: no bump.
  const auto settled = model.revision();
  apply_to_model(doc, model);
  EXPECT_EQ(model.revision(), settled);
}

TEST_F(ApplyDocumentTest, PurgedAndWithdrawnMessagesLeaveTheModel) {
  for (auto id : {"gone", "kept", "unknown-to-doc"}) model.upsert(message(id));
  doc.mark_present(text("gone"));
  doc.mark_present(text("kept"));
  doc.purge(text("gone"));
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("gone")), nullptr);
  EXPECT_NE(model.find(message_id_from_header("kept")), nullptr);
  EXPECT_NE(model.find(message_id_from_header("unknown-to-doc")), nullptr);
  EXPECT_EQ(model.order().size(), 2u);

  // The server listing it again changes nothing.
  doc.seed_from_message(message("gone"));
  model.upsert(message("gone"));
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("gone")), nullptr);
}

TEST_F(ApplyDocumentTest, InvalidFolderValuesAreIgnored) {
  model.upsert(message("m1", FolderRole::Sent));
  auto flags = *store.map_put_object(qdoc::ObjId::root(), "flags", qdoc::ObjType::map);
  auto entry = *store.map_put_object(flags, text("m1"), qdoc::ObjType::map);
  ASSERT_TRUE(store.map_put(entry, "folder", "Inbox"));
  ASSERT_TRUE(store.map_put(entry, "read", "true"));
  const auto before = model.revision();
  apply_to_model(doc, model);
  EXPECT_EQ(model.find(message_id_from_header("m1"))->folder, FolderRole::Sent);
  EXPECT_FALSE(model.find(message_id_from_header("m1"))->read);
  EXPECT_EQ(model.revision(), before);
}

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
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_TRUE(model.find(message_id_from_header("m1"))->read);

  model = MailboxModel();  // a fresh model is a change too
  model.upsert(message("m1"));
  EXPECT_TRUE(applier.apply(doc, model));
  EXPECT_TRUE(model.find(message_id_from_header("m1"))->read);
}

}  // namespace
}  // namespace vemo::mail
