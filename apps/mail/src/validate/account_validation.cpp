// The account form validation and the verification job with its IMAP and SMTP probes.
//
// Each probe runs on its own single-threaded asio runtime (IMAP) or libcurl multi loop (SMTP) and is
// raced against the 30-second limit and a watcher that looks at the cancel flag every 50 ms. When
// either ends the probe, the runtime is dropped, which closes the connection.
#include "validate/account_validation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cctype>
#include <optional>

#include "imap/client.hpp"
#include "send/address_syntax.hpp"
#include "send/smtp_submission.hpp"
#include "validate/error_classification.hpp"

namespace vemo::mail {

namespace {

// Returned instead of a probe's own error when the watcher ends the probe: this one when the time
// limit passes first.
constexpr std::string_view kTimedOut = "Account verification timed out";
// Returned when the cancel flag is seen set before the probe has finished.
constexpr std::string_view kCancelled = "Account verification cancelled";
// Length of each slice the IMAP runtime runs before the flag and the clock are looked at again.
constexpr std::chrono::milliseconds kWatchInterval{50};

// Strips leading and trailing whitespace as std::isspace judges it, so "  mail.example  " gives
// "mail.example" and an all-space field gives an empty string; the unsigned char cast keeps
// negative char values out of isspace.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The caller's TLS configuration wins; otherwise the default client configuration, whose failure
// is passed up unchanged.
Result<std::shared_ptr<const net::ClientConfig>> tls_of(const VerificationOptions& options) {
  if (options.tls) return options.tls;
  return net::client_config();
}

// SELECT "INBOX" after logging in exactly as the engine's sessions do; LOGOUT's outcome is ignored.
asio::awaitable<Result<void>> imap_probe_work(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                              bool implicit_tls, std::shared_ptr<imap::TlsContext> tls,
                                              Credential credential) {
  // Starts as a failure so the variable has a value before either connect branch overwrites it.
  Result<std::unique_ptr<imap::Client>> client = fail(std::string("not connected"));
  if (implicit_tls)
    client = co_await imap::Client::connect_tls(executor, host, port, tls);
  else
    client = co_await imap::Client::connect_starttls(executor, host, port, tls);
  if (!client) {
    // A bad server name keeps the same "invalid IMAP host name" wording as the check in
    // probe_imap; other connect errors go through classify_network_error.
    if (client.error().code == imap::kErrServerName) co_return fail("invalid IMAP host name: " + client.error().message);
    co_return fail(classify_network_error(client.error().message));
  }
  Result<void> login;
  // OAuth credentials authenticate with XOAUTH2, the access token standing as the secret; any
  // other kind uses a plain LOGIN.
  if (credential.kind == Credential::Kind::oauth_bearer) {
    login = co_await (*client)->authenticate_xoauth2(credential.username, credential.secret);
  } else {
    login = co_await (*client)->login(credential.username, credential.secret);
  }
  if (!login) co_return fail(classify_network_error(login.error().message));
  // A login that succeeds still fails the probe when INBOX cannot be opened.
  auto selected = co_await (*client)->select("INBOX");
  if (!selected) co_return fail(classify_network_error(selected.error().message));
  (void)co_await (*client)->logout();
  co_return Result<void>{};
}

}  // namespace

// Collects every failing field in a fixed order: email, hosts, username, then ports.
// verify_account reports only the first of them.
std::vector<FieldError> validate_form(const StoredConfig& config) {
  std::vector<FieldError> errors;
  if (!is_valid_address(trimmed(config.email))) errors.push_back({"email", "Enter a valid email address"});
  if (trimmed(config.imap_host).empty()) errors.push_back({"imap_host", "IMAP host is required"});
  if (trimmed(config.smtp_host).empty()) errors.push_back({"smtp_host", "SMTP host is required"});
  if (trimmed(config.username).empty()) errors.push_back({"username", "Username is required"});
  if (config.imap_port == 0) errors.push_back({"imap_port", "Port must be 1-65535"});
  if (config.smtp_port == 0) errors.push_back({"smtp_port", "Port must be 1-65535"});
  return errors;
}

// Password accounts use the in-memory password. OAuth accounts read the stored tokens for the
// email from the vault, opened through the options hook when one is given.
Result<Credential> verification_credential(const StoredConfig& config, const VerificationOptions& options) {
  std::string user = login_name(config);
  if (config.auth == AuthMethod::Password) {
    if (config.password.empty()) return fail(std::string("enter a password to verify the account"));
    return Credential{Credential::Kind::password, user, config.password};
  }
  auto vault = options.open_vault ? options.open_vault() : accounts::SecretVault::open();
  if (!vault) return fail(vault.error());
  auto tokens = read_tokens(*vault, config.email);
  // The missing-token error code gets a sign-in hint; any other token error passes its own message
  // through.
  if (!tokens && tokens.error().code == kErrNoToken) return fail(std::string("sign in first — no OAuth token stored yet"));
  if (!tokens) return fail(tokens.error().message);
  if (tokens->access_token.empty()) return fail(std::string("stored OAuth token is empty; sign in again"));
  // Used as it is, even when expired: verification never refreshes.
  return Credential{Credential::Kind::oauth_bearer, user, tokens->access_token};
}

// Checks run in order (host, credential, TLS config and context, server name), so nothing connects
// until all of them pass.
Result<void> probe_imap(const StoredConfig& config, const std::atomic<bool>& cancel, const VerificationOptions& options) {
  std::string host = trimmed(config.imap_host);
  if (host.empty()) return fail(std::string("no IMAP host"));
  auto credential = verification_credential(config, options);
  if (!credential) return fail(credential.error());
  auto tls = tls_of(options);
  if (!tls) return fail(tls.error());
  std::shared_ptr<const net::ClientConfig> shared = *tls;
  // Both callbacks capture the shared_ptr, so the client configuration lives as long as the TLS
  // context holds them.
  auto context = imap::TlsContext::create(imap::TlsPolicy{
      [shared](ssl_ctx_st* ctx) { return shared->apply(ctx); },
      [shared](ssl_st* ssl, std::string_view name) { return shared->prepare_connection(ssl, name); },
  });
  if (!context) return fail(context.error());
  // Port 0 falls back to the protocol default: 993 with implicit TLS, 143 with STARTTLS.
  std::uint16_t port = config.imap_port == 0 ? (config.imap_tls ? 993 : 143) : config.imap_port;
  if (auto name = net::check_server_name(host); !name) return fail("invalid IMAP host name: " + name.error().message);

  // Stays empty until the completion handler runs, which is what ends the watch loop.
  std::optional<Result<void>> result;
  {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, imap_probe_work(runtime.get_executor(), host, port, config.imap_tls, *context, *credential),
                   [&result](std::exception_ptr error, Result<void> outcome) {
                     // An exception escaping the coroutine becomes a generic connection failure
                     // instead of propagating.
                     result = error ? Result<void>(fail(std::string("connection failed: probe stopped"))) : std::move(outcome);
                   });
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    // The watcher: run the probe in slices of 50 ms and look at the flag and the clock in between.
    while (!result) {
      // Returning here leaves the block, destroying the runtime together with the suspended probe.
      if (cancel.load()) return fail(std::string(kCancelled));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return fail(std::string(kTimedOut));
      // The last slice is clipped to the time left: with 20 ms remaining, run_for gets 20 ms
      // rather than 50.
      runtime.run_for(std::min<std::chrono::steady_clock::duration>(kWatchInterval, deadline - now));
      // A stopped io_context does nothing on later run_for calls until restarted, so it is
      // restarted while the probe has not delivered a result.
      if (runtime.stopped() && !result) runtime.restart();
    }
  }  // dropping the runtime closes the connection of an unfinished probe
  return std::move(*result);
}

// Unlike the IMAP probe, the time limit and the cancel flag are handed to smtp_handshake, which
// does its own waiting.
Result<void> probe_smtp(const StoredConfig& config, const std::atomic<bool>& cancel, const VerificationOptions& options) {
  std::string host = trimmed(config.smtp_host);
  if (host.empty()) return fail(std::string("no SMTP host"));
  auto credential = verification_credential(config, options);
  if (!credential) return fail(credential.error());
  SmtpOptions smtp;
  smtp.tls = options.tls;
  smtp.timeout = options.limit;
  smtp.cancel = &cancel;
  return smtp_handshake(config, *credential, smtp);
}

// Stops at the first stage that fails: the form, then IMAP, then SMTP, so SMTP is never contacted
// after an IMAP failure.
VerificationOutcome verify_account(const StoredConfig& config, const std::atomic<bool>& cancel,
                                   const VerificationOptions& options) {
  auto errors = validate_form(config);
  if (!errors.empty()) return {VerificationOutcome::Kind::field_error, errors.front(), {}};
  if (auto imap = probe_imap(config, cancel, options); !imap)
    return {VerificationOutcome::Kind::failed, std::nullopt, "IMAP login failed: " + imap.error().message};
  if (auto smtp = probe_smtp(config, cancel, options); !smtp)
    return {VerificationOutcome::Kind::failed, std::nullopt, "SMTP handshake failed: " + smtp.error().message};
  // The value-initialized outcome is what this returns once all three stages pass.
  return {};
}

}  // namespace vemo::mail
