// The OAuth 2.0 browser sign-in (authorization code flow with PKCE and a loopback redirect on
// 127.0.0.1), the token exchange and the token refresh. Public client: a client id, no secret.
//
// Provider endpoints are a table in code. Production uses production_providers(); tests build their
// own table pointing at a loopback provider. Nothing in the environment can change an endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "doc/stored_config.hpp"
#include "net/client_config.hpp"

namespace vemo::mail {

enum class OAuthProvider : std::uint8_t { google = 0, microsoft = 1 };

struct ProviderEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string scope;
  std::vector<std::pair<std::string, std::string>> extra_authorization_params;
};

struct ProviderTable {
  ProviderEndpoints google;
  ProviderEndpoints microsoft;
  const ProviderEndpoints& operator[](OAuthProvider p) const {
    return p == OAuthProvider::google ? google : microsoft;
  }
};

const ProviderTable& production_providers();

// "VEMO_MAIL_GOOGLE_CLIENT_ID" or "VEMO_MAIL_MICROSOFT_CLIENT_ID".
std::string_view client_id_variable(OAuthProvider provider);
// The client id from the environment: present only when set, valid UTF-8 and not empty.
std::optional<std::string> client_id_from_environment(OAuthProvider provider);

// Google or Microsoft by the address's domain (after the first "@", lower-cased); else nothing.
std::optional<OAuthProvider> provider_for_address(std::string_view address);

// Opens a URL in the user's browser. The real one (the toolkit's link opener: xdg-open without a
// shell) is given only http and https URLs; tests inject their own.
using BrowserOpener = std::function<Result<void>(const std::string& url)>;
Result<void> open_in_system_browser(const std::string& url);

struct OAuthEnvironment {
  const ProviderTable* providers = nullptr;            // null: production_providers()
  std::shared_ptr<const net::ClientConfig> tls;        // null: net::client_config()
  std::function<std::optional<std::string>(OAuthProvider)> client_id;  // empty: from environment
  BrowserOpener open_browser;                          // empty: open_in_system_browser
};

struct Pkce {
  std::string verifier;   // 43 characters of base64url
  std::string challenge;  // base64url(SHA-256(verifier)), method S256
};
Pkce make_pkce();
std::string make_state();  // 22 characters of base64url
std::string base64url(std::string_view bytes);  // without padding

std::string authorization_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                              std::string_view redirect_uri, const Pkce& pkce, std::string_view state,
                              std::string_view login_hint);

// The complete HTTP answer the loopback listener sends for `message`.
std::string redirect_page(std::string_view message, std::string_view status = "200 OK");

// Browser sign-in; `obtained_at` is set when the exchange succeeds. The listener is closed on every
// path.
Result<OAuthTokens> browser_sign_in(OAuthProvider provider, std::string_view client_id,
                                    std::string_view login_hint, std::chrono::seconds limit,
                                    const OAuthEnvironment& env = {});

Result<OAuthTokens> exchange_code(OAuthProvider provider, std::string_view client_id,
                                  std::string_view redirect_uri, std::string_view code,
                                  std::string_view code_verifier, const OAuthEnvironment& env = {});

// Keeps `refresh_token` when the answer carries none.
Result<OAuthTokens> refresh_access_token(OAuthProvider provider, std::string_view client_id,
                                         std::string_view refresh_token, const OAuthEnvironment& env = {});

}  // namespace vemo::mail
