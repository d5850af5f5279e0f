// The one classification that turns connection, TLS and login failures of IMAP and SMTP into the
// sentences the user sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemo::mail {

inline constexpr std::string_view kTooManyConnections =
    "too many connections to the server at once — trying again shortly";
inline constexpr std::string_view kAuthenticationFailed = "authentication failed — check the username and password";
inline constexpr std::string_view kNoEncryption = "The server doesn't offer an encrypted connection";
inline constexpr std::string_view kCertificateExpired = "The server's certificate has expired";
inline constexpr std::string_view kCertificateName = "The certificate is for a different server name";
inline constexpr std::string_view kTlsError = "TLS/certificate error — the server's certificate wasn't trusted";
inline constexpr std::string_view kConnectionRefused = "connection refused — check the host and port";
inline constexpr std::string_view kConnectionTimedOut = "connection timed out — the server didn't respond";
inline constexpr std::string_view kHostNotFound = "host not found — check the server address";
inline constexpr std::string_view kNetworkUnreachable = "network unreachable — check your connection";

// Pure; a text that matches nothing gives "connection failed: " + the text unchanged.
std::string classify_network_error(std::string_view error_text);

// What kind of failure a sentence of classify_network_error (or any other failure text) reports,
// so that what follows (asking for the password, waiting for the network, trying again later)
// does not depend on wording.
enum class FailureKind : std::uint8_t {
  other = 0,
  offline,               // the live engine is not available (the offline backend answered)
  authentication,        // the server refused the user name, password or token
  tls,                   // no encryption offered, or the certificate was not accepted
  timeout,               // the server did not answer in time
  too_many_connections,  // the server's connection limit for this user was reached
  refused,               // nothing listens there, or the host or network cannot be reached
  limit,                 // the server sent more than one command may hold
  server,                // the server refused the command itself
};
FailureKind failure_kind(std::string_view text);
// Whether that kind of failure goes away by itself (the change waits and is tried again).
bool is_transient(FailureKind kind);

}  // namespace vemo::mail
