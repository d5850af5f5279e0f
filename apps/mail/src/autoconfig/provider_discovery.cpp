// Provider discovery: the built-in tables, the autoconfig reader and the discovery job.
#include "autoconfig/provider_discovery.hpp"

#include <cctype>
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "net/http_client.hpp"

namespace vemo::mail {

namespace {

// Lowercases ASCII letters only; every other byte, including UTF-8 bytes, passes through
// unchanged, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Uses the same ASCII-only mapping in the other direction, so socketType values compare without
// regard to case.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The cast to unsigned char keeps bytes above 127 from reaching std::isspace as negative values.
// The result is a view into the input, so the input must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string domain_of(std::string_view address) {
  auto at = address.find('@');
  return at == std::string_view::npos ? std::string() : lower(trim(address.substr(at + 1)));
}

// Returns the text before the first dot, or the whole domain if it has none: "mail.example.org"
// gives "mail". Callers match only this label, so "gmail.de" and "gmail.com" are treated alike.
std::string first_label(std::string_view domain) { return std::string(domain.substr(0, domain.find('.'))); }

// The TLS mode here comes from the port alone; parse_autoconfig later replaces both flags with
// what the document says.
DiscoveredSettings settings(std::string imap, std::uint16_t imap_port, std::string smtp, std::uint16_t smtp_port) {
  DiscoveredSettings s;
  s.imap_host = std::move(imap);
  s.imap_port = imap_port;
  s.smtp_host = std::move(smtp);
  s.smtp_port = smtp_port;
  // Implicit TLS on the well-known TLS ports; STARTTLS (never plain text) on the others.
  s.imap_tls = imap_port == 993;
  s.smtp_tls = smtp_port == 465;
  return s;
}

// The character before the suffix must be a dot. So "mx.google.com" matches "google.com", but
// "notgoogle.com" does not.
bool has_suffix(std::string_view host, std::string_view suffix) {
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

// A tls value of false means the STARTTLS path, not plain text.
struct ServerEntry {
  std::string host;
  std::uint16_t port = 0;
  bool tls = true;
  bool oauth = false;
};

// Yields nothing in four cases: the node is null, the hostname is empty, net::check_server_name
// refuses the hostname, or the port is not a whole decimal number from 1 to 65535.
std::optional<ServerEntry> read_server(const pugi::xml_node& node) {
  if (!node) return std::nullopt;
  ServerEntry entry;
  entry.host = std::string(trim(node.child("hostname").text().as_string()));
  if (entry.host.empty() || !net::check_server_name(entry.host)) return std::nullopt;
  std::string_view port = trim(node.child("port").text().as_string());
  unsigned value = 0;
  // from_chars must consume the whole trimmed text. "993" passes; "993x" stops early and "+993" or
  // "" give an error, so each of these rejects the server.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  entry.port = static_cast<std::uint16_t>(value);
  std::string socket = upper(trim(node.child("socketType").text().as_string()));
  // "SSL": TLS from the first byte; "STARTTLS" and "plain" both mean the plain-text port, which is
  // only ever used after a STARTTLS upgrade; without a type the port tells.
  if (socket == "SSL" || socket == "TLS")
    entry.tls = true;
  else if (socket == "STARTTLS" || socket == "PLAIN" || socket == "NONE")
    entry.tls = false;
  else
    entry.tls = entry.port == 993 || entry.port == 465;
  // Any authentication element whose text contains "oauth", in any case, marks the server.
  for (auto auth : node.children("authentication"))
    if (lower(auth.text().as_string()).find("oauth") != std::string::npos) entry.oauth = true;
  return entry;
}

// The domain as it may be placed into a URL: a plain DNS name, nothing that could change the
// address it is put into.
bool usable_domain(std::string_view domain) {
  // A name without a dot is refused. Only lowercase letters, digits, '-' and '.' pass, which keeps
  // out '/', '@', ':' and '?'.
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return static_cast<bool>(net::check_server_name(domain));
}

// Replaces every "{domain}"; 8 is the length of that marker. Searching again from the start is
// fine because a domain that passed usable_domain cannot contain a brace.
std::string with_domain(std::string base, std::string_view domain) {
  for (auto at = base.find("{domain}"); at != std::string::npos; at = base.find("{domain}"))
    base.replace(at, 8, domain);
  return base;
}

// Waits for one answer while watching the cancel flag and the job's deadline.
std::optional<net::http::Response> fetch(net::http::client& client, net::http::Request request,
                                         const std::atomic<bool>& cancel,
                                         std::chrono::steady_clock::time_point deadline, bool& stop) {
  // Polls in 50 ms slices, so cancel and the job deadline are noticed within about 50 ms, even
  // while a request runs up to request_limit.
  auto answer = client.send(std::move(request));
  for (;;) {
    // Setting stop tells the caller to abandon the whole job. A bare nullopt only means this one
    // request gave nothing.
    if (cancel.load() || std::chrono::steady_clock::now() >= deadline) {
      stop = true;
      return std::nullopt;
    }
    auto got = answer.recv_for(std::chrono::milliseconds(50));
    if (got.status == RecvStatus::value) {
      // A null response, or one whose ok() is false, counts as no answer, and the caller moves on
      // to its next source.
      if (!*got.value || !(*got.value)->ok()) return std::nullopt;
      return std::move(**got.value);
    }
    // Any other status means only that this slice expired, so the loop waits again.
    if (got.status == RecvStatus::closed) return std::nullopt;
  }
}

// Parses without exceptions (the false argument); a parse failure gives a discarded value, which
// is_object rejects. Each data string looks like "10 mx.example.net.", and the host follows the
// first space. Records are scanned in the order given and the first recognised host decides;
// preference numbers are never compared.
std::optional<ProviderFamily> family_from_mx_answer(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto answers = json.find("Answer");
  if (answers == json.end() || !answers->is_array()) return std::nullopt;
  for (const auto& answer : *answers) {
    if (!answer.is_object()) continue;
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_string()) continue;
    std::string_view text = trim(data->get_ref<const std::string&>());
    auto space = text.find(' ');
    if (space == std::string_view::npos) continue;
    if (auto family = family_for_mx_host(trim(text.substr(space + 1)))) return family;
  }
  return std::nullopt;
}

}  // namespace

// Known domains get fixed hosts. All others get "imap." and "smtp." plus the domain, with the
// ServerGuess defaults of 993 and 465, both with TLS.
ServerGuess quick_guess(std::string_view address) {
  std::string domain = domain_of(address);
  ServerGuess guess;
  if (domain.empty()) return guess;
  // These are whole-domain comparisons, unlike family_for_domain, which matches the first label
  // only.
  if (domain == "gmail.com" || domain == "googlemail.com") {
    guess.imap_host = "imap.gmail.com";
    guess.smtp_host = "smtp.gmail.com";
  } else if (domain == "outlook.com" || domain == "hotmail.com" || domain == "live.com") {
    guess.imap_host = "outlook.office365.com";
    guess.smtp_host = "smtp.office365.com";
    // Port 587 with smtp_tls false means STARTTLS on the submission port.
    guess.smtp_port = 587;
    guess.smtp_tls = false;
  } else if (domain == "yahoo.com") {
    guess.imap_host = "imap.mail.yahoo.com";
    guess.smtp_host = "smtp.mail.yahoo.com";
  } else if (domain == "icloud.com" || domain == "me.com") {
    guess.imap_host = "imap.mail.me.com";
    guess.smtp_host = "smtp.mail.me.com";
  } else if (domain == "proton.me" || domain == "protonmail.com") {
    // The local Proton Mail Bridge, on its own ports (as in the built-in provider table).
    guess.imap_host = guess.smtp_host = "127.0.0.1";
    guess.imap_port = 1143;
    guess.smtp_port = 1025;
    guess.imap_tls = guess.smtp_tls = false;
  } else {
    guess.imap_host = "imap." + domain;
    guess.smtp_host = "smtp." + domain;
  }
  return guess;
}

std::optional<ProviderFamily> family_for_domain(std::string_view domain) {
  std::string d = lower(domain);
  // Checked before the label because its first label, "office365", appears in no list below.
  if (d == "office365.com") return ProviderFamily::microsoft;
  std::string label = first_label(d);
  if (label == "gmail" || label == "googlemail") return ProviderFamily::google;
  if (label == "outlook" || label == "hotmail" || label == "live" || label == "msn") return ProviderFamily::microsoft;
  if (label == "yahoo" || label == "ymail" || label == "rocketmail") return ProviderFamily::yahoo;
  if (label == "fastmail") return ProviderFamily::fastmail;
  if (label == "icloud" || label == "me" || label == "mac") return ProviderFamily::icloud;
  return std::nullopt;
}

std::optional<ProviderFamily> family_for_mx_host(std::string_view mx_host) {
  std::string host = lower(mx_host);
  // DNS answers end host names with a dot; dropping it lets has_suffix compare against bare
  // suffixes.
  if (!host.empty() && host.back() == '.') host.pop_back();
  struct Suffixes {
    ProviderFamily family;
    std::initializer_list<std::string_view> suffixes;
  };
  // Rows are tried in order and the first matching suffix wins.
  static const Suffixes table[] = {
      {ProviderFamily::google, {"google.com", "googlemail.com", "smtp.goog"}},
      {ProviderFamily::microsoft, {"protection.outlook.com", "outlook.com", "hotmail.com", "office365.us"}},
      {ProviderFamily::yahoo, {"yahoodns.net", "yahoo.com", "yahoo.net"}},
      {ProviderFamily::fastmail, {"messagingengine.com", "fastmail.com", "fastmail.fm"}},
      {ProviderFamily::icloud, {"icloud.com", "me.com", "apple.com"}},
  };
  for (const auto& row : table)
    for (auto suffix : row.suffixes)
      if (has_suffix(host, suffix)) return row.family;
  return std::nullopt;
}

// Every enumerator has a case. The empty return is reached only for a value outside the enum, and
// gives empty hosts with port 0.
DiscoveredSettings family_settings(ProviderFamily family) {
  switch (family) {
    case ProviderFamily::google: return settings("imap.gmail.com", 993, "smtp.gmail.com", 465);
    case ProviderFamily::microsoft: return settings("outlook.office365.com", 993, "smtp.office365.com", 587);
    case ProviderFamily::yahoo: return settings("imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465);
    case ProviderFamily::fastmail: return settings("imap.fastmail.com", 993, "smtp.fastmail.com", 465);
    case ProviderFamily::icloud: return settings("imap.mail.me.com", 993, "smtp.mail.me.com", 587);
  }
  return {};
}

// Families are checked first, then further first labels. So any domain starting with "mail." gets
// the "mail" row.
std::optional<DiscoveredSettings> builtin_settings(std::string_view domain) {
  if (auto family = family_for_domain(domain)) return family_settings(*family);
  std::string label = first_label(lower(domain));
  if (label == "gmx") return settings("imap.gmx.net", 993, "mail.gmx.net", 587);
  if (label == "web") return settings("imap.web.de", 993, "smtp.web.de", 587);
  if (label == "mail") return settings("imap.mail.com", 993, "smtp.mail.com", 587);
  if (label == "zoho") return settings("imap.zoho.com", 993, "smtp.zoho.com", 465);
  if (label == "aol") return settings("imap.aol.com", 993, "smtp.aol.com", 465);
  if (label == "proton" || label == "protonmail" || label == "pm") return settings("127.0.0.1", 1143, "127.0.0.1", 1025);
  return std::nullopt;
}

std::optional<DiscoveredSettings> parse_autoconfig(std::string_view xml) {
  pugi::xml_document doc;
  // pugixml expands no entities beyond the predefined five and never fetches anything.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  pugi::xml_node imap_node, smtp_node;
  // "//" finds servers at any depth. The first one whose type attribute is "imap", in any case, is
  // taken and later ones are ignored.
  for (const pugi::xpath_node& found : doc.select_nodes("//incomingServer")) {
    if (lower(found.node().attribute("type").as_string()) == "imap") {
      imap_node = found.node();
      break;
    }
  }
  for (const pugi::xpath_node& found : doc.select_nodes("//outgoingServer")) {
    if (lower(found.node().attribute("type").as_string()) == "smtp") {
      smtp_node = found.node();
      break;
    }
  }
  auto imap = read_server(imap_node);
  auto smtp = read_server(smtp_node);
  // Both servers must be readable; a document with only one usable server yields nothing rather
  // than half the settings.
  if (!imap || !smtp) return std::nullopt;
  DiscoveredSettings s = settings(imap->host, imap->port, smtp->host, smtp->port);
  s.imap_tls = imap->tls;
  s.smtp_tls = smtp->tls;
  // OAuth is reported when either server offers it.
  s.oauth = imap->oauth || smtp->oauth;
  if (auto name = doc.select_node("//emailProvider/displayName")) {
    std::string text(trim(name.node().text().as_string()));
    if (!text.empty()) s.provider_name = text;
  }
  return s;
}

// Each step runs only when the earlier ones gave nothing: the domain's autoconfig host, its
// well-known path, the ISP database, the built-in tables, then MX over DNS-over-HTTPS. One
// deadline, job_limit from now, covers all requests together.
std::optional<DiscoveredSettings> discover_provider(std::string_view address, const std::atomic<bool>& cancel,
                                                    const DiscoveryServices& services) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain = lower(trim(address.substr(at + 1)));
  auto deadline = std::chrono::steady_clock::now() + services.job_limit;

  if (usable_domain(domain)) {
    auto client = net::http::client::create({.user_agent = "Vemo Mail", .timeout = services.request_limit, .tls = services.tls});
    // If the client cannot be created, the job ends with nothing and the built-in tables are never
    // tried.
    if (!client) return std::nullopt;
    // The full address is percent-encoded into the query. The ISP database URL carries only the
    // domain.
    std::string query = "?emailaddress=" + net::http::encode_component(trim(address));
    const std::string candidates[] = {
        with_domain(services.domain_autoconfig, domain) + "/mail/config-v1.1.xml" + query,
        with_domain(services.domain_well_known, domain) + "/.well-known/autoconfig/mail/config-v1.1.xml" + query,
        services.isp_database + "/v1.1/" + domain,
    };
    bool stop = false;
    for (const auto& url : candidates) {
      // A failed or unparsable answer falls through to the next candidate. Only stop, meaning
      // cancel or the deadline, ends the loop early.
      auto response = fetch(**client, {"GET", url, {}, {}}, cancel, deadline, stop);
      if (stop) return std::nullopt;
      if (response)
        if (auto found = parse_autoconfig(response->body)) return found;
    }
    // Consulted only after all three documents failed, so a provider's own autoconfig takes
    // precedence over the tables.
    if (auto builtin = builtin_settings(domain)) return builtin;
    std::string dns_query = "?name=" + net::http::encode_component(domain) + "&type=MX";
    // The second resolver is tried only when the first gave no usable HTTP answer.
    for (const std::string& url : {services.google_doh + "/resolve" + dns_query, services.cloudflare_doh + "/dns-query" + dns_query}) {
      auto response = fetch(**client, {"GET", url, {{"accept", "application/dns-json"}}, {}}, cancel, deadline, stop);
      if (stop) return std::nullopt;
      if (!response) continue;
      if (auto family = family_from_mx_answer(response->body)) return family_settings(*family);
      return std::nullopt;  // the first resolver that answered decides
    }
    return std::nullopt;
  }
  // Domains refused by usable_domain skip the network and go straight to the tables. For example,
  // "user@gmail" has no dot, yet its label "gmail" still yields the google settings.
  if (cancel.load()) return std::nullopt;
  return builtin_settings(domain);
}

}  // namespace vemo::mail
