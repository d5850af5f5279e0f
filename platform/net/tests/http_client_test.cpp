// The HTTP clients against a real loopback HTTPS server with a throw-away CA.
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "test_servers.hpp"

namespace vemo::net {
namespace {

using ::testing::HasSubstr;
using vemo::nettest::HttpServer;

// Trusts the server's test CA on top of the system roots, so the tests reach the loopback server
// with full verification on.
std::shared_ptr<const ClientConfig> trusting(const HttpServer& server) {
  auto config = ClientConfig::create({server.ca_file().string()});
  EXPECT_TRUE(config) << config.error().message;
  return *config;
}

TEST(HttpClient, BlockingGetAndFormPostOverVerifiedTls) {
  HttpServer server;
  server.set_routes(R"({"/doc": {"status": 200, "body": "hello", "content_type": "text/plain"},
                        "/token": {"status": 400, "body": "{\"error\":\"invalid_grant\"}"}})");
  // Designated initialisers must follow ClientOptions' member order, timeout before tls.
  auto client = http::blocking_client::create({.timeout = std::chrono::seconds(5), .tls = trusting(server)});
  ASSERT_TRUE(client);

  auto got = client->get(server.base_url() + "/doc", {{"accept", "text/plain"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");

  // The value's ':' and '/' must become %3A and %2F and its space %20, which the server log check
  // below confirms.
  auto posted = client->post_form(server.base_url() + "/token", {{"grant_type", "code"}, {"redirect_uri", "http://127.0.0.1:1/oauth x"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 400);  // an HTTP error status is an answer, not a transport failure
  EXPECT_FALSE(posted->ok());

  // The server logs one JSON line per request it received, so the count also shows that no extra
  // request was made.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr(R"("user-agent": "Vemo Mail")"));
  EXPECT_THAT(requests[1], HasSubstr(R"("body": "grant_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Foauth%20x")"));
}

TEST(HttpClient, RefusesUntrustedCertificatesAndPlainHttp) {
  HttpServer server;
  server.set_routes(R"({"/doc": {"body": "x"}})");
  // Only the system roots: the server's certificate comes from the test CA, so the handshake must
  // fail verification.
  auto system_only = ClientConfig::create({});
  ASSERT_TRUE(system_only);
  auto client = http::blocking_client::create({.tls = *system_only});
  ASSERT_TRUE(client);
  auto got = client->get(server.base_url() + "/doc");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("certificate"));

  // Refused before any connection is tried; the empty log also shows the earlier failed handshake
  // never reached an HTTP request.
  auto plain = client->get("http://127.0.0.1:1/doc");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "HTTP request refused: only https addresses are allowed");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TimeLimitCoversTheWholeRequest) {
  HttpServer server;
  server.set_routes(R"({"/slow": {"body": "late", "delay": 3}})");
  // The limit is far shorter than the route's delay, so libcurl's whole-request timeout has to
  // fire while the answer is awaited.
  auto client = http::blocking_client::create({.timeout = std::chrono::milliseconds(300), .tls = trusting(server)});
  auto got = client->get(server.base_url() + "/slow");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("timed out"));
}

TEST(HttpClient, AsynchronousClientAnswersAndCancels) {
  HttpServer server;
  server.set_routes(R"({"/fast": {"body": "one"}, "/slow": {"body": "late", "delay": 5}})");
  auto client = http::client::create({.timeout = std::chrono::seconds(10), .tls = trusting(server)});
  ASSERT_TRUE(client);

  auto fast = (*client)->send(http::Request{"GET", server.base_url() + "/fast", {}, {}});
  auto answer = fast.recv();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->body, "one");

  auto slow = (*client)->send(http::Request{"GET", server.base_url() + "/slow", {}, {}});
  auto queued = (*client)->send(http::Request{"GET", server.base_url() + "/fast", {}, {}});
  // Gives the worker time to start the slow request, so cancel_all aborts a transfer in flight and
  // not just a queued job.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  (*client)->cancel_all();
  auto cancelled = slow.recv();
  // run_transfer looks at the abort flag every 50 ms, so the cancelled answer must arrive well
  // before the route's delay ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message, "HTTP request cancelled");
  // The queued job never ran; cancel_all answers it with an error on the test's own thread.
  auto dropped = queued.recv();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
}

TEST(ClientConfig, ServerNamesAndCaFiles) {
  struct Case {
    const char* host;
    bool ok;
  };
  // Accepted: a name, both IP forms and a trailing dot. Rejected: empty, a space, an empty label,
  // CR/LF and '/'.
  for (auto [host, ok] : {Case{"imap.example.com", true}, Case{"127.0.0.1", true}, Case{"::1", true},
                          Case{"mail.example.com.", true}, Case{"", false}, Case{"bad host", false},
                          Case{"a..b", false}, Case{"evil.com\r\nRCPT", false}, Case{"x/y", false}}) {
    EXPECT_EQ(check_server_name(host).has_value(), ok) << host;
  }
  vemo::nettest::TempDir dir;
  // A file holding no PEM certificate and a missing file must both fail creation instead of
  // falling back to the system roots.
  vemo::nettest::write_file(dir / "empty.pem", "not a certificate");
  EXPECT_FALSE(ClientConfig::create({(dir / "empty.pem").string()}));
  EXPECT_FALSE(ClientConfig::create({(dir / "missing.pem").string()}));
}

}  // namespace
}  // namespace vemo::net
