/*
 * Pins down the mail record helpers with table-driven cases. Folder roles map both ways between
 * enum value, key, title and default mailbox. Message-IDs are hashed from the header text once
 * blanks and angle brackets are stripped, with a random version-4 id when nothing is left.
 * Subjects lose any leading chain of reply and forward prefixes, and summarize flattens a message
 * into its list summary.
 */
#include "doc/mail_records.hpp"

#include <gtest/gtest.h>

namespace vemo::mail {
namespace {

TEST(FolderRole, KeysTitlesAndMailboxesFollowTheFixedOrder) {
  struct Row {
    FolderRole role;
    int value;
    std::string_view key, title, mailbox;
  };
  // Starred has no mailbox of its own and defaults to INBOX. Each row's value also indexes
  // kFolderRoles, so the rows must stay in enum order.
  const Row rows[] = {
      {FolderRole::Inbox, 0, "inbox", "Inbox", "INBOX"},       {FolderRole::Starred, 1, "starred", "Starred", "INBOX"},
      {FolderRole::Sent, 2, "sent", "Sent", "Sent"},           {FolderRole::Drafts, 3, "drafts", "Drafts", "Drafts"},
      {FolderRole::Archive, 4, "archive", "Archive", "Archive"}, {FolderRole::Trash, 5, "trash", "Trash", "Trash"},
      {FolderRole::Junk, 6, "junk", "Junk", "Junk"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.role), row.value);
    EXPECT_EQ(kFolderRoles[row.value], row.role);
    EXPECT_EQ(folder_role_key(row.role), row.key);
    EXPECT_EQ(folder_role_title(row.role), row.title);
    EXPECT_EQ(folder_role_default_mailbox(row.role), row.mailbox);
    EXPECT_EQ(parse_folder_role(row.key), row.role);
  }
}

TEST(FolderRole, OnlyExactKeysParse) {
  // Parsing is case- and whitespace-sensitive, and a bare number is not taken as an enum value.
  for (std::string_view text : {"Inbox", "INBOX", " inbox", "inbox ", "", "custom", "4"}) {
    EXPECT_EQ(parse_folder_role(text), std::nullopt) << text;
  }
}

TEST(MessageId, DerivesTheSameIdFromEquivalentHeaderTexts) {
  const MessageId expected = *Uuid::parse("b5ecf327-a47b-b782-51bb-f391107f64c5");
  for (std::string_view header : {"<abc@example.com>", "  abc@example.com \t", "<<abc@example.com>>", " <abc@example.com> "}) {
    EXPECT_EQ(message_id_from_header(header), expected) << header;
  }
  EXPECT_NE(message_id_from_header("abc@example.com"), message_id_from_header("abd@example.com"));
  // Case matters: Message-IDs are compared as given.
  EXPECT_NE(message_id_from_header("ABC@example.com"), expected);
}

TEST(MessageId, MissingOrEmptyHeaderGivesAFreshRandomIdEachTime) {
  // A missing header, an empty one, one of only blanks and one of only brackets all leave nothing
  // to hash.
  for (std::optional<std::string_view> header : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>("  "), std::optional<std::string_view>("<>")}) {
    const MessageId a = message_id_from_header(header);
    const MessageId b = message_id_from_header(header);
    EXPECT_NE(a, b);
    // The high nibble of byte 6 holds the UUID version.
    EXPECT_EQ(a.bytes[6] >> 4, 4);  // version 4
  }
}

TEST(MessageId, TextIsLowerCaseHyphenated) {
  const std::string text = message_id_text(message_id_from_header("abc@example.com"));
  EXPECT_EQ(text, "b5ecf327-a47b-b782-51bb-f391107f64c5");
}

TEST(ThreadSubject, StripsReplyAndForwardPrefixesInAnyCase) {
  // Prefixes are stripped repeatedly and case-insensitively, only at the start and only when
  // followed by a colon. So "Reply needed", "Fwd Launch" and a mid-subject "re:" stay as they are,
  // while "Re:" alone becomes empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Launch plan", "Launch plan"},
      {"  Launch plan  ", "Launch plan"},
      {"Re: Launch plan", "Launch plan"},
      {"RE:Fwd: fw:  re:Launch plan", "Launch plan"},
      {"FWD:Launch plan", "Launch plan"},
      {"Re:", ""},
      {"Reply needed", "Reply needed"},
      {"Fwd Launch", "Fwd Launch"},
      {"Launch re: plan", "Launch re: plan"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(thread_subject(in), out) << in;
}

TEST(DisplayLabel, PrefersANonEmptyName) {
  EXPECT_EQ(display_label({"a@x.org", "Ann"}), "Ann");
  EXPECT_EQ(display_label({"a@x.org", ""}), "a@x.org");
  EXPECT_EQ(display_label({"a@x.org", std::nullopt}), "a@x.org");
}

TEST(Summary, CopiesTheFlatFieldsAndJudgesAttachmentAvailability) {
  MailMessage m;
  m.id = message_id_from_header("s@x");
  m.subject = "Re: Budget";
  m.labels = {"work"};
  m.read = true;
  m.folder = FolderRole::Archive;
  // Only a.pdf counts as available: b.pdf is flagged but holds no bytes, and c.pdf has bytes but
  // its flag is false.
  m.attachments = {
      {"a.pdf", "application/pdf", {1, 2, 3}, std::nullopt, 3, true},
      {"b.pdf", "application/pdf", {}, std::nullopt, 10, true},     // flagged but no bytes kept
      {"c.pdf", "application/pdf", {1}, std::nullopt, 1, false},
  };
  const MessageSummary s = summarize(m);
  EXPECT_EQ(s.id, message_id_text(m.id));
  // The summary's key is the same text as its id.
  EXPECT_EQ(s.key, s.id);
  EXPECT_EQ(s.subject, "Re: Budget");
  // thread_subject comes from the subject through the prefix stripping, so "Re: Budget" becomes
  // "Budget".
  EXPECT_EQ(s.thread_subject, "Budget");
  EXPECT_EQ(s.labels, m.labels);
  ASSERT_EQ(s.attachments.size(), 3u);
  EXPECT_EQ(s.attachments[0], (AttachmentSummary{"a.pdf", 3, true}));
  EXPECT_FALSE(s.attachments[1].available);
  EXPECT_FALSE(s.attachments[2].available);
  EXPECT_TRUE(s.read);
  EXPECT_FALSE(s.starred);
  EXPECT_EQ(s.folder, FolderRole::Archive);
}

}  // namespace
}  // namespace vemo::mail
