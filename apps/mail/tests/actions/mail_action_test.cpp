/*
 * Tests the mail action and operation JSON codecs, the cleaning helpers for message ids and free
 * text, and the application of actions to a MailDocument kept in an in-memory qdoc store. Encoding
 * writes variants without fields as bare strings and the others as one-key objects, and decoding
 * reads those back, along with arrays of field values. Decoding reports failures as exact
 * sentences, and the tests compare those sentences word for word. The ApplyActionTest fixture
 * starts from three present Inbox messages. Its tests check that ids and texts are cleaned and
 * capped before they change anything, that a refused action leaves the document as it was, and
 * that a whole action counts as one change.
 */
#include "actions/mail_action.hpp"

#include <gtest/gtest.h>

#include "actions/action_registry.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

using A = MailAction;
using O = MailOperation;

// Pads n to twelve digits in the last group of a UUID-shaped text, so id_text(7) gives
// "00000000-0000-4000-8000-000000000007". The 40-byte buffer holds the 36 characters plus the
// terminator, and each n below 10^12 gives a distinct id.
std::string id_text(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A CRLF calendar text with METHOD:REQUEST; SaveDraft keeps it byte for byte, while the bare
// two-line calendar in SaveDraftCleansEveryField is stored as nullopt.
const std::string kInvitation =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(MailActionJson, WritesBareNamesAndOneKeyObjects) {
  // Fields are written in declaration order, and SaveDraft omits its nullopt html_body and
  // calendar_ics entirely, so attachments comes right after body.
  const std::pair<MailAction, std::string_view> cases[] = {
      {{A::DiscardDraft{}}, R"("DiscardDraft")"},
      {{A::SetRead{{"a", "b"}, true}}, R"({"SetRead":{"ids":["a","b"],"read":true}})"},
      {{A::SetStarred{{"a"}, false}}, R"({"SetStarred":{"ids":["a"],"starred":false}})"},
      {{A::Move{{"a"}, "archive"}}, R"({"Move":{"ids":["a"],"folder":"archive"}})"},
      {{A::Purge{{}}}, R"({"Purge":{"ids":[]}})"},
      {{A::AddLabel{{"a"}, "x"}}, R"({"AddLabel":{"ids":["a"],"label":"x"}})"},
      {{A::RemoveLabel{{"a"}, "x"}}, R"({"RemoveLabel":{"ids":["a"],"label":"x"}})"},
      {{A::CreateFolder{"f", "F"}}, R"({"CreateFolder":{"id":"f","name":"F"}})"},
      {{A::RenameFolder{"f", "G"}}, R"({"RenameFolder":{"id":"f","name":"G"}})"},
      {{A::DeleteFolder{"f"}}, R"({"DeleteFolder":{"id":"f"}})"},
      {{A::SaveDraft{{"t", "", "", "s", "b", std::nullopt, std::nullopt, {}}}},
       R"({"SaveDraft":{"to":"t","cc":"","bcc":"","subject":"s","body":"b","attachments":[]}})"},
  };
  // Each case checks both directions: the encoder must produce this exact text, and decoding that
  // text must give back an equal value. The ASSERT stops before `back` is dereferenced when
  // decoding fails.
  for (const auto& [action, json] : cases) {
    EXPECT_EQ(encode_mail_action(action), json);
    auto back = decode_mail_action(json);
    ASSERT_TRUE(back) << json << ": " << back.error().message;
    EXPECT_EQ(*back, action) << json;
  }
}

// Operations follow the same shape rules as actions; the SaveAttachment index is written as a bare
// JSON number.
TEST(MailOperationJson, RoundTripsEveryVariant) {
  const std::pair<MailOperation, std::string_view> cases[] = {
      {{O::ComposeNew{}}, R"("ComposeNew")"},
      {{O::RefreshCurrentFolder{}}, R"("RefreshCurrentFolder")"},
      {{O::RevealDraft{}}, R"("RevealDraft")"},
      {{O::RevealFolder{"inbox"}}, R"({"RevealFolder":{"folder":"inbox"}})"},
      {{O::RevealAccount{"acc"}}, R"({"RevealAccount":{"id":"acc"}})"},
      {{O::RevealMessage{"m"}}, R"({"RevealMessage":{"id":"m"}})"},
      {{O::InspectMessage{"m"}}, R"({"InspectMessage":{"id":"m"}})"},
      {{O::Reply{"m"}}, R"({"Reply":{"id":"m"}})"},
      {{O::ReplyAll{"m"}}, R"({"ReplyAll":{"id":"m"}})"},
      {{O::Forward{"m"}}, R"({"Forward":{"id":"m"}})"},
      {{O::SaveAttachment{"m", 2}}, R"({"SaveAttachment":{"message_id":"m","index":2}})"},
      {{O::PrepareCalendarInvitation{"a@x", "S", "B", "ICS"}},
       R"({"PrepareCalendarInvitation":{"to":"a@x","subject":"S","body":"B","calendar_ics":"ICS"}})"},
  };
  for (const auto& [operation, json] : cases) {
    EXPECT_EQ(encode_mail_operation(operation), json);
    auto back = decode_mail_operation(json);
    ASSERT_TRUE(back) << json << ": " << back.error().message;
    EXPECT_EQ(*back, operation) << json;
  }
}

// The reader is more lenient than the writer. An array gives the fields by position, object keys
// may come in any order, an unknown key ("why") is skipped, and a variant without fields also
// accepts null. A five-element SaveDraft array fills the five text fields and leaves the rest at
// their defaults.
TEST(MailActionJson, ReadsArraysUnitObjectsAndIgnoresUnknownKeys) {
  const std::pair<std::string_view, MailAction> cases[] = {
      {R"({"SetRead":[["a"],true]})", {A::SetRead{{"a"}, true}}},
      {R"({"SetRead":{"read":false,"ids":["a"],"why":"x"}})", {A::SetRead{{"a"}, false}}},
      {R"({"DiscardDraft":null})", {A::DiscardDraft{}}},
      {R"({"SaveDraft":["t","c","b","s","body"]})", {A::SaveDraft{{"t", "c", "b", "s", "body", {}, {}, {}}}}},
  };
  for (const auto& [json, action] : cases) {
    auto r = decode_mail_action(json);
    ASSERT_TRUE(r) << json << ": " << r.error().message;
    EXPECT_EQ(*r, action);
  }
  // The positional array form also works for operations: ["m",3] fills message_id and index in
  // that order.
  auto op = decode_mail_operation(R"({"SaveAttachment":["m",3]})");
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, (MailOperation{O::SaveAttachment{"m", 3}}));
}

// The top-level type is checked first, then the key count, then the variant name, and then each
// field. Both an empty map and a map with two variant keys give the same single-key sentence. A
// bare string naming a variant that has fields is rejected as a unit variant.
TEST(MailActionJson, RejectsWithTheReadersExpectations) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5", "invalid type: integer, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"SetRead":{"ids":[],"read":true},"Purge":{"ids":[]}})", "invalid value: map, expected map with a single key"},
      {R"("Archive")",
       "unknown variant `Archive`, expected one of `SetRead`, `SetStarred`, `Move`, `Purge`, `AddLabel`, "
       "`RemoveLabel`, `CreateFolder`, `RenameFolder`, `DeleteFolder`, `SaveDraft` or `DiscardDraft`"},
      {R"({"SetRead":{"ids":["a"]}})", "missing field `read`"},
      {R"({"SetRead":{"read":true}})", "missing field `ids`"},
      {R"({"SetRead":{"ids":"a","read":true}})", "invalid type for `ids`: expected an array of strings"},
      {R"({"SetRead":{"ids":[1],"read":true}})", "invalid type for `ids`: expected an array of strings"},
      {R"({"SetRead":{"ids":[],"read":true,"read":false}})", "duplicate field `read`"},
      {R"("SetRead")", "invalid type: unit variant, expected the fields of `SetRead`"},
      {R"({"DiscardDraft":{}})", "invalid type: DiscardDraft takes no fields"},
      {R"({"SaveDraft":{"to":""}})", "missing field `cc`"},
      {R"({"Move":[["a"],"archive","extra"]})", "invalid length 3, expected at most 2 values"},
  };
  for (const auto& [json, sentence] : cases) {
    auto r = decode_mail_action(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message, sentence) << json;
  }
  // The index is read as an unsigned 64-bit number, so -1 fails with the full range in the
  // sentence.
  EXPECT_EQ(decode_mail_operation(R"({"SaveAttachment":{"message_id":"m","index":-1}})").error().message,
            "invalid value for `index`: expected a number from 0 to 18446744073709551615");
  EXPECT_EQ(decode_mail_operation(R"({"Reply":{}})").error().message, "missing field `id`");
}

// Surrounding spaces are trimmed, and then blank, over-long and repeated ids are dropped, keeping
// the first occurrence. Here the padded id and the exact id collapse into one entry. Because 128
// characters pass and 200 do not, the limit lies somewhere in between.
TEST(ActionCleaning, MessageIds) {
  const std::string id = id_text(1);
  EXPECT_EQ(clean_message_ids({"  " + id + " ", id, "", "   ", std::string(200, 'x')}), std::vector<std::string>{id});
  EXPECT_EQ(clean_message_ids({std::string(128, 'y')}).size(), 1u);
  // Length counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "é";
  // 128 "é" take 256 bytes yet still pass, because the limit counts characters.
  EXPECT_EQ(clean_message_ids({accented}).size(), 1u);
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(id_text(i));
  many.insert(many.begin(), id_text(0));  // a repeat does not use up a place
  // The list has 301 entries with id_text(0) twice. After the repeat is dropped, the first 256
  // distinct ids are kept, id_text(0) through id_text(255), so the list ends at id_text(255).
  auto cleaned = clean_message_ids(many);
  ASSERT_EQ(cleaned.size(), 256u);
  EXPECT_EQ(cleaned.back(), id_text(255));
}

// Each row covers one rule. The limit counts characters, and a single-line result loses every
// control character, including line breaks, which joins "Line" and "one". Multi-line keeps tab, CR
// and LF inside the text, but still trims leading and trailing line feeds. Unicode spaces are
// trimmed only at the ends. In the last row, each of the two leftover bytes of the cut-off
// sequence becomes its own U+FFFD.
TEST(ActionCleaning, BoundedText) {
  struct Row {
    std::string in;
    std::size_t limit;
    bool multi_line;
    std::string out;
  };
  const Row rows[] = {
      {"  Plan  ", 10, false, "Plan"},
      {"Line\none", 20, false, "Lineone"},
      {"Line\r\n\tone", 20, true, "Line\r\n\tone"},
      {" \x01 \x7f \t ", 20, false, ""},
      {"a\xc2\x85" "b\xc2\x9f" "c", 20, false, "abc"},  // C1 controls
      {"\xc2\xa0 x \xe3\x80\x80", 20, false, "x"},       // Unicode spaces trim
      {"abcdef", 3, false, "abc"},
      {"ééééé", 2, false, "éé"},
      {"a\xff" "b", 10, false, "a\xef\xbf\xbd" "b"},  // invalid UTF-8 becomes U+FFFD
      {"\n\nbody\n\n", 100, true, "body"},
      {"x \xe2\x80\x83\xe2\x80\xa8", 10, false, "x"},   // trailing U+2003, U+2028
      {"x\xe2\x80", 10, false, "x\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence kept as U+FFFD
  };
  for (const auto& row : rows) EXPECT_EQ(bounded_text(row.in, row.limit, row.multi_line), row.out) << row.in;
}

// `store` is declared before `doc`, so it is constructed first, and the MailDocument wraps an
// existing store. apply_mail_action writes to the store, and `doc` sees those writes.
class ApplyActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      doc.mark_present(id_text(i));
      doc.set_folder(id_text(i), FolderRole::Inbox);
    }
  }
  // Wraps the bare variant in a MailAction, so each test can pass a variant such as A::SetRead
  // directly.
  Result<void> apply(MailAction::Value v) { return apply_mail_action(MailAction{std::move(v)}, store); }

  qdoc::Document store = qdoc::Document::in_memory("replica-a");
  MailDocument doc{store};
};

// The padded copy and the exact id clean to the same id, so only id_text(1) is marked read. The
// blank, over-long and absent ids are skipped without failing the action.
TEST_F(ApplyActionTest, FlagsTouchOnlyCleanedPresentIds) {
  const std::string id = id_text(1);
  ASSERT_TRUE(apply(A::SetRead{{"  " + id + "  ", id, "", std::string(200, 'a'), id_text(99)}, true}));
  EXPECT_EQ(doc.get_read(id), true);
  EXPECT_EQ(doc.get_read(id_text(0)), std::nullopt);
  EXPECT_FALSE(doc.is_present(id_text(99)));  // not present: skipped, not created
  EXPECT_FALSE(doc.is_present(std::string(200, 'a')));

  // Move takes a folder-role name. "archive" is accepted, while "Receipts" and "Trash" as written
  // here leave the message where it was, and the action still succeeds.
  ASSERT_TRUE(apply(A::Move{{id}, "archive"}));
  EXPECT_EQ(doc.get_folder(id), FolderRole::Archive);
  ASSERT_TRUE(apply(A::Move{{id}, "Receipts"}));  // not a role: ignored
  ASSERT_TRUE(apply(A::Move{{id}, "Trash"}));
  EXPECT_EQ(doc.get_folder(id), FolderRole::Archive);
}

// Only the first 256 ids in list order are changed: ids[255] becomes starred and ids[256] keeps no
// starred value at all.
TEST_F(ApplyActionTest, AtMost256IdsChange) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(id_text(1000 + i));
    doc.mark_present(ids.back());
  }
  ASSERT_TRUE(apply(A::SetStarred{ids, true}));
  EXPECT_EQ(doc.get_starred(ids[255]), true);
  EXPECT_EQ(doc.get_starred(ids[256]), std::nullopt);
}

// Purge is all or nothing. It is refused for an empty list, for ids that clean to nothing, when
// one id is outside Trash, and when one id is absent, and in each of these cases no message is
// withdrawn.
TEST_F(ApplyActionTest, PurgeNeedsEveryIdPresentInTrash) {
  doc.set_folder(id_text(0), FolderRole::Trash);
  doc.set_folder(id_text(1), FolderRole::Trash);
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"  ", ""},
      {id_text(0), id_text(2)},   // one is in Inbox
      {id_text(0), id_text(77)},  // one is not present
  };
  for (const auto& ids : refused) {
    auto r = apply(A::Purge{ids});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "every message must still be present in Trash before permanent deletion");
    EXPECT_FALSE(doc.is_withdrawn(id_text(0)));
  }
  // Once purged, messages count as withdrawn and no longer as present, so purging id_text(0) again
  // fails the presence rule.
  ASSERT_TRUE(apply(A::Purge{{id_text(0), id_text(1)}}));
  EXPECT_TRUE(doc.is_withdrawn(id_text(0)));
  EXPECT_TRUE(doc.is_withdrawn(id_text(1)));
  EXPECT_FALSE(apply(A::Purge{{id_text(0)}}));  // already purged: no longer present
}

// Labels are cut to 128 characters. A label made only of spaces and control characters cleans to
// nothing and adds no label. RemoveLabel cleans its label the same way, so a padded 200-character
// label matches the stored 128-character one.
TEST_F(ApplyActionTest, LabelsAndFoldersAreCut) {
  const std::string id = id_text(2);
  ASSERT_TRUE(apply(A::AddLabel{{id}, std::string(200, 'l')}));
  EXPECT_EQ(doc.get_labels(id), std::vector<std::string>{std::string(128, 'l')});
  ASSERT_TRUE(apply(A::AddLabel{{id}, " \x01\x02 "}));
  EXPECT_EQ(doc.get_labels(id).size(), 1u);
  ASSERT_TRUE(apply(A::RemoveLabel{{id}, "  " + std::string(200, 'l')}));
  EXPECT_TRUE(doc.get_labels(id).empty());

  // Folder names are cut to 96 characters. An id of 129 characters, a blank name and renaming an
  // unknown id each succeed without changing anything, and the rename's name is cleaned like the
  // others.
  ASSERT_TRUE(apply(A::CreateFolder{"f1", std::string(97, 'n')}));
  EXPECT_EQ(doc.custom_folder_entries(), (std::vector<MailFolder>{{"f1", std::string(96, 'n')}}));
  ASSERT_TRUE(apply(A::CreateFolder{std::string(129, 'i'), "Name"}));
  ASSERT_TRUE(apply(A::CreateFolder{"f2", " \n "}));
  ASSERT_TRUE(apply(A::RenameFolder{"f1", " Bills\n"}));
  ASSERT_TRUE(apply(A::RenameFolder{"f9", "Ghost"}));
  EXPECT_EQ(doc.custom_folder_entries(), (std::vector<MailFolder>{{"f1", "Bills"}}));
  ASSERT_TRUE(apply(A::DeleteFolder{"f1"}));
  EXPECT_TRUE(doc.custom_folders().empty());
}

// Each field is cleaned by its own rule. "to" and "subject" are cleaned as single lines, which
// joins "Plan" and "for Monday". The body is cleaned as multi-line text, keeping its line feed and
// tab but losing the bell character. The HTML body is trimmed. The bare calendar becomes nullopt,
// and the attachment whose key is "bad" is dropped.
TEST_F(ApplyActionTest, SaveDraftCleansEveryField) {
  DraftData draft;
  draft.to = "  ann@example.org\n";
  draft.subject = "Plan\r\nfor Monday";
  draft.body = "Hello\n\tteam\x07";
  draft.html_body = "<p>Hello</p>\n";
  draft.calendar_ics = "BEGIN:VCALENDAR\nEND:VCALENDAR\n";
  draft.attachments = {{"bad", "a.pdf", "application/pdf", 1}};
  ASSERT_TRUE(apply(A::SaveDraft{draft}));
  const DraftData stored = doc.load_draft();
  EXPECT_EQ(stored.to, "ann@example.org");
  EXPECT_EQ(stored.subject, "Planfor Monday");
  EXPECT_EQ(stored.body, "Hello\n\tteam");
  EXPECT_EQ(stored.html_body, "<p>Hello</p>");
  EXPECT_EQ(stored.calendar_ics, std::nullopt);
  EXPECT_TRUE(stored.attachments.empty());

  draft.calendar_ics = kInvitation;
  ASSERT_TRUE(apply(A::SaveDraft{draft}));
  EXPECT_EQ(doc.load_draft().calendar_ics, kInvitation);

  // DiscardDraft leaves a draft equal to a default-constructed DraftData.
  ASSERT_TRUE(apply(A::DiscardDraft{}));
  EXPECT_EQ(doc.load_draft(), DraftData{});
}

TEST_F(ApplyActionTest, SaveDraftDropsControlAndBidiCharactersFromAttachmentNames) {
  const std::string key = "mail-attachment:blake3:" + std::string(64, 'a');
  const std::string other = "mail-attachment:blake3:" + std::string(64, 'b');
  DraftData draft;
  const std::string third = "mail-attachment:blake3:" + std::string(64, 'c');
  // Filenames and MIME types are cleaned as single lines. CR, LF, DEL and the two-byte C1 sequence
  // are removed and the ends trimmed, so the header-like text stays on the same line. The second
  // name is all control characters, and its attachment is dropped.
  draft.attachments = {{key, " in\r\nX-Injected: 1\x7f.pdf\xC2\x9B ", "application/pdf\r\nX-Injected: 1", 5},
                       {other, "\r\n\t", "text/plain", 5},
                       {third, "invoice\xE2\x80\xAE" "fdp.exe", "application/octet-stream", 5}};
  ASSERT_TRUE(apply(A::SaveDraft{draft}));
  const DraftData stored = doc.load_draft();
  ASSERT_EQ(stored.attachments.size(), 2u);  // a name made only of control characters is no name
  EXPECT_EQ(stored.attachments[0].filename, "inX-Injected: 1.pdf");
  EXPECT_EQ(stored.attachments[0].mime, "application/pdfX-Injected: 1");
  EXPECT_EQ(stored.attachments[1].filename, "invoicefdp.exe");  // shown with its real extension
}

// Marking three messages read raises this replica's version counter by exactly one, not once per
// message.
TEST_F(ApplyActionTest, AnActionIsOneChangeInTheDocument) {
  const auto before = store.version();
  ASSERT_TRUE(apply(A::SetRead{{id_text(0), id_text(1), id_text(2)}, true}));
  const auto after = store.version();
  EXPECT_EQ(after.at(store.actor()), before.at(store.actor()) + 1);
}

// The registry picks the decoder by kind: the literal "mail.action" has to name the kind
// registered as kMailActionKind for the payload to reach apply_mail_action.
TEST_F(ApplyActionTest, TheActionRegistryDecodesAndAppliesPayloads) {
  actions::ActionRegistry registry;
  registry.register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action, apply_mail_action);
  const std::string payload = encode_mail_action({A::SetStarred{{id_text(1)}, true}});
  ASSERT_TRUE(registry.apply({"mail.action", payload}, store));
  EXPECT_EQ(doc.get_starred(id_text(1)), true);

  // id_text(1) is still in Inbox, so Purge is refused with its sentence. An unknown variant name
  // fails at decoding.
  auto refused = registry.apply({"mail.action", encode_mail_action({A::Purge{{id_text(1)}}})}, store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kPurgeRefused);
  EXPECT_FALSE(registry.apply({"mail.action", R"({"Nope":{}})"}, store));
}

}  // namespace
}  // namespace vemo::mail
