// The discovery job against a loopback HTTPS server standing in for the domain's autoconfig hosts,
// the ISP database and the two DNS-over-HTTPS resolvers.
#include "autoconfig/provider_discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists a pop3 server before the imap one and pads the SMTP host with spaces, so the tests show
// that IMAP is chosen and the host is trimmed. displayName appears only when a name is given.
std::string document(const std::string& imap_socket, const std::string& smtp_socket, const std::string& name = "") {
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"x\">" +
         (name.empty() ? "" : "<displayName>" + name + "</displayName>") +
         "<incomingServer type=\"pop3\"><hostname>pop.x.test</hostname><port>995</port></incomingServer>"
         "<incomingServer type=\"imap\"><hostname>imap.x.test</hostname><port>143</port><socketType>" +
         imap_socket +
         "</socketType><authentication>OAuth2</authentication></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname> smtp.x.test </hostname><port>587</port><socketType>" +
         smtp_socket + "</socketType></outgoingServer></emailProvider></clientConfig>";
}

// Builds one route entry for the server's JSON route table. Only quotes and backslashes are
// escaped, which is enough for the XML bodies built here.
std::string route(const std::string& body, int status = 200, double delay = 0) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"status\": " + std::to_string(status) + ", \"body\": \"" + escaped + "\", \"delay\": " + std::to_string(delay) + "}";
}

// Points every endpoint the discovery job uses at one loopback server, so the server's request log
// shows each lookup in order. The TLS config trusts the server's own CA file.
struct DiscoveryFixture : ::testing::Test {
  nettest::HttpServer server;
  DiscoveryServices services;
  std::atomic<bool> cancel{false};

  DiscoveryFixture() {
    services.domain_autoconfig = server.base_url() + "/ac/{domain}";
    services.domain_well_known = server.base_url() + "/wk/{domain}";
    services.isp_database = server.base_url() + "/isp";
    services.google_doh = server.base_url() + "/google";
    services.cloudflare_doh = server.base_url() + "/cloudflare";
    services.tls = *net::ClientConfig::create({server.ca_file().string()});
  }
  // Pulls the value after "target": from each logged request line; 11 is the length of that key
  // with its quotes, colon and space.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& line : server.requests()) {
      auto start = line.find("\"target\": \"") + 11;
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }
};

TEST_F(DiscoveryFixture, IspDatabaseAnswersWhenTheDomainHasNoAutoconfig) {
  // Only the ISP database path is routed, so both domain lookups find nothing.
  server.set_routes("{\"/isp/v1.1/example.com\": " + route(document("SSL", "STARTTLS", "Example Mail")) + "}");
  auto found = discover_provider("ann@Example.com", cancel, services);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->imap_host, "imap.x.test");
  EXPECT_EQ(found->imap_port, 143);
  EXPECT_EQ(found->smtp_host, "smtp.x.test");
  EXPECT_EQ(found->smtp_port, 587);
  // SSL: TLS from the first byte; STARTTLS: the upgrade on the plain port.
  EXPECT_TRUE(found->imap_tls && !found->smtp_tls && found->oauth);
  EXPECT_EQ(found->provider_name, "Example Mail");
  // The domain's own host is asked first, then its well-known path, then the ISP database; the DNS
  // resolvers are never asked once a document answers.
  EXPECT_THAT(targets(), ElementsAre("/ac/example.com/mail/config-v1.1.xml?emailaddress=ann%40Example.com",
                                     "/wk/example.com/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=ann%40Example.com",
                                     "/isp/v1.1/example.com"));
  EXPECT_THAT(server.requests()[0], HasSubstr("\"user-agent\": \"Vemo Mail\""));
}

TEST_F(DiscoveryFixture, DomainsOwnDocumentComesFirstAndPlainMeansTheStartTlsPort) {
  // plain on IMAP and STARTTLS on SMTP both leave the TLS switches off, since STARTTLS upgrades a
  // plain connection.
  server.set_routes("{\"/ac/example.org/mail/config-v1.1.xml\": " + route(document("plain", "STARTTLS")) + "}");
  auto found = discover_provider("bob@example.org", cancel, services);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->imap_tls);
  EXPECT_FALSE(found->smtp_tls);
  EXPECT_EQ(found->provider_name, std::nullopt);
  // The domain's own document answered, so nothing else was asked.
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(DiscoveryFixture, MxRecordsOfACustomDomainPointingAtGoogle) {
  // The domain's document is not XML and the first resolver answers 503, so the answer comes from
  // the second resolver. Its unknown MX host with preference 5 does not match a family, but the
  // ASPMX entry does, so the whole Google settings are returned.
  server.set_routes(R"({"/ac/custom.test/mail/config-v1.1.xml": {"status": 200, "body": "<not xml"},
    "/google/resolve": {"status": 503, "body": "busy"},
    "/cloudflare/dns-query": {"status": 200, "body": "{\"Status\":0,\"Answer\":[{\"type\":15,\"data\":\"5 mx.unknown.test.\"},{\"type\":15,\"data\":\"10 ASPMX.L.GOOGLE.COM.\"}]}"}})");
  auto found = discover_provider("carol@custom.test", cancel, services);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, family_settings(ProviderFamily::google));
  EXPECT_EQ(found->imap_port, 993);
  EXPECT_EQ(found->smtp_port, 465);
  auto sent = targets();
  // Three document requests, then one to each resolver.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], "/google/resolve?name=custom.test&type=MX");
  EXPECT_EQ(sent[4], "/cloudflare/dns-query?name=custom.test&type=MX");
  EXPECT_THAT(server.requests()[4], HasSubstr("\"accept\": \"application/dns-json\""));
}

TEST_F(DiscoveryFixture, BuiltInProvidersAndNothingFound) {
  auto proton = discover_provider("dan@proton.me", cancel, services);
  ASSERT_TRUE(proton);
  EXPECT_EQ(proton->imap_host, "127.0.0.1");
  EXPECT_EQ(proton->imap_port, 1143);
  EXPECT_EQ(proton->smtp_port, 1025);
  EXPECT_EQ(targets().size(), 3u);  // the documents are asked first, the resolvers never

  // Nothing answers for nowhere.test, and an address without an @ has no domain to look up.
  EXPECT_EQ(discover_provider("erin@nowhere.test", cancel, services), std::nullopt);
  EXPECT_EQ(discover_provider("no-at-sign", cancel, services), std::nullopt);
  // A domain that would change the address it is put into is never sent anywhere.
  auto before = targets().size();
  // A domain containing /, ? or # is refused before any request, so the request count does not
  // move.
  EXPECT_EQ(discover_provider("x@evil.test/path?", cancel, services), std::nullopt);
  EXPECT_EQ(discover_provider("x@nowhere.test#frag", cancel, services), std::nullopt);
  EXPECT_EQ(targets().size(), before);
}

TEST_F(DiscoveryFixture, CancelAndTimeLimitEndASlowLookup) {
  // The only route answers after a delay of 5, far longer than either limit below.
  server.set_routes("{\"/ac/slow.test/mail/config-v1.1.xml\": " + route(document("SSL", "SSL"), 200, 5) + "}");
  // Starts non-empty, so the nullopt check shows that the job wrote its result.
  std::optional<DiscoveredSettings> result = DiscoveredSettings{};
  std::chrono::steady_clock::duration after_cancel{};
  std::chrono::steady_clock::time_point returned_at;
  // The thread writes result and returned_at; join() orders those writes before the main thread
  // reads them.
  std::thread job([&] {
    result = discover_provider("f@slow.test", cancel, services);
    returned_at = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel = true;
  job.join();
  after_cancel = returned_at - cancelled_at;
  EXPECT_EQ(result, std::nullopt);
  // The job must notice the cancel flag while it waits on the slow request, within 400 ms.
  EXPECT_LT(after_cancel, std::chrono::milliseconds(400));

  cancel = false;
  // Without a cancel, a 700 ms job limit must end the same lookup well before the delayed answer.
  services.job_limit = std::chrono::milliseconds(700);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discover_provider("f@slow.test", cancel, services), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(AutoconfigDocument, Reading) {
  EXPECT_TRUE(parse_autoconfig(document("SSL", "SSL")));
  // Only SSL turns TLS on; NONE, plain and STARTTLS all leave it off.
  EXPECT_EQ(parse_autoconfig(document("NONE", "plain"))->smtp_tls, false);
  EXPECT_EQ(parse_autoconfig(document("STARTTLS", "SSL"))->imap_tls, false);
  EXPECT_EQ(parse_autoconfig(document("STARTTLS", "SSL"))->smtp_tls, true);
  // Each document lacks something a usable result needs, so each must yield nullopt rather than
  // partial settings.
  const char* unusable[] = {
      "",
      "<clientConfig/>",
      "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>i.x</hostname><port>993</port>"
      "</incomingServer></emailProvider></clientConfig>",  // no SMTP server
      "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname></hostname><port>993</port>"
      "</incomingServer><outgoingServer type=\"smtp\"><hostname>s.x</hostname><port>465</port></outgoingServer>"
      "</emailProvider></clientConfig>",  // empty host name
      "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>i.x</hostname><port>99999</port>"
      "</incomingServer><outgoingServer type=\"smtp\"><hostname>s.x</hostname><port>465</port></outgoingServer>"
      "</emailProvider></clientConfig>",  // port out of range
  };
  for (const char* xml : unusable) EXPECT_EQ(parse_autoconfig(xml), std::nullopt) << xml;
}

// Known domains map to fixed hosts, matched without regard to case as GMail shows; any other
// domain gets imap. and smtp. hosts on 993 and 465 with TLS.
TEST(QuickGuess, BuiltInDomainsAndTheGenericForm) {
  struct Case {
    const char* address;
    ServerGuess guess;
  };
  const Case cases[] = {
      {"a@GMail.com", {"imap.gmail.com", "smtp.gmail.com", 993, 465, true, true}},
      // The TLS switches follow the ports: STARTTLS on 587 and on the local bridge's ports.
      {"a@hotmail.com", {"outlook.office365.com", "smtp.office365.com", 993, 587, true, false}},
      {"a@me.com", {"imap.mail.me.com", "smtp.mail.me.com", 993, 465, true, true}},
      {"a@proton.me", {"127.0.0.1", "127.0.0.1", 1143, 1025, false, false}},
      {"a@example.net", {"imap.example.net", "smtp.example.net", 993, 465, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(quick_guess(c.address), c.guess) << c.address;
  // A trailing dot and extra labels in front still match, but notgoogle.com does not, so a name
  // merely containing google is not enough.
  EXPECT_EQ(family_for_mx_host("alt1.aspmx.l.google.com."), ProviderFamily::google);
  EXPECT_EQ(family_for_mx_host("example-com.mail.protection.outlook.com"), ProviderFamily::microsoft);
  EXPECT_EQ(family_for_mx_host("notgoogle.com"), std::nullopt);
  // Built-in settings exist for more domains than quick_guess covers here; office365.com gives the
  // Microsoft family settings.
  EXPECT_EQ(builtin_settings("gmx.de")->smtp_port, 587);
  EXPECT_EQ(builtin_settings("office365.com"), family_settings(ProviderFamily::microsoft));
}

}  // namespace
}  // namespace vemo::mail
