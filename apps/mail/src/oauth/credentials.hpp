// `Credential` and `resolve_credentials`: the login every network command uses, with the refresh of
// an expired OAuth access token. Also the token storage helpers shared with sign-in and with the
// account verification (which reads the same vault entry but never refreshes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/secret_vault.hpp"
#include "base/result.hpp"
#include "doc/stored_config.hpp"
#include "oauth/oauth_flow.hpp"

namespace vemo::mail {

struct Credential {
  enum class Kind { password, oauth_bearer };
  Kind kind = Kind::password;
  std::string username;
  std::string secret;  // the password or the access token; never logged
};

// Opens the secret vault; tests open a file vault in a temporary directory.
using VaultOpener = std::function<Result<accounts::SecretVault>()>;
VaultOpener default_vault_opener();  // accounts::SecretVault::open

// Everything resolve_credentials reads from outside; tests replace parts of it.
struct CredentialSources {
  VaultOpener open_vault;                       // empty: default_vault_opener()
  OAuthEnvironment oauth;                       // endpoints, TLS, client ids
  std::function<std::uint64_t()> now;           // seconds since 1970; empty: system clock
};

// The login name: `username` trimmed, or `email` when that is empty.
std::string login_name(const StoredConfig& config);

// True when the token must be refreshed before use (expires_in 0, or expiring within 60 s).
bool token_expired(const OAuthTokens& tokens, std::uint64_t now);

// Reads the OAuthTokens record stored under `email`. Errors: "not signed in (no OAuth token in
// vault)" (code kErrNoToken), "stored credential is not an OAuth token", or the vault's text.
inline constexpr std::string_view kErrNoToken = "oauth.no_token";
Result<OAuthTokens> read_tokens(const accounts::SecretVault& vault, const std::string& email);
// Puts the record as compact JSON under `email` and saves; the error is the vault's text.
Result<void> store_tokens(accounts::SecretVault& vault, const std::string& email, const OAuthTokens& tokens);

Result<Credential> resolve_credentials(const StoredConfig& config, const CredentialSources& sources = {});

}  // namespace vemo::mail
