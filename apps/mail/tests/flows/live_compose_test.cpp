// Writing and sending mail from the live window against real servers: Dovecot for the account's
// mailbox, aiosmtpd for submission, and the file chooser portal on a private session bus whose
// peer picks the files. The delivered bytes are read back with GMime; a refused login leaves the
// composer with everything in it.
#include <nlohmann/json.hpp>

#include <set>

#include "../send/parsed_message.hpp"
#include "actions/action_runtime.hpp"
#include "doc/mail_document.hpp"
#include "panes/date_label.hpp"
#include "send/message_builder.hpp"
#include "live_app_fixture.hpp"
#include "portal_peer.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

constexpr char kPdfBytes[] = "%PDF-1.4\n\x00\x01\xfe\xff binary\r\n";
const std::string kPdf(kPdfBytes, sizeof kPdfBytes - 1);
const std::string kNotes = "Agenda:\n1. Budget\n2. Hiring\n";

using testing::decoded;
using testing::type_of;

// "a@x, b@y" from a parsed address list header.
std::string addresses(GMimeMessage* message, GMimeAddressType type) {
  InternetAddressList* list = g_mime_message_get_addresses(message, type);
  std::string out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!out.empty()) out += ", ";
    const char* name = internet_address_get_name(a);
    if (name && *name) out += std::string(name) + " ";
    out += internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  }
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class LiveCompose : public LiveDovecotFlow {
 protected:
  void SetUp() override {
    LiveDovecotFlow::SetUp();
    files_ = fs::path(root_) / "files";
    fs::create_directories(files_);
    nettest::write_file(files_ / "report.pdf", kPdf);
    nettest::write_file(files_ / "notes.txt", kNotes);
  }

  // Starts the SMTP server, trusts both servers' CAs and starts the live window with the account.
  void start_with_smtp(const std::string& smtp_password, std::size_t inbox = 3) {
    smtp_ = std::make_unique<nettest::SmtpServer>(
        nettest::SmtpServerOptions{.user = server_->user(), .password = smtp_password});
    const fs::path cas = fs::path(root_) / "cas.pem";
    nettest::write_file(cas, nettest::read_file(server_->ca_file()) + nettest::read_file(smtp_->ca_file()));
    set("SSL_CERT_FILE", cas.string());
    store_account(server_->password(), smtp_->port());
    start_app();
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(run_until([&] { return app_->state->mailbox.list_folder(FolderRole::Inbox).size() == inbox; }))
        << "status: " << app_->status_text().value_or("(none)");
  }

  void attach(const std::string& name) { attach_expecting(name, "Attached " + name); }

  // Picks the file in the chooser and waits for the status the attach ends with.
  void attach_expecting(const std::string& name, const std::string& status) {
    peer_->set_answer("file://" + (files_ / name).string());
    ASSERT_TRUE(activate("mail.compose:attach"));
    ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("") == status; }))
        << "status: " << app_->status_text().value_or("(none)");
  }

  // Writes the message the way a user does: "c", the fields, a bold word, a second paragraph and
  // two picked files.
  void write_message() {
    key(ui::Key::Character, {}, "c");
    ASSERT_TRUE(app_->composer.is_open());
    type("Bob Example <bob@example.net>, carol@example.net");
    ASSERT_TRUE(activate("mail.compose:cc-bcc"));
    ASSERT_TRUE(activate("mail.compose:cc"));
    type("\"Doe, Dave\" <dave@example.net>");
    ASSERT_TRUE(activate("mail.compose:bcc"));
    type("eve@hidden.example");
    ASSERT_TRUE(activate("mail.compose:subject"));
    type("Quarterly plans \u2713");
    ASSERT_TRUE(activate("mail.compose:body"));
    type("Hello team");
    for (int i = 0; i < 4; ++i) key(ui::Key::Left, {.shift = true});
    key(ui::Key::Character, {.control = true}, "b");
    key(ui::Key::End);
    key(ui::Key::Enter);
    type("See the attached files.");
    attach("report.pdf");
    attach("notes.txt");
  }

  // Presses Send, waits for the delivery and gives the bytes the SMTP server received (empty when
  // nothing arrived).
  std::string send_and_receive() {
    EXPECT_TRUE(press("mail.compose:send"));
    EXPECT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("Delivered ("); }))
        << "status: " << app_->status_text().value_or("(none)");
    const auto deliveries = smtp_->deliveries();
    EXPECT_EQ(deliveries.size(), 1u);
    return deliveries.empty() ? std::string() : deliveries.back().bytes;
  }

  fs::path files_;
  std::unique_ptr<nettest::SmtpServer> smtp_;
  ui::testing::PrivateSessionBus bus_;
  std::unique_ptr<ui::testing::PortalPeer> peer_ =
      std::make_unique<ui::testing::PortalPeer>(bus_.address(), ui::testing::PortalPeer::Mode::answer);
};

// The draft keeps at most 16 attachments and never the same file twice: the refused pick says so
// and leaves the list as it was.
TEST_F(LiveCompose, ADuplicateOrASeventeenthAttachmentIsRefusedAndTheListKept) {
  start_with_smtp(server_->password());
  key(ui::Key::Character, {}, "c");
  ASSERT_TRUE(app_->composer.is_open());
  const auto refused = [](const std::string& name) {
    return "Couldn\u2019t attach " + name + ": Attachment is invalid, duplicated, or exceeds Mail's draft limits";
  };
  attach("notes.txt");
  attach_expecting("notes.txt", refused("notes.txt"));
  EXPECT_EQ(app_->composer.attachments().size(), 1u);
  for (int i = 2; i <= 17; ++i) {
    const std::string name = "part-" + std::to_string(i) + ".txt";
    nettest::write_file(files_ / name, "part " + std::to_string(i) + "\n");
    if (i <= 16) {
      attach(name);
    } else {
      attach_expecting(name, refused(name));
    }
  }
  EXPECT_EQ(app_->composer.attachments().size(), 16u);
  EXPECT_EQ(app_->composer.attachments().back().filename, "part-16.txt");
}

TEST_F(LiveCompose, ARichMessageWithTwoAttachmentsIsDeliveredAndShownInSent) {
  start_with_smtp(server_->password());
  write_message();
  const DraftData written = app_->composer.content();
  ASSERT_EQ(written.attachments.size(), 2u);
  EXPECT_EQ(written.html_body, "<p>Hello <b>team</b></p><p>See the attached files.</p>");

  ASSERT_TRUE(press("mail.compose:send"));
  EXPECT_EQ(app_->status_text().value_or(""), "Sending\u2026");
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("Delivered ("); }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_FALSE(app_->composer.is_open());

  const auto deliveries = smtp_->deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  const std::string& bytes = deliveries[0].bytes;
  EXPECT_EQ(app_->status_text().value_or(""), "Delivered (" + std::to_string(bytes.size()) + " bytes)");
  // Bcc is in the envelope only.
  const auto envelope = nlohmann::json::parse(deliveries[0].envelope_json);
  EXPECT_EQ(envelope["mail_from"], "alice@example.com");
  EXPECT_EQ(envelope["rcpt_tos"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"bob@example.net", "carol@example.net", "dave@example.net", "eve@hidden.example"}));
  EXPECT_EQ(bytes.find("hidden.example"), std::string::npos);

  const testing::ParsedMessage parsed(bytes);
  GMimeMessage* message = parsed.message;
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(addresses(message, GMIME_ADDRESS_TYPE_FROM), "Alice alice@example.com");
  EXPECT_EQ(addresses(message, GMIME_ADDRESS_TYPE_TO), "Bob Example bob@example.net, carol@example.net");
  EXPECT_EQ(addresses(message, GMIME_ADDRESS_TYPE_CC), "Doe, Dave dave@example.net");
  EXPECT_EQ(internet_address_list_length(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_BCC)), 0);
  EXPECT_STREQ(g_mime_message_get_subject(message), "Quarterly plans \u2713");

  GMimeObject* top = g_mime_message_get_mime_part(message);
  ASSERT_EQ(type_of(top), "multipart/mixed");
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 3);
  GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
  ASSERT_EQ(type_of(body), "multipart/alternative");
  GMimeMultipart* alternative = GMIME_MULTIPART(body);
  ASSERT_EQ(g_mime_multipart_get_count(alternative), 2);
  EXPECT_EQ(type_of(g_mime_multipart_get_part(alternative, 0)), "text/plain");
  EXPECT_EQ(decoded(g_mime_multipart_get_part(alternative, 0)), crlf("Hello team\nSee the attached files."));
  EXPECT_EQ(type_of(g_mime_multipart_get_part(alternative, 1)), "text/html");
  EXPECT_EQ(decoded(g_mime_multipart_get_part(alternative, 1)), *written.html_body);
  const std::pair<const char*, const std::string*> files[] = {{"report.pdf", &kPdf}, {"notes.txt", &kNotes}};
  for (int i = 0; i < 2; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), files[i].first);
    EXPECT_EQ(decoded(part), *files[i].second) << files[i].first;
  }
  EXPECT_EQ(type_of(g_mime_multipart_get_part(mixed, 1)), "application/pdf");

  // The Sent folder shows the copy.
  ASSERT_TRUE(activate("mail.folder:0:sent"));
  const auto sent = app_->state->mailbox.list_folder(FolderRole::Sent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->subject, "Quarterly plans \u2713");
  EXPECT_EQ(sent[0]->attachments.size(), 2u);
  EXPECT_TRUE(has_control(tree(), "mail.message:" + message_id_text(sent[0]->id)));
}

TEST_F(LiveCompose, ARefusedLoginIsShownAndTheComposerKeepsEveryField) {
  start_with_smtp("another password");
  write_message();
  const DraftData written = app_->composer.content();

  ASSERT_TRUE(press("mail.compose:send"));
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("smtp: "); }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(app_->status_text().value_or(""), "smtp: authentication failed \u2014 check the username and password");
  EXPECT_TRUE(app_->composer.is_open());
  EXPECT_EQ(app_->composer.content(), written);
  EXPECT_TRUE(app_->composer.cc_bcc_shown());
  EXPECT_TRUE(smtp_->deliveries().empty());
  EXPECT_TRUE(app_->state->mailbox.list_folder(FolderRole::Sent).empty());

  // Nothing is left in flight: the next press sends again instead of "still sending".
  ASSERT_TRUE(press("mail.compose:send"));
  EXPECT_EQ(app_->status_text().value_or(""), "Sending\u2026");
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("smtp: "); }));
}

// Sent mail lives on the server: each delivered message is stored in the server's Sent folder
// byte for byte (no Bcc), flagged \Seen. A copy the IMAP server could not take while it was down
// stays recorded in the document, is named in the status line, and reaches the server after the
// window starts again; the restarted window's Sent folder shows all three from the server.
TEST_F(LiveCompose, SentMessagesAreStoredInTheServersSentFolderAndSurviveARestart) {
  start_with_smtp(server_->password());
  const auto send_one = [&](int n) {
    key(ui::Key::Character, {}, "c");
    ASSERT_TRUE(app_->composer.is_open());
    type("bob@example.net");
    ASSERT_TRUE(activate("mail.compose:cc-bcc"));
    ASSERT_TRUE(activate("mail.compose:bcc"));
    type("eve@hidden.example");
    ASSERT_TRUE(activate("mail.compose:subject"));
    type("Sent " + std::to_string(n));
    ASSERT_TRUE(activate("mail.compose:body"));
    type("Message number " + std::to_string(n));
    ASSERT_TRUE(press("mail.compose:send"));
    ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("Delivered ("); }))
        << "status: " << app_->status_text().value_or("(none)");
  };
  const auto pending = [&] { return MailDocument(document_).pending_appends(); };
  send_one(1);
  send_one(2);
  ASSERT_TRUE(run_until([&] { return server_->messages("Sent").size() == 2 && pending().empty(); }))
      << "status: " << app_->status_text().value_or("(none)");

  // The IMAP server goes away (the Inbox's watch says so once); submission still works, the copy
  // waits.
  server_->stop();
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("New mail is checked every 5 minutes"); }))
      << "status: " << app_->status_text().value_or("(none)");
  send_one(3);
  const std::string refused = "Couldn\u2019t store \u201cSent 3\u201d in Sent on the server; Mail will try again: ";
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with(refused); }))
      << "status: " << app_->status_text().value_or("(none)");
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].subject, "Sent 3");

  // The window closes and starts again over the same document; the server is back.
  driver_.reset();
  app_ = nullptr;
  server_->start_again();
  start_app();
  ASSERT_NE(app_, nullptr);
  ASSERT_TRUE(run_until([&] { return server_->messages("Sent").size() == 3 && pending().empty(); }))
      << "status: " << app_->status_text().value_or("(none)");

  const auto deliveries = smtp_->deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  for (const auto& delivery : deliveries) {
    const std::string id = delivered_message_id(delivery.bytes);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(server_->raw_message("Sent", id), delivery.bytes);
    EXPECT_TRUE(server_has("Sent", id, "S"));
    EXPECT_EQ(delivery.bytes.find("hidden.example"), std::string::npos);
  }

  ASSERT_TRUE(activate("mail.folder:0:sent"));
  ASSERT_TRUE(run_until([&] { return app_->state->mailbox.list_folder(FolderRole::Sent).size() == 3; }))
      << "status: " << app_->status_text().value_or("(none)");
  std::set<std::string> subjects;
  for (const MailMessage* m : app_->state->mailbox.list_folder(FolderRole::Sent)) subjects.insert(m->subject);
  EXPECT_EQ(subjects, (std::set<std::string>{"Sent 1", "Sent 2", "Sent 3"}));
}

// Every saved draft is a message in the server's Drafts folder, flagged \Draft: two drafts stay two
// (saving one never replaces the other), each opens with its own text, saving one again leaves one
// copy of it on the server, sending one takes it out of Drafts, and a draft saved while the server
// is away reaches it once the server is back.
TEST_F(LiveCompose, EveryDraftIsKeptOnTheServerAndReplacedWhenSavedAgain) {
  start_with_smtp(server_->password());
  const auto save_draft = [&](const std::string& to, const std::string& subject, const std::string& body) {
    key(ui::Key::Character, {}, "c");
    ASSERT_TRUE(app_->composer.is_open());
    type(to);
    ASSERT_TRUE(activate("mail.compose:subject"));
    type(subject);
    ASSERT_TRUE(activate("mail.compose:body"));
    type(body);
    ASSERT_TRUE(activate("mail.compose:save"));
    EXPECT_EQ(app_->status_text().value_or(""), "Draft saved to Drafts");
  };
  const auto draft_named = [&](const std::string& subject) -> const MailMessage* {
    for (const MailMessage* m : app_->state->mailbox.list_folder(FolderRole::Drafts))
      if (m->subject == subject) return m;
    return nullptr;
  };
  const auto all_stored = [&] {
    for (const auto& d : MailDocument(document_).stored_drafts())
      if (!d.stored) return false;
    return true;
  };
  const auto copies_of = [&](const std::string& message_id) {
    std::size_t n = 0;
    for (const auto& m : server_->messages("Drafts")) n += m.message_id == message_id;
    return n;
  };

  save_draft("bob@example.net", "First plan", "Text of the first");
  save_draft("carol@example.net", "Second plan", "Text of the second");
  ASSERT_EQ(app_->state->mailbox.list_folder(FolderRole::Drafts).size(), 2u);
  ASSERT_TRUE(run_until([&] { return server_->messages("Drafts").size() == 2 && all_stored(); }))
      << "status: " << app_->status_text().value_or("(none)");
  const MailMessage* first = draft_named("First plan");
  const MailMessage* second = draft_named("Second plan");
  ASSERT_TRUE(first && second && first->message_id && second->message_id);
  const std::string first_id = *first->message_id;
  const std::string second_id = *second->message_id;
  const MessageId first_key = first->id;
  const MessageId second_key = second->id;
  EXPECT_TRUE(server_has("Drafts", first_id, "DS"));
  EXPECT_TRUE(server_has("Drafts", second_id, "DS"));

  // Each opens with its own text; the first is edited and saved again.
  app_->edit_draft(second_key);
  EXPECT_EQ(app_->composer.content().body, "Text of the second");
  ASSERT_TRUE(activate("mail.compose:discard"));  // asks first: nothing is deleted yet
  EXPECT_EQ(app_->status_text().value_or(""), "Press Discard again to delete this draft");
  EXPECT_TRUE(app_->composer.is_open());
  key(ui::Key::Escape);
  app_->edit_draft(first_key);
  EXPECT_EQ(app_->composer.content().subject, "First plan");
  EXPECT_EQ(app_->composer.content().body, "Text of the first");
  type("Edited. ");
  ASSERT_TRUE(activate("mail.compose:save"));
  ASSERT_TRUE(run_until([&] {
    return all_stored() && server_->raw_message("Drafts", first_id).find("Edited. Text of the first") != std::string::npos;
  })) << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(copies_of(first_id), 1u);
  EXPECT_EQ(copies_of(second_id), 1u);
  EXPECT_EQ(app_->state->mailbox.list_folder(FolderRole::Drafts).size(), 2u);

  // Sending the second takes it out of Drafts, here and on the server.
  app_->edit_draft(second_key);
  ASSERT_TRUE(press("mail.compose:send"));
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("Delivered ("); }))
      << "status: " << app_->status_text().value_or("(none)");
  ASSERT_TRUE(run_until([&] { return copies_of(second_id) == 0; }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_EQ(draft_named("Second plan"), nullptr);
  EXPECT_EQ(copies_of(first_id), 1u);

  // Saved while the server is away: kept here, stored once the server is back.
  server_->stop();
  ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("New mail is checked every 5 minutes"); }))
      << "status: " << app_->status_text().value_or("(none)");
  save_draft("dave@example.net", "Third plan", "Written offline");
  ASSERT_TRUE(run_until([&] {
    return app_->status_text().value_or("").starts_with("Couldn\u2019t store \u201cThird plan\u201d in Drafts");
  })) << "status: " << app_->status_text().value_or("(none)");
  EXPECT_FALSE(all_stored());
  server_->start_again();
  ASSERT_TRUE(run_until([&] { return server_->messages("Drafts").size() == 2 && all_stored(); },
                        std::chrono::seconds(60)))
      << "status: " << app_->status_text().value_or("(none)");
  ASSERT_NE(draft_named("Third plan"), nullptr);
  EXPECT_TRUE(server_has("Drafts", *draft_named("Third plan")->message_id, "DS"));
}

// A reply threads and quotes in the recipient's client: its draft on the server and the delivered
// message carry In-Reply-To and References (the parent's thread and Message-ID), a reopened draft
// keeps them, and the whole parent text is quoted. The parent shows its Date header, not the time
// it arrived.
TEST_F(LiveCompose, ARepliesThreadAndQuoteTheWholeMessage) {
  server_->add_message("INBOX",
                       "From: Ann Lee <ann@example.org>\r\nTo: alice@example.com\r\nSubject: Thread me\r\n"
                       "Date: Mon, 02 Jan 2023 10:00:00 +0000\r\nMessage-ID: <parent@flow.test>\r\n"
                       "References: <root@flow.test>\r\n <middle@flow.test>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\nFirst line\r\n\r\nSecond line\r\n");
  start_with_smtp(server_->password(), 4);
  const MailMessage* parent = nullptr;
  for (const MailMessage* m : app_->state->mailbox.list_folder(FolderRole::Inbox))
    if (m->subject == "Thread me") parent = m;
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->header_date, 1672653600 / 60);
  EXPECT_NE(parent->date, 1672653600 / 60);  // it arrived now
  EXPECT_EQ(shown_date(*parent), 1672653600 / 60);

  app_->compose_reply(parent->id, ReplyKind::Reply);
  ASSERT_TRUE(app_->composer.is_open());
  type("Agreed.");
  ASSERT_TRUE(activate("mail.compose:save"));
  EXPECT_EQ(app_->status_text().value_or(""), "Draft saved to Drafts");
  const MailMessage* draft = nullptr;
  for (const MailMessage* m : app_->state->mailbox.list_folder(FolderRole::Drafts))
    if (m->subject == "Re: Thread me") draft = m;
  ASSERT_TRUE(draft && draft->message_id);
  const std::string draft_id = *draft->message_id;
  const MessageId draft_key = draft->id;
  ASSERT_TRUE(run_until([&] { return !server_->raw_message("Drafts", draft_id).empty(); }))
      << "status: " << app_->status_text().value_or("(none)");
  {
    const testing::ParsedMessage stored(server_->raw_message("Drafts", draft_id));
    EXPECT_STREQ(g_mime_object_get_header(GMIME_OBJECT(stored.message), "In-Reply-To"), "<parent@flow.test>");
  }

  app_->edit_draft(draft_key);
  EXPECT_EQ(app_->composer.content().in_reply_to, "<parent@flow.test>");
  EXPECT_EQ(app_->composer.content().references, "<root@flow.test> <middle@flow.test> <parent@flow.test>");
  const testing::ParsedMessage parsed(send_and_receive());
  ASSERT_NE(parsed.message, nullptr);
  GMimeObject* object = GMIME_OBJECT(parsed.message);
  EXPECT_STREQ(g_mime_object_get_header(object, "In-Reply-To"), "<parent@flow.test>");
  GMimeReferences* references = g_mime_references_parse(nullptr, g_mime_object_get_header(object, "References"));
  std::vector<std::string> thread;
  for (int i = 0; i < g_mime_references_length(references); ++i)
    thread.emplace_back(g_mime_references_get_message_id(references, i));
  g_mime_references_free(references);
  EXPECT_EQ(thread, (std::vector<std::string>{"root@flow.test", "middle@flow.test", "parent@flow.test"}));
  GMimeObject* body = g_mime_message_get_mime_part(parsed.message);
  if (type_of(body) == "multipart/alternative") body = g_mime_multipart_get_part(GMIME_MULTIPART(body), 0);
  ASSERT_EQ(type_of(body), "text/plain");
  const std::string text = decoded(body);
  EXPECT_TRUE(text.starts_with("Agreed.\r\n")) << text;
  EXPECT_NE(text.find("On " + long_date_label(1672653600 / 60) + ", Ann Lee <ann@example.org> wrote:\r\n> First line\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("> Second line"), std::string::npos) << text;
}

// An invitation prepared by another program goes out as it was prepared: the composer shows it, and
// the delivered message carries it as its last part, "invitation.ics" of type text/calendar with
// method REQUEST, byte for byte.
TEST_F(LiveCompose, AnInvitationIsDeliveredWithItsCalendarPart) {
  start_with_smtp(server_->password());
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Planner//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
      "UID:sync-1@example.org\r\nDTSTAMP:20250101T090000Z\r\nDTSTART:20250102T110000Z\r\n"
      "SUMMARY:Compositor sync\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string operation =
      nlohmann::json{{"PrepareCalendarInvitation",
                      {{"to", "ada@example.org"}, {"subject", "Compositor sync"}, {"body", "Agenda attached"},
                       {"calendar_ics", ics}}}}
          .dump();
  const auto answer = app_->invoke_with_admission("mail.operation", *actions::ActionArgs::from_payload(operation),
                                                  actions::AdmissionMode::with_outcome,
                                                  actions::InvocationToken::random(), &document_);
  ASSERT_EQ(answer, actions::InvocationAnswer{actions::Done{{"mail.draft"}}});
  ASSERT_TRUE(app_->composer.is_open());
  frame();
  EXPECT_FALSE(app_->composer.control_rect("invitation").empty());
  const testing::ParsedMessage parsed(send_and_receive());
  ASSERT_NE(parsed.message, nullptr);
  GMimeObject* top = g_mime_message_get_mime_part(parsed.message);
  ASSERT_EQ(type_of(top), "multipart/mixed");
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 2);
  GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
  if (type_of(body) == "multipart/alternative") body = g_mime_multipart_get_part(GMIME_MULTIPART(body), 0);
  EXPECT_EQ(decoded(body), "Agenda attached");
  GMimeObject* calendar = g_mime_multipart_get_part(mixed, 1);
  EXPECT_EQ(type_of(calendar), "text/calendar");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(calendar, "method"), "REQUEST");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(calendar)), "invitation.ics");
  EXPECT_EQ(decoded(calendar), ics);
}

// Hostile input typed or pasted into the window: each message is either delivered with exactly
// what was written (and nothing smuggled into its headers or envelope) or refused with a sentence,
// keeping the composer's content.
TEST_F(LiveCompose, HostileFieldsAreDeliveredIntactOrRefused) {
  start_with_smtp(server_->password());
  std::string long_subject;
  while (long_subject.size() < 10000) long_subject += "Plans \U0001F389 for the \"Q3\" review, ";
  long_subject.resize(10000);
  std::string big_body;
  for (int i = 0; big_body.size() < 5 * 1024 * 1024; ++i) big_body += "Line " + std::to_string(i) + " of the pasted log.\n";
  big_body.pop_back();

  struct Case {
    const char* what;
    std::string to_paste;  // pasted into To
    std::string subject;   // typed
    std::string body;      // pasted into the body
    std::string status;    // a refusal's sentence; empty: delivered
    std::vector<std::string> envelope;
    std::string to_header;  // the parsed To as "name address"
  };
  const Case cases[] = {
      // Pasted line breaks become spaces in a one-line field; what is left is no address.
      {"line breaks in To", "bob@example.net\r\nBcc: evil@example.org", "Hi", "Hello",
       "Send failed: \u201cbob@example.net Bcc: evil@example.org\u201d is not a valid email address", {}, ""},
      {"quotes and commas in a display name", "\"O'Brien, \\\"Pat\\\"\" <pat@example.net>", "Hi", "Hello", "",
       {"pat@example.net"}, "O'Brien, \"Pat\" pat@example.net"},
      {"10,000-character subject with emoji", "pat@example.net", long_subject, "Hello", "", {"pat@example.net"},
       "pat@example.net"},
      {"5 MB pasted body", "pat@example.net", "Log", big_body, "", {"pat@example.net"}, "pat@example.net"},
  };
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key(ui::Key::Character, {}, "c");
    ASSERT_TRUE(app_->composer.is_open());
    host_.clipboard().set_text(c.to_paste);
    key(ui::Key::Character, {.control = true}, "v");
    ASSERT_TRUE(activate("mail.compose:subject"));
    type(c.subject);
    ASSERT_TRUE(activate("mail.compose:body"));
    host_.clipboard().set_text(c.body);
    key(ui::Key::Character, {.control = true}, "v");
    const DraftData written = app_->composer.content();
    EXPECT_EQ(written.subject, c.subject);
    EXPECT_EQ(written.body, c.body);
    EXPECT_EQ(written.to.find_first_of("\r\n"), std::string::npos);

    ASSERT_TRUE(press("mail.compose:send"));
    const std::string first = app_->status_text().value_or("");
    if (first != "Sending\u2026") {
      // Refused at once: the sentence says why and the composer keeps everything.
      EXPECT_FALSE(c.status.empty()) << first;
      EXPECT_EQ(first, c.status);
      EXPECT_TRUE(app_->composer.is_open());
      EXPECT_EQ(app_->composer.content(), written);
      ASSERT_TRUE(activate("mail.compose:discard"));
      continue;
    }
    ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("").starts_with("Delivered ("); },
                          std::chrono::seconds(120)))
        << "status: " << app_->status_text().value_or("(none)");
    const auto deliveries = smtp_->deliveries();
    ASSERT_EQ(deliveries.size(), ++delivered);
    const auto& delivery = deliveries.back();
    const auto envelope = nlohmann::json::parse(delivery.envelope_json);
    const auto recipients = envelope["rcpt_tos"].get<std::vector<std::string>>();
    if (!c.envelope.empty()) { EXPECT_EQ(recipients, c.envelope); }
    for (const std::string& r : recipients) EXPECT_NE(r, "evil@example.org");
    // Nothing typed became a header of its own, and every line stays within the 998-byte limit.
    const std::string head = delivery.bytes.substr(0, delivery.bytes.find("\r\n\r\n"));
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
    std::size_t line_start = 0;
    for (std::size_t end; (end = delivery.bytes.find("\r\n", line_start)) != std::string::npos; line_start = end + 2)
      ASSERT_LE(end - line_start, 998u) << "a line longer than 998 bytes at " << line_start;

    const testing::ParsedMessage parsed(delivery.bytes);
    ASSERT_NE(parsed.message, nullptr);
    if (!c.to_header.empty()) { EXPECT_EQ(addresses(parsed.message, GMIME_ADDRESS_TYPE_TO), c.to_header); }
    EXPECT_STREQ(g_mime_message_get_subject(parsed.message), c.subject.c_str());
    GMimeObject* top = g_mime_message_get_mime_part(parsed.message);
    ASSERT_EQ(type_of(top), "multipart/alternative");
    EXPECT_EQ(decoded(g_mime_multipart_get_part(GMIME_MULTIPART(top), 0)), crlf(c.body));
  }
}

}  // namespace
}  // namespace vemo::mail
