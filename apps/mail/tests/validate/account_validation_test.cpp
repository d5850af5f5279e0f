// Form validation and the verification job against a real Dovecot and a real SMTP server.
#include "validate/account_validation.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "dovecot_server.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using ::testing::StartsWith;
using Kind = VerificationOutcome::Kind;

// The sentence a rejected login produces; the tests expect it after the "IMAP login failed: " or
// "SMTP handshake failed: " prefix that verify_account puts on whichever probe failed.
const std::string kAuth = "authentication failed — check the username and password";

StoredConfig valid_config() {
  StoredConfig c;
  c.email = "alice@example.com";
  c.imap_host = "127.0.0.1";
  c.smtp_host = "127.0.0.1";
  c.username = "alice";
  c.password = "pw";
  c.imap_port = 993;
  c.smtp_port = 587;
  c.smtp_tls = false;  // the test SMTP servers take STARTTLS
  return c;
}

// A config with only an address that isn't one and a blank IMAP host yields six errors in field
// order: a host of spaces counts as missing, and the default ports fall outside 1-65535.
TEST(FormValidation, ReportsEveryProblemInOrder) {
  EXPECT_TRUE(validate_form(valid_config()).empty());
  StoredConfig bad;
  bad.email = "not an address";
  bad.imap_host = "  ";
  auto errors = validate_form(bad);
  std::vector<FieldError> expected = {
      {"email", "Enter a valid email address"}, {"imap_host", "IMAP host is required"},
      {"smtp_host", "SMTP host is required"},   {"username", "Username is required"},
      {"imap_port", "Port must be 1-65535"},    {"smtp_port", "Port must be 1-65535"},
  };
  EXPECT_EQ(errors, expected);

  // verify_account turns a form problem into a field_error outcome carrying only the first error
  // of the list, so a caller shows one problem at a time.
  std::atomic<bool> cancel{false};
  auto outcome = verify_account(bad, cancel);
  EXPECT_EQ(outcome.kind, Kind::field_error);
  EXPECT_EQ(outcome.field, expected.front());
}

// The checks come in a fixed order: an empty password for password auth, then for OAuth no stored
// value, a value that isn't a token, an empty access token, and finally a token returned as
// stored.
TEST(VerificationCredential, PasswordsAndStoredTokens) {
  nettest::TempDir dir;
  VerificationOptions options;
  // Reopens the vault from disk on each call, so every value that put saved is what the next
  // verification_credential reads.
  options.open_vault = [&] { return accounts::SecretVault::open_in(dir.path()); };
  auto put = [&](const std::string& value) {
    auto vault = accounts::SecretVault::open_in(dir.path());
    ASSERT_TRUE(vault->put("alice@example.com", value));
    ASSERT_TRUE(vault->try_save());
  };
  auto config = valid_config();
  config.password.clear();
  EXPECT_EQ(verification_credential(config, options).error().message, "enter a password to verify the account");

  config.auth = AuthMethod::OAuth;
  EXPECT_EQ(verification_credential(config, options).error().message, "sign in first — no OAuth token stored yet");
  put("plain password");
  EXPECT_EQ(verification_credential(config, options).error().message, "stored credential is not an OAuth token");
  put(R"({"access_token":""})");
  EXPECT_EQ(verification_credential(config, options).error().message, "stored OAuth token is empty; sign in again");
  // An obtained_at of 1 with a 60-second lifetime is long past, yet the token comes back
  // unchanged.
  put(R"({"access_token":"long-expired","expires_in":60,"obtained_at":1})");
  auto credential = verification_credential(config, options);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->kind, Credential::Kind::oauth_bearer);
  EXPECT_EQ(credential->secret, "long-expired");  // never refreshed here
}

// The listener never answers, so only the cancel flag or the time limit can end the IMAP probe;
// cancelling at 300 ms and requiring under 600 ms means the probe must notice the flag while it
// waits.
TEST(VerificationProbes, CancelAndTimeLimitEndAStuckConnection) {
  nettest::SilentListener silent;
  auto config = valid_config();
  config.imap_port = silent.port();
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(net::client_config());  // load the system roots before the clock starts
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = verify_account(config, cancel);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(outcome.message, "IMAP login failed: Account verification cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(600));

  // The flag is still set from the cancel above; left set, the next call would report a
  // cancellation instead of the time-out.
  cancel = false;
  VerificationOptions options;
  options.limit = std::chrono::milliseconds(400);
  EXPECT_EQ(verify_account(config, cancel, options).message, "IMAP login failed: Account verification timed out");
  config.smtp_port = silent.port();
  // probe_smtp's own error has no server prefix; verify_account adds it.
  EXPECT_EQ(probe_smtp(config, cancel, options).error().message, "Account verification timed out");

  // A host of only whitespace counts as no host at all.
  config.imap_host = " ";
  EXPECT_EQ(probe_imap(config, cancel).error().message, "no IMAP host");
}

// The servers are started once for the whole suite and shared by its tests; dir holds both the CA
// bundle and the vault.
struct RealServers : ::testing::Test {
  static inline std::unique_ptr<testing::DovecotServer> dovecot;
  static inline std::unique_ptr<nettest::SmtpServer> smtp;
  static inline std::unique_ptr<nettest::SmtpServer> smtp_without_auth;
  static inline std::unique_ptr<nettest::TempDir> dir;
  static void SetUpTestSuite() {
    dovecot = testing::DovecotServer::start("alice", "imap pass");
    smtp = std::make_unique<nettest::SmtpServer>(nettest::SmtpServerOptions{.password = "smtp pass"});
    smtp_without_auth = std::make_unique<nettest::SmtpServer>(nettest::SmtpServerOptions{.mechanisms = ""});
    dir = std::make_unique<nettest::TempDir>();
    // One bundle holding both test CAs lets a single ClientConfig accept the certificates of
    // Dovecot and of the SMTP server.
    nettest::write_file(*dir / "cas.pem", nettest::read_file(dovecot->ca_file()) + nettest::read_file(smtp->ca_file()));
  }
  static void TearDownTestSuite() {
    dovecot.reset();
    smtp.reset();
    smtp_without_auth.reset();
    dir.reset();
  }
  VerificationOptions options() {
    VerificationOptions o;
    o.tls = *net::ClientConfig::create({(*dir / "cas.pem").string()});
    o.open_vault = [] { return accounts::SecretVault::open_in(dir->path()); };
    return o;
  }
  // The one password field serves both servers, which hold different passwords: by default it
  // matches Dovecot only, and config("smtp pass") matches the SMTP server only.
  StoredConfig config(std::string imap_password = "imap pass") {
    StoredConfig c = valid_config();
    c.imap_port = dovecot->port();
    c.smtp_port = static_cast<std::uint16_t>(smtp->port());
    c.password = std::move(imap_password);
    return c;
  }
  std::atomic<bool> cancel{false};
};

TEST_F(RealServers, VerifiesWorkingSettingsAndNamesTheFailingServer) {
  // Dovecot and the SMTP server hold different passwords: the IMAP probe passes, then SMTP refuses.
  auto outcome = verify_account(config(), cancel, options());
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.message, "SMTP handshake failed: " + kAuth);

  auto both = config("smtp pass");
  // With the SMTP password the IMAP login fails first, and the outcome names only IMAP.
  EXPECT_EQ(verify_account(both, cancel, options()).message, "IMAP login failed: " + kAuth);

  EXPECT_TRUE(probe_imap(config(), cancel, options()));
  EXPECT_TRUE(probe_smtp(both, cancel, options()));

  auto no_auth = both;
  no_auth.smtp_port = static_cast<std::uint16_t>(smtp_without_auth->port());
  // This server offers no mechanisms, so there is nothing to authenticate with.
  EXPECT_EQ(probe_smtp(no_auth, cancel, options()).error().message, "No compatible authentication mechanism was found");
  // Verifying only logs in; no message is ever sent.
  EXPECT_TRUE(smtp->deliveries().empty());
}

TEST_F(RealServers, ConnectionProblemsAreClassified) {
  auto closed = config();
  // Nothing listens on this port, so the connection is refused.
  closed.imap_port = testing::DovecotServer::closed_port();
  EXPECT_EQ(verify_account(closed, cancel, options()).message,
            "IMAP login failed: connection refused — check the host and port");

  VerificationOptions untrusted = options();
  // An empty CA list trusts nothing, so Dovecot's certificate is rejected.
  untrusted.tls = *net::ClientConfig::create({});
  EXPECT_EQ(verify_account(config(), cancel, untrusted).message,
            "IMAP login failed: TLS/certificate error — the server's certificate wasn't trusted");

  auto bad_name = config();
  // The empty label between the dots makes the name invalid.
  bad_name.imap_host = "imap..example.com";
  EXPECT_THAT(probe_imap(bad_name, cancel, options()).error().message, StartsWith("invalid IMAP host name: "));
}

TEST_F(RealServers, ExpiredOAuthTokenIsTriedAsItIs) {
  auto vault = accounts::SecretVault::open_in(dir->path());
  // The token expired long ago and carries a refresh token, but verification still logs in with
  // the stale access token, which Dovecot rejects.
  ASSERT_TRUE(vault->put("alice@example.com", R"({"access_token":"stale","refresh_token":"r","expires_in":1,"obtained_at":1})"));
  ASSERT_TRUE(vault->try_save());
  auto oauth = config();
  oauth.auth = AuthMethod::OAuth;
  auto outcome = verify_account(oauth, cancel, options());
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_THAT(outcome.message, StartsWith("IMAP login failed: "));
  auto stored = vault->get("alice@example.com");
  EXPECT_THAT(**stored, ::testing::HasSubstr("\"stale\""));  // nothing refreshed or replaced
}

}  // namespace
}  // namespace vemo::mail
