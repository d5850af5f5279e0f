// The browser sign-in against the real loopback listener, with a scripted "browser", and the token
// requests against a loopback HTTPS token endpoint.
#include "oauth/oauth_flow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/uri.hpp"
#include "scripted_browser.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using nettest::HttpServer;
using testing::http_get;
using testing::port_of;
using testing::query_of;
using testing::RawConnection;
using testing::ScriptedBrowser;

// Both providers' token endpoints go to the loopback HTTPS server. The default route answers every
// exchange or refresh with at-1 / rt-1 / 3599 s as JSON.
struct OAuthFixture : ::testing::Test {
  HttpServer server;
  ProviderTable table;
  OAuthEnvironment env;

  OAuthFixture() {
    table = production_providers();
    table.google.authorization_endpoint = "https://127.0.0.1:9/authorize";
    table.google.token_endpoint = server.base_url() + "/token";
    table.microsoft.token_endpoint = server.base_url() + "/token";
    env.providers = &table;
    env.tls = *net::ClientConfig::create({server.ca_file().string()});
    server.set_routes(R"({"/token": {"body": "{\"access_token\":\"at-1\",\"refresh_token\":\"rt-1\",\"expires_in\":3599}",
                                     "content_type": "application/json"}})");
  }
  // Each request line the server recorded is parsed as JSON. The tests read its "body", the form
  // posted to the token endpoint.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    for (auto& line : server.requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// The scripted browser first fetches an icon, which must not end the sign-in, then sends the
// redirect with the real state in place of {state}. The percent-encoded code is expected to be
// decoded to "c/1" before the exchange.
TEST_F(OAuthFixture, SignInIgnoresAnIconRequestAndExchangesTheCodeWithPkce) {
  ScriptedBrowser browser{{"/favicon.ico", "/oauth?code=c%2F1&state={state}"}};
  env.open_browser = browser.opener();
  // obtained_at must be taken at or after this wall-clock second.
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "ann@gmail.com", std::chrono::seconds(20), env);
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ(tokens->access_token, "at-1");
  EXPECT_EQ(tokens->refresh_token, "rt-1");
  EXPECT_EQ(tokens->expires_in, 3599u);
  EXPECT_GE(tokens->obtained_at, before);

  // The browser thread writes pages, so it is joined before they are read.
  browser.thread.join();
  ASSERT_EQ(browser.pages.size(), 2u);
  EXPECT_THAT(browser.pages[0], HasSubstr("Waiting for sign-in…"));
  EXPECT_THAT(browser.pages[1], HasSubstr("Signed in. You can close this tab and return to Mail."));
  EXPECT_THAT(browser.pages[1], HasSubstr("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));

  // The authorization request: parameters in order, S256 challenge of the verifier sent later.
  std::vector<std::string> names;
  // Only the names are kept, in the order they appear in the query after '?', so the check covers
  // parameter order as well as presence.
  for (auto& [k, v] : ui::uri::parse_form_query(browser.opened_url.substr(browser.opened_url.find('?') + 1)))
    names.push_back(k);
  EXPECT_THAT(names, ElementsAre("client_id", "response_type", "redirect_uri", "scope", "code_challenge",
                                 "code_challenge_method", "state", "access_type", "prompt", "login_hint"));
  auto query = query_of(browser.opened_url);
  EXPECT_THAT(query["redirect_uri"], ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/oauth"));
  EXPECT_EQ(query["state"].size(), 22u);

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The form body is prefixed with '?' so query_of reads it the way it reads a URL's query.
  auto form = query_of("?" + sent[0]["body"].get<std::string>());
  std::vector<std::string> fields;
  for (auto& [k, v] : ui::uri::parse_form_query(sent[0]["body"].get<std::string>())) fields.push_back(k);
  EXPECT_THAT(fields, ElementsAre("grant_type", "client_id", "redirect_uri", "code", "code_verifier"));
  EXPECT_EQ(form["code"], "c/1");
  EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);
  // For S256 PKCE, the challenge sent with the authorization request must be the base64url SHA-256
  // digest of the verifier sent in the exchange.
  std::string verifier = form["code_verifier"];
  ASSERT_EQ(verifier.size(), 43u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(base64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)), query["code_challenge"]);

  // The listener is gone once the sign-in returned.
  EXPECT_EQ(http_get(port_of(query["redirect_uri"]), "/oauth"), "connect failed");
}

// A forged or missing state ends the sign-in as a mismatch even when the redirect carries an
// error, so state is checked before the error. Only a matching state reports the provider's
// denial. None of these reaches the token endpoint.
TEST_F(OAuthFixture, RedirectsThatEndTheSignInWithoutAnExchange) {
  struct Case {
    std::string target;
    std::string error;
    std::string page;
  };
  const Case cases[] = {
      {"/oauth?code=x&state=forged", "authorization state mismatch (possible CSRF)",
       "Sign-in state mismatch. Please try again from Mail."},
      {"/oauth?code=x", "authorization state mismatch (possible CSRF)", "Sign-in state mismatch."},
      {"/oauth?error=access_denied&state=forged", "authorization state mismatch (possible CSRF)",
       "Sign-in state mismatch."},
      {"/oauth?error=access_denied&state={state}", "authorization denied: access_denied",
       "Sign-in failed. You can close this tab."},
  };
  for (const auto& c : cases) {
    ScriptedBrowser browser{{c.target}};
    env.open_browser = browser.opener();
    // An empty address is passed, so the authorization URL must carry no login_hint.
    auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(20), env);
    ASSERT_FALSE(tokens) << c.target;
    EXPECT_EQ(tokens.error().message, c.error) << c.target;
    browser.thread.join();
    ASSERT_EQ(browser.pages.size(), 1u);
    EXPECT_THAT(browser.pages[0], HasSubstr(c.page)) << c.target;
    EXPECT_THAT(browser.opened_url, Not(HasSubstr("login_hint")));
  }
  EXPECT_TRUE(server.requests().empty());
}

// A browser given a function of (port, state) that plays the hostile part.
struct HostileBrowser {
  // The hostile part runs with the listener port and the state read from the redirect_uri and
  // state in the opened URL.
  std::function<void(int port, const std::string& state)> play;
  std::thread thread;
  BrowserOpener opener() {
    // The opener starts the thread and returns success at once, so browser_sign_in goes on to wait
    // on its listener while play talks to it.
    return [this](const std::string& url) -> Result<void> {
      auto query = query_of(url);
      int port = port_of(query["redirect_uri"]);
      std::string state = query["state"];
      thread = std::thread([this, port, state] { play(port, state); });
      return {};
    };
  }
  // Joining here keeps a test that fails an ASSERT before its own join from destroying a joinable
  // std::thread, which would call std::terminate.
  ~HostileBrowser() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(OAuthFixture, ARedirectSplitOverSeveralSegmentsIsReadWhole) {
  std::string page, icon;
  // The redirect is sent in three pieces with a complete icon request served in between. The
  // listener must buffer the partial request and still answer the other connection.
  HostileBrowser browser{[&](int port, const std::string& state) {
    RawConnection slow(port);
    slow.send("GET /oauth?code=c1&st");
    // Another request is served while the first one is still incomplete.
    icon = http_get(port, "/favicon.ico");
    slow.send("ate=" + state + " HTTP/1.1\r\n");
    slow.send("Host: 127.0.0.1\r\n\r\n");
    page = slow.answer();
  }};
  env.open_browser = browser.opener();
  auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(20), env);
  ASSERT_TRUE(tokens) << tokens.error().message;
  browser.thread.join();
  EXPECT_THAT(icon, HasSubstr("Waiting for sign-in…"));
  EXPECT_THAT(page, HasSubstr("Signed in. You can close this tab and return to Mail."));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The code from the split request, not a fragment of it, must reach the exchange.
  EXPECT_THAT(sent[0]["body"].get<std::string>(), HasSubstr("code=c1&"));
}

TEST_F(OAuthFixture, IdleConnectionsDoNotDelayTheRedirect) {
  std::string page;
  HostileBrowser browser{[&](int port, const std::string& state) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Forty connections stay open and the last one holds a partial request. The real redirect then
    // arrives on a forty-first connection.
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(port));
    idle.back()->send("GET /oauth?code=never");  // never finished
    page = http_get(port, "/oauth?code=c2&state=" + state);
  }};
  env.open_browser = browser.opener();
  // Served one at a time for 2 s each, the idle connections would outlast this limit.
  auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(8), env);
  ASSERT_TRUE(tokens) << tokens.error().message;
  browser.thread.join();
  EXPECT_THAT(page, HasSubstr("Signed in."));
}

// Each request is sent on a fresh connection and must get the waiting page without ending the
// sign-in. Other methods, other or prefixed paths and absolute-form targets get 404. An oversized
// request gets 431, and a bare GET of /oauth with neither code, error nor state gets 200. Only the
// final real redirect leads to an exchange.
TEST_F(OAuthFixture, OnlyAGetOfTheRedirectPathCanEndTheSignIn) {
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"POST /oauth?code=forged&state={state} HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "404 Not Found"},
      {"HEAD /oauth?code=forged&state={state} HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /other?code=forged&state={state} HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /oauthx?code=forged&state={state} HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET http://evil/?code=forged&state={state} HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"GET /oauth?code=" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large"},
      {"GET /oauth HTTP/1.1\r\n\r\n", "200 OK"},
  };
  std::vector<std::string> answers;
  HostileBrowser browser{[&](int port, const std::string& state) {
    for (const auto& c : cases) {
      std::string request = c.request;
      // The 7 characters of "{state}" are replaced with the state taken from the opened URL.
      if (auto at = request.find("{state}"); at != std::string::npos) request.replace(at, 7, state);
      RawConnection connection(port);
      connection.send(request);
      answers.push_back(connection.answer());
    }
    http_get(port, "/oauth?code=real&state=" + state);
  }};
  env.open_browser = browser.opener();
  auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(20), env);
  ASSERT_TRUE(tokens) << tokens.error().message;
  browser.thread.join();
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_THAT(answers[i], ::testing::StartsWith("HTTP/1.1 " + cases[i].status + "\r\n")) << i;
    EXPECT_THAT(answers[i], HasSubstr("Waiting for sign-in…")) << i;
  }
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0]["body"].get<std::string>(), HasSubstr("code=real&"));
}

TEST_F(OAuthFixture, TheBrowserPageWaitsForTheExchangeAndErrorsQuoteOnlyTheEndpointsFields) {
  // A hostile endpoint echoes what it was sent: none of it may reach the user-visible error.
  server.set_routes(R"({"/token": {"status": 400, "body": "echo code=c3 code_verifier=secret-verifier",
                                   "content_type": "text/plain"}})");
  ScriptedBrowser browser{{"/oauth?code=c3&state={state}"}};
  env.open_browser = browser.opener();
  auto tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(20), env);
  ASSERT_FALSE(tokens);
  // The text/plain answer is not parsed, so the message says only that it was not understood and
  // quotes none of the echoed code or verifier. The browser page waited for this outcome and shows
  // failure.
  EXPECT_EQ(tokens.error().message, "token endpoint rejected exchange: the answer was not understood");
  browser.thread.join();
  ASSERT_EQ(browser.pages.size(), 1u);
  EXPECT_THAT(browser.pages[0], Not(HasSubstr("Signed in")));
  EXPECT_THAT(browser.pages[0], HasSubstr("Sign-in failed."));

  // The answer also carries code and access_token fields, but only its error field may appear in
  // the message.
  server.set_routes(R"({"/token": {"status": 400, "body": "{\"error\":\"invalid_grant\",\"code\":\"c4\",\"access_token\":\"\"}"}})");
  auto refreshed = refresh_access_token(OAuthProvider::google, "cid", "old-rt", env);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "token refresh rejected: invalid_grant");
}

TEST_F(OAuthFixture, TimeLimitAndBrowserFailure) {
  // The opener succeeds but nothing ever connects, so only the 1 s limit ends the wait. It must
  // end within 1.5 s.
  env.open_browser = [](const std::string&) -> Result<void> { return {}; };
  auto start = std::chrono::steady_clock::now();
  auto tokens = browser_sign_in(OAuthProvider::microsoft, "client-1", "", std::chrono::seconds(1), env);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, "timed out waiting for the sign-in redirect");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // A failing opener ends the sign-in at once, its message wrapped after a fixed prefix.
  env.open_browser = [](const std::string&) -> Result<void> { return fail(std::string("no browser")); };
  tokens = browser_sign_in(OAuthProvider::google, "client-1", "", std::chrono::seconds(5), env);
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().message, "could not open sign-in browser: no browser");
}

TEST_F(OAuthFixture, TokenEndpointAnswers) {
  // A rejection quotes error and error_description joined by ": ".
  server.set_routes(R"({"/token": {"status": 400, "body": "{\"error\":\"invalid_grant\",\"error_description\":\"Bad code\"}"}})");
  auto rejected = exchange_code(OAuthProvider::google, "cid", "http://127.0.0.1:1/oauth", "code", "verifier", env);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "token endpoint rejected exchange: invalid_grant: Bad code");

  // An answer that cannot be used never quotes a token it carries.
  server.set_routes(R"({"/token": {"body": "{\"access_token\":\"\",\"refresh_token\":\"secret-rt\"}"}})");
  // An empty access_token makes the answer unusable, and the message must not quote the refresh
  // token it carried.
  auto empty = refresh_access_token(OAuthProvider::google, "cid", "old-rt", env);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message, HasSubstr("token refresh rejected: "));
  EXPECT_THAT(empty.error().message, Not(HasSubstr("secret-rt")));

  server.set_routes(R"({"/token": {"body": "{\"access_token\":\"at-2\",\"expires_in\":60}"}})");
  auto refreshed = refresh_access_token(OAuthProvider::microsoft, "cid", "old-rt", env);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->access_token, "at-2");
  EXPECT_EQ(refreshed->refresh_token, "old-rt");  // kept: the answer had none
  auto sent = requests();
  // The refresh form is compared exactly, so field order and encoding are fixed.
  EXPECT_EQ(sent.back()["body"], "grant_type=refresh_token&refresh_token=old-rt&client_id=cid");
}

TEST(OAuthValues, ProvidersClientIdsAndBrowserAddresses) {
  // Domain matching ignores case, and an address without '@' has no provider.
  EXPECT_EQ(provider_for_address("Ann@GMail.com"), OAuthProvider::google);
  EXPECT_EQ(provider_for_address("ann@hotmail.com"), OAuthProvider::microsoft);
  EXPECT_EQ(provider_for_address("ann@example.com"), std::nullopt);
  EXPECT_EQ(provider_for_address("no-at-sign"), std::nullopt);

  // setenv changes the whole process environment. The variable is unset at the end so later tests
  // don't see it.
  setenv("VEMO_MAIL_GOOGLE_CLIENT_ID", "", 1);
  EXPECT_EQ(client_id_from_environment(OAuthProvider::google), std::nullopt);
  setenv("VEMO_MAIL_GOOGLE_CLIENT_ID", "\xff\xfe", 1);
  EXPECT_EQ(client_id_from_environment(OAuthProvider::google), std::nullopt);
  setenv("VEMO_MAIL_GOOGLE_CLIENT_ID", "id.apps", 1);
  EXPECT_EQ(client_id_from_environment(OAuthProvider::google), "id.apps");
  unsetenv("VEMO_MAIL_GOOGLE_CLIENT_ID");

  // Non-http schemes are refused before anything is launched.
  EXPECT_FALSE(open_in_system_browser("file:///etc/passwd"));
  EXPECT_FALSE(open_in_system_browser("javascript:alert(1)"));

  // The verifier must be 43 characters, all from the base64url alphabet. Two states made in a row
  // must differ.
  auto pkce = make_pkce();
  EXPECT_EQ(pkce.verifier.size(), 43u);
  EXPECT_EQ(pkce.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(make_state(), make_state());
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace vemo::mail
