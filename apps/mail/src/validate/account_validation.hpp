// Checking an account before it is saved: the form validation, and the verification job that logs in
// to the IMAP and SMTP servers (each probe limited to 30 seconds and watching a cancel flag every
// 50 milliseconds) without touching mail.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"
#include "net/client_config.hpp"
#include "oauth/credentials.hpp"

namespace vemo::mail {

struct FieldError {
  std::string field;    // "email", "imap_host", "smtp_host", "username", "imap_port", "smtp_port"
  std::string message;  // e.g. "Enter a valid email address"
  bool operator==(const FieldError&) const = default;
};

// In the order of the checks; empty when the configuration is acceptable.
std::vector<FieldError> validate_form(const StoredConfig& config);

struct VerificationOptions {
  std::shared_ptr<const net::ClientConfig> tls;  // null: net::client_config()
  VaultOpener open_vault;                        // null: default_vault_opener()
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// Password (needs a password) or the stored OAuth access token as is, never refreshed.
Result<Credential> verification_credential(const StoredConfig& config, const VerificationOptions& options = {});

struct VerificationOutcome {
  enum class Kind { verified, field_error, failed };
  Kind kind = Kind::verified;
  std::optional<FieldError> field;  // kind == field_error
  std::string message;              // kind == failed: "IMAP login failed: …" / "SMTP handshake failed: …"
};

VerificationOutcome verify_account(const StoredConfig& config, const std::atomic<bool>& cancel,
                                   const VerificationOptions& options = {});

// The two probes; errors: "no IMAP host"/"no SMTP host", the credential's, "Account verification
// timed out", "Account verification cancelled", or a classified sentence.
Result<void> probe_imap(const StoredConfig& config, const std::atomic<bool>& cancel,
                        const VerificationOptions& options = {});
Result<void> probe_smtp(const StoredConfig& config, const std::atomic<bool>& cancel,
                        const VerificationOptions& options = {});

}  // namespace vemo::mail
