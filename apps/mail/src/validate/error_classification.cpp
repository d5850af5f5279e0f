// Connection, TLS and login failures → the user's sentence. Rows are tried in order, and within a
// row the keys in order; the first key found decides.
#include "validate/error_classification.hpp"

#include <initializer_list>

namespace vemo::mail {

namespace {

bool contains(std::string_view text, std::string_view key) { return text.find(key) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (contains(text, key)) return true;
  return false;
}

}  // namespace

std::string classify_network_error(std::string_view error_text) {
  std::string lower(error_text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // A server at its connection limit often answers the login itself ("NO [LIMIT]", or BYE right
  // after it): that is no wrong password.
  if (contains_any(lower, {"[limit]", "too many", "maximum number of connections", "max_userip_connections",
                           "connection limit"}))
    return std::string(kTooManyConnections);
  if (contains_any(lower, {"535", "authenticationfailed", "authentication failed", "invalid credentials"}) ||
      (contains(lower, "auth") && contains_any(lower, {"fail", "reject", "denied", "invalid"})) ||
      contains_any(lower, {"login failed", "[authenticationfailed]"}))
    return std::string(kAuthenticationFailed);
  // Before the general TLS row: these failures each send the user a different way. A server that
  // speaks plain text where TLS was expected makes OpenSSL read its greeting as a bad record.
  if (contains_any(lower, {"starttls", "wrong version number", "packet length too long", "unknown protocol",
                           "http request", "record layer failure"}))
    return std::string(kNoEncryption);
  if (contains(lower, "certificate has expired")) return std::string(kCertificateExpired);
  if (contains_any(lower, {"hostname mismatch", "ip address mismatch", "no alternative certificate subject name",
                           "does not match target host name"}))
    return std::string(kCertificateName);
  if (contains_any(lower, {"certificate", "tls", "handshake", "self-signed", "ssl"})) return std::string(kTlsError);
  if (contains(lower, "refused")) return std::string(kConnectionRefused);
  if (contains_any(lower, {"timed out", "timeout"})) return std::string(kConnectionTimedOut);
  if (contains_any(lower, {"dns", "lookup", "resolve", "name or service not known", "not known", "no such host"}))
    return std::string(kHostNotFound);
  if (contains_any(lower, {"unreachable", "network is unreachable"})) return std::string(kNetworkUnreachable);
  return "connection failed: " + std::string(error_text);
}

FailureKind failure_kind(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto has = [&](std::string_view sentence) { return contains(text, sentence); };
  if (has(kTooManyConnections)) return FailureKind::too_many_connections;
  if (has(kAuthenticationFailed) || contains_any(lower, {"sign in again", "sign in first", "oauth token", "enter a password"}))
    return FailureKind::authentication;
  if (has(kNoEncryption) || has(kCertificateExpired) || has(kCertificateName) || has(kTlsError))
    return FailureKind::tls;
  if (has(kConnectionTimedOut)) return FailureKind::timeout;
  if (has(kConnectionRefused) || has(kHostNotFound) || has(kNetworkUnreachable)) return FailureKind::refused;
  if (contains_any(lower, {"while imap is offline", "imap is unavailable", "was not synchronized to imap",
                           "smtp is offline", "requires the live build"}))
    return FailureKind::offline;
  if (contains_any(lower, {"the server sent more than"})) return FailureKind::limit;
  if (contains_any(lower, {"connection failed:", "the server closed the connection", "connection to the server is closed"}))
    return FailureKind::refused;
  if (contains_any(lower, {" failed: ", "not found on the server", "cannot safely"})) return FailureKind::server;
  return FailureKind::other;
}

bool is_transient(FailureKind kind) {
  // The offline backend never comes back: nothing of it is worth waiting for.
  return kind == FailureKind::timeout || kind == FailureKind::too_many_connections || kind == FailureKind::refused;
}

}  // namespace vemo::mail
