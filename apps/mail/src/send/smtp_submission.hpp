// SMTP submission over libcurl: implicit TLS when the account's SMTP TLS switch is on (port 465),
// mandatory STARTTLS when it is off (port 587),
// LOGIN for passwords and XOAUTH2 for tokens. Failures of the connection, TLS, authentication and
// the server's refusal are returned as classified sentences.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"
#include "net/client_config.hpp"
#include "oauth/credentials.hpp"

namespace vemo::mail {

struct Envelope {
  std::string from;
  std::vector<std::string> recipients;  // to, then cc, then bcc
};

// Errors: "invalid From address: " + reason; "no valid recipients". Invalid recipients are left out.
Result<Envelope> build_envelope(const StoredConfig& config, const DraftData& draft);

struct SmtpOptions {
  std::shared_ptr<const net::ClientConfig> tls;  // null: net::client_config()
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds inactivity{std::chrono::seconds(60)};  // no byte moving for this long
  const std::atomic<bool>* cancel = nullptr;     // aborts the transfer when set
};

// Submits `message` unchanged. Errors: "no SMTP host", the envelope's, or a classified sentence.
Result<void> send_message(const StoredConfig& config, const Credential& credential, const DraftData& draft,
                          std::string_view message, const SmtpOptions& options = {});

// The verification handshake: connect (TLS or STARTTLS), authenticate (PLAIN then LOGIN for
// passwords, XOAUTH2 for tokens), NOOP, QUIT. Errors: "no SMTP host", "No compatible authentication
// mechanism was found", "SMTP server did not accept the connection", or a classified sentence.
Result<void> smtp_handshake(const StoredConfig& config, const Credential& credential,
                            const SmtpOptions& options = {});

}  // namespace vemo::mail
