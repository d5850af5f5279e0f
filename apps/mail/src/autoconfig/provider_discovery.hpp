// Proposing server settings for an address: the quick guess from built-in tables (no network), and
// the discovery job (the domain's autoconfiguration documents, the ISP database, the built-in
// provider tables, then the MX records looked up over DNS-over-HTTPS).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/client_config.hpp"

namespace vemo::mail {

struct ServerGuess {
  std::string imap_host;
  std::string smtp_host;
  std::uint16_t imap_port = 993;
  std::uint16_t smtp_port = 465;
  bool imap_tls = true;
  bool smtp_tls = true;
  bool operator==(const ServerGuess&) const = default;
};

struct DiscoveredSettings {
  std::string imap_host;
  std::string smtp_host;
  std::optional<std::string> provider_name;
  std::uint16_t imap_port = 0;
  std::uint16_t smtp_port = 0;
  bool imap_tls = true;
  bool smtp_tls = true;
  bool oauth = false;
  bool operator==(const DiscoveredSettings&) const = default;
};

enum class ProviderFamily { google, microsoft, yahoo, fastmail, icloud };

// Synchronous, no network.
ServerGuess quick_guess(std::string_view address);

// Families and built-in providers by the domain, and the family of an MX host by suffix.
std::optional<ProviderFamily> family_for_domain(std::string_view domain);
std::optional<ProviderFamily> family_for_mx_host(std::string_view mx_host);
std::optional<DiscoveredSettings> builtin_settings(std::string_view domain);
DiscoveredSettings family_settings(ProviderFamily family);

// Reads a Mozilla autoconfig document (the first IMAP incomingServer and SMTP outgoingServer).
std::optional<DiscoveredSettings> parse_autoconfig(std::string_view xml);

// Where the job looks. "{domain}" in a base is replaced by the (checked) address domain. The
// defaults are the real services; tests inject loopback bases. Nothing reads these from the
// environment.
struct DiscoveryServices {
  std::string domain_autoconfig = "https://autoconfig.{domain}";  // + /mail/config-v1.1.xml
  std::string domain_well_known = "https://{domain}";            // + /.well-known/autoconfig/...
  std::string isp_database = "https://autoconfig.thunderbird.net";  // + /v1.1/<domain>
  std::string google_doh = "https://dns.google";                   // + /resolve
  std::string cloudflare_doh = "https://cloudflare-dns.com";       // + /dns-query
  std::shared_ptr<const net::ClientConfig> tls;                    // null: net::client_config()
  std::chrono::milliseconds request_limit{std::chrono::seconds(8)};
  std::chrono::milliseconds job_limit{std::chrono::seconds(30)};
};

// Never fails: nothing when no step yields settings, on timeout and on cancel.
std::optional<DiscoveredSettings> discover_provider(std::string_view address, const std::atomic<bool>& cancel,
                                                    const DiscoveryServices& services = {});

}  // namespace vemo::mail
