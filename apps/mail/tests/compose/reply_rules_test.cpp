// Reply, reply-all and forward content: recipients, subjects and the quoted line.
#include "compose/reply_rules.hpp"

#include <gtest/gtest.h>

#include "send/message_builder.hpp"

namespace vemo::mail {
namespace {

// The parent shared by every test. Ann sends to me and Bob. Cc repeats me in other letter case,
// Ann herself, and Bob in upper case, and adds a name holding a comma. The body starts with a
// blank and a whitespace-only line and mixes CRLF with LF.
MailMessage original() {
  MailMessage m;
  m.sender = {"ann@example.com", "Ann Lee"};
  m.to = {{"me@example.com", std::nullopt}, {"bob@example.com", "Bob"}};
  m.cc = {{"ME@Example.COM", std::nullopt}, {"ann@example.com", std::nullopt}, {"BOB@example.com", std::nullopt},
          {"cy@example.com", "Lee, Cy"}};
  m.subject = "Plans";
  m.text_body = "\n   \t\nHello   there\tfriend\r\nsecond line";
  m.date = 29'000'000;  // minutes
  return m;
}

TEST(ReplyRules, SubjectsTable) {
  struct Case {
    ReplyKind kind;
    const char* subject;
    const char* expected;
  };
  // A reply keeps an existing Re prefix in any case, even without a space, and otherwise adds "Re:
  // ", even in front of Fwd. A forward drops every leading Re, Fwd and FW prefix and the spaces
  // around them, but keeps a trailing space. It then puts "Fwd: " in front, even of an empty
  // subject.
  const Case cases[] = {
      {ReplyKind::Reply, "Plans", "Re: Plans"},
      {ReplyKind::Reply, "RE: Plans", "RE: Plans"},
      {ReplyKind::Reply, "re:Plans", "re:Plans"},
      {ReplyKind::ReplyAll, "Fwd: Plans", "Re: Fwd: Plans"},
      {ReplyKind::Forward, "Re: Fwd: Plans", "Fwd: Plans"},
      {ReplyKind::Forward, "  FW:  re: Plans ", "Fwd: Plans "},
      {ReplyKind::Forward, "", "Fwd: "},
  };
  for (const Case& c : cases) {
    MailMessage m = original();
    m.subject = c.subject;
    EXPECT_EQ(reply_draft(m, c.kind, "me@example.com").subject, c.expected) << c.subject;
  }
}

TEST(ReplyRules, RecipientsQuotationAndForwardBlock) {
  const MailMessage m = original();
  const DraftData reply = reply_draft(m, ReplyKind::Reply, "me@example.com");
  // A plain reply goes to the sender alone, with an empty Cc.
  EXPECT_EQ(reply.to, "Ann Lee <ann@example.com>");
  EXPECT_EQ(reply.cc, "");
  // The whole parent text is quoted, line by line, under the attribution line.
  EXPECT_EQ(reply.body, "\n\nOn Feb 19, 2025, 21:20, Ann Lee <ann@example.com> wrote:\n> \n>    \t\n"
                        "> Hello   there\tfriend\n> second line");

  const DraftData all = reply_draft(m, ReplyKind::ReplyAll, "me@example.com");
  EXPECT_EQ(all.to, "Ann Lee <ann@example.com>");
  // Reply-all Cc drops the replier, the sender and the repeated Bob, comparing addresses
  // regardless of case. Bob's name comes from the To list, and the name with a comma is quoted.
  EXPECT_EQ(all.cc, "Bob <bob@example.com>, \"Lee, Cy\" <cy@example.com>");
  // The quoted name keeps the list at two entries when it is read back for sending.
  EXPECT_EQ(parse_address_list(all.cc).size(), 2u);

  const DraftData forward = reply_draft(m, ReplyKind::Forward, "me@example.com");
  EXPECT_EQ(forward.to, "");
  // The forward block lists the parent's sender, date, subject and To. The parent body follows
  // unquoted, exactly as it was.
  EXPECT_EQ(forward.body, "\n\n---------- Forwarded message ----------\nFrom: Ann Lee <ann@example.com>\n"
                          "Date: Feb 19, 2025, 21:20\nSubject: Plans\nTo: me@example.com, Bob <bob@example.com>\n\n" +
                              m.text_body);
}

TEST(ReplyRules, QuotationTable) {
  // An empty body quotes as a single "> ". CRLF becomes LF, trailing blank lines are dropped,
  // inner blank lines stay as "> ", and already quoted lines gain another level.
  const std::pair<const char*, const char*> cases[] = {
      {"", "> "},
      {"one", "> one"},
      {"a\r\n\r\nb\r\n\r\n  \n", "> a\n> \n> b"},
      {"> already quoted\nreply", "> > already quoted\n> reply"},
  };
  for (auto [body, quoted] : cases) EXPECT_EQ(quoted_body(body), quoted) << body;
}

TEST(ReplyRules, BodySnippetTable) {
  // The snippet is the first line with text, with whitespace runs collapsed to one space, ends
  // trimmed and a stray CR removed. A body of only blanks gives an empty snippet.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"\n \n\t", ""}, {"one", "one"}, {"\r\n  a  b \r\nc", "a b"}, {"x\r", "x"},
  };
  for (auto [body, snippet] : cases) EXPECT_EQ(body_snippet(body), snippet) << body;
}

}  // namespace
// Replies thread (RFC 5322 §3.6.4): In-Reply-To is the parent's Message-ID, References the parent's
// References (or its In-Reply-To) followed by it, trimmed in the middle; forwards start no thread.
TEST(ReplyRules, ThreadingTable) {
  std::string long_thread;
  for (int i = 1; i <= 25; ++i) long_thread += "<" + std::to_string(i) + "@x> ";
  struct Case {
    std::optional<std::string> message_id, references, in_reply_to;
    std::optional<std::string> expected_parent, expected_thread;
  };
  // 25 references are more than are kept. The expected list keeps <1@x>, drops 2 to 7, keeps 8 to
  // 25 and adds the parent: 20 ids in all. The second case shows References winning over
  // In-Reply-To and a folded line joined by one space. A Message-ID without angle brackets, like a
  // missing one, starts no thread.
  const Case cases[] = {
      {"<p@x>", std::nullopt, std::nullopt, "<p@x>", "<p@x>"},
      {" <p@x> ", "<r1@x>\r\n <r2@x>", "<r2@x>", "<p@x>", "<r1@x> <r2@x> <p@x>"},
      {"<p@x>", std::nullopt, "<q@x>", "<p@x>", "<q@x> <p@x>"},
      {"<p@x>", "<bad id> <r@x>", std::nullopt, "<p@x>", "<r@x> <p@x>"},
      {"<p@x>", long_thread, std::nullopt, "<p@x>",
       "<1@x> <8@x> <9@x> <10@x> <11@x> <12@x> <13@x> <14@x> <15@x> <16@x> <17@x> <18@x> <19@x> <20@x> <21@x> "
       "<22@x> <23@x> <24@x> <25@x> <p@x>"},
      {std::nullopt, "<r@x>", "<r@x>", std::nullopt, std::nullopt},  // no Message-ID: no thread to join
      {"p@x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MailMessage m = original();
    m.message_id = c.message_id;
    m.references = c.references;
    m.in_reply_to = c.in_reply_to;
    // Reply and reply-all must thread the same way.
    for (ReplyKind kind : {ReplyKind::Reply, ReplyKind::ReplyAll}) {
      const DraftData reply = reply_draft(m, kind, "me@example.com");
      EXPECT_EQ(reply.in_reply_to, c.expected_parent) << c.message_id.value_or("-");
      EXPECT_EQ(reply.references, c.expected_thread) << c.message_id.value_or("-");
    }
    const DraftData forward = reply_draft(m, ReplyKind::Forward, "me@example.com");
    EXPECT_EQ(forward.in_reply_to, std::nullopt);
    EXPECT_EQ(forward.references, std::nullopt);
  }
}

// The attribution line and the forward block show the message's own Date header when it has one.
TEST(ReplyRules, DatesAreTheMessagesDateHeader) {
  MailMessage m = original();
  // header_date is 60 minutes earlier. Both the attribution line and the forward block show the
  // hour from it: 20:20 instead of the 21:20 that date gives.
  m.header_date = m.date - 60;
  EXPECT_NE(reply_draft(m, ReplyKind::Reply, "").body.find("On Feb 19, 2025, 20:20,"), std::string::npos);
  EXPECT_NE(reply_draft(m, ReplyKind::Forward, "").body.find("Date: Feb 19, 2025, 20:20\n"), std::string::npos);
}

}  // namespace vemo::mail
