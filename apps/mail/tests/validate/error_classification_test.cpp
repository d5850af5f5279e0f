/*
 * These tests pin two mappings: from raw error text of the network libraries and servers to the
 * sentence shown to the user, and from such sentences to a FailureKind. classify_network_error
 * tries its rows in order and the first match wins, so specific cases such as a connection limit,
 * an expired certificate or a wrong TLS version must come before the broad login and TLS rows.
 * Matching ignores case, as "Connection REFUSED" shows. Text that matches no row is passed on
 * behind "connection failed: ", even when it is empty. failure_kind and is_transient then let
 * callers act on the kind rather than on the words.
 */
#include "validate/error_classification.hpp"

#include <gtest/gtest.h>

namespace vemo::mail {
namespace {

// The cases show the order at work: "LOGIN failed: [LIMIT]" gives the connection limit rather than
// a failed login, while "TLS handshake failed" gives no encryption, an expired certificate, a name
// mismatch or the general TLS sentence depending on what follows it.
TEST(ErrorClassification, FirstMatchingRowDecides) {
  const std::string auth = "authentication failed — check the username and password";
  const std::string tls = "TLS/certificate error — the server's certificate wasn't trusted";
  struct Case {
    const char* text;
    std::string sentence;
  };
  const Case cases[] = {
      {"Authentication failed: 535", auth},
      {"NO [AUTHENTICATIONFAILED] Authentication failed.", auth},
      {"Invalid credentials (Failure)", auth},
      {"AUTH command was rejected by server", auth},  // row 2: "auth" with "reject"
      {"LOGIN failed.", auth},
      {"SSL certificate problem: unable to get local issuer certificate", tls},
      {"TLS handshake timed out", tls},  // row 4 comes before the time-out row
      {"Failed to connect to 127.0.0.1 port 1: Connection REFUSED", "connection refused — check the host and port"},
      {"Operation timed out after 30000 milliseconds", "connection timed out — the server didn't respond"},
      {"Could not resolve host: nowhere.invalid", "host not found — check the server address"},
      {"Name or service not known", "host not found — check the server address"},
      {"Network is unreachable", "network unreachable — check your connection"},
      {"STARTTLS not supported.", "The server doesn't offer an encrypted connection"},
      {"TLS handshake failed: wrong version number (SSL routines)", "The server doesn't offer an encrypted connection"},
      {"error:0A00010B:SSL routines::wrong version number", "The server doesn't offer an encrypted connection"},
      {"TLS handshake failed: certificate verify failed: certificate has expired", "The server's certificate has expired"},
      {"SSL certificate problem: certificate has expired", "The server's certificate has expired"},
      {"TLS handshake failed: certificate verify failed: hostname mismatch", "The certificate is for a different server name"},
      {"SSL: no alternative certificate subject name matches target host name 'mail.x'",
       "The certificate is for a different server name"},
      {"SSL: certificate subject name 'a' does not match target host name 'b'", "The certificate is for a different server name"},
      {"TLS handshake failed: certificate verify failed: self-signed certificate in certificate chain", tls},
      {"Server Said BYE", "connection failed: Server Said BYE"},
      {"", "connection failed: "},
      // A connection limit answered at login is no wrong password.
      {"LOGIN failed: [LIMIT] Too many open connections", std::string(kTooManyConnections)},
      {"the server closed the connection: Maximum number of connections from user+IP exceeded "
       "(mail_max_userip_connections=2)",
       std::string(kTooManyConnections)},
      {"421 Too many connections from your IP", std::string(kTooManyConnections)},
  };
  // Streaming the input into the failure message names which case broke.
  for (const auto& c : cases) EXPECT_EQ(classify_network_error(c.text), c.sentence) << c.text;
}

// Every sentence has its kind, so what follows a failure never depends on its words.
TEST(ErrorClassification, EverySentenceHasItsKind) {
  // Besides the sentences the classifier produces, the table holds messages from other parts of
  // the mail code, such as the offline refresh, the response limit and server-side misses, and
  // anything unknown falls to other.
  const std::pair<std::string, FailureKind> cases[] = {
      {std::string(kTooManyConnections), FailureKind::too_many_connections},
      {std::string(kAuthenticationFailed), FailureKind::authentication},
      {"sign in first — no OAuth token stored yet", FailureKind::authentication},
      {std::string(kNoEncryption), FailureKind::tls},
      {std::string(kCertificateExpired), FailureKind::tls},
      {std::string(kCertificateName), FailureKind::tls},
      {std::string(kTlsError), FailureKind::tls},
      {std::string(kConnectionTimedOut), FailureKind::timeout},
      {std::string(kConnectionRefused), FailureKind::refused},
      {std::string(kHostNotFound), FailureKind::refused},
      {std::string(kNetworkUnreachable), FailureKind::refused},
      {"Cannot refresh Inbox for a@x.test while IMAP is offline", FailureKind::offline},
      {"the server sent more than 100000 responses to one command", FailureKind::limit},
      {"message not found on the server", FailureKind::server},
      {"UID MOVE failed: [TRYCREATE] no such mailbox", FailureKind::server},
      {"something else", FailureKind::other},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(failure_kind(text), kind) << text;
  // Too many connections and a refused connection count as transient; a failed login, a
  // server-side failure and being offline do not.
  EXPECT_TRUE(is_transient(FailureKind::too_many_connections));
  EXPECT_TRUE(is_transient(FailureKind::refused));
  EXPECT_FALSE(is_transient(FailureKind::authentication));
  EXPECT_FALSE(is_transient(FailureKind::server));
  EXPECT_FALSE(is_transient(FailureKind::offline));
}

}  // namespace
}  // namespace vemo::mail
