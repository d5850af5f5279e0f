// IMAP benchmarks:
//  - the response parser's throughput on FETCH responses carrying ~50 KB messages (MB/s);
//  - FetchFolder of 50 messages of ~50 KB from a local Dovecot through MailEngine, side by side
//    with isync's mbsync fetching the same 50 messages into a fresh maildir, in the same run.
// Compare the medians (real time) of BM_EngineFetchFolder and BM_MbsyncFetch.
//  - the engine's memory for that fetch: the process's peak resident size while the engine starts
//    and fetches, over what it held before, less the messages' own size (counter over_messages_MB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <variant>

#include "dovecot_server.hpp"
#include "engine/mail_engine.hpp"
#include "imap/parser.hpp"
#include "scripted_imap_server.hpp"
#include "process_status.hpp"

namespace {

using vemo::mail::testing::DovecotServer;
constexpr int kMessages = 50;
constexpr std::size_t kMessageSize = 50 * 1024;

// A plain-text message of about `size` bytes with 76-character lines.
std::string make_message(int n, std::size_t size) {
  std::string raw = "From: Bench <bench@example.com>\r\nTo: alice@example.com\r\nSubject: bench " + std::to_string(n) +
                    "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench" + std::to_string(n) +
                    "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
  std::mt19937 rng(n);
  while (raw.size() < size) {
    for (int i = 0; i < 76; ++i) raw.push_back(static_cast<char>('a' + rng() % 26));
    raw += "\r\n";
  }
  return raw;
}

void BM_ParseFetchResponses(benchmark::State& state) {
  std::string wire;
  for (int i = 0; i < kMessages; ++i) {
    std::string body = make_message(i, kMessageSize);
    wire += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(1000 + i) +
            " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[] {" + std::to_string(body.size()) +
            "}\r\n" + body + ")\r\n";
  }
  wire += "A5 OK Fetch completed.\r\n";
  constexpr std::size_t kChunk = 64 * 1024;  // what the client reads per call
  for (auto _ : state) {
    vemo::imap::Parser parser;
    std::size_t responses = 0;
    for (std::size_t at = 0; at < wire.size(); at += kChunk) {
      parser.feed(std::string_view(wire).substr(at, kChunk));
      for (;;) {
        auto out = parser.next();
        if (!std::holds_alternative<vemo::imap::Response>(out)) break;
        ++responses;
      }
    }
    if (responses != kMessages + 1) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(responses);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParseFetchResponses)->Unit(benchmark::kMillisecond);

// One Dovecot with the 50 messages, shared by both fetch benchmarks.
DovecotServer& server() {
  static std::unique_ptr<DovecotServer> s = [] {
    auto started = DovecotServer::start("bench", "bench-pass");
    for (int i = 0; i < kMessages; ++i) started->add_message("INBOX", make_message(i, kMessageSize));
    return started;
  }();
  return *s;
}

vemo::mail::StoredConfig account(const DovecotServer& dovecot) {
  vemo::mail::StoredConfig config;
  config.email = "bench@example.com";
  config.imap_host = "127.0.0.1";
  config.imap_port = dovecot.port();
  config.username = dovecot.user();
  config.password = dovecot.password();
  return config;
}

std::optional<vemo::mail::EngineHandle> start_engine(const DovecotServer& dovecot) {
  auto tls = vemo::net::ClientConfig::create({dovecot.ca_file()});
  vemo::mail::EngineOptions options;
  options.tls = *tls;
  auto engine = vemo::mail::MailEngine::start(options);
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

// One FetchFolder of the Inbox to its end; the number of messages it brought, or the failure.
std::variant<std::size_t, std::string> fetch_inbox(vemo::mail::EngineHandle& engine,
                                                   const vemo::mail::StoredConfig& config) {
  auto command = vemo::mail::EngineCommand::fetch_folder(config, vemo::mail::FolderRole::Inbox);
  auto id = command.request_id();
  engine.post(std::move(command));
  std::variant<std::size_t, std::string> outcome = std::string("the engine stopped");
  for (;;) {
    auto event = engine.events.recv();
    if (!event) break;
    if (auto* m = std::get_if<vemo::mail::EngineEvent::FolderMessages>(&event->value)) outcome = m->messages.size();
    if (auto* f = std::get_if<vemo::mail::EngineEvent::Failed>(&event->value)) outcome = f->message;
    if (std::holds_alternative<vemo::mail::EngineEvent::Finished>(event->value) && event->request_id() == id) break;
  }
  return outcome;
}

using vemo::bench::status_kb;

// Runs before the other fetch benchmarks, which would leave the heap grown for it.
void BM_EngineFetchMemory(benchmark::State& state) {
  auto& dovecot = server();
  const auto config = account(dovecot);
  double over_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);  // what earlier benchmarks freed is not counted as free room for this one
    const long before = status_kb("VmRSS");
    // Resets the peak resident size (VmHWM) to the current size.
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
      state.SkipWithError("cannot reset the peak resident size");
      break;
    }
    auto engine = start_engine(dovecot);
    if (!engine) {
      state.SkipWithError("the engine did not start");
      break;
    }
    auto outcome = fetch_inbox(*engine, config);
    const long peak = status_kb("VmHWM");
    engine.reset();
    if (auto* failed = std::get_if<std::string>(&outcome)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    const double messages_mb = static_cast<double>(kMessages * kMessageSize) / (1024 * 1024);
    over_mb = std::max(over_mb, static_cast<double>(peak - before) / 1024 - messages_mb);
  }
  state.counters["over_messages_MB"] = over_mb;
}
BENCHMARK(BM_EngineFetchMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(1);

void BM_EngineFetchFolder(benchmark::State& state) {
  auto& dovecot = server();
  auto engine = start_engine(dovecot);
  if (!engine) return state.SkipWithError("the engine did not start");
  const auto config = account(dovecot);
  for (auto _ : state) {
    auto outcome = fetch_inbox(*engine, config);
    if (auto* failed = std::get_if<std::string>(&outcome)) state.SkipWithError(failed->c_str());
    else if (std::get<std::size_t>(outcome) != kMessages) state.SkipWithError("wrong number of messages");
  }
}
BENCHMARK(BM_EngineFetchFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MbsyncFetch(benchmark::State& state) {
  auto& dovecot = server();
  namespace fs = std::filesystem;
  fs::path dir = vemo::imap::testing::make_temp_dir("vemo-mbsync");
  fs::path config = dir / "mbsyncrc";
  {
    std::ofstream out(config);
    out << "IMAPAccount bench\nHost localhost\nPort " << dovecot.port() << "\nUser " << dovecot.user() << "\nPass \""
        << dovecot.password() << "\"\nSSLType IMAPS\nCertificateFile " << dovecot.ca_file()
        << "\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << (dir / "local").string()
        << "/\nInbox " << (dir / "local" / "INBOX").string() << "\n\nChannel bench\nFar :remote:INBOX\nNear :local:\n"
        << "Sync Pull\nCreate Near\nSyncState *\n";
  }
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  std::string command = "mbsync -q -c '" + config.string() + "' bench";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "local");
    fs::create_directories(dir / "local");
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mbsync failed");
      break;
    }
  }
  std::size_t fetched = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "local", fs::directory_options::skip_permission_denied))
    fetched += e.is_regular_file() && (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new");
  fs::remove_all(dir);
  if (fetched != kMessages) state.SkipWithError(("mbsync fetched " + std::to_string(fetched)).c_str());
}
BENCHMARK(BM_MbsyncFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
