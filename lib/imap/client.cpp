// The IMAP client over asio + OpenSSL (RFC 3501 client side, RFC 4315 UID EXPUNGE, RFC 6851 MOVE,
// XOAUTH2 with the initial response of RFC 4959).
#include "imap/client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "imap/command.hpp"
#include "imap/parser.hpp"

namespace vemo::imap {

// ---- TLS ---------------------------------------------------------------------------------------

struct TlsContext::Impl {
  // Client-mode asio context; TlsContext::create applies the TLS 1.2 floor, the trust roots and
  // peer verification to it before any connection uses it.
  asio::ssl::context context{asio::ssl::context::tls_client};
  // Set only by the policy form of create(); when set, prepare_connection hands every connection
  // to it instead of doing the built-in host checks.
  std::function<Result<void>(ssl_st*, std::string_view)> prepare;
};

TlsContext::TlsContext() : impl_(std::make_unique<Impl>()) {}
TlsContext::~TlsContext() = default;
// Returns the asio::ssl::context itself, untyped; Client::Impl casts it back to asio::ssl::context
// when it builds its stream.
void* TlsContext::native_context() const { return &impl_->context; }

// Called on each new SSL object before its handshake, so that name checks and SNI are in place
// when the certificate is verified.
Result<void> TlsContext::prepare_connection(ssl_st* ssl, std::string_view host) const {
  if (impl_->prepare) {
    auto r = impl_->prepare(ssl, host);
    // A policy's error keeps its message but always takes the kErrServerName code.
    if (!r) return fail(kErrServerName, r.error().message);
    return {};
  }
  // The built-in path first refuses host texts that are neither an IP address nor a well-formed
  // DNS name.
  if (auto problem = server_name_problem(host); !problem.empty()) return fail(kErrServerName, problem);
  // A std::string copy gives the NUL-terminated text that the OpenSSL calls below need; a
  // string_view need not end in NUL.
  std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // With this flag, a wildcard must be a whole label: "*.example.com" may match,
  // "mail*.example.com" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  asio::error_code not_ip;
  (void)asio::ip::make_address(name, not_ip);
  // make_address succeeded, so the host is an IP literal. It is checked against the certificate's
  // IP addresses, and no SNI is sent, since SNI carries DNS names only.
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return fail(kErrServerName, "bad IP address");
  } else {
    // A DNS name is checked against the certificate's names and is also sent as SNI.
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) != 1) return fail(kErrServerName, "bad host name");
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  return {};
}

// Builds a context from plain settings: TLS 1.2 or newer, the system trust store plus an optional
// extra CA file, and peer verification on. The first setup step that fails ends creation with
// kErrIo.
Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings& settings) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  auto& ctx = tls->impl_->context;
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1)
    return fail(kErrIo, "could not require TLS 1.2");
  asio::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) return fail(kErrIo, "could not load the system trust roots: " + ec.message());
  if (!settings.extra_ca_file.empty()) {
    // The extra CA file adds to the system roots loaded above; it does not replace them.
    ctx.load_verify_file(settings.extra_ca_file, ec);
    if (ec) return fail(kErrIo, "could not load the extra CA file: " + ec.message());
  }
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(kErrIo, "could not enable certificate verification: " + ec.message());
  return tls;
}

// Lets a caller-supplied policy set up the raw SSL_CTX. Both callbacks are required; a policy
// missing either one is refused with kErrArgument before anything is built.
Result<std::shared_ptr<TlsContext>> TlsContext::create(TlsPolicy policy) {
  if (!policy.configure_context || !policy.prepare_connection) return fail(kErrArgument, "incomplete TLS policy");
  std::shared_ptr<TlsContext> tls(new TlsContext());
  auto& ctx = tls->impl_->context;
  if (auto r = policy.configure_context(ctx.native_handle()); !r) return fail(kErrIo, r.error().message);
  // Whatever the policy did, the peer is verified and nothing older than TLS 1.2 is spoken.
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx.native_handle()));
  // With no minimum set, OpenSSL reports 0 here; 0 is below TLS1_2_VERSION, so the floor is raised
  // in that case too.
  if (SSL_CTX_get_min_proto_version(ctx.native_handle()) < TLS1_2_VERSION)
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  tls->impl_->prepare = std::move(policy.prepare_connection);
  return tls;
}

// Returns an empty string when the host may be used, or else a reason. IP literals are accepted as
// they are; other text must follow DNS rules: at most 253 characters without one trailing dot,
// labels of 1 to 63 characters, no label starting or ending with '-'.
std::string server_name_problem(std::string_view host) {
  if (host.empty()) return "the host name is empty";
  asio::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (!ec) return {};
  std::string_view name = host;
  // Only one trailing dot is removed, so "example.com.." still ends in an empty label and is
  // refused.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "the host name has an invalid length";
  std::size_t label = 0;
  // The loop runs one step past the last character, so that the final label is closed and checked
  // like the others.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // label counts the characters since the last dot. Example: in "a..b", the second dot arrives
      // with label 0 and the name is refused.
      if (label == 0 || label > 63) return "the host name has an empty or over-long label";
      // name[i - label] is the label's first character and name[i - 1] its last one;
      // "mail-.example.com" fails on the trailing '-'.
      if (name[i - 1] == '-' || name[i - label] == '-') return "a label of the host name starts or ends with '-'";
      label = 0;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127. Underscores are
    // accepted alongside letters, digits and '-'.
    if (!(std::isalnum(c) || c == '-' || c == '_')) return "the host name contains a character not allowed in DNS names";
    ++label;
  }
  return {};
}

// ---- client ------------------------------------------------------------------------------------

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Completion token for co_await: a failure is stored in `ec` instead of being thrown, so each step
// can check timed_out before it looks at the error.
inline auto use_ec(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Formats a status for error texts. Example: code UIDNEXT with argument "42" and text "Predicted"
// gives "[UIDNEXT 42] Predicted"; with no code, only the text is returned.
std::string describe(const StatusResponse& r) {
  std::string out;
  if (r.code) {
    out = "[" + r.code->name;
    if (!r.code->argument.empty()) out += " " + r.code->argument;
    out += "]";
    if (!r.text.empty()) out += " ";
  }
  return out + r.text;
}

std::string base64(std::string_view bytes) {
  // Each started 3-byte group becomes 4 characters, with '=' padding. Example: 5 bytes give
  // 4*((5+2)/3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the number of characters it wrote, and the string is cut to that
  // length.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A flag may carry one leading backslash (system flags such as \Seen). What follows must be a
// non-empty atom, so a lone "\" is refused.
bool is_flag_token(std::string_view flag) {
  std::string_view body = flag;
  if (!body.empty() && body.front() == '\\') body.remove_prefix(1);
  return !body.empty() && is_atom(body);
}

// "(flag flag …)"; a flag that is not a plain or system flag token is refused.
Result<void> flag_list(Command& c, std::span<const std::string> flags) {
  // No flags give "()". On a refused flag the command is left half built, and every caller returns
  // the error without sending it.
  c.text("(");
  bool first = true;
  for (const auto& f : flags) {
    if (!is_flag_token(f)) return fail(kErrArgument, "not a valid IMAP flag");
    if (!first) c.space();
    first = false;
    c.text(f);
  }
  c.text(")");
  return {};
}

// ASCII-only upper-casing, independent of the locale; capability names are compared in this form.
void upper_in_place(std::string& s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// What a command does with a continuation request after its last literal.
enum class OnContinuation { protocol_error, answer_empty };

// result is the tagged completion. data holds the untagged items that were not passed to a fetch
// sink, in the order they arrived.
struct Outcome {
  StatusResponse result;
  std::vector<UntaggedData> data;
};

// Truncates to whole seconds when at least one: 1500 ms gives "1 s", while 500 ms gives "500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds >= 1 ? std::to_string(seconds) + " s" : std::to_string(limit.count()) + " ms";
}

// The certificate check that failed, in OpenSSL's words ("certificate has expired", "hostname
// mismatch", …), so the caller can tell the user which one.
std::string verify_problem(ssl_st* ssl) {
  // Returns empty when chain verification passed, so the handshake error then falls back to the
  // socket error's own message.
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // tls is declared before stream, so it is initialized first; the stream's initializer
  // dereferences it, and reordering the members would break this.
  Impl(asio::any_io_executor executor, std::shared_ptr<TlsContext> tls_, Limits limits_, Timeouts timeouts_)
      : tls(std::move(tls_)),
        stream(executor, *static_cast<asio::ssl::context*>(tls->native_context())),
        resolver(executor),
        timer(executor),
        idle_timer(executor),
        done_written(executor),
        parser(limits_),
        limits(limits_),
        timeouts(timeouts_) {}

  // Dereferenced in the stream's initializer, so it must keep its place before `stream` in the
  // member list.
  std::shared_ptr<TlsContext> tls;  // keeps the SSL_CTX alive as long as the stream
  TlsStream stream;
  tcp::resolver resolver;
  // Deadline of the current read, write, connect or handshake; driven only through arm() and
  // disarm().
  asio::steady_timer timer;
  // Fires after idle()'s `max` and then sends DONE.
  asio::steady_timer idle_timer;
  // Never expected to expire normally: idle() waits on it, and the DONE write's completion handler
  // cancels it, which wakes that wait.
  asio::steady_timer done_written;  // cancelled when the DONE write completes
  bool done_writing = false;
  bool idling = false;
  bool done_sent = false;
  bool stop_requested = false;  // stop_idle() was called: every IDLE ends at once
  std::chrono::steady_clock::time_point done_deadline;  // when DONE must have been answered
  Parser parser;
  Limits limits;
  Timeouts timeouts;
  // Tags run "A1", "A2", …; idle() draws from the same counter, so no two commands on a connection
  // share a tag.
  std::uint32_t next_tag = 1;
  // Upper-cased when taken from a CAPABILITY response code. Untagged CAPABILITY data is stored as
  // the server sent it.
  std::vector<std::string> capabilities;
  // Set by close(). After that, run() and idle() refuse at once instead of touching the closed
  // socket.
  bool broken = false;
  // Never cleared once set; it is only set from the deadline handler, which also closes the
  // connection.
  bool timed_out = false;
  // Message count of the selected mailbox, kept current by note_mailbox_size from every untagged
  // response that run() and idle() see.
  std::uint32_t exists = 0;
  bool plain = false;  // before a STARTTLS upgrade: bytes go over the TCP socket itself
  std::uint64_t deadline = 0;  // generation of the armed deadline; a stale expiry does nothing
  // One 64 KiB read buffer, reused for every read; its bytes are handed to the parser before the
  // next read.
  std::array<char, 64 * 1024> chunk{};

  // Ends IDLE: "DONE" goes out while the read of the answer is still pending.
  void send_done() {
    // Sends at most one DONE per IDLE, and only after the server's continuation has set idling;
    // before that, idle() sends it as soon as the continuation arrives.
    if (!idling || done_sent || broken) return;
    done_sent = true;
    done_writing = true;
    // The answer to DONE is owed within the command time-out, whatever IDLE's own limit was; the
    // read now pending is held to it.
    done_deadline = std::chrono::steady_clock::now() + timeouts.inactivity;
    // Re-arming replaces whatever deadline the pending read in idle() had, because arm() bumps the
    // generation; that read is now held to the inactivity limit.
    arm(timeouts.inactivity);
    // Static, so the buffer outlives the asynchronous write, which may finish after this function
    // returns.
    static const std::string kDone = "DONE\r\n";
    // The write runs alongside the read that idle() has pending. The captured shared_ptr keeps
    // Impl alive until the write ends; a failed write closes the connection, which also ends that
    // read.
    asio::async_write(stream, asio::buffer(kDone), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      self->done_writing = false;
      self->done_written.cancel();
      if (ec) self->close();
    });
  }

  // Closing the socket makes every pending read, write or connect complete with an error; this is
  // how deadlines and fatal errors stop an operation that is in progress.
  void close() {
    broken = true;
    asio::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  // Until disarm(), gives the connection up when `limit` passes: the pending operation then
  // completes with an error and timed_out tells why.
  void arm(std::chrono::milliseconds limit) {
    // Each arm() gets a new generation, and disarm() bumps the counter too. A timer handler that
    // was already queued when the timer was cancelled then sees a stale generation and does
    // nothing.
    std::uint64_t generation = ++deadline;
    timer.expires_after(limit);
    // Holds only a weak reference, so a pending timer does not keep a dropped connection alive.
    timer.async_wait([weak = weak_from_this(), generation](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->deadline != generation) return;
      self->timed_out = true;
      // The resolver is cancelled as well, because closing the socket does not stop a name lookup
      // that is still running.
      self->resolver.cancel();
      self->close();
    });
  }
  void disarm() {
    ++deadline;
    timer.cancel();
  }

  unexpected<Error> timed_out_error(std::chrono::milliseconds limit) {
    close();
    return fail(kErrTimeout, "timed out: the server sent nothing for " + seconds_text(limit));
  }

  unexpected<Error> break_with(const char* code, std::string message) {
    close();
    return fail(code, std::move(message));
  }

  // Only a CAPABILITY response code replaces the list. Example: "IMAP4rev1 starttls  IDLE" becomes
  // IMAP4REV1, STARTTLS, IDLE; the empty token from the double space is skipped.
  void note_capabilities(const StatusResponse& r) {
    if (r.code && r.code->name == "CAPABILITY") {
      capabilities.clear();
      std::string_view rest = r.code->argument;
      while (!rest.empty()) {
        auto sp = rest.find(' ');
        std::string cap(rest.substr(0, sp));
        upper_in_place(cap);
        if (!cap.empty()) capabilities.push_back(std::move(cap));
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
  }

  // The selected mailbox's size as the server last told it (RFC 3501 §7.3.1, §7.4.1; a VANISHED
  // that is not EARLIER stands for as many EXPUNGEs, RFC 7162 §3.2.10).
  void note_mailbox_size(const UntaggedData& d) {
    if (auto* n = std::get_if<CountData>(&d)) {
      if (n->kind == "EXISTS") exists = n->number;
      // An EXPUNGE with the count already at 0 leaves it at 0, so the count never wraps around.
      if (n->kind == "EXPUNGE" && exists > 0) --exists;
    } else if (auto* v = std::get_if<VanishedData>(&d); v && !v->earlier) {
      std::uint64_t gone = 0;
      // Ranges count inclusively, in 64 bits so that 1:4294967295 cannot overflow. Example: 1:3
      // and 7:7 give 4 messages gone.
      for (const auto& [first, last] : v->uids) gone += std::uint64_t(last) - first + 1;
      // Clamped at zero when more messages vanish than were counted.
      exists = gone >= exists ? 0 : exists - static_cast<std::uint32_t>(gone);
    }
  }

  // The next complete response; reads the socket in chunks until the parser has one, giving up
  // when `limit` passes without a byte.
  asio::awaitable<Result<Response>> read_response(std::chrono::milliseconds limit) {
    for (;;) {
      // Responses already in the parser's buffer are returned before any read, so several
      // responses that came in one chunk are handed out one by one.
      auto outcome = parser.next();
      if (auto* r = std::get_if<Response>(&outcome)) co_return std::move(*r);
      if (auto* e = std::get_if<ParseError>(&outcome)) co_return break_with(kErrProtocol, "malformed IMAP response: " + e->message);
      asio::error_code ec;
      // The deadline covers each read separately, so a long response that keeps arriving is never
      // cut off; only `limit` of silence is.
      arm(limit);
      std::size_t n = 0;
      // Before a STARTTLS upgrade, reads bypass the TLS layer and go to the TCP socket directly.
      if (plain)
        n = co_await stream.next_layer().async_read_some(asio::buffer(chunk), use_ec(ec));
      else
        n = co_await stream.async_read_some(asio::buffer(chunk), use_ec(ec));
      disarm();
      // Checked before ec, because a deadline ends the read by closing the socket, and that also
      // produces an error code.
      if (timed_out) co_return timed_out_error(limit);
      if (ec) {
        // These three errors count as the server hanging up, including a TLS connection that ended
        // without close_notify; any other error keeps its own message.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
          co_return break_with(kErrIo, "the server closed the connection");
        co_return break_with(kErrIo, "reading from the server failed: " + ec.message());
      }
      parser.feed(std::string_view(chunk.data(), n));
    }
  }

  // Large writes (a message being appended) go out in pieces, each with its own deadline, so the
  // limit is on the server going silent, not on the size of what is sent.
  asio::awaitable<Result<void>> write(const std::string& bytes) {
    constexpr std::size_t kPiece = 256 * 1024;
    // The `at == 0` condition runs one pass even for an empty string; the break below then stops
    // the loop, which would otherwise never end, since at stays below nothing.
    for (std::size_t at = 0; at < bytes.size() || at == 0; at += kPiece) {
      asio::error_code ec;
      arm(timeouts.inactivity);
      // Each piece is at most 256 KiB. Example: 600 KiB goes out as 256, 256 and 88 KiB, each
      // under a fresh inactivity deadline.
      const auto piece = asio::buffer(bytes.data() + at, std::min(kPiece, bytes.size() - at));
      if (plain)
        co_await asio::async_write(stream.next_layer(), piece, use_ec(ec));
      else
        co_await asio::async_write(stream, piece, use_ec(ec));
      disarm();
      if (timed_out) co_return timed_out_error(timeouts.inactivity);
      if (ec) co_return break_with(kErrIo, "writing to the server failed: " + ec.message());
      if (bytes.empty()) break;
    }
    co_return Result<void>{};
  }

  // Sends one command (waiting for continuations before literals) and collects its untagged
  // data until the tagged completion. NO and BAD come back as the outcome's result. With a
  // `fetch_sink`, FETCH data goes there as it arrives instead of into the outcome. What the
  // command may hold is bounded by `limits`; passing a bound ends the connection.
  // `bound_sink`: FETCH data handed to `fetch_sink` counts against max_command_bytes too (flag
  // answers are small; only message bodies may pass the bound as they stream by).
  asio::awaitable<Result<Outcome>> run(const Command& command, bool logout = false,
                                       OnContinuation on_continuation = OnContinuation::protocol_error,
                                       const FetchSink* fetch_sink = nullptr, bool bound_sink = false) {
    if (broken) co_return fail(kErrIo, "the connection to the server is closed");
    // The tag is taken before anything is sent, so a command that fails still uses up its number.
    std::string tag = "A" + std::to_string(next_tag++);

    // Split into segments; every segment after the first follows a continuation request.
    std::vector<std::string> segments;
    // Every segment except the last ends with the CRLF that comes just before a synchronizing
    // literal. The next segment starts with that literal's bytes and is sent only after the
    // server's continuation.
    std::string segment = tag + " ";
    for (const auto& part : command.parts()) {
      // Example: tag A7 and a command with one synchronizing literal give two segments: the text
      // up to the literal plus CRLF, then the literal's bytes, the rest of the command and the
      // final CRLF.
      if (part.literal && part.synchronizing) {
        segment += "\r\n";
        segments.push_back(std::move(segment));
        segment = part.bytes;
      } else if (part.literal) {
        segment += "\r\n";
        segment += part.bytes;
      } else {
        segment += part.bytes;
      }
    }
    segment += "\r\n";
    segments.push_back(std::move(segment));

    Outcome out;
    std::size_t responses = 0;
    std::size_t kept_bytes = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      auto written = co_await write(segments[i]);
      if (!written) co_return fail(written.error());
      // A continuation is awaited only after segments that have more to follow; one that arrives
      // after the last segment is handled by on_continuation.
      bool want_continuation = i + 1 < segments.size();
      for (;;) {
        auto response = co_await read_response(timeouts.inactivity);
        if (!response) co_return fail(response.error());
        // Untagged data can come before the continuation, and it is handled below like any other
        // response.
        if (auto* c = std::get_if<Continuation>(&*response)) {
          (void)c;
          if (want_continuation) break;
          if (on_continuation == OnContinuation::answer_empty) {
            // RFC 4954-style error challenge (XOAUTH2): an empty response asks for the result.
            auto w = co_await write("\r\n");
            if (!w) co_return fail(w.error());
            continue;
          }
          co_return break_with(kErrProtocol, "unexpected continuation request from the server");
        }
        if (auto* u = std::get_if<Untagged>(&*response)) {
          if (auto* st = std::get_if<StatusResponse>(&u->data)) {
            note_capabilities(*st);
            if (st->status == Status::bye) {
              // A BYE to anything but LOGOUT ends the connection. During LOGOUT it is expected,
              // and it is neither counted nor kept.
              if (!logout) co_return break_with(kErrBye, "the server closed the connection: " + describe(*st));
              continue;
            }
          } else if (auto* caps = std::get_if<CapabilityData>(&u->data); caps && !caps->enabled) {
            capabilities = caps->capabilities;
          } else {
            note_mailbox_size(u->data);
          }
          // Every kept or streamed untagged response counts toward the response bound, whatever
          // its size.
          if (++responses > limits.max_command_responses)
            co_return break_with(kErrLimit, "the server sent more than " + std::to_string(limits.max_command_responses) +
                                                " responses to one command");
          auto* fetched = std::get_if<FetchData>(&u->data);
          const bool to_sink = fetched && fetch_sink;
          if (!to_sink || bound_sink) {
            // The bound is charged for the parsed response's size plus one UntaggedData object.
            // Sink data counts only when bound_sink is true.
            kept_bytes += parser.last_size() + sizeof(UntaggedData);
            if (kept_bytes > limits.max_command_bytes)
              co_return break_with(kErrLimit, "the server sent more than " +
                                                  std::to_string(limits.max_command_bytes / (1024 * 1024)) +
                                                  " MB of data for one command");
          }
          if (to_sink) {
            (*fetch_sink)(std::move(*fetched));
            continue;
          }
          out.data.push_back(std::move(u->data));
          continue;
        }
        auto& tagged = std::get<Tagged>(*response);
        // Any tag but this command's own is taken as a protocol break, and the connection ends;
        // only the first 32 characters of the foreign tag go into the error.
        if (tagged.tag != tag)
          co_return break_with(kErrProtocol, "the server answered a command that was not sent (tag " +
                                                 tagged.tag.substr(0, 32) + ")");
        // A CAPABILITY code in the tagged answer, as servers often send after LOGIN, updates the
        // list too.
        note_capabilities(tagged.result);
        out.result = std::move(tagged.result);
        // After LOGOUT's tagged answer the socket is closed at once; the connection is done.
        if (logout) close();
        co_return out;
      }
    }
    co_return break_with(kErrProtocol, "unexpected end of command");  // not reached
  }

  // TCP connect (name resolution by asio) within the connect limit, which stays armed for the TLS
  // handshake that follows. Host names are never part of these texts: a caller classifies them by
  // keyword.
  asio::awaitable<Result<void>> open_tcp(const std::string& host, std::uint16_t port) {
      Impl& impl = *this;
    asio::error_code ec;
    // The connect deadline spans both the lookup and the TCP connect; it is left armed here on
    // purpose.
    impl.arm(impl.timeouts.connect);
    auto endpoints = co_await impl.resolver.async_resolve(host, std::to_string(port), use_ec(ec));
    // Checked before ec, since a deadline cancels the resolver, and the cancel shows up as an
    // error.
    if (impl.timed_out) co_return fail(kErrTimeout, "timed out resolving the host");
    if (ec) co_return fail(kErrIo, "could not resolve the host: " + ec.message());
    co_await asio::async_connect(impl.stream.lowest_layer(), endpoints, use_ec(ec));
    if (impl.timed_out) co_return fail(kErrTimeout, "timed out connecting to the server");
    if (ec) co_return fail(kErrIo, "could not connect: " + ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> handshake(const std::string& host) {
      Impl& impl = *this;
    // Must run before the handshake so the name checks and SNI are set on this SSL object when the
    // certificate arrives.
    if (auto prepared = impl.tls->prepare_connection(impl.stream.native_handle(), host); !prepared)
      co_return fail(prepared.error());
    asio::error_code ec;
    co_await impl.stream.async_handshake(asio::ssl::stream_base::client, use_ec(ec));
    // Ends the connect deadline armed by open_tcp, or the one connect_starttls arms before the
    // upgrade.
    impl.disarm();
    if (impl.timed_out) co_return fail(kErrTimeout, "timed out: the server did not answer the encrypted connection");
    if (ec) {
      std::string problem = verify_problem(impl.stream.native_handle());
      // A verification failure is reported with OpenSSL's reason, such as "certificate has
      // expired", instead of the generic handshake error.
      co_return fail(kErrIo, "TLS handshake failed: " + (problem.empty() ? ec.message() : "certificate verify failed: " + problem));
    }
    co_return Result<void>{};
  }

  // The server's greeting: OK, or PREAUTH when `preauth_allowed`.
  asio::awaitable<Result<void>> read_greeting(bool preauth_allowed) {
      Impl& impl = *this;
    // The greeting has its own time limit, separate from the command inactivity limit.
    auto greeting = co_await impl.read_response(impl.timeouts.greeting);
    if (!greeting) co_return fail(greeting.error());
    auto* untagged = std::get_if<Untagged>(&*greeting);
    auto* status = untagged ? std::get_if<StatusResponse>(&untagged->data) : nullptr;
    // Accepted: OK always, and PREAUTH only when preauth_allowed. connect_starttls passes false,
    // because STARTTLS is only allowed before the connection is logged in.
    if (!status || (status->status != Status::ok && !(preauth_allowed && status->status == Status::preauth))) {
      if (status && status->status == Status::bye)
        co_return impl.break_with(kErrBye, "the server refused the connection: " + describe(*status));
      if (status && status->status == Status::preauth)
        co_return impl.break_with(kErrProtocol, "the server logged the connection in before STARTTLS (PREAUTH), so TLS cannot be started");
      co_return impl.break_with(kErrProtocol, "the server did not send an IMAP greeting");
    }
    // A greeting such as "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready" fills the capability list
    // without an extra command.
    impl.note_capabilities(*status);
    co_return Result<void>{};
  }

  // The outcome as an error when the server said NO or BAD.
  static Result<Outcome> completed(std::string_view verb, Result<Outcome> r) {
    if (!r) return r;
    if (r->result.status == Status::ok) return r;
    bool bad = r->result.status == Status::bad;
    return fail(bad ? kErrBad : kErrNo, std::string(verb) + " failed: " + describe(r->result));
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() {
  // Closing ends any operation still pending. Handlers hold their own reference to Impl, so Impl
  // may outlive the Client briefly.
  if (impl_) impl_->close();
}

// Implicit TLS: TCP connect, handshake, then greeting, each failure returned as it is. A Client
// exists only once all three have succeeded.
asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect_tls(asio::any_io_executor executor, std::string host,
                                                                    std::uint16_t port,
                                                                    std::shared_ptr<TlsContext> tls, Limits limits,
                                                                    Timeouts timeouts) {
  if (!tls) co_return fail(kErrArgument, "no TLS configuration");
  auto impl = std::make_shared<Impl>(executor, std::move(tls), limits, timeouts);
  // The connect deadline armed inside open_tcp stays armed through handshake(), which disarms it.
  if (auto opened = co_await impl->open_tcp(host, port); !opened) co_return fail(opened.error());
  if (auto secured = co_await impl->handshake(host); !secured) co_return fail(secured.error());
  if (auto greeted = co_await impl->read_greeting(true); !greeted) co_return fail(greeted.error());
  co_return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// RFC 3501 6.2.1 and RFC 2595: the upgrade is required, never skipped; nothing is sent after
// STARTTLS until the handshake is done, whatever the server sent after its answer is thrown away
// (it could only be an attacker's injection), and the capabilities are asked for again over TLS.
asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect_starttls(asio::any_io_executor executor,
                                                                         std::string host, std::uint16_t port,
                                                                         std::shared_ptr<TlsContext> tls,
                                                                         Limits limits, Timeouts timeouts) {
  if (!tls) co_return fail(kErrArgument, "no TLS configuration");
  auto impl = std::make_shared<Impl>(executor, std::move(tls), limits, timeouts);
  if (auto opened = co_await impl->open_tcp(host, port); !opened) co_return fail(opened.error());
  // No handshake follows right away, so the connect deadline from open_tcp is ended here.
  impl->disarm();
  // Until the upgrade, reads and writes go to the TCP socket, not through TLS.
  impl->plain = true;
  if (auto greeted = co_await impl->read_greeting(false); !greeted) co_return fail(greeted.error());
  const auto offers_starttls = [&] {
    return std::find(impl->capabilities.begin(), impl->capabilities.end(), "STARTTLS") != impl->capabilities.end();
  };
  // CAPABILITY is asked for only when the greeting did not already list STARTTLS.
  if (!offers_starttls()) {
    auto asked = Impl::completed("CAPABILITY", co_await impl->run(Command("CAPABILITY")));
    if (!asked) co_return fail(asked.error());
  }
  if (!offers_starttls()) co_return impl->break_with(kErrIo, "the server does not offer STARTTLS, and mail is never sent unencrypted");
  auto started = Impl::completed("STARTTLS", co_await impl->run(Command("STARTTLS")));
  if (!started) {
    // Closed here as well, so a refused STARTTLS also leaves the connection closed, not just a
    // command failed.
    impl->close();
    co_return fail(started.error());
  }
  // A fresh parser discards any bytes buffered after the STARTTLS answer; only what arrives over
  // TLS is parsed from here on.
  impl->parser = Parser(limits);
  // Capabilities learned before TLS are dropped, and the capability() call after the handshake
  // fills the list again.
  impl->capabilities.clear();
  impl->plain = false;
  // The handshake gets the full connect limit again, and handshake() disarms it when done.
  impl->arm(timeouts.connect);
  if (auto secured = co_await impl->handshake(host); !secured) co_return fail(secured.error());
  auto client = std::unique_ptr<Client>(new Client(std::move(impl)));
  if (auto asked = co_await client->capability(); !asked) co_return fail(asked.error());
  co_return client;
}

asio::awaitable<Result<void>> Client::login(std::string_view user, std::string_view password) {
  Command c("LOGIN ");
  // A user name or password that cannot be written as an astring ends the call with Command's
  // error, before anything is sent.
  if (auto r = c.astring(user); !r) co_return r;
  c.space();
  if (auto r = c.astring(password); !r) co_return r;
  auto r = Impl::completed("LOGIN", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::authenticate_xoauth2(std::string_view user, std::string_view access_token) {
  // RFC-less but documented XOAUTH2 format: user=<u>^Aauth=Bearer <t>^A^A
  std::string ir = "user=" + std::string(user) + "\x01" + "auth=Bearer " + std::string(access_token) + "\x01\x01";
  Command c("AUTHENTICATE XOAUTH2 ");
  c.text(base64(ir));
  // answer_empty: if the server answers a failed token with a continuation carrying error details,
  // run() sends an empty line, and the tagged NO that follows becomes the error.
  auto r = Impl::completed("AUTHENTICATE", co_await impl_->run(c, false, OnContinuation::answer_empty));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ListData>>> Client::list(std::string_view reference, std::string_view pattern) {
  Command c("LIST ");
  // The reference goes through string() and the pattern through astring().
  if (auto r = c.string(reference); !r) co_return fail(r.error());
  c.space();
  if (auto r = c.astring(pattern); !r) co_return fail(r.error());
  auto r = Impl::completed("LIST", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  std::vector<ListData> out;
  // Only LIST data is returned; other untagged data the server sends along is dropped here.
  for (auto& d : r->data)
    if (auto* l = std::get_if<ListData>(&d)) out.push_back(std::move(*l));
  co_return out;
}

namespace {

// Only the characters are checked (digits, ':', ',', '*'), so "1:5,9" and "*" pass; how they are
// combined is left to the server.
bool is_uid_set_text(std::string_view set) {
  if (set.empty()) return false;
  for (char c : set)
    if (!((c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*')) return false;
  return true;
}

// The number of a response code; none when it is not a number or does not fit `max`.
std::optional<std::uint64_t> code_number(const StatusResponse& r, std::string_view name, std::uint64_t max) {
  if (!r.code || r.code->name != name) return std::nullopt;
  std::uint64_t n = 0;
  const std::string& a = r.code->argument;
  if (a.empty()) return std::nullopt;
  for (char c : a) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The numbers of every SEARCH answer of a completed command.
Result<std::vector<std::uint32_t>> search_numbers(Result<Outcome> r) {
  if (!r) return fail(r.error());
  std::vector<std::uint32_t> uids;
  for (auto& d : r->data)
    if (auto* s = std::get_if<SearchData>(&d)) uids.insert(uids.end(), s->numbers.begin(), s->numbers.end());
  return uids;
}

}  // namespace

// Sorts, removes duplicates and joins runs of consecutive numbers. Example: {10, 3, 5, 4, 9, 9}
// gives "3:5,9:10". An empty input gives "", which is_uid_set_text refuses.
std::string uid_set_text(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

asio::awaitable<Result<SelectInfo>> Client::select(std::string_view mailbox, SelectOptions options) {
  Command c("SELECT ");
  if (auto r = c.astring(mailbox); !r) co_return fail(r.error());
  // QRESYNC wins over CONDSTORE. Example: uid_validity 7 and modseq 1200 give "SELECT INBOX
  // (QRESYNC (7 1200))".
  if (options.qresync) {
    c.text(" (QRESYNC (" + std::to_string(options.qresync->uid_validity) + " " +
           std::to_string(options.qresync->modseq) + "))");
  } else if (options.condstore) {
    c.text(" (CONDSTORE)");
  }
  auto r = Impl::completed("SELECT", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  SelectInfo info;
  bool nomodseq = false;
  for (auto& d : r->data) {
    // When the server sends several EXISTS responses, the last one wins.
    if (auto* n = std::get_if<CountData>(&d); n && n->kind == "EXISTS") info.exists = n->number;
    if (auto* f = std::get_if<FlagsData>(&d)) info.flags = f->flags;
    if (auto* st = std::get_if<StatusResponse>(&d)) {
      if (auto v = code_number(*st, "UIDVALIDITY", 0xffffffffu)) info.uid_validity = static_cast<std::uint32_t>(*v);
      if (auto v = code_number(*st, "UIDNEXT", 0xffffffffu)) info.uid_next = static_cast<std::uint32_t>(*v);
      // A value past RFC 7162's 63 bits is refused: the mailbox is then treated as having none.
      if (auto v = code_number(*st, "HIGHESTMODSEQ", kMaxModseq)) info.highest_modseq = *v;
      // A HIGHESTMODSEQ that is not a number or is too large counts like NOMODSEQ, and it clears
      // even a valid value seen in another response.
      if (st->code && st->code->name == "HIGHESTMODSEQ" && !code_number(*st, "HIGHESTMODSEQ", kMaxModseq))
        nomodseq = true;
      if (st->code && st->code->name == "NOMODSEQ") nomodseq = true;
    }
    // FETCH data that carries a UID is what QRESYNC reports as changed since the given modseq.
    if (auto* f = std::get_if<FetchData>(&d); f && f->uid) info.changed.push_back(std::move(*f));
    if (auto* v = std::get_if<VanishedData>(&d))
      info.vanished.insert(info.vanished.end(), v->uids.begin(), v->uids.end());
  }
  if (nomodseq) info.highest_modseq.reset();
  // Read-write unless the tagged OK carries READ-ONLY.
  info.read_write = !(r->result.code && r->result.code->name == "READ-ONLY");
  co_return info;
}

asio::awaitable<Result<std::vector<std::string>>> Client::enable(std::string_view extension) {
  // The name must be a plain atom, so it can go on the line as it is without quoting.
  if (!is_atom(extension)) co_return fail(kErrArgument, "not a valid IMAP extension name");
  Command c("ENABLE ");
  c.text(extension);
  auto r = Impl::completed("ENABLE", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  std::vector<std::string> enabled;
  for (auto& d : r->data)
    if (auto* e = std::get_if<CapabilityData>(&d); e && e->enabled) enabled.insert(enabled.end(), e->capabilities.begin(), e->capabilities.end());
  co_return enabled;
}

asio::awaitable<Result<std::vector<FetchData>>> Client::uid_fetch_flags(std::string_view set,
                                                                        std::optional<std::uint64_t> changed_since,
                                                                        bool with_modseq,
                                                                        std::span<const std::uint32_t> wanted) {
  if (!is_uid_set_text(set)) co_return fail(kErrArgument, "not a valid UID set");
  Command c("UID FETCH ");
  // MODSEQ is asked for whenever CHANGEDSINCE is used as well as when with_modseq is set.
  c.text(set).text(with_modseq || changed_since ? " (UID FLAGS MODSEQ)" : " (UID FLAGS)");
  if (changed_since) c.text(" (CHANGEDSINCE " + std::to_string(*changed_since) + ")");
  // One answer per UID (the last one), only for the UIDs asked about.
  std::vector<FetchData> out;
  std::unordered_map<std::uint32_t, std::size_t> at;
  FetchSink keep = [&](FetchData f) {
    if (!f.uid) return;
    // `wanted` must be sorted, since binary_search is used on it. An empty span keeps every UID.
    if (!wanted.empty() && !std::binary_search(wanted.begin(), wanted.end(), *f.uid)) return;
    f.body.reset();
    f.internal_date.reset();
    // Example: answers for UIDs 5, 8 and again 5 give two entries. UID 5 stays first and holds the
    // second answer.
    auto [it, added] = at.try_emplace(*f.uid, out.size());
    if (added) {
      out.push_back(std::move(f));
    } else {
      out[it->second] = std::move(f);
    }
  };
  // bound_sink is true: flag answers are small, so they count against max_command_bytes like kept
  // data.
  auto r = Impl::completed("UID FETCH", co_await impl_->run(c, false, OnContinuation::protocol_error, &keep, true));
  if (!r) co_return fail(r.error());
  co_return out;
}

asio::awaitable<Result<std::vector<std::uint32_t>>> Client::uid_search_set(std::string_view set) {
  if (!is_uid_set_text(set)) co_return fail(kErrArgument, "not a valid UID set");
  Command c("UID SEARCH UID ");
  c.text(set);
  co_return search_numbers(Impl::completed("UID SEARCH", co_await impl_->run(c)));
}

asio::awaitable<Result<std::vector<std::uint32_t>>> Client::uid_search(SearchKey key) {
  Command c("UID SEARCH ");
  if (std::holds_alternative<search::All>(key)) {
    c.text("ALL");
  } else if (std::holds_alternative<search::Flagged>(key)) {
    c.text("FLAGGED");
  } else if (std::holds_alternative<search::Deleted>(key)) {
    c.text("DELETED");
  } else {
    const auto& h = std::get<search::Header>(key);
    c.text("HEADER ");
    if (auto r = c.astring(h.field); !r) co_return fail(r.error());
    c.space();
    if (auto r = c.string(h.value); !r) co_return fail(r.error());
  }
  co_return search_numbers(Impl::completed("UID SEARCH", co_await impl_->run(c)));
}

asio::awaitable<Result<std::vector<FetchData>>> Client::uid_fetch_messages(std::span<const std::uint32_t> uids) {
  std::vector<FetchData> out;
  // Collects into one vector through the streaming form; every body is then held in memory at
  // once.
  auto r = co_await uid_fetch_messages(uids, [&out](FetchData f) { out.push_back(std::move(f)); });
  if (!r) co_return fail(r.error());
  co_return out;
}

asio::awaitable<Result<void>> Client::uid_fetch_messages(std::span<const std::uint32_t> uids, FetchSink sink) {
  // An empty span sends no command and succeeds at once.
  if (uids.empty()) co_return Result<void>{};
  Command c("UID FETCH ");
  c.number_set(uids).text(" (UID FLAGS INTERNALDATE BODY.PEEK[])");
  // A server may add FETCH data of its own (flag changes of other messages, repeats); only data
  // for requested UIDs is passed on, and nothing more for a UID once its body has come.
  std::unordered_set<std::uint32_t> wanted(uids.begin(), uids.end());
  FetchSink filter = [&wanted, &sink](FetchData f) {
    if (!f.uid || !wanted.contains(*f.uid)) return;
    // Once a UID's body has come, the UID leaves `wanted`, so a later FETCH for it, such as a flag
    // change, is dropped. Data for it that comes before the body still passes.
    if (f.body) wanted.erase(*f.uid);
    sink(std::move(f));
  };
  // The sink is unbounded here, so bodies can stream past max_command_bytes without being counted.
  auto r = Impl::completed("UID FETCH", co_await impl_->run(c, false, OnContinuation::protocol_error, &filter));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<FetchData>>> Client::uid_fetch_sizes(std::span<const std::uint32_t> uids) {
  std::vector<FetchData> out;
  if (uids.empty()) co_return out;
  Command c("UID FETCH ");
  c.number_set(uids).text(" (UID FLAGS INTERNALDATE RFC822.SIZE)");
  std::unordered_map<std::uint32_t, std::size_t> at;
  const std::unordered_set<std::uint32_t> wanted(uids.begin(), uids.end());
  FetchSink keep = [&](FetchData f) {
    // Answers without a size are skipped too, so each kept entry has both a UID and a size.
    if (!f.uid || !f.size || !wanted.contains(*f.uid)) return;
    f.body.reset();
    FetchData kept = std::move(f);
    auto [it, added] = at.try_emplace(*f.uid, out.size());
    if (added) {
      out.push_back(std::move(kept));
    } else {
      out[it->second] = std::move(kept);
    }
  };
  auto r = Impl::completed("UID FETCH", co_await impl_->run(c, false, OnContinuation::protocol_error, &keep, true));
  if (!r) co_return fail(r.error());
  co_return out;
}

asio::awaitable<Result<std::string>> Client::uid_fetch_piece(std::uint32_t uid, std::uint64_t offset,
                                                             std::uint32_t length) {
  Command c("UID FETCH ");
  // Example: uid 12, offset 1000, length 500 give "UID FETCH 12 (UID BODY.PEEK[]<1000.500>)".
  c.text(std::to_string(uid) + " (UID BODY.PEEK[]<" + std::to_string(offset) + "." + std::to_string(length) + ">)");
  std::optional<std::string> piece;
  bool wrong = false;
  FetchSink keep = [&](FetchData f) {
    // Only the first body for this UID is looked at; any later one is ignored.
    if (!f.uid || *f.uid != uid || !f.body || piece) return;
    // A piece from the start may come without its origin; any other must name it.
    if (f.body_origin.value_or(0) != offset || (!f.body_origin && offset != 0) || f.body->size() > length) {
      wrong = true;
      return;
    }
    piece = std::move(*f.body);
  };
  auto r = Impl::completed("UID FETCH", co_await impl_->run(c, false, OnContinuation::protocol_error, &keep, true));
  if (!r) co_return fail(r.error());
  if (wrong) co_return fail(kErrProtocol, "the server sent another part of the message than the one asked for");
  if (!piece) co_return fail(kErrProtocol, "the server did not send the requested part of the message");
  co_return std::move(*piece);
}

asio::awaitable<Result<void>> Client::uid_store(std::uint32_t uid, StoreMode mode, std::span<const std::string> flags) {
  Command c("UID STORE ");
  c.text(std::to_string(uid));
  // Any mode other than add or remove stores with +FLAGS.SILENT, so the server sends back no FETCH
  // data for it.
  c.text(mode == StoreMode::add ? " +FLAGS " : mode == StoreMode::remove ? " -FLAGS " : " +FLAGS.SILENT ");
  if (auto listed = flag_list(c, flags); !listed) co_return listed;
  auto r = Impl::completed("UID STORE", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_move(std::uint32_t uid, std::string_view mailbox) {
  Command c("UID MOVE ");
  c.text(std::to_string(uid)).space();
  // The mailbox name goes through astring. A refused name returns Command's error unchanged,
  // before anything is sent.
  if (auto r = c.astring(mailbox); !r) co_return r;
  auto r = Impl::completed("UID MOVE", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_copy(std::uint32_t uid, std::string_view mailbox) {
  Command c("UID COPY ");
  c.text(std::to_string(uid)).space();
  // Same form as uid_move. On success the copy's UID is not reported to the caller.
  if (auto r = c.astring(mailbox); !r) co_return r;
  auto r = Impl::completed("UID COPY", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<AppendResult>> Client::append(std::string_view mailbox, std::span<const std::string> flags,
                                                     std::string message) {
  Command c("APPEND ");
  if (auto r = c.astring(mailbox); !r) co_return fail(r.error());
  c.space();
  if (auto listed = flag_list(c, flags); !listed) co_return fail(listed.error());
  c.space();
  // Preference: LITERAL+, then LITERAL-, then a synchronizing literal that waits for the server's
  // continuation; has_capability compares the names exactly.
  const LiteralMode mode = has_capability("LITERAL+")   ? LiteralMode::plus
                           : has_capability("LITERAL-") ? LiteralMode::minus
                                                        : LiteralMode::synchronizing;
  if (auto r = c.literal(std::move(message), mode); !r) co_return fail(r.error());
  auto outcome = co_await impl_->run(c);
  // TRYCREATE is checked before completed(), so the caller gets kErrTryCreate instead of a plain
  // NO and can create the mailbox and try again.
  if (outcome && outcome->result.status == Status::no && outcome->result.code &&
      outcome->result.code->name == "TRYCREATE")
    co_return fail(kErrTryCreate, "APPEND failed: " + describe(outcome->result));
  auto r = Impl::completed("APPEND", std::move(outcome));
  if (!r) co_return fail(r.error());
  AppendResult appended;
  // resp-text-code =/ "APPENDUID" SP nz-number SP append-uid (RFC 4315 §4); a set of UIDs
  // (MULTIAPPEND) is not asked for here, so anything else is ignored.
  if (r->result.code && r->result.code->name == "APPENDUID") {
    const std::string& a = r->result.code->argument;
    auto space = a.find(' ');
    auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
      // The length check before accumulating keeps n below 10^10, so it cannot overflow. Zero is
      // refused, as a UID is never 0.
      if (text.empty() || text.size() > 10) return std::nullopt;
      std::uint64_t n = 0;
      for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      if (n == 0 || n > 0xffffffffu) return std::nullopt;
      return static_cast<std::uint32_t>(n);
    };
    if (space != std::string::npos) {
      // Example: "38505 3955" gives uid_validity 38505 and uid 3955. A UID set such as "3955:3957"
      // fails to parse, and both fields stay empty.
      auto validity = number(std::string_view(a).substr(0, space));
      auto uid = number(std::string_view(a).substr(space + 1));
      if (validity && uid) {
        appended.uid_validity = validity;
        appended.uid = uid;
      }
    }
  }
  co_return appended;
}

asio::awaitable<Result<void>> Client::expunge() {
  // The EXPUNGE responses it brings update exists() through run().
  auto r = Impl::completed("EXPUNGE", co_await impl_->run(Command("EXPUNGE")));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::capability() {
  // The CAPABILITY data is noted by run() as it passes.
  auto r = Impl::completed("CAPABILITY", co_await impl_->run(Command("CAPABILITY")));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::uid_expunge(std::uint32_t uid) {
  Command c("UID EXPUNGE ");
  // Only the one given UID is expunged, even if other messages also carry \Deleted.
  c.text(std::to_string(uid));
  auto r = Impl::completed("UID EXPUNGE", co_await impl_->run(c));
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Client::logout() {
  // logout = true lets run() accept the server's BYE and close the socket once the tagged answer
  // arrives.
  auto r = Impl::completed("LOGOUT", co_await impl_->run(Command("LOGOUT"), true));
  // Closes even when LOGOUT failed, so the Client is always unusable afterwards.
  impl_->close();
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

namespace {

// Untagged data that says the selected mailbox changed.
bool tells_a_change(const UntaggedData& d) {
  // RECENT and other counts do not count as a change; EXISTS and EXPUNGE do, as does any FETCH or
  // VANISHED.
  if (auto* n = std::get_if<CountData>(&d)) return n->kind == "EXISTS" || n->kind == "EXPUNGE";
  return std::holds_alternative<FetchData>(d) || std::holds_alternative<VanishedData>(d);
}

}  // namespace

// Returns true when the mailbox changed during IDLE. The first change, an expiry of `max` or
// stop_idle() sends DONE, and the call returns once the server's tagged answer has come.
asio::awaitable<Result<bool>> Client::idle(std::chrono::milliseconds max) {
  Impl& im = *impl_;
  if (im.broken) co_return fail(kErrIo, "the connection to the server is closed");
  const std::string tag = "A" + std::to_string(im.next_tag++);
  // Written directly, not through run(), because IDLE's untagged data and DONE follow their own
  // rules here.
  if (auto w = co_await im.write(tag + " IDLE\r\n"); !w) co_return fail(w.error());
  bool changed = false;
  bool started = false;
  // Cancelling idle_timer keeps its handler from sending DONE after this IDLE is over.
  auto finish = [&im] {
    im.idling = false;
    im.idle_timer.cancel();
  };
  for (;;) {
    // Waiting for the continuation is an ordinary command step; once idling, the server may stay
    // silent until `max`, when DONE goes out and the answer follows. Once DONE is out, the answer
    // must come within the command time-out however many untagged responses come first.
    std::chrono::milliseconds limit = started ? max + im.timeouts.inactivity : im.timeouts.inactivity;
    if (im.done_sent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(im.done_deadline - std::chrono::steady_clock::now());
      // At least 1 ms, so a deadline that has passed still gives a read that times out at once,
      // not a zero or negative wait.
      limit = std::max(left, std::chrono::milliseconds(1));
    }
    auto response = co_await im.read_response(limit);
    if (!response) {
      finish();
      // A timeout after DONE gets its own message, which names the command time-out rather than
      // the read's remaining limit.
      if (im.done_sent && response.error().code == kErrTimeout)
        co_return fail(kErrTimeout, "timed out: the server did not answer the end of IDLE within " +
                                        seconds_text(im.timeouts.inactivity));
      co_return fail(response.error());
    }
    if (std::holds_alternative<Continuation>(*response)) {
      if (started) {
        finish();
        co_return im.break_with(kErrProtocol, "unexpected continuation request from the server");
      }
      started = true;
      im.idling = true;
      im.done_sent = false;
      im.idle_timer.expires_after(max);
      im.idle_timer.async_wait([weak = im.weak_from_this()](const asio::error_code& ec) {
        if (auto self = weak.lock(); self && !ec) self->send_done();
      });
      // A change that arrived before the continuation, or an earlier stop_idle(), sends DONE as
      // soon as IDLE has started.
      if (changed || im.stop_requested) im.send_done();
      continue;
    }
    if (auto* u = std::get_if<Untagged>(&*response)) {
      if (auto* st = std::get_if<StatusResponse>(&u->data); st && st->status == Status::bye) {
        finish();
        co_return im.break_with(kErrBye, "the server closed the connection: " + describe(*st));
      }
      // send_done() does nothing before the continuation, so a change seen then is only recorded
      // in `changed`.
      im.note_mailbox_size(u->data);
      if (tells_a_change(u->data)) {
        changed = true;
        im.send_done();
      }
      continue;
    }
    auto& tagged = std::get<Tagged>(*response);
    finish();
    // The answer can come before the DONE write has completed; the next command must not write
    // while it is still in flight.
    if (im.done_writing) {
      asio::error_code ignored;
      // The wait ends early when the DONE write completes and cancels the timer. If the write is
      // still pending after the inactivity limit, the connection is given up.
      im.done_written.expires_after(im.timeouts.inactivity);
      co_await im.done_written.async_wait(use_ec(ignored));
      if (im.done_writing) co_return im.break_with(kErrTimeout, "timed out: the server did not take the end of IDLE");
    }
    // The tag is checked only after the DONE write has settled, so no write is left in flight when
    // the connection breaks.
    if (tagged.tag != tag)
      co_return im.break_with(kErrProtocol, "the server answered a command that was not sent (tag " +
                                                tagged.tag.substr(0, 32) + ")");
    if (tagged.result.status != Status::ok)
      co_return fail(tagged.result.status == Status::bad ? kErrBad : kErrNo, "IDLE failed: " + describe(tagged.result));
    co_return changed;
  }
}

asio::awaitable<Result<bool>> Client::noop() {
  auto r = Impl::completed("NOOP", co_await impl_->run(Command("NOOP")));
  if (!r) co_return fail(r.error());
  // True when any untagged data in the answer reports a change; exists() has already been updated
  // by run().
  co_return std::any_of(r->data.begin(), r->data.end(), tells_a_change);
}

void Client::stop_idle() {
  // Posted to the connection's executor, so the flags are changed and DONE is written on the same
  // executor as everything else. The weak reference makes the call do nothing once the connection
  // is gone.
  asio::post(impl_->stream.get_executor(), [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) {
      // Once set, this stays set, so any later idle() also sends DONE as soon as the server has
      // started IDLE.
      self->stop_requested = true;
      self->send_done();
    }
  });
}

// The reference stays valid, but a later command may change its contents.
const std::vector<std::string>& Client::capabilities() const { return impl_->capabilities; }
// Exact, case-sensitive comparison. Names taken from response codes are stored in upper case, so
// callers pass upper-case names such as "LITERAL+".
bool Client::has_capability(std::string_view name) const {
  for (const auto& c : impl_->capabilities)
    if (c == name) return true;
  return false;
}
// True after any fatal error, a timeout, a logout or a close.
bool Client::closed() const { return impl_->broken; }
std::uint32_t Client::exists() const { return impl_->exists; }

}  // namespace vemo::imap
