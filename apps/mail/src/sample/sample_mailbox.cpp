// The sample mailbox: a small team building a windowing shell, on a fixed clock. Twelve messages
// are built from fields (fresh ids on every build); three are kept as raw RFC 5322 text and go
// through ingestion like fetched mail, so their ids are stable.
#include "sample/sample_mailbox.hpp"

#include <cstdlib>
#include <utility>

#include "ingest/message_ingest.hpp"

namespace vemo::mail {
namespace {

// A display name and address pair; a null name means the address carries no display name (see
// address()).
struct Person {
  const char* name;
  const char* email;
};

// The user's own identity: sender of the Sent rows, recipient of most others, and its address
// becomes the first sample account's email in accounts().
const Person kYou{"You", "you@vemo.example"};
const Person kColleague1{"Mira Okonkwo", "mira@vemo.example"};
const Person kColleague2{"Tomas Lindqvist", "tomas@vemo.example"};
const Person kColleague3{"Ines Carvalho", "ines@vemo.example"};
const Person kColleague4{"Ravi Shankar", "ravi@vemo.example"};
const Person kColleague5{"Jun Takeda", "jun@lists.vemo.example"};
const Person kColleague6{"Lea Brandt", "lea@vemo.example"};
const Person kColleague7{"Sam Adeyemi", "sam@vemo.example"};
const Person kBuildBot{"Vemo CI", "ci@build.vemo.example"};
const Person kCalendar{"Calendar", "no-reply@calendar.vemo.example"};
const Person kPrizeSender{"Luckyverse Prizes", "winner@luckyverse.test"};
// The null name makes address() leave the recipient's name unset rather than set to an empty
// string.
const Person kMailingList{nullptr, "shell-devel@lists.vemo.example"};

// Fixed Message-IDs tie the launch-plan exchange together: the two later rows name kRootId as
// in_reply_to, so the thread holds even though build() gives every message a fresh id.
constexpr const char* kRootId = "<launch-plan.root@vemo.example>";
constexpr const char* kReplyId = "<launch-plan.reply@vemo.example>";
constexpr const char* kLatestId = "<launch-plan.latest@vemo.example>";

// The email is always copied; the name only when non-null, so a nameless Person yields a
// MailAddress with its default name.
MailAddress address(const Person& p) {
  MailAddress a;
  a.email = p.email;
  if (p.name) a.name = p.name;
  return a;
}

// has_content is false: only filename, type and size are known, and the sample carries no
// attachment bytes.
AttachmentMeta metadata_only(const char* filename, const char* mime, std::uint64_t size) {
  AttachmentMeta a;
  a.filename = filename;
  a.mime = mime;
  a.size = size;
  a.has_content = false;
  return a;
}

// One row of the sample table; age is minutes before kSampleNowMinutes, and the rows are written
// positionally, so the member order here is the order every row in field_messages() must follow.
struct Fields {
  const Person* from;
  std::vector<const Person*> to;
  const char* subject;
  const char* body;
  std::int64_t age;
  bool read;
  bool starred;
  FolderRole folder;
  std::optional<AttachmentMeta> attachment;
  // These two default to null so rows without threading can stop after attachment.
  const char* message_id = nullptr;
  const char* in_reply_to = nullptr;
};

// Each call draws a new v4 UUID for id, so building the same Fields twice gives two distinct
// messages; the date is kSampleNowMinutes minus age, e.g. age 143 gives a date 143 minutes before
// the fixed now.
MailMessage build(const Fields& f) {
  MailMessage m;
  m.sender = address(*f.from);
  for (const Person* p : f.to) m.to.push_back(address(*p));
  m.subject = f.subject;
  m.text_body = f.body;
  // At most one attachment per row; rows with std::nullopt get none.
  if (f.attachment) m.attachments.push_back(*f.attachment);
  // Threading ids are set only when given, so rows without them keep MailMessage's defaults.
  if (f.message_id) m.message_id = f.message_id;
  if (f.in_reply_to) m.in_reply_to = f.in_reply_to;
  m.id = Uuid::v4();
  m.date = kSampleNowMinutes - f.age;
  m.read = f.read;
  m.starred = f.starred;
  m.folder = f.folder;
  return m;
}

// Returns a new vector of twelve rows on each call; only their ids vary between builds, since
// build() adds a fresh UUID while every other field comes from the table.
std::vector<Fields> field_messages() {
  return {
      {&kColleague1, {&kYou}, "Launch plan for the spatial shell",
       "Hi both,\n\nHere is the rollout order I propose for the spatial shell:\n\n"
       "1. Collaboration buffer streaming\n2. Tiling engine skeleton\n3. Bubblewrap sandbox policy\n\n"
       "Comments before Friday, please.\n",
       143, true, true, FolderRole::Inbox, std::nullopt, kRootId},
      {&kColleague2, {&kYou, &kColleague1}, "Re: Launch plan for the spatial shell",
       "Agreed on the milestones. I would move the sandboxing work first, though: everything else "
       "builds on the policy, and it is the piece most likely to slip.\n",
       107, true, false, FolderRole::Inbox, std::nullopt, kReplyId, kRootId},
      {&kColleague1, {&kYou, &kColleague2}, "Re: Launch plan for the spatial shell",
       "Thanks, that works. New order: tiling → sandbox → streaming.\n\n"
       "The attached chart shows the dates for each step.\n",
       38, false, false, FolderRole::Inbox, metadata_only("rollout-gantt.pdf", "application/pdf", 184320), kLatestId,
       kRootId},
      {&kBuildBot, {&kYou}, "Build #4821 failed on shell --lib",
       "Pipeline #4821 failed.\n\nStage: test (shell --lib)\n"
       "Error: compositor::tests::damage_regions panicked at 'region out of bounds'\n\n"
       "The full log is attached.\n",
       14, false, false, FolderRole::Inbox, metadata_only("build-4821.log", "text/plain", 28716)},
      {&kColleague4, {&kYou}, "Re-check the trajectory math",
       "I re-checked the numbers for the pointer trajectory smoothing; they hold within 0.3 px. "
       "If you still see jitter I can widen the averaging window. Data attached.\n",
       300, true, true, FolderRole::Inbox, metadata_only("trajectory.csv", "text/csv", 9204)},
      {&kColleague3, {&kYou}, "Coffee before the standup?", "Coffee at 9:40 before the standup?\n", 3, false, false,
       FolderRole::Inbox, std::nullopt},
      {&kColleague5, {&kMailingList}, "Re: [PATCH] fuse: hydrate-on-read for projected blobs",
       "The approach looks right, but hydration must be opt-in: please add a mount option for it "
       "and keep the current behaviour as the default.\n\nNAK until that is fixed.\n",
       1560, true, false, FolderRole::Inbox, std::nullopt},
      {&kCalendar, {&kYou}, "Invitation: Compositor sync @ Thu 11:00",
       "You have been invited to \"Compositor sync\".\n\nWhen: Thursday 11:00–11:30 (UTC)\n"
       "Where: Video call, link in the invitation\n\nAccept · Decline · Tentative\n",
       540, false, false, FolderRole::Inbox, metadata_only("invite.ics", "text/calendar", 1842)},
      {&kYou, {&kColleague1, &kColleague2}, "Re: Launch plan for the spatial shell",
       "Sounds good to me. I will start on the tiling skeleton today.\n", 50, true, false, FolderRole::Sent,
       std::nullopt},
      {&kYou, {&kColleague4}, "Re: Re-check the trajectory math",
       "Thanks! No need to widen it; the jitter was on my side.\n", 270, true, false, FolderRole::Sent, std::nullopt},
      {&kColleague2, {&kYou}, "Onboarding notes",
       "Welcome to the team! The attached notes cover the build setup, the review process and who "
       "to ask about what.\n",
       12960, true, false, FolderRole::Archive, metadata_only("onboarding.pdf", "application/pdf", 512000)},
      {&kPrizeSender, {&kYou}, "🎉 You have WON a free spatial monitor!!!",
       "CONGRATULATIONS! You were selected to receive a free spatial monitor. Click the link within "
       "24 hours to claim your prize before it expires!!!\n",
       420, false, false, FolderRole::Junk, std::nullopt},
  };
}

// Raw text plus what the headers cannot carry: the read and starred flags, which mailbox() applies
// after parsing, and an age passed to parse_message as the time kSampleNowMinutes minus age.
struct RawSample {
  const char* text;
  std::int64_t age;
  bool read;
  bool starred;
};

// Messages 13 to 15. Header order and line feeds as a mail store would keep them.
const RawSample kRawSamples[] = {
    {"From: Lea Brandt <lea@vemo.example>\n"
     "To: You <you@vemo.example>\n"
     "Subject: Priority display + error detection\n"
     "Message-ID: <priority-display.13@vemo.example>\n"
     "Date: Tue, 30 Jun 2026 13:35:00 +0000\n"
     "MIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "\n"
     "Two small things for the status bar:\n"
     "\n"
     "- show the priority of the focused window next to its title;\n"
     "- detect when a client stops answering pings and grey it out.\n"
     "\n"
     "Both fit in this week, I think.\n",
     30, false, false},
    {"From: Sam Adeyemi <sam@vemo.example>\n"
     "To: You <you@vemo.example>\n"
     "Subject: Spanning-tree notes for the gossip mesh\n"
     "Message-ID: <spanning-tree.14@vemo.example>\n"
     "Date: Tue, 30 Jun 2026 07:05:00 +0000\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"=_vemo_boundary_=\"\n"
     "\n"
     "--=_vemo_boundary_=\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "\n"
     "Notes from yesterday: the gossip mesh should build a spanning tree per\n"
     "session so that buffer updates reach every peer once. Sketch attached.\n"
     "\n"
     "--=_vemo_boundary_=\n"
     "Content-Type: application/pdf; name=\"spanning-tree.pdf\"\n"
     "Content-Disposition: attachment; filename=\"spanning-tree.pdf\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "JVBERi0xLjQKJSBzcGFubmluZyB0cmVlIHNrZXRjaAolJUVPRgo=\n"
     "--=_vemo_boundary_=--\n",
     420, true, false},
    {"From: Vemo Weekly <weekly@news.vemo.example>\n"
     "To: You <you@vemo.example>\n"
     "Subject: This week in Vemo — spatial shells & collab buffers\n"
     "Message-ID: <weekly-27.15@news.vemo.example>\n"
     "Date: Tue, 30 Jun 2026 13:13:00 +0000\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/alternative; boundary=\"=_vemo_alt_=\"\n"
     "\n"
     "--=_vemo_alt_=\n"
     "Content-Type: text/plain; charset=utf-8\n"
     "\n"
     "This week in Vemo\n"
     "\n"
     "The spatial shell is coming together.\n"
     "\n"
     "- Tiling engine skeleton landed\n"
     "- Sandbox policy review started\n"
     "- Collaboration buffers stream between peers\n"
     "\n"
     "\"Small, steady steps.\"\n"
     "\n"
     "Read the full issue: https://news.vemo.example/weekly/27\n"
     "\n"
     "--=_vemo_alt_=\n"
     "Content-Type: text/html; charset=utf-8\n"
     "\n"
     "<!DOCTYPE html>\n"
     "<html><head><style>body{font-family:sans-serif;color:#222}h1{color:#3a5ccc}"
     "blockquote{border-left:3px solid #ccc;padding-left:8px;color:#555}</style></head>\n"
     "<body>\n"
     "<h1>This week in Vemo</h1>\n"
     "<img src=\"https://track.news.vemo.example/open/27.gif\" width=\"1\" height=\"1\" alt=\"\">\n"
     "<p>The <b>spatial shell</b> is coming together.</p>\n"
     "<ul><li>Tiling engine skeleton landed</li><li>Sandbox policy review started</li>"
     "<li>Collaboration buffers stream between peers</li></ul>\n"
     "<blockquote>Small, steady steps.</blockquote>\n"
     "<p><a href=\"https://news.vemo.example/weekly/27\">Read the full issue</a></p>\n"
     "</body></html>\n"
     "\n"
     "--=_vemo_alt_=--\n",
     52, false, true},
};

// Builds a password-authenticated configuration with TLS for both IMAP and SMTP: the host gets
// "imap." and "smtp." prefixes, IMAP always uses port 993, and only the SMTP port varies by
// account.
StoredConfig account_config(std::string display_name, std::string email, std::string host, std::uint16_t smtp_port) {
  StoredConfig c;
  c.display_name = std::move(display_name);
  // Copied rather than moved because email is moved into username below; swapping these two
  // assignments would leave the email field holding a moved-from string.
  c.email = email;
  c.imap_host = "imap." + host;
  c.smtp_host = "smtp." + host;
  c.username = std::move(email);
  // Every sample account takes the same password, so the environment override reaches all of them.
  c.password = sample_password();
  c.imap_port = 993;
  c.smtp_port = smtp_port;
  c.imap_tls = true;
  c.smtp_tls = true;
  c.auth = AuthMethod::Password;
  return c;
}

}  // namespace

// A null result (variable unset) and an empty value both fall back to the built-in default.
std::string sample_password() {
  const char* configured = std::getenv("VEMO_MAIL_SAMPLE_PASSWORD");
  return configured && *configured ? configured : "sample01";
}

// Ids come from new UUIDs, so each call returns different account ids; the first account submits
// on port 465, the second on 587, and active 0 selects the first.
SampleAccounts SampleMailbox::accounts() {
  SampleAccounts out;
  out.accounts.push_back({"account-" + Uuid::v4().to_string(),
                          account_config("You", kYou.email, "vemo.example", 465)});
  out.accounts.push_back({"account-" + Uuid::v4().to_string(),
                          account_config("You at Northwind Labs", "you@northwind.example", "northwind.example", 587)});
  out.active = 0;
  return out;
}

std::vector<std::string> SampleMailbox::raw_messages() {
  std::vector<std::string> out;
  for (const RawSample& raw : kRawSamples) out.emplace_back(raw.text);
  return out;
}

MailboxModel SampleMailbox::mailbox() {
  // accounts() is called only for the first configuration; the account ids it generates are
  // discarded.
  MailboxModel model(accounts().accounts.front().config);
  // Field-built rows go in first, then the raw samples, giving the table order the header
  // promises.
  for (const Fields& f : field_messages()) model.upsert(build(f));
  for (const RawSample& raw : kRawSamples) {
    // Each raw sample is filed in the Inbox; one that fails to parse is skipped without an error,
    // which would leave the model with fewer than fifteen messages.
    auto message = parse_message(raw.text, FolderRole::Inbox, kSampleNowMinutes - raw.age);
    if (!message) continue;
    // The flags are set after parsing, overriding whatever parse_message chose for them.
    message->read = raw.read;
    message->starred = raw.starred;
    model.upsert(std::move(*message));
  }
  return model;
}

// Builds the composer fixture: a reply to the sender of the launch-plan root message, using the
// thread's subject, with one level-2 heading, a paragraph whose middle span is bold, three bullets
// and a quote; heading_level is non-zero only for the heading.
SampleComposeReply SampleMailbox::compose_reply() {
  using Kind = SampleRichBlock::Kind;
  SampleComposeReply reply;
  reply.to = address(kColleague1);
  reply.subject = "Re: Launch plan for the spatial shell";
  reply.blocks = {
      {Kind::Heading, 2, {{"Launch sequencing", false}}},
      {Kind::Paragraph, 0, {{"Thanks both — the new order is ", false}, {"tiling → sandbox → streaming", true}, {".", false}}},
      {Kind::BulletItem, 0, {{"Tiling engine skeleton by Wednesday", false}}},
      {Kind::BulletItem, 0, {{"Bubblewrap sandbox policy review", false}}},
      {Kind::BulletItem, 0, {{"Collaboration buffer streaming last", false}}},
      {Kind::Quote, 0, {{"Don't ship streaming before the policy is solid.", false}}},
  };
  return reply;
}

}  // namespace vemo::mail
