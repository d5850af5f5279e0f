// SMTP submission and the verification handshake over libcurl. The transfer is driven by
// net::run_transfer, so a cancel flag and the time limit are honoured within 50 ms and the
// connection is closed as soon as the transfer is dropped.
#include "send/smtp_submission.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "net/curl_transfer.hpp"
#include "send/address_syntax.hpp"
#include "send/message_builder.hpp"
#include "validate/error_classification.hpp"

namespace vemo::mail {

namespace {

constexpr std::string_view kNoMechanism = "No compatible authentication mechanism was found";

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// What the server said, seen through libcurl's debug hook. Only incoming lines are looked at:
// outgoing ones carry the credentials.
struct Session {
  std::string_view message;
  std::size_t sent = 0;
  bool authenticated = false;
  bool auth_required = true;
  bool refused_unauthenticated = false;
  bool auth_advertised = false;
  std::vector<std::string> mechanisms;  // from the EHLO reply's AUTH line
  std::string last_reply;
};

bool offers(const Session& s, const std::vector<std::string_view>& wanted) {
  for (const auto& m : s.mechanisms)
    for (auto w : wanted)
      if (m == w) return true;
  return false;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* s = static_cast<Session*>(user);
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("235")) s->authenticated = true;
  // "250-AUTH LOGIN PLAIN" (RFC 4954) or the older "250-AUTH=LOGIN".
  if (line.size() > 9 && line.starts_with("250") && (line.substr(4, 5) == "AUTH " || line.substr(4, 5) == "AUTH=")) {
    s->auth_advertised = true;
    std::string_view rest = line.substr(9);
    while (!rest.empty()) {
      auto space = rest.find(' ');
      std::string mech(rest.substr(0, space));
      for (char& ch : mech) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!mech.empty()) s->mechanisms.push_back(mech);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  if (line.size() >= 3) s->last_reply = std::string(line);
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<Session*>(user);
  // Never hand the message to a server we did not log in to (libcurl skips AUTH silently when the
  // server advertises none of the allowed mechanisms).
  if (s->auth_required && !s->authenticated) {
    s->refused_unauthenticated = true;
    return CURL_READFUNC_ABORT;
  }
  std::size_t n = std::min(size * count, s->message.size() - s->sent);
  std::copy_n(s->message.data() + s->sent, n, buffer);
  s->sent += n;
  return n;
}

struct Easy {
  CURL* curl = curl_easy_init();
  curl_slist* recipients = nullptr;
  ~Easy() {
    curl_slist_free_all(recipients);
    if (curl) curl_easy_cleanup(curl);
  }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Sets up the connection, TLS and login; the transfer itself is set by the caller.
Result<void> prepare(Easy& easy, Session& session, const std::string& host, std::uint16_t port, bool implicit_tls,
                     const Credential& credential, bool password_any_default, const SmtpOptions& options,
                     char* errbuf) {
  global_init();
  if (!easy.curl) return fail(std::string("connection failed: could not create the SMTP client"));
  std::shared_ptr<const net::ClientConfig> tls = options.tls;
  if (!tls) {
    auto shared = net::client_config();
    if (!shared) return fail(shared.error());
    tls = *shared;
  }
  if (auto name = net::check_server_name(host); !name) return fail(classify_network_error("invalid SMTP host name: " + name.error().message));
  CURL* c = easy.curl;
  // smtps: TLS from the first byte; smtp: STARTTLS, required by CURLUSESSL_ALL below (libcurl
  // sends nothing after STARTTLS before the handshake and drops what it had read before it).
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + url_host(host) + ":" + std::to_string(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // A server that goes silent is given up after the inactivity limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.inactivity).count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds on_debug; nothing is printed
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &session);
  if (auto ok = tls->apply_to_curl(c); !ok) return fail(ok.error());
  curl_easy_setopt(c, CURLOPT_USERNAME, credential.username.c_str());
  if (credential.kind == Credential::Kind::password) {
    curl_easy_setopt(c, CURLOPT_PASSWORD, credential.secret.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, password_any_default ? "AUTH=PLAIN;AUTH=LOGIN" : "AUTH=LOGIN");
  } else {
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, credential.secret.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
  }
  return {};
}

Result<void> finish(CURL* easy, CURLcode code, const Session& session, const char* errbuf, bool timed_out,
                    bool cancelled, const std::vector<std::string_view>& usable) {
  if (cancelled) return fail(std::string("Account verification cancelled"));
  if (timed_out || code == CURLE_OPERATION_TIMEDOUT) return fail(classify_network_error("operation timed out"));
  if (session.refused_unauthenticated) return fail(std::string(kNoMechanism));
  if (code == CURLE_OK) return {};
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (code == CURLE_LOGIN_DENIED && !session.authenticated && !offers(session, usable))
    return fail(std::string(kNoMechanism));
  // libcurl's own text drops the operating system's reason ("Connection refused").
  long os_error = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    detail += std::string(" (") + std::strerror(static_cast<int>(os_error)) + ")";
  // A refused recipient or message: keep the server's reply, which says why.
  if (!session.last_reply.empty() && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_LOGIN_DENIED ||
                                      code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_QUOTE_ERROR))
    detail += " (" + session.last_reply + ")";
  return fail(classify_network_error(detail));
}

using Mechanisms = std::vector<std::string_view>;

// What may be used: LOGIN only for a submission with a password; PLAIN or LOGIN for the
// verification handshake; XOAUTH2 for a token.
Mechanisms usable_mechanisms(const Credential& credential, bool verification) {
  if (credential.kind == Credential::Kind::oauth_bearer) return {"XOAUTH2"};
  if (verification) return {"PLAIN", "LOGIN"};
  return {"LOGIN"};
}

}  // namespace

Result<Envelope> build_envelope(const StoredConfig& config, const DraftData& draft) {
  Envelope envelope;
  envelope.from = trimmed(config.email);
  if (auto ok = check_address(envelope.from); !ok) return fail("invalid From address: " + ok.error().message);
  for (const std::string* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (auto& entry : parse_address_list(*list)) {
      std::string address = trimmed(entry.address);
      if (is_valid_address(address)) envelope.recipients.push_back(std::move(address));
    }
  }
  if (envelope.recipients.empty()) return fail(std::string("no valid recipients"));
  return envelope;
}

Result<void> send_message(const StoredConfig& config, const Credential& credential, const DraftData& draft,
                          std::string_view message, const SmtpOptions& options) {
  std::string host = trimmed(config.smtp_host);
  if (host.empty()) return fail(std::string("no SMTP host"));
  std::uint16_t port = config.smtp_port == 0 ? (config.smtp_tls ? 465 : 587) : config.smtp_port;
  auto envelope = build_envelope(config, draft);
  if (!envelope) return fail(envelope.error());

  Easy easy;
  Session session;
  session.message = message;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto ok = prepare(easy, session, host, port, config.smtp_tls, credential, false, options, errbuf); !ok) return ok;
  std::string from = "<" + envelope->from + ">";
  curl_easy_setopt(easy.curl, CURLOPT_MAIL_FROM, from.c_str());
  for (const auto& rcpt : envelope->recipients)
    easy.recipients = curl_slist_append(easy.recipients, ("<" + rcpt + ">").c_str());
  curl_easy_setopt(easy.curl, CURLOPT_MAIL_RCPT, easy.recipients);
  curl_easy_setopt(easy.curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy.curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(easy.curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(easy.curl, CURLOPT_READDATA, &session);
  auto outcome = net::run_transfer(easy.curl, options.cancel, options.timeout);
  bool timed_out = outcome.end == net::TransferEnd::timed_out, cancelled = outcome.end == net::TransferEnd::aborted;
  auto code = static_cast<CURLcode>(outcome.curl_code);
  return finish(easy.curl, code, session, errbuf, timed_out, cancelled, usable_mechanisms(credential, false));
}

Result<void> smtp_handshake(const StoredConfig& config, const Credential& credential, const SmtpOptions& options) {
  std::string host = trimmed(config.smtp_host);
  if (host.empty()) return fail(std::string("no SMTP host"));
  std::uint16_t port = config.smtp_port == 0 ? (config.smtp_tls ? 465 : 587) : config.smtp_port;
  Easy easy;
  Session session;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto ok = prepare(easy, session, host, port, config.smtp_tls, credential, true, options, errbuf); !ok) return ok;
  curl_easy_setopt(easy.curl, CURLOPT_CUSTOMREQUEST, "NOOP");
  curl_easy_setopt(easy.curl, CURLOPT_NOBODY, 1L);
  auto outcome = net::run_transfer(easy.curl, options.cancel, options.timeout);
  bool timed_out = outcome.end == net::TransferEnd::timed_out, cancelled = outcome.end == net::TransferEnd::aborted;
  auto code = static_cast<CURLcode>(outcome.curl_code);
  if (timed_out) return fail(std::string("Account verification timed out"));
  if (code == CURLE_OK && !cancelled && !timed_out && !session.authenticated) return fail(std::string(kNoMechanism));
  auto usable = usable_mechanisms(credential, true);
  if (code == CURLE_OK || cancelled) return finish(easy.curl, code, session, errbuf, timed_out, cancelled, usable);
  if (session.authenticated) return fail(std::string("SMTP server did not accept the connection"));
  return finish(easy.curl, code, session, errbuf, timed_out, cancelled, usable);
}

}  // namespace vemo::mail
