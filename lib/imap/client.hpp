// The IMAP client: one connection over TLS (from the first byte, or after a required STARTTLS), the
// tag counter and the command in flight.
//
// Every call is a C++20 coroutine on the caller's asio executor. Commands run one at a time
// (no pipelining). Errors are values whose message is the client's own description; failures of
// connection, TLS and login keep the operating system's or server's wording so a caller can
// classify them. A failed command leaves the client usable unless the connection itself broke
// (closed(), e.g. after a BYE, a tagged reply to an unknown tag or a malformed response).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "imap/types.hpp"

struct ssl_ctx_st;  // OpenSSL SSL_CTX
struct ssl_st;      // OpenSSL SSL

namespace vemo::imap {

struct TlsSettings {
  std::string extra_ca_file;  // added to the system trust roots; empty: system roots only
};

// For callers that own their TLS policy (the platform's client configuration): one hook sets up
// the shared context, the other prepares every connection (server name indication and host check).
struct TlsPolicy {
  std::function<Result<void>(ssl_ctx_st*)> configure_context;
  std::function<Result<void>(ssl_st*, std::string_view host)> prepare_connection;
};

// A client TLS context shared read-only by every connection. The built-in policy: system roots
// (+ optional extra CA), peer chain and host name always verified, TLS 1.2 minimum.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create(const TlsSettings& settings);
  static Result<std::shared_ptr<TlsContext>> create(TlsPolicy policy);
  ~TlsContext();
  void* native_context() const;  // the asio::ssl::context, kept out of this header
  // Fails with code kErrServerName and the reason when `host` cannot be a TLS server name.
  Result<void> prepare_connection(ssl_st* ssl, std::string_view host) const;

 private:
  TlsContext();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a host cannot be used as the TLS server name; empty when it can (DNS name or IP address).
std::string server_name_problem(std::string_view host);

// Search criteria used by UID SEARCH.
namespace search {
struct All {};
struct Flagged {};
struct Deleted {};
struct Header {
  std::string field;
  std::string value;
};
}  // namespace search
using SearchKey = std::variant<search::All, search::Flagged, search::Header, search::Deleted>;

enum class StoreMode { add, remove, add_silent };  // +FLAGS, -FLAGS, +FLAGS.SILENT

struct SelectInfo {
  std::uint32_t exists = 0;
  std::vector<std::string> flags;
  bool read_write = true;
  std::uint32_t uid_validity = 0;           // 0: the server gave none
  std::uint32_t uid_next = 0;               // 0: the server gave none
  std::optional<std::uint64_t> highest_modseq;  // none: no CONDSTORE, or NOMODSEQ
  // With QRESYNC: what changed since the state given to select(), as the server reported it.
  std::vector<FetchData> changed;  // UID, FLAGS and MODSEQ of each changed message
  UidRanges vanished;
};

// What SELECT asks for beyond RFC 3501 (RFC 7162). `qresync` needs QRESYNC enabled first.
struct SelectOptions {
  bool condstore = false;
  struct Known {
    std::uint32_t uid_validity = 0;
    std::uint64_t modseq = 0;
  };
  std::optional<Known> qresync;
};

// The UIDs as a compact set: sorted, duplicates dropped, runs as ranges ("1:5,7,9:12").
std::string uid_set_text(std::vector<std::uint32_t> uids);

// Stable codes in Error::code.
inline constexpr const char* kErrIo = "imap.io";              // connection / TLS / I/O
inline constexpr const char* kErrNo = "imap.no";              // tagged NO
inline constexpr const char* kErrBad = "imap.bad";            // tagged BAD
inline constexpr const char* kErrBye = "imap.bye";            // server said BYE
inline constexpr const char* kErrProtocol = "imap.protocol";  // malformed or unexpected response
inline constexpr const char* kErrArgument = "imap.argument";  // a value we refuse to send
inline constexpr const char* kErrServerName = "imap.server_name";  // host unusable as TLS server name
inline constexpr const char* kErrTimeout = "imap.timeout";    // the server went silent
inline constexpr const char* kErrLimit = "imap.limit";        // a command passed a bound of Limits
inline constexpr const char* kErrTryCreate = "imap.trycreate";  // APPEND/COPY target does not exist (NO [TRYCREATE])

// How long the client waits before it gives a connection up. Every wait on the server is bounded:
// connecting (name resolution, TCP and the TLS handshake), the greeting, and any read or write
// while a command runs, which fails after `inactivity` without a single byte moving.
struct Timeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds greeting{30'000};
  std::chrono::milliseconds inactivity{60'000};
};

// Where an appended message landed, when the server says (UIDPLUS, RFC 4315 APPENDUID).
struct AppendResult {
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid;
};

// Receives each requested message of a UID FETCH as soon as its response is complete.
using FetchSink = std::function<void(FetchData)>;

class Client {
 public:
  // TCP connect (name resolution by asio), TLS handshake with `host` as server name (SNI and
  // verification), then the greeting. The client's sockets and timers use `executor`, which must
  // not run two of its handlers at once (a strand, or an io_context run by one thread).
  static asio::awaitable<Result<std::unique_ptr<Client>>> connect_tls(asio::any_io_executor executor,
                                                                      std::string host, std::uint16_t port,
                                                                      std::shared_ptr<TlsContext> tls,
                                                                      Limits limits = {}, Timeouts timeouts = {});
  // The same on a plain-text port (143): the greeting, then STARTTLS, which the server must offer
  // (there is no unencrypted session), then the TLS handshake and CAPABILITY again over TLS.
  static asio::awaitable<Result<std::unique_ptr<Client>>> connect_starttls(asio::any_io_executor executor,
                                                                           std::string host, std::uint16_t port,
                                                                           std::shared_ptr<TlsContext> tls,
                                                                           Limits limits = {}, Timeouts timeouts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<Result<void>> login(std::string_view user, std::string_view password);
  // SASL XOAUTH2 with the initial response (RFC 4959 SASL-IR).
  asio::awaitable<Result<void>> authenticate_xoauth2(std::string_view user, std::string_view access_token);
  asio::awaitable<Result<std::vector<ListData>>> list(std::string_view reference, std::string_view pattern);
  asio::awaitable<Result<SelectInfo>> select(std::string_view mailbox, SelectOptions options = {});
  // ENABLE (RFC 5161); the extensions the server reports enabled.
  asio::awaitable<Result<std::vector<std::string>>> enable(std::string_view extension);
  // UID FETCH <set> (UID FLAGS [MODSEQ]) [(CHANGEDSINCE n)]: flags only, no message data. `set` is
  // uid_set_text's form or "first:*". Only answers for the UIDs of `wanted` (ascending; empty: any
  // UID) are kept, the last one of each UID; all the answers together count against
  // Limits::max_command_bytes, whether kept or not.
  asio::awaitable<Result<std::vector<FetchData>>> uid_fetch_flags(std::string_view set,
                                                                  std::optional<std::uint64_t> changed_since = {},
                                                                  bool with_modseq = false,
                                                                  std::span<const std::uint32_t> wanted = {});
  // UID SEARCH UID <set>: which of these UIDs the mailbox still has.
  asio::awaitable<Result<std::vector<std::uint32_t>>> uid_search_set(std::string_view set);
  asio::awaitable<Result<std::vector<std::uint32_t>>> uid_search(SearchKey key);
  // UID FETCH <uids as given> (UID FLAGS INTERNALDATE BODY.PEEK[]); responses in arrival order.
  // Only data for the requested UIDs comes back, and none for a UID after its body; a response for
  // any other message is dropped.
  asio::awaitable<Result<std::vector<FetchData>>> uid_fetch_messages(std::span<const std::uint32_t> uids);
  // The same, handing each message to `sink` as it completes instead of holding them all.
  asio::awaitable<Result<void>> uid_fetch_messages(std::span<const std::uint32_t> uids, FetchSink sink);
  // UID FETCH <uids> (UID FLAGS INTERNALDATE RFC822.SIZE): each requested message's size in bytes
  // with its flags and date, without its contents (the last answer for each UID; answers without a
  // size or for other UIDs are dropped).
  asio::awaitable<Result<std::vector<FetchData>>> uid_fetch_sizes(std::span<const std::uint32_t> uids);
  // UID FETCH <uid> (UID BODY.PEEK[]<offset.length>): the bytes of the message from `offset`, at
  // most `length` (fewer at its end, none past it). Fails when the server sends no piece for the
  // UID, a piece from another offset, or more than asked.
  asio::awaitable<Result<std::string>> uid_fetch_piece(std::uint32_t uid, std::uint64_t offset, std::uint32_t length);
  asio::awaitable<Result<void>> uid_store(std::uint32_t uid, StoreMode mode, std::span<const std::string> flags);
  asio::awaitable<Result<void>> uid_move(std::uint32_t uid, std::string_view mailbox);  // RFC 6851
  asio::awaitable<Result<void>> uid_copy(std::uint32_t uid, std::string_view mailbox);
  // APPEND (RFC 3501 §6.3.11) of a whole message with these flags. The message goes as a literal:
  // at once with LITERAL+ (RFC 7888, or LITERAL- up to 4096 bytes), otherwise after the server's
  // continuation. A mailbox the server says is missing fails with kErrTryCreate.
  asio::awaitable<Result<AppendResult>> append(std::string_view mailbox, std::span<const std::string> flags,
                                               std::string message);
  // Removes every message of the mailbox marked \Deleted, not only one.
  asio::awaitable<Result<void>> expunge();
  // Asks for the capabilities again (a greeting need not list them).
  asio::awaitable<Result<void>> capability();
  asio::awaitable<Result<void>> uid_expunge(std::uint32_t uid);                          // RFC 4315
  asio::awaitable<Result<void>> logout();
  // IDLE (RFC 2177) on the selected mailbox until the server reports a change (EXISTS, EXPUNGE,
  // FETCH, VANISHED), `max` passes, or stop_idle() is called; then DONE and the server's answer.
  // True when a change was reported.
  asio::awaitable<Result<bool>> idle(std::chrono::milliseconds max);
  // NOOP: true when the server reported a change of the selected mailbox with it.
  asio::awaitable<Result<bool>> noop();
  // Ends a running idle() early, and makes every later one return at once; callable from any
  // thread while the client exists.
  void stop_idle();

  // Capabilities from the greeting or the last CAPABILITY data/response code seen.
  const std::vector<std::string>& capabilities() const;
  bool has_capability(std::string_view name) const;
  bool closed() const;
  // How many messages the selected mailbox has, as the server last said (SELECT's EXISTS, then
  // every EXISTS, EXPUNGE and VANISHED since).
  std::uint32_t exists() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the timers that may still hold it
};

}  // namespace vemo::imap
