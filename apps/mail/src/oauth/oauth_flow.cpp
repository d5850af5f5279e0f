// The browser sign-in with PKCE and a loopback redirect, and the token endpoint requests.
#include "oauth/oauth_flow.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <memory>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/link.hpp"
#include "desktop/uri.hpp"
#include "net/http_client.hpp"

namespace vemo::mail {

namespace {

// Lowercases ASCII only; other bytes, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // `n` is the number of continuation bytes the lead byte announces: 0 for 0xxxxxxx, 1 for
    // 110xxxxx, 2 for 1110xxxx, 3 for 11110xxx. A stray continuation byte or 11111xxx gives 4 and
    // fails. Example: C3 A9 has n 1, A9 matches 10xxxxxx, and i advances by 2.
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (n == 4) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Seconds since 1970, the unit obtained_at is kept in and token_expired compares against.
std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Closes a descriptor on every path.
struct Fd {
  // -1 marks an Fd that owns nothing. Copying is deleted so that only one owner closes; Connection
  // and Authorization hold it through unique_ptr so they can be moved.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void answer(int fd, std::string_view message, std::string_view status = "200 OK") {
  std::string page = redirect_page(message, status);
  // The connection is non-blocking; a short answer fits the socket buffer, and a browser that
  // does not read it is not waited for.
  std::size_t sent = 0;
  while (sent < page.size()) {
    // MSG_NOSIGNAL keeps a browser that already closed from raising SIGPIPE; any error or
    // zero-byte send ends the answer silently.
    ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// What the provider put in the redirect; values are shown to the user only after this cleaning.
std::string printable(std::string_view text) {
  std::string out;
  // Keeps at most the first 200 bytes and drops bytes below 0x20 and DEL; bytes from 0x80 up are
  // kept, so UTF-8 text survives.
  for (unsigned char c : text.substr(0, 200))
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  return out;
}

// Bounds of the loopback listener: a browser's request head is a few hundred bytes; idle or
// endless connections are dropped so that they cannot keep the redirect waiting.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// When the limit is reached the oldest connection is dropped; each connection also has its own 10
// s deadline counted from accept.
constexpr std::size_t kMaxConnections = 32;
constexpr auto kConnectionLimit = std::chrono::seconds(10);

// `request` gathers bytes across several polls until the head is complete.
struct Connection {
  std::unique_ptr<Fd> fd;
  std::string request;
  std::chrono::steady_clock::time_point deadline;
};

struct Redirect {
  // Each field keeps the first occurrence of its query parameter.
  std::optional<std::string> code, state, error;
};

enum class Request { incomplete, too_large, other, redirect };

// Reads what the connection has; a request is complete at the empty line ending its head.
Request read_request(Connection& c, Redirect& r, bool& closed) {
  char buffer[4096];
  // Reads until the socket would block. `closed` is set on end of stream or a real error; EINTR
  // retries.
  for (;;) {
    ssize_t n = ::recv(c.fd->fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      break;
    }
    // Past the bound the rest is read and dropped, so that closing does not reset the answer.
    if (c.request.size() <= kMaxRequestBytes) c.request.append(buffer, static_cast<std::size_t>(n));
  }
  // Appending stops only once the size is past the bound, so it can exceed it by at most one
  // 4096-byte buffer.
  if (c.request.size() > kMaxRequestBytes) return Request::too_large;
  auto head_end = c.request.find("\r\n\r\n");
  if (head_end == std::string::npos) return Request::incomplete;
  std::string_view line = std::string_view(c.request).substr(0, c.request.find("\r\n"));
  auto first_space = line.find(' ');
  // Only the request line is examined: the method must be exactly GET and the path before any '?'
  // exactly "/oauth"; anything else is `other` and gets a 404.
  if (first_space == std::string_view::npos || line.substr(0, first_space) != "GET") return Request::other;
  std::string_view target = line.substr(first_space + 1);
  target = target.substr(0, target.find(' '));
  auto question = target.find('?');
  if (target.substr(0, question) != "/oauth") return Request::other;
  // A bare "/oauth" carries neither code nor error and gets the waiting page in wait_for_code.
  if (question == std::string_view::npos) return Request::redirect;
  for (auto& [name, value] : ui::uri::parse_form_query(target.substr(question + 1))) {
    if (name == "code" && !r.code) r.code = value;
    else if (name == "state" && !r.state) r.state = value;
    else if (name == "error" && !r.error) r.error = value;
  }
  return Request::redirect;
}

// The code, with the browser's connection kept open so that its page can tell the outcome of
// the token exchange.
struct Authorization {
  std::string code;
  std::unique_ptr<Fd> browser;
};

// Serves every connection at once (a slow or idle one never delays the redirect) until the
// redirect of this session arrives or the time limit passes.
Result<Authorization> wait_for_code(int listener, const std::string& state, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Connection> connections;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string("timed out waiting for the sign-in redirect"));
    // Removing an expired Connection destroys its Fd, which closes the socket.
    std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });
    // The listener is always entry 0, so connections[i] matches polled[i + 1]; new connections are
    // accepted only after the read loop so this pairing holds.
    std::vector<pollfd> polled{{listener, POLLIN, 0}};
    for (const auto& c : connections) polled.push_back({c.fd->fd, POLLIN, 0});
    // The wait is capped at 50 ms so connection deadlines are rechecked; the +1 turns a
    // sub-millisecond remainder (count 0) into a 1 ms wait instead of a busy loop.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(wait, 50))) < 0 && errno != EINTR)
      return fail(std::string("could not wait for the sign-in redirect: ") + std::strerror(errno));

    std::vector<Connection> kept;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      // Connections without events are carried over untouched.
      if (polled[i + 1].revents == 0) {
        kept.push_back(std::move(c));
        continue;
      }
      Redirect r;
      bool closed = false;
      switch (read_request(c, r, closed)) {
        case Request::incomplete:
          // A connection closed before its head is complete is dropped, and its Fd closes it.
          if (!closed) kept.push_back(std::move(c));
          continue;
        case Request::too_large:
          // Connections answered here are not kept, so their sockets close at the end of the
          // iteration.
          answer(c.fd->fd, "Waiting for sign-in…", "431 Request Header Fields Too Large");
          continue;
        case Request::other:
          answer(c.fd->fd, "Waiting for sign-in…", "404 Not Found");
          continue;
        case Request::redirect:
          break;
      }
      // A redirect with neither code nor error keeps the sign-in waiting.
      if (!r.code && !r.error) {
        answer(c.fd->fd, "Waiting for sign-in…");
        continue;
      }
      // The state is checked before anything else, also for error replies: only the page that we
      // opened may end the sign-in with its outcome.
      if (!r.state || *r.state != state) {
        answer(c.fd->fd, "Sign-in state mismatch. Please try again from Mail.");
        return fail(std::string("authorization state mismatch (possible CSRF)"));
      }
      if (r.error) {
        answer(c.fd->fd, "Sign-in failed. You can close this tab.");
        return fail("authorization denied: " + printable(*r.error));
      }
      // The browser's Fd is moved out so it stays open for the final page; every other connection
      // closes when the function returns.
      return Authorization{*r.code, std::move(c.fd)};
    }
    connections = std::move(kept);

    if (polled[0].revents != 0) {
      // The listener is non-blocking, so this loop ends when accept4 reports no pending
      // connection; accepted sockets are non-blocking and close-on-exec.
      for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        if (connections.size() >= kMaxConnections) connections.erase(connections.begin());  // the oldest goes
        connections.push_back({std::make_unique<Fd>(accepted), {}, std::chrono::steady_clock::now() + kConnectionLimit});
      }
    }
  }
}

Result<net::http::blocking_client> token_client(const OAuthEnvironment& env) {
  // One client per request with a 20 s timeout and the environment's TLS settings.
  return net::http::blocking_client::create({.user_agent = "Vemo Mail", .timeout = std::chrono::seconds(20), .tls = env.tls});
}

// Only the endpoint's "error" and "error_description" are quoted: anything else in its answer may
// echo a token, the code or the verifier.
std::string rejection_text(const std::string& body) {
  // Parsing with exceptions off: text that is not JSON gives a discarded value, which is not an
  // object.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return "the answer was not understood";
  std::string out;
  for (const char* key : {"error", "error_description"}) {
    auto it = json.find(key);
    // Example: {"error":"invalid_grant","error_description":"expired"} gives "invalid_grant:
    // expired", which printable then cuts to 200 bytes without control characters.
    if (it != json.end() && it->is_string()) out += (out.empty() ? "" : ": ") + it->get<std::string>();
  }
  return out.empty() ? std::string("the answer carried no access token") : printable(out);
}

// access_token must be a non-empty string. refresh_token and expires_in may be absent, but a wrong
// type rejects the whole answer; a negative or fractional expires_in fails is_number_unsigned.
std::optional<OAuthTokens> parse_tokens(const std::string& body, std::uint64_t now) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto access = json.find("access_token");
  if (access == json.end() || !access->is_string() || access->get<std::string>().empty()) return std::nullopt;
  OAuthTokens tokens;
  tokens.access_token = access->get<std::string>();
  if (auto refresh = json.find("refresh_token"); refresh != json.end()) {
    if (!refresh->is_string()) return std::nullopt;
    tokens.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = json.find("expires_in"); expires != json.end()) {
    if (!expires->is_number_unsigned()) return std::nullopt;
    tokens.expires_in = expires->get<std::uint64_t>();
  }
  // obtained_at is the local clock at the moment of the answer, the base token_expired adds
  // expires_in to.
  tokens.obtained_at = now;
  return tokens;
}

Result<OAuthTokens> token_request(const ProviderEndpoints& endpoints,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const OAuthEnvironment& env, const char* rejected) {
  auto client = token_client(env);
  if (!client) return fail(client.error());
  auto response = client->post_form(endpoints.token_endpoint, fields);
  if (!response) return fail(response.error());
  // Transport errors pass through as they are; an answer without usable tokens becomes `rejected`
  // followed by rejection_text.
  auto tokens = parse_tokens(response->body, unix_now());
  if (!tokens) return fail(std::string(rejected) + rejection_text(response->body));
  return *tokens;
}

const ProviderTable& providers_of(const OAuthEnvironment& env) {
  // An environment may supply its own table; otherwise the production one is used.
  return env.providers ? *env.providers : production_providers();
}

}  // namespace

const ProviderTable& production_providers() {
  // A function-local static, built once on first use; C++ makes that first initialization
  // thread-safe. The extra parameters of each entry are appended by authorization_url.
  static const ProviderTable table{
      .google = {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                 "https://mail.google.com/", {{"access_type", "offline"}, {"prompt", "consent"}}},
      .microsoft = {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                    "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                    "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
                    "https://outlook.office.com/SMTP.Send",
                    {}},
  };
  return table;
}

std::string_view client_id_variable(OAuthProvider provider) {
  // Every provider other than google maps to the Microsoft variable.
  return provider == OAuthProvider::google ? "VEMO_MAIL_GOOGLE_CLIENT_ID" : "VEMO_MAIL_MICROSOFT_CLIENT_ID";
}

std::optional<std::string> client_id_from_environment(OAuthProvider provider) {
  const char* value = std::getenv(std::string(client_id_variable(provider)).c_str());
  // An unset, empty or invalid UTF-8 value counts as no client id.
  if (!value || !*value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<OAuthProvider> provider_for_address(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain = lower(address.substr(at + 1));
  for (const char* d : {"gmail.com", "googlemail.com"})
    if (domain == d) return OAuthProvider::google;
  for (const char* d : {"outlook.com", "hotmail.com", "live.com", "office365.com", "msn.com"})
    if (domain == d) return OAuthProvider::microsoft;
  return std::nullopt;
}

Result<void> open_in_system_browser(const std::string& url) {
  // The scheme is the text before the first ':'; with no colon the whole address is compared and
  // refused.
  std::string scheme = lower(url.substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https") return fail(std::string("only http and https addresses are opened"));
  return ui::link::try_os_open(url);
}

// URL-safe base64 with no '=' padding: each 3 bytes give 4 characters, a final single byte gives 2
// and a final pair gives 3. Example: 32 bytes give 10 groups (40 characters) plus 3, so 43.
std::string base64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

// The verifier is 43 characters from 32 bytes of two v4 UUIDs; the challenge is the SHA-256 of the
// verifier's text, also encoded to 43 characters, matching the S256 method named in
// authorization_url.
Pkce make_pkce() {
  Uuid a = Uuid::v4(), b = Uuid::v4();
  std::string random(reinterpret_cast<const char*>(a.bytes.data()), 16);
  random.append(reinterpret_cast<const char*>(b.bytes.data()), 16);
  Pkce pkce;
  pkce.verifier = base64url(random);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pkce.verifier.data()), pkce.verifier.size(), digest);
  pkce.challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return pkce;
}

// 16 bytes encode to 22 characters; wait_for_code compares the redirect's state to this value
// exactly.
std::string make_state() {
  Uuid u = Uuid::v4();
  return base64url(std::string_view(reinterpret_cast<const char*>(u.bytes.data()), 16));
}

// The standard parameters come first, then the provider's extras, then login_hint only when one is
// given; form_encode escapes each value.
std::string authorization_url(const ProviderEndpoints& endpoints, std::string_view client_id,
                              std::string_view redirect_uri, const Pkce& pkce, std::string_view state,
                              std::string_view login_hint) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"client_id", std::string(client_id)},
      {"response_type", "code"},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", endpoints.scope},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
  };
  for (const auto& extra : endpoints.extra_authorization_params) params.push_back(extra);
  if (!login_hint.empty()) params.emplace_back("login_hint", std::string(login_hint));
  return endpoints.authorization_endpoint + "?" + net::http::form_encode(params);
}

std::string redirect_page(std::string_view message, std::string_view status) {
  // `message` goes into the HTML unescaped; every caller in this file passes a fixed text.
  std::string body =
      "<!doctype html><html><head><meta charset=utf-8><title>Vemo Mail</title></head><body "
      "style=\"font-family:system-ui;padding:3rem;text-align:center\">" +
      std::string(message) + "</body></html>";
  // Content-Length counts the body's bytes, so the non-ASCII ellipsis in some messages is counted
  // in UTF-8 bytes.
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

Result<OAuthTokens> browser_sign_in(OAuthProvider provider, std::string_view client_id, std::string_view login_hint,
                                    std::chrono::seconds limit, const OAuthEnvironment& env) {
  // Port 0 lets the kernel choose a free port, which getsockname reads back for the redirect
  // address.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return fail(std::string("could not bind loopback: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other interface
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 8) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(std::string("could not bind loopback: ") + std::strerror(errno));
  ::fcntl(listener.fd, F_SETFL, ::fcntl(listener.fd, F_GETFL) | O_NONBLOCK);

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/oauth";
  Pkce pkce = make_pkce();
  std::string state = make_state();
  const ProviderEndpoints& endpoints = providers_of(env)[provider];
  std::string url = authorization_url(endpoints, client_id, redirect_uri, pkce, state, login_hint);

  // open_browser lets a test receive the address instead of starting a browser.
  auto opened = env.open_browser ? env.open_browser(url) : open_in_system_browser(url);
  if (!opened) return fail("could not open sign-in browser: " + opened.error().message);
  auto authorization = wait_for_code(listener.fd, state, limit);
  if (!authorization) return fail(authorization.error());
  auto tokens = exchange_code(provider, client_id, redirect_uri, authorization->code, pkce.verifier, env);
  // The browser's connection stays open during the exchange so its tab can report the real
  // outcome.
  answer(authorization->browser->fd, tokens ? "Signed in. You can close this tab and return to Mail."
                                            : "Sign-in failed. Return to Mail to see why, then close this tab.");
  return tokens;
}

Result<OAuthTokens> exchange_code(OAuthProvider provider, std::string_view client_id, std::string_view redirect_uri,
                                  std::string_view code, std::string_view code_verifier, const OAuthEnvironment& env) {
  // The same redirect_uri as in the authorization address and the verifier behind the challenge
  // are sent with the code.
  return token_request(providers_of(env)[provider],
                       {{"grant_type", "authorization_code"},
                        {"client_id", std::string(client_id)},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"code", std::string(code)},
                        {"code_verifier", std::string(code_verifier)}},
                       env, "token endpoint rejected exchange: ");
}

Result<OAuthTokens> refresh_access_token(OAuthProvider provider, std::string_view client_id,
                                         std::string_view refresh_token, const OAuthEnvironment& env) {
  auto tokens = token_request(providers_of(env)[provider],
                              {{"grant_type", "refresh_token"},
                               {"refresh_token", std::string(refresh_token)},
                               {"client_id", std::string(client_id)}},
                              env, "token refresh rejected: ");
  // When the answer carries no new refresh token the old one is kept, so storing the result does
  // not lose it.
  if (tokens && tokens->refresh_token.empty()) tokens->refresh_token = std::string(refresh_token);
  return tokens;
}

}  // namespace vemo::mail
