// resolve_credentials with a real file vault and a loopback token endpoint.
#include "oauth/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using ::testing::HasSubstr;

// sources.now always returns this clock, so each stored obtained_at below is an exact number of
// seconds before "now".
constexpr std::uint64_t kNow = 1'800'000'000;

struct CredentialsFixture : ::testing::Test {
  nettest::TempDir dir;
  nettest::HttpServer server;
  ProviderTable table = production_providers();
  CredentialSources sources;
  StoredConfig config;

  // The token endpoint of the first provider is pointed at the loopback HTTPS server, whose CA
  // file is the only trust anchor. The client id lookup always yields "cid". By default a refresh
  // answer carries access_token "fresh", lasting 3600 s and with no refresh_token.
  CredentialsFixture() {
    table.google.token_endpoint = server.base_url() + "/token";
    sources.open_vault = [this] { return accounts::SecretVault::open_in(dir.path()); };
    sources.oauth.providers = &table;
    sources.oauth.tls = *net::ClientConfig::create({server.ca_file().string()});
    sources.oauth.client_id = [](OAuthProvider) -> std::optional<std::string> { return "cid"; };
    sources.now = [] { return kNow; };
    server.set_routes(R"({"/token": {"body": "{\"access_token\":\"fresh\",\"expires_in\":3600}"}})");
    config.email = "ann@gmail.com";
    // An all-space username is trimmed to empty, so password accounts fall back to the address.
    config.username = "  ";
    config.auth = AuthMethod::OAuth;
  }
  // Each call opens the vault afresh, so an entry already saved under the same address is
  // overwritten. An ASSERT failure here returns only from this helper.
  void store(const std::string& email, const std::string& secret) {
    auto vault = accounts::SecretVault::open_in(dir.path());
    ASSERT_TRUE(vault->put(email, secret));
    ASSERT_TRUE(vault->try_save());
  }
  void store(const OAuthTokens& tokens) { store(config.email, encode_oauth_tokens(tokens)); }
  // The vault is reopened from the directory, so this reads back what resolve_credentials saved
  // and dereferences without checking.
  OAuthTokens stored() { return *read_tokens(*accounts::SecretVault::open_in(dir.path()), config.email); }
};

TEST_F(CredentialsFixture, PasswordAccounts) {
  config.auth = AuthMethod::Password;
  // A password account with no password fails before any username handling.
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "no password set for this account");
  config.password = "pw";
  auto credential = resolve_credentials(config, sources);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->kind, Credential::Kind::password);
  EXPECT_EQ(credential->username, "ann@gmail.com");  // blank username: the address
  config.username = " ann ";
  EXPECT_EQ(resolve_credentials(config, sources)->username, "ann");
}

TEST_F(CredentialsFixture, ValidTokenIsUsedAsIsAndAnExpiringOneIsRefreshedAndStored) {
  // Token fields are access, refresh, lifetime and obtained_at. Obtained 3500 s ago with a 3600 s
  // lifetime, it has 100 s left, beyond the margin, so it is returned with no request to the
  // server.
  store({"still-valid", "rt", 3600, kNow - 3500});
  auto credential = resolve_credentials(config, sources);
  ASSERT_TRUE(credential) << credential.error().message;
  EXPECT_EQ(credential->kind, Credential::Kind::oauth_bearer);
  EXPECT_EQ(credential->secret, "still-valid");
  EXPECT_TRUE(server.requests().empty());

  store({"expiring", "rt", 3600, kNow - 3560});  // within 60 s of its end
  credential = resolve_credentials(config, sources);
  ASSERT_TRUE(credential) << credential.error().message;
  // A refreshed token is expected to be saved too. The answer had no refresh_token, so the stored
  // "rt" is kept, and expires_in comes from the answer.
  EXPECT_EQ(credential->secret, "fresh");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("grant_type=refresh_token&refresh_token=rt&client_id=cid"));
  auto now_stored = stored();
  EXPECT_EQ(now_stored.access_token, "fresh");
  EXPECT_EQ(now_stored.refresh_token, "rt");
  EXPECT_EQ(now_stored.expires_in, 3600u);
}

// Failures are tried from the first missing piece onward: no vault entry, then a secret that
// doesn't decode as tokens, then an expired token with an empty refresh token.
TEST_F(CredentialsFixture, OAuthFailures) {
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "not signed in (no OAuth token in vault)");
  store(config.email, "hunter2");
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "stored credential is not an OAuth token");

  // 4000 s old against a 3600 s lifetime is expired, and the empty refresh token leaves nothing to
  // refresh with.
  store({"old", "", 3600, kNow - 4000});
  EXPECT_EQ(resolve_credentials(config, sources).error().message,
            "access token expired and no refresh token; sign in again");
  store({"old", "rt", 0, kNow});  // an unknown lifetime counts as expired
  // With no client id available, a refresh cannot be sent, and the message names the environment
  // variable to set.
  sources.oauth.client_id = [](OAuthProvider) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "set VEMO_MAIL_GOOGLE_CLIENT_ID to refresh the token");

  // An address with no known provider can still use a valid stored token; only a refresh needs the
  // provider.
  config.email = "ann@example.org";
  store({"custom-valid", "rt", 3600, kNow});
  EXPECT_EQ(resolve_credentials(config, sources)->secret, "custom-valid");
  // 7200 s old is expired, so the missing provider now causes a failure.
  store({"custom-old", "rt", 3600, kNow - 7200});
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "cannot refresh: unknown OAuth provider");

  config.email = "ann@gmail.com";
  sources.oauth.client_id = [](OAuthProvider) -> std::optional<std::string> { return "cid"; };
  store({"old", "rt", 3600, kNow - 7200});
  // An HTTP 400 rejection quotes only the endpoint's error code. The stored tokens must stay as
  // they were.
  server.set_routes(R"({"/token": {"status": 400, "body": "{\"error\":\"invalid_grant\"}"}})");
  EXPECT_EQ(resolve_credentials(config, sources).error().message, "token refresh rejected: invalid_grant");
  EXPECT_EQ(stored().access_token, "old");  // nothing replaced
}

// A token counts as expired once its remaining time is 60 s or less, and a zero lifetime is always
// expired. With a 3600 s lifetime, 3539 s old leaves 61 s, and 3540 s old leaves exactly 60.
TEST(TokenExpiry, SaturatesAndUsesTheSixtySecondMargin) {
  EXPECT_TRUE(token_expired({"a", "", 0, kNow}, kNow));
  EXPECT_FALSE(token_expired({"a", "", 3600, kNow - 3539}, kNow));
  EXPECT_TRUE(token_expired({"a", "", 3600, kNow - 3540}, kNow));
  // obtained_at plus lifetime would overflow here. The sum saturates to the maximum instead, so
  // the end is far in the future rather than wrapping into the past.
  EXPECT_FALSE(token_expired({"a", "", UINT64_MAX, UINT64_MAX - 5}, kNow));
}

}  // namespace
}  // namespace vemo::mail
