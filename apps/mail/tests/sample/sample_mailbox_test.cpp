// The sample mailbox: the listings, threads and fixed texts the previews rely on.
#include "sample/sample_mailbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vemo::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the listing's order, so ElementsAre on the result checks both which messages a folder
// lists and in what order.
std::vector<std::string> subjects(const std::vector<const MailMessage*>& list) {
  std::vector<std::string> out;
  for (const MailMessage* m : list) out.push_back(m->subject);
  return out;
}

// Turns each date into minutes before kSampleNowMinutes, so a message dated kSampleNowMinutes - 30
// yields 30 and the ordering checks read as plain ages.
std::vector<std::int64_t> ages(const std::vector<const MailMessage*>& list) {
  std::vector<std::int64_t> out;
  for (const MailMessage* m : list) out.push_back(kSampleNowMinutes - m->date);
  return out;
}

TEST(SampleMailbox, FoldersListTheRightMessages) {
  MailboxModel model = SampleMailbox::mailbox();
  // The sample holds 15 messages across all folders; the folder counts below add up to 11 + 1 + 1
  // + 2 = 15, and Starred lists messages that also appear in Inbox.
  EXPECT_EQ(model.size(), 15u);
  // Inbox newest first: message 6 (3 min), 4 (14), 13 (30), 3 (38), 15 (52), then older ones.
  EXPECT_THAT(ages(model.list_folder(FolderRole::Inbox)),
              ElementsAre(3, 14, 30, 38, 52, 107, 143, 300, 420, 540, 1560));
  EXPECT_THAT(ages(model.list_folder(FolderRole::Starred)), ElementsAre(52, 143, 300));  // 15, 1, 5
  // Junk is matched by its exact subject, emoji included, so any change to that fixed text breaks
  // this line.
  EXPECT_THAT(subjects(model.list_folder(FolderRole::Junk)), ElementsAre("🎉 You have WON a free spatial monitor!!!"));
  EXPECT_THAT(subjects(model.list_folder(FolderRole::Archive)), ElementsAre("Onboarding notes"));
  // The two Sent messages, aged 50 and 270, are absent from the Inbox ages above, so list_folder
  // keeps folders apart.
  EXPECT_THAT(ages(model.list_folder(FolderRole::Sent)), ElementsAre(50, 270));
  EXPECT_TRUE(model.list_folder(FolderRole::Trash).empty());
  EXPECT_TRUE(model.list_folder(FolderRole::Drafts).empty());
}

TEST(SampleMailbox, LaunchPlanMessagesFormOneInboxThread) {
  MailboxModel model = SampleMailbox::mailbox();
  const MailThread* launch = nullptr;
  // If several inbox threads had this subject, the last one would win; the ASSERT below only
  // proves that at least one matched.
  for (const MailThread& t : model.threads(FolderRole::Inbox)) {
    if (t.subject == "Launch plan for the spatial shell") launch = &t;
  }
  ASSERT_NE(launch, nullptr);
  ASSERT_EQ(launch->ids.size(), 3u);
  const MailMessage* root = model.find(launch->ids.front());
  ASSERT_NE(root, nullptr);
  // message_id is optional; value() throws if the root has none, which would fail the test rather
  // than crash it.
  EXPECT_EQ(launch->key, root->message_id.value());
  EXPECT_TRUE(root->starred);
  // at(0) throws instead of reading past the end if the last reply has no attachment.
  EXPECT_EQ(model.find(launch->ids.back())->attachments.at(0).filename, "rollout-gantt.pdf");

  const auto& sent = model.threads(FolderRole::Sent);
  ASSERT_EQ(sent.size(), 2u);
  // Each Sent message stands alone in its own thread of one, even though it replies within the
  // launch conversation.
  for (const MailThread& t : sent) EXPECT_EQ(t.ids.size(), 1u);
}

TEST(SampleMailbox, RawMessagesKeepStableIdsAndTheirParts) {
  MailboxModel first = SampleMailbox::mailbox();
  MailboxModel second = SampleMailbox::mailbox();
  ASSERT_EQ(first.order().size(), 15u);
  // Entries 0 to 11 get new ids on every call to mailbox(), so two models differ there, while
  // entries 12 to 14 keep the same id in both.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NE(first.order()[i], second.order()[i]) << i;
  for (std::size_t i = 12; i < 15; ++i) EXPECT_EQ(first.order()[i], second.order()[i]) << i;

  const MailMessage& plain = *first.find(first.order()[12]);
  EXPECT_EQ(plain.subject, "Priority display + error detection");
  EXPECT_FALSE(plain.read);
  // 30 minutes old matches the fourth-newest inbox age listed in the first test.
  EXPECT_EQ(plain.date, kSampleNowMinutes - 30);  // the given age, not the Date header

  const MailMessage& notes = *first.find(first.order()[13]);
  EXPECT_TRUE(notes.read);
  ASSERT_EQ(notes.attachments.size(), 1u);
  EXPECT_EQ(notes.attachments[0].filename, "spanning-tree.pdf");
  EXPECT_EQ(notes.attachments[0].mime, "application/pdf");
  EXPECT_TRUE(notes.attachments[0].has_content);
  std::string pdf(notes.attachments[0].content.begin(), notes.attachments[0].content.end());
  // rfind with position 0 is a starts-with test: the attachment holds real PDF bytes, not just a
  // name.
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);

  const MailMessage& weekly = *first.find(first.order()[14]);
  EXPECT_EQ(weekly.subject, "This week in Vemo — spatial shells & collab buffers");
  EXPECT_EQ(weekly.sender.email, kSampleNewsletterAddress);
  EXPECT_EQ(weekly.sender.name, "Vemo Weekly");
  EXPECT_TRUE(weekly.starred);
  ASSERT_TRUE(weekly.html_body.has_value());
  // The HTML body refers to a remote image and quotes text, while the plain-text body still
  // carries the heading.
  EXPECT_THAT(*weekly.html_body, HasSubstr("<img src=\"https://"));
  EXPECT_THAT(*weekly.html_body, HasSubstr("<blockquote>"));
  EXPECT_THAT(weekly.text_body, HasSubstr("This week in Vemo"));

  // Field-built attachments carry metadata only.
  for (std::size_t i = 0; i < 12; ++i) {
    for (const auto& a : first.find(first.order()[i])->attachments) EXPECT_FALSE(a.has_content) << a.filename;
  }
}

TEST(SampleMailbox, AccountsAndComposerFixture) {
  SampleAccounts sample = SampleMailbox::accounts();
  ASSERT_EQ(sample.accounts.size(), 2u);
  // Index 0 is the active account.
  EXPECT_EQ(sample.active, 0u);
  const StoredConfig& first = sample.accounts[0].config;
  const StoredConfig& second = sample.accounts[1].config;
  EXPECT_EQ(first.display_name, "You");
  // rfind at 0 checks that the second name starts with "You at ".
  EXPECT_EQ(second.display_name.rfind("You at ", 0), 0u);
  EXPECT_EQ(first.imap_port, 993);
  EXPECT_EQ(first.smtp_port, 465);
  EXPECT_EQ(second.smtp_port, 587);
  EXPECT_EQ(first.username, first.email);
  // Only the length of the sample password is checked, never its value.
  EXPECT_EQ(first.password.size(), 8u);
  EXPECT_EQ(first.auth, AuthMethod::Password);
  std::set<std::string> ids;
  for (const auto& a : sample.accounts) {
    EXPECT_EQ(a.id.rfind("account-", 0), 0u);
    // substr(8) drops the eight-character "account-" prefix, leaving the UUID that must parse.
    EXPECT_TRUE(Uuid::parse(a.id.substr(8)).has_value());
    EXPECT_FALSE(a.collapsed);
    ids.insert(a.id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // A fresh accounts() call generates new ids, so ids are not fixed text.
  EXPECT_NE(SampleMailbox::accounts().accounts[0].id, sample.accounts[0].id);
  // The mailbox and the first account describe the same address.
  EXPECT_EQ(SampleMailbox::mailbox().config.email, first.email);

  SampleComposeReply reply = SampleMailbox::compose_reply();
  EXPECT_EQ(reply.subject, "Re: Launch plan for the spatial shell");
  MailboxModel model = SampleMailbox::mailbox();
  // The reply goes to the sender of order()[0], the first message of the launch thread.
  EXPECT_EQ(reply.to, model.find(model.order()[0])->sender);  // colleague 1, who wrote message 1
  ASSERT_EQ(reply.blocks.size(), 6u);
  EXPECT_EQ(reply.blocks[1].spans[0].text, "Thanks both — the new order is ");
  EXPECT_EQ(reply.blocks[1].spans[1].text, "tiling → sandbox → streaming");
  EXPECT_EQ(reply.blocks[3].spans[0].text, "Bubblewrap sandbox policy review");
  // Six blocks: block 1 splits its sentence into two spans around the new order, block 3 names a
  // review item and block 5 is the quoted original.
  EXPECT_EQ(reply.blocks[5].kind, SampleRichBlock::Kind::Quote);
}

}  // namespace
}  // namespace vemo::mail
