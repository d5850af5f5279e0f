// SMTP submission against a real SMTP server (aiosmtpd) on 127.0.0.1 with a throw-away CA.
#include "send/smtp_submission.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "send/message_builder.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nettest::SmtpServer;
using nettest::SmtpServerOptions;

// send_message must produce these sentences word for word.
const std::string kAuthSentence = "authentication failed — check the username and password";
const std::string kTlsSentence = "TLS/certificate error — the server's certificate wasn't trusted";

// `implicit`: TLS from the first byte (the TLS switch on); otherwise STARTTLS.
StoredConfig account_for(int port, bool implicit = false) {
  // The email and host are padded with spaces, so the envelope checks below show send_message
  // trims them.
  StoredConfig config;
  config.smtp_tls = implicit;
  config.display_name = "Alice";
  config.email = " alice@example.com ";
  config.smtp_host = " 127.0.0.1 ";
  config.smtp_port = static_cast<std::uint16_t>(port);
  config.username = "alice";
  return config;
}

// The test servers accept only the default secret; any other value is refused.
Credential password(std::string secret = "correct horse") {
  return {Credential::Kind::password, "alice", std::move(secret)};
}

SmtpOptions trusting(const SmtpServer& server) {
  SmtpOptions options;
  // The client trusts only the server's own throw-away CA; create's result is dereferenced without
  // a check.
  options.tls = *net::ClientConfig::create({server.ca_file().string()});
  options.timeout = std::chrono::seconds(20);
  return options;
}

DraftData full_draft() {
  DraftData draft;
  // Mixed separators, empty entries and a broken Cc entry test envelope parsing, and the body line
  // holding a single dot must survive SMTP transfer intact.
  draft.to = "Bob <bob@x.test>; carol@x.test, , ";
  draft.cc = "dave@x.test, broken address";
  draft.bcc = "Eve <eve@hidden.test>";
  draft.subject = "Quarterly plans";
  draft.body = "Hi all,\n.\nA line that starts with a dot.\n";
  draft.html_body = "<p>Hi all</p>";
  draft.attachments = {{"k1", "a.bin", "application/octet-stream", 3}, {"k2", "b.txt", "text/plain", 2}};
  draft.calendar_ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR\n";
  return draft;
}

std::string build(const StoredConfig& config, const DraftData& draft) {
  // k1 loads three binary bytes and any other key loads "hi".
  auto bytes = build_message(sender_mailbox(config), draft, [](const std::string& id) -> Result<std::string> {
    return id == "k1" ? std::string("\x01\x02\x03", 3) : std::string("hi");
  });
  EXPECT_TRUE(bytes);
  return *bytes;
}

TEST(SmtpSubmission, StarttlsDeliversTheExactBytesToEveryRecipient) {
  SmtpServer server;
  auto config = account_for(server.port());
  auto draft = full_draft();
  std::string message = build(config, draft);
  auto sent = send_message(config, password(), draft, message, trusting(server));
  ASSERT_TRUE(sent) << sent.error().message;

  auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  // Byte-for-byte equality shows that dot lines and line ends arrive exactly as built.
  EXPECT_EQ(deliveries[0].bytes, message);
  auto envelope = nlohmann::json::parse(deliveries[0].envelope_json);
  EXPECT_EQ(envelope["mail_from"], "alice@example.com");
  // Recipients come from To, then Cc, then Bcc; the broken Cc entry is left out.
  EXPECT_THAT(envelope["rcpt_tos"].get<std::vector<std::string>>(),
              ElementsAre("bob@x.test", "carol@x.test", "dave@x.test", "eve@hidden.test"));
  EXPECT_EQ(envelope["login"], "alice");
  // Bcc recipients reach the server through the envelope only.
  EXPECT_THAT(deliveries[0].bytes, Not(HasSubstr("hidden.test")));  // Bcc only in the envelope
  auto first_attachment = message.find("a.bin"), second = message.find("b.txt"), ics = message.find("invitation.ics");
  // Attachments keep draft order and the invitation comes last.
  EXPECT_TRUE(first_attachment < second && second < ics);
}

TEST(SmtpSubmission, ImplicitTlsWithAnOAuthToken) {
  // The server speaks TLS from the first byte, matching the account's TLS switch set by
  // account_for.
  SmtpServer server({.mode = "implicit"});
  auto config = account_for(server.port(), true);
  DraftData draft;
  draft.to = "bob@x.test";
  draft.body = "hello";
  std::string message = build(config, draft);
  auto sent = send_message(config, {Credential::Kind::oauth_bearer, "alice", "ya29.token"}, draft, message,
                           trusting(server));
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(server.deliveries().size(), 1u);
  EXPECT_EQ(server.deliveries()[0].bytes, message);

  // A refused token is reported with the same sentence as a wrong password.
  auto wrong = send_message(config, {Credential::Kind::oauth_bearer, "alice", "expired"}, draft, message,
                            trusting(server));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kAuthSentence);
}

TEST(SmtpSubmission, RefusalsAreClassifiedAndNothingIsDelivered) {
  SmtpServer starttls;
  SmtpServer no_tls({.mode = "plain"});
  SmtpServer plain_only({.mechanisms = "PLAIN"});
  nettest::TempDir certs;
  // Both servers' certificates come from the shared test CA; the final true is what marks the
  // expired one.
  SmtpServer expired({.cert_dir = nettest::make_server_certificate(nettest::shared_test_ca(), certs / "expired",
                                                                   "DNS:localhost,IP:127.0.0.1", true)});
  SmtpServer other_name({.cert_dir = nettest::make_server_certificate(nettest::shared_test_ca(), certs / "other",
                                                                      "DNS:mail.other.test", false)});
  DraftData draft;
  draft.to = "bob@x.test";
  draft.body = "secret plans";

  struct Case {
    const char* what;
    const SmtpServer* server;
    Credential credential;
    SmtpOptions options;
    std::string error;
  };
  Case cases[] = {
      {"wrong password", &starttls, password("wrong"), trusting(starttls), kAuthSentence},
      {"no STARTTLS offered", &no_tls, password(), trusting(no_tls), "The server doesn't offer an encrypted connection"},
      {"expired certificate", &expired, password(), trusting(expired), "The server's certificate has expired"},
      {"certificate for another name", &other_name, password(), trusting(other_name),
       "The certificate is for a different server name"},
      {"LOGIN not offered", &plain_only, password(), trusting(plain_only), "No compatible authentication mechanism was found"},
      {"unknown CA", &starttls, password(), SmtpOptions{.tls = *net::ClientConfig::create({})}, kTlsSentence},
  };
  for (auto& c : cases) {
    auto config = account_for(c.server->port());
    auto sent = send_message(config, c.credential, draft, build(config, draft), c.options);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error().message, c.error) << c.what;
    // None of the refusals leaves a delivery on the server.
    EXPECT_TRUE(c.server->deliveries().empty()) << c.what;
  }
}

TEST(SmtpSubmission, EnvelopeAndHostProblemsFailBeforeConnecting) {
  // Nothing listens on this port, so the checks that fail before connecting return their own
  // sentences, not a refused connection.
  int closed = nettest::unused_port();
  DraftData draft;
  draft.to = "not-an-address, also bad";
  // The Bcc holds a CRLF and an SMTP command, so it is invalid too and no recipient remains.
  draft.bcc = "evil@x.test\r\nRSET";
  auto config = account_for(closed);
  EXPECT_EQ(send_message(config, password(), draft, "x").error().message, "no valid recipients");

  draft.to = "bob@x.test";
  config.email = "alice";
  // The From check reuses check_address's sentence after a prefix.
  EXPECT_EQ(send_message(config, password(), draft, "x").error().message, "invalid From address: missing @");
  config = account_for(closed);
  // A host that is only spaces counts as missing once trimmed.
  config.smtp_host = "  ";
  EXPECT_EQ(send_message(config, password(), draft, "x").error().message, "no SMTP host");

  config = account_for(closed);
  // A valid account aimed at the closed port reaches the connect step and is refused there.
  EXPECT_EQ(send_message(config, password(), draft, "x").error().message,
            "connection refused — check the host and port");
  // A host name with a line break and an SMTP command is refused with a sentence about the host
  // name.
  config.smtp_host = "smtp.example.com\r\nQUIT";
  EXPECT_THAT(send_message(config, password(), draft, "x").error().message, HasSubstr("SMTP host name"));
}

TEST(SmtpSubmission, EnvelopeListsToThenCcThenBcc) {
  StoredConfig config;
  config.email = "me@example.com";
  DraftData draft;
  draft.to = "Named <a@x.test>; b@x.test, , ";
  draft.cc = "c@x.test";
  draft.bcc = "d@x.test, bad";
  // build_envelope produces the envelope without any connection, so it can be tested on its own.
  auto envelope = build_envelope(config, draft);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->from, "me@example.com");
  EXPECT_THAT(envelope->recipients, ElementsAre("a@x.test", "b@x.test", "c@x.test", "d@x.test"));
}

}  // namespace
}  // namespace vemo::mail
