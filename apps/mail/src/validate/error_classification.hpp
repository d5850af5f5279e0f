// The one classification that turns connection, TLS and login failures of IMAP and SMTP into the
// sentences the user sees.
#pragma once

#include <string>
#include <string_view>

namespace vemo::mail {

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

}  // namespace vemo::mail
