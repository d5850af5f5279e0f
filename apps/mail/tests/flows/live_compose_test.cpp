// Writing and sending mail from the live window against real servers: Dovecot for the account's
// mailbox, aiosmtpd for submission, and the file chooser portal on a private session bus whose
// peer picks the files. The delivered bytes are read back with GMime; a refused login leaves the
// composer with everything in it.
#include <nlohmann/json.hpp>

#include "../send/parsed_message.hpp"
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
  void start_with_smtp(const std::string& smtp_password) {
    smtp_ = std::make_unique<nettest::SmtpServer>(
        nettest::SmtpServerOptions{.user = server_->user(), .password = smtp_password});
    const fs::path cas = fs::path(root_) / "cas.pem";
    nettest::write_file(cas, nettest::read_file(server_->ca_file()) + nettest::read_file(smtp_->ca_file()));
    set("SSL_CERT_FILE", cas.string());
    store_account(server_->password(), smtp_->port());
    start_app();
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(run_until([&] { return app_->state->mailbox.list_folder(FolderRole::Inbox).size() == 3; }))
        << "status: " << app_->status_text().value_or("(none)");
  }

  void attach(const std::string& name) {
    peer_->set_answer("file://" + (files_ / name).string());
    ASSERT_TRUE(activate("mail.compose:attach"));
    ASSERT_TRUE(run_until([&] { return app_->status_text().value_or("") == "Attached " + name; }))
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

  fs::path files_;
  std::unique_ptr<nettest::SmtpServer> smtp_;
  ui::testing::PrivateSessionBus bus_;
  std::unique_ptr<ui::testing::PortalPeer> peer_ =
      std::make_unique<ui::testing::PortalPeer>(bus_.address(), ui::testing::PortalPeer::Mode::answer);
};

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

}  // namespace
}  // namespace vemo::mail
