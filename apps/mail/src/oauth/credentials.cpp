// `resolve_credentials`: the login of every network command, refreshing an expired access token
// and storing the new one before the command's network work starts.
#include "oauth/credentials.hpp"

#include <cctype>
#include <ctime>
#include <limits>

namespace vemo::mail {

namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

VaultOpener default_vault_opener() {
  // Returning a lambda defers opening the vault until a caller needs it.
  return [] { return accounts::SecretVault::open(); };
}

std::string login_name(const StoredConfig& config) {
  std::string name = trimmed(config.username);
  return name.empty() ? config.email : name;
}

// Both sums saturate at the maximum instead of wrapping. Example: obtained_at 1000 and expires_in
// 3600 give expiry 4600; at now 4540 soon is 4600, so the token counts as expired 60 s early.
// expires_in 0 is treated as expired at every call.
bool token_expired(const OAuthTokens& tokens, std::uint64_t now) {
  if (tokens.expires_in == 0) return true;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t expiry = tokens.obtained_at > kMax - tokens.expires_in ? kMax : tokens.obtained_at + tokens.expires_in;
  std::uint64_t soon = now > kMax - 60 ? kMax : now + 60;
  return soon >= expiry;
}

// The vault error passes through unchanged; an empty entry gives the kErrNoToken code; an entry
// that does not decode gives its own text.
Result<OAuthTokens> read_tokens(const accounts::SecretVault& vault, const std::string& email) {
  auto secret = vault.get(email);
  if (!secret) return fail(secret.error());
  if (!*secret) return fail(std::string(kErrNoToken), "not signed in (no OAuth token in vault)");
  auto tokens = decode_oauth_tokens(**secret);
  if (!tokens) return fail(std::string("stored credential is not an OAuth token"));
  return *tokens;
}

Result<void> store_tokens(accounts::SecretVault& vault, const std::string& email, const OAuthTokens& tokens) {
  // try_save runs only after put succeeded.
  if (auto put = vault.put(email, encode_oauth_tokens(tokens)); !put) return put;
  return vault.try_save();
}

// Password accounts return at once and never open the vault. OAuth accounts read the token and
// refresh only when token_expired says so.
Result<Credential> resolve_credentials(const StoredConfig& config, const CredentialSources& sources) {
  std::string user = login_name(config);
  if (config.auth == AuthMethod::Password) {
    if (config.password.empty()) return fail(std::string("no password set for this account"));
    return Credential{Credential::Kind::password, user, config.password};
  }

  auto vault = sources.open_vault ? sources.open_vault() : accounts::SecretVault::open();
  if (!vault) return fail(vault.error());
  auto tokens = read_tokens(*vault, config.email);
  if (!tokens) return fail(tokens.error());
  std::uint64_t now = sources.now ? sources.now() : static_cast<std::uint64_t>(std::time(nullptr));
  if (!token_expired(*tokens, now)) return Credential{Credential::Kind::oauth_bearer, user, tokens->access_token};

  auto provider = provider_for_address(config.email);
  if (!provider) return fail(std::string("cannot refresh: unknown OAuth provider"));
  // The client id is checked before the refresh token, so a missing variable is reported even when
  // a refresh token exists.
  auto client_id = sources.oauth.client_id ? sources.oauth.client_id(*provider) : client_id_from_environment(*provider);
  if (!client_id) return fail("set " + std::string(client_id_variable(*provider)) + " to refresh the token");
  if (tokens->refresh_token.empty()) return fail(std::string("access token expired and no refresh token; sign in again"));

  auto fresh = refresh_access_token(*provider, *client_id, tokens->refresh_token, sources.oauth);
  if (!fresh) return fail(fresh.error());
  // The refreshed tokens are stored before use so later commands read them; if saving fails the
  // call fails and the fresh access token is not handed out.
  if (auto saved = store_tokens(*vault, config.email, *fresh); !saved)
    return fail("could not save refreshed sign-in credentials: " + saved.error().message);
  return Credential{Credential::Kind::oauth_bearer, user, fresh->access_token};
}

}  // namespace vemo::mail
