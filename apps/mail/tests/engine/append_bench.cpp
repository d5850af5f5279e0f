// APPEND of one 10 MB message to a local Dovecot over TLS, side by side in the same run:
//   BM_ClientAppend10MB   our IMAP client: connect, LOGIN, APPEND (literal), LOGOUT
//   BM_ImaplibAppend10MB  Python's imaplib doing the same steps on the same bytes; the time is the one
//                         the script measures around them, so the interpreter's start is not counted
// Compare the medians (real time); each appended copy is removed between iterations, untimed.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "dovecot_server.hpp"
#include "imap/client.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace {

using vemo::mail::testing::DovecotServer;
namespace fs = std::filesystem;
// 10 MiB is 10,485,760 bytes. The generator stops before this, so the message ends a little under
// it: lines are added while the size is below 10,485,660, each adding 78 bytes, and the 7-byte
// closing boundary follows.
constexpr std::size_t kMessageSize = 10 * 1024 * 1024;

// A 10 MB message: a short text and a base64 attachment, 76-character lines, as a mail client builds it.
const std::string& message() {
  // Built once, on first use, by a function-local static. Both benchmarks and their byte counts
  // then use the same bytes.
  static const std::string raw = [] {
    std::string m = "From: Bench <bench@example.com>\r\nTo: alice@example.com\r\nSubject: append bench\r\n"
                    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <append-bench@example.com>\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                    "Content-Type: text/plain; charset=us-ascii\r\n\r\nThe report is attached.\r\n--b\r\n"
                    "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A fixed seed gives every run, and both clients, identical attachment content.
    std::mt19937 rng(7);
    while (m.size() < kMessageSize - 100) {
      // The generator's output range is 2^32 values, which 64 divides evenly, so each base64
      // character is equally likely; each line adds 76 characters plus CRLF.
      for (int i = 0; i < 76; ++i) m.push_back(kAlphabet[rng() % 64]);
      m += "\r\n";
    }
    // The closing multipart boundary ends the message.
    m += "--b--\r\n";
    return m;
  }();
  return raw;
}

DovecotServer& server() {
  // One server is started on first use and shared by both benchmarks. If it does not come up,
  // start() throws. The static is destroyed at exit, which stops the server and removes its
  // directory.
  static std::unique_ptr<DovecotServer> s = DovecotServer::start("bench", "bench-pass");
  return *s;
}

// Expunges every message of INBOX, so each iteration appends to the same, empty mailbox.
void empty_inbox(asio::io_context& io, const std::shared_ptr<vemo::imap::TlsContext>& tls) {
  auto& dovecot = server();
  // run_task drives the coroutine on `io` until it finishes. Any result is dropped.
  vemo::imap::testing::run_task(io, [&]() -> asio::awaitable<void> {
    auto client = co_await vemo::imap::Client::connect_tls(io.get_executor(), "localhost",
                                                           static_cast<std::uint16_t>(dovecot.port()), tls);
    // A failed connect or login returns without touching INBOX, and the caller goes on.
    if (!client) co_return;
    if (!co_await (*client)->login(dovecot.user(), dovecot.password())) co_return;
    auto selected = co_await (*client)->select("INBOX");
    // An empty INBOX skips the store and expunge.
    if (selected && (*client)->exists() > 0) {
      const std::string deleted[] = {"\\Deleted"};
      auto uids = co_await (*client)->uid_search_set("1:*");
      if (uids)
        for (std::uint32_t uid : *uids) co_await (*client)->uid_store(uid, vemo::imap::StoreMode::add, deleted);
      co_await (*client)->expunge();
    }
    co_await (*client)->logout();
  }());
}

void BM_ClientAppend10MB(benchmark::State& state) {
  auto& dovecot = server();
  // The context trusts only the test CA file that signed the server's certificate.
  auto tls = vemo::imap::TlsContext::create(vemo::imap::TlsSettings{dovecot.ca_file()});
  if (!tls) return state.SkipWithError(tls.error().message.c_str());
  asio::io_context io;
  for (auto _ : state) {
    // Runs before `start`, so emptying the mailbox is not timed.
    empty_inbox(io, *tls);
    // The 10 MB copy is made before timing starts and then moved into append(), so copying is left
    // out of the measurement.
    std::string bytes = message();
    // The timed span covers the TLS connect, LOGIN, APPEND and LOGOUT.
    const auto start = std::chrono::steady_clock::now();
    auto stored = vemo::imap::testing::run_task(io, [&]() -> asio::awaitable<vemo::Result<void>> {
      auto client = co_await vemo::imap::Client::connect_tls(io.get_executor(), "localhost",
                                                             static_cast<std::uint16_t>(dovecot.port()), *tls);
      if (!client) co_return vemo::fail(client.error());
      if (auto in = co_await (*client)->login(dovecot.user(), dovecot.password()); !in) co_return in;
      const std::string flags[] = {"\\Seen"};
      auto appended = co_await (*client)->append("INBOX", flags, std::move(bytes));
      if (!appended) co_return vemo::fail(appended.error());
      co_await (*client)->logout();
      co_return vemo::Result<void>{};
    }());
    // With UseManualTime this value, not the loop's own clock, is the iteration time. It is also
    // recorded for a failed iteration before the break.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!stored) {
      state.SkipWithError(stored.error().message.c_str());
      break;
    }
  }
  // For example, 5 iterations × about 10.48 MB gives about 52 MB reported.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_ClientAppend10MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ImaplibAppend10MB(benchmark::State& state) {
  auto& dovecot = server();
  auto tls = vemo::imap::TlsContext::create(vemo::imap::TlsSettings{dovecot.ca_file()});
  if (!tls) return state.SkipWithError(tls.error().message.c_str());
  asio::io_context io;
  // Holds the message file and the script, and is removed after the loop.
  const fs::path dir = vemo::imap::testing::make_temp_dir("vemo-append-bench");
  const fs::path bytes = dir / "message.eml";
  // Binary mode writes the CRLF line ends unchanged, so Python reads the same bytes.
  std::ofstream(bytes, std::ios::binary) << message();
  const fs::path script = dir / "append.py";
  // The script starts its clock after the interpreter has started and the file has been read. It
  // prints -1 when APPEND does not answer OK.
  std::ofstream(script) << "import imaplib, ssl, sys, time\n"
                           "host, port, user, password, cafile, path = sys.argv[1:]\n"
                           "data = open(path, 'rb').read()\n"
                           "start = time.perf_counter()\n"
                           "imap = imaplib.IMAP4_SSL(host, int(port), ssl_context=ssl.create_default_context(cafile=cafile))\n"
                           "imap.login(user, password)\n"
                           "typ, _ = imap.append('INBOX', '(\\\\Seen)', None, data)\n"
                           "imap.logout()\n"
                           "print(time.perf_counter() - start if typ == 'OK' else -1)\n";
  // Each argument is in single quotes for the shell that popen starts.
  const std::string command = "python3 '" + script.string() + "' localhost " + std::to_string(dovecot.port()) + " '" +
                              dovecot.user() + "' '" + dovecot.password() + "' '" + dovecot.ca_file() + "' '" +
                              bytes.string() + "'";
  for (auto _ : state) {
    empty_inbox(io, *tls);
    FILE* out = ::popen(command.c_str(), "r");
    double seconds = -1;
    // Output that is missing or cannot be parsed counts as a failure, the same as the script's -1.
    if (out == nullptr || std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
    if (out != nullptr) ::pclose(out);
    // A negative value covers a popen failure, bad output and a rejected APPEND.
    if (seconds < 0) {
      state.SkipWithError("imaplib's APPEND failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_ImaplibAppend10MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

// Supplies main(), which runs both registered benchmarks.
BENCHMARK_MAIN();
