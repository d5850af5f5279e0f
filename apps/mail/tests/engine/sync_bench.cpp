// Synchronisation benchmarks against a local Dovecot, through MailEngine with its offline cache:
//  - ResyncUnchanged: FetchFolder of an Inbox of 10,000 messages that the cache already holds and
//    that nothing changed on the server, with QRESYNC (arg 1) and on a server without
//    modification sequences (arg 0, the flags of every cached UID are fetched); the counter
//    client_cpu_ms is the processor time of this process (every thread) per resync, the rest of the
//    time being Dovecot's (TLS, login, SELECT) and the waits between the two; timed after a few
//    untimed resyncs that let Dovecot finish indexing the freshly stored messages;
//  - IdleDelivery: a message stored in the watched Inbox's maildir (as a local delivery agent
//    does) until the engine has it: the Inbox's IDLE watch reports the change, a FetchFolder
//    follows as the window starts one, and its answer carries the message (manual time; the
//    counter changed_ms is the part until the watch's FolderChanged);
//  - ResyncLargeVanished: the resynchronisation of an Inbox of 10,000 cached messages against a
//    scripted server whose QRESYNC SELECT answers with 1 MB of VANISHED (EARLIER) ranges (every
//    tenth message gone, the same ranges over and over, highest first), TLS and login included;
//    the cache is filled again, untimed, before each resync;
//  - LargeAttachments: the first sync of an Inbox whose newest 50 messages carry 20 MiB attachments
//    each (1000 MiB together, stored by a child process so that building them takes none of this
//    process's memory); the counter peak_rss_mb is this process's highest resident memory during
//    the sync (its high-water mark is reset just before it), which must stay within 150 MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "cached_mailbox.hpp"
#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "engine/mail_engine.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"
#include "send/message_builder.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using Clock = std::chrono::steady_clock;
constexpr int kResyncMessages = 10000;
constexpr int kServerWarmUps = 6;

StoredConfig account(const DovecotServer& dovecot) {
  StoredConfig config;
  config.email = "bench@example.com";
  config.imap_host = "127.0.0.1";
  config.imap_port = dovecot.port();
  config.username = dovecot.user();
  config.password = dovecot.password();
  return config;
}

std::optional<EngineHandle> start_engine(const DovecotServer& dovecot, const std::filesystem::path& cache_folder) {
  auto tls = net::ClientConfig::create({dovecot.ca_file()});
  if (!tls) return std::nullopt;
  EngineOptions options;
  options.tls = *tls;
  options.cache_folder = cache_folder;
  auto engine = MailEngine::start(options);
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

// A server with the messages and a cache folder whose account cache holds all of them.
struct CachedServer {
  std::unique_ptr<DovecotServer> dovecot;
  std::filesystem::path cache_folder;
  std::string error;
  ~CachedServer() {
    std::error_code ec;
    if (!cache_folder.empty()) std::filesystem::remove_all(cache_folder, ec);
  }
};

CachedServer& cached_server(bool modseq) {
  static std::map<bool, std::unique_ptr<CachedServer>> servers;
  auto& slot = servers[modseq];
  if (slot) return *slot;
  slot = std::make_unique<CachedServer>();
  slot->dovecot = DovecotServer::start("bench", "bench-pass", '/', modseq);
  testing::fill_mailbox(*slot->dovecot, "INBOX", kResyncMessages);
  slot->cache_folder = imap::testing::make_temp_dir("vemo-sync-bench");
  const StoredConfig owner = account(*slot->dovecot);
  auto cache = MailCache::open(MailCache::file_for(slot->cache_folder, owner), kDefaultCacheAttachmentLimit,
                               MailCache::account_identity(owner));
  if (!cache) {
    slot->error = cache.error().message;
  } else if (auto stored = testing::cache_filled_mailbox(*slot->dovecot, **cache, "INBOX"); !stored) {
    slot->error = stored.error().message;
  } else if (*stored != kResyncMessages) {
    slot->error = "cached " + std::to_string(*stored) + " messages";
  }
  return *slot;
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one FetchFolder brought: new messages, flag changes, vanished; or its failure.
struct FetchOutcome {
  std::size_t messages = 0, flags = 0, vanished = 0;
  std::vector<MessageId> ids;
  std::optional<std::string> failure;
};

void BM_ResyncUnchanged(benchmark::State& state) {
  CachedServer& server = cached_server(state.range(0) != 0);
  if (!server.error.empty()) return state.SkipWithError(server.error.c_str());
  auto engine = start_engine(*server.dovecot, server.cache_folder);
  if (!engine) return state.SkipWithError("the engine did not start");
  const StoredConfig config = account(*server.dovecot);
  const auto resync = [&]() -> std::optional<std::string> {
    auto command = EngineCommand::fetch_folder(config, FolderRole::Inbox);
    const Uuid id = command.request_id();
    engine->post(std::move(command));
    FetchOutcome outcome;
    for (;;) {
      auto event = engine->events.recv();
      if (!event) return std::string("the engine stopped");
      if (auto* m = std::get_if<EngineEvent::FolderMessages>(&event->value)) {
        outcome.messages += m->messages.size();
        outcome.flags += m->flags.size();
        outcome.vanished += m->vanished.size();
      }
      if (auto* f = std::get_if<EngineEvent::Failed>(&event->value)) outcome.failure = f->message;
      if (std::holds_alternative<EngineEvent::Finished>(event->value) && event->request_id() == id) break;
    }
    if (outcome.failure) return outcome.failure;
    if (outcome.messages + outcome.flags + outcome.vanished != 0) return std::string("an unchanged folder came back with changes");
    return std::nullopt;
  };
  // Dovecot brings its index of 10,000 freshly stored messages up to date over its first few
  // sessions (a modification-sequence SELECT then takes ~0.6 s on its side); a server that has
  // been running has done so long ago. Untimed resyncs first.
  for (int i = 0; i < kServerWarmUps; ++i)
    if (auto failure = resync()) return state.SkipWithError(failure->c_str());
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    if (auto failure = resync()) {
      state.SkipWithError(failure->c_str());
      break;
    }
  }
  state.counters["messages"] = kResyncMessages;
  state.counters["client_cpu_ms"] = 1000 * (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResyncUnchanged)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The Inbox's watch and the syncs it starts, as the window runs them.
class Watched {
 public:
  Watched(DovecotServer& dovecot, EngineHandle& engine) : dovecot_(dovecot), engine_(engine), config_(account(dovecot)) {}

  // Syncs the Inbox once (the window watches only after a first sync), then watches it; a first
  // delivery is repeated until the watch reports one, so that the watch is idling afterwards.
  std::optional<std::string> start() {
    if (auto failure = deliver_and_wait("<bench-first@push.test>", std::chrono::seconds(30), true)) return failure;
    engine_.post(EngineCommand::watch_folder(config_, FolderRole::Inbox, {}, "inbox"));
    for (int i = 0; i < 30; ++i) {
      if (!deliver_and_wait("<bench-warm-" + std::to_string(i) + "@push.test>", std::chrono::seconds(2), false))
        return std::nullopt;
    }
    return std::string("the watch reported no delivery");
  }

  // Stores one message and waits until a sync brought it; the failure, if any.
  // `sync_at_once`: fetch without waiting for the watch.
  std::optional<std::string> deliver_and_wait(const std::string& header, std::chrono::seconds limit,
                                              bool sync_at_once) {
    const MessageId wanted = message_id_from_header(header);
    started_ = Clock::now();
    changed_at_.reset();
    dovecot_.add_message("INBOX", testing::make_test_message(header, "Pushed"));
    if (sync_at_once) fetch();
    const auto deadline = started_ + limit;
    while (Clock::now() < deadline) {
      auto r = engine_.events.recv_for(std::chrono::milliseconds(20));
      if (r.status == RecvStatus::closed) return std::string("the engine stopped");
      if (r.status != RecvStatus::value) continue;
      const EngineEvent& e = *r.value;
      if (std::holds_alternative<EngineEvent::FolderChanged>(e.value)) {
        if (!changed_at_) changed_at_ = Clock::now();
        if (fetching_) again_ = true;
        else fetch();
      } else if (auto* m = std::get_if<EngineEvent::FolderMessages>(&e.value)) {
        for (const MailMessage& message : m->messages) {
          if (message.id == wanted) {
            arrived_at_ = Clock::now();
            // The sync's Finished is still to come; let it land before the next delivery.
            drain_fetch();
            return std::nullopt;
          }
        }
      } else if (auto* f = std::get_if<EngineEvent::Failed>(&e.value)) {
        if (e.request_id() == fetch_id_) return f->message;
      } else if (std::holds_alternative<EngineEvent::Finished>(e.value) && e.request_id() == fetch_id_) {
        fetching_ = false;
        if (again_) {
          again_ = false;
          fetch();
        }
      }
    }
    return std::string("the message did not arrive in time");
  }

  double arrival_seconds() const { return std::chrono::duration<double>(arrived_at_ - started_).count(); }
  std::optional<double> changed_seconds() const {
    if (!changed_at_) return std::nullopt;
    return std::chrono::duration<double>(*changed_at_ - started_).count();
  }

 private:
  void fetch() {
    auto command = EngineCommand::fetch_folder(config_, FolderRole::Inbox);
    fetch_id_ = command.request_id();
    fetching_ = true;
    again_ = false;
    engine_.post(std::move(command));
  }
  void drain_fetch() {
    while (fetching_) {
      auto event = engine_.events.recv();
      if (!event) return;
      if (std::holds_alternative<EngineEvent::Finished>(event->value) && event->request_id() == fetch_id_)
        fetching_ = false;
    }
  }

  DovecotServer& dovecot_;
  EngineHandle& engine_;
  StoredConfig config_;
  Uuid fetch_id_;
  bool fetching_ = false;
  bool again_ = false;
  Clock::time_point started_, arrived_at_;
  std::optional<Clock::time_point> changed_at_;
};

void BM_IdleDelivery(benchmark::State& state) {
  auto dovecot = DovecotServer::start("bench", "bench-pass");
  const std::filesystem::path cache_folder = imap::testing::make_temp_dir("vemo-idle-bench");
  auto engine = start_engine(*dovecot, cache_folder);
  if (!engine) return state.SkipWithError("the engine did not start");
  Watched watched(*dovecot, *engine);
  if (auto failure = watched.start()) return state.SkipWithError(failure->c_str());
  double changed_total = 0;
  int n = 0;
  for (auto _ : state) {
    auto failure = watched.deliver_and_wait("<bench-" + std::to_string(n) + "@push.test>", std::chrono::seconds(10), false);
    if (failure) {
      state.SkipWithError(failure->c_str());
      break;
    }
    state.SetIterationTime(watched.arrival_seconds());
    changed_total += watched.changed_seconds().value_or(0);
    ++n;
  }
  if (n > 0) state.counters["changed_ms"] = 1000 * changed_total / n;
  engine.reset();
  std::error_code ec;
  std::filesystem::remove_all(cache_folder, ec);
}
BENCHMARK(BM_IdleDelivery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ResyncLargeVanished(benchmark::State& state) {
  const std::string certs = imap::testing::shared_test_ca("ca");
  std::string ranges;
  while (ranges.size() < 1024 * 1024)
    for (int uid = kResyncMessages - 9; uid > 0; uid -= 10) ranges += std::to_string(uid) + ",";
  ranges.pop_back();
  const std::string select = "* 10000 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 10001] n\r\n* VANISHED (EARLIER) " +
                             ranges + "\r\n* OK [HIGHESTMODSEQ 12] m\r\n";
  auto responder = [&](const std::string& tag, const std::string& command) -> imap::testing::Reply {
    if (command.rfind("ENABLE", 0) == 0) return {"* ENABLED QRESYNC\r\n" + tag + " OK\r\n"};
    if (command.rfind("SELECT", 0) == 0) return {select + tag + " OK selected\r\n"};
    return {tag + " OK done\r\n"};
  };
  imap::testing::ScriptedImapServer server(certs, "* OK [CAPABILITY IMAP4rev1 CONDSTORE QRESYNC] ready\r\n", responder);
  auto tls_config = net::ClientConfig::create({certs + "/ca.pem"});
  if (!tls_config) return state.SkipWithError(tls_config.error().message.c_str());
  auto tls = imap_tls_context(*tls_config);
  if (!tls) return state.SkipWithError(tls.error().message.c_str());
  asio::io_context io;
  ImapTaskContext ctx{io.get_executor(), *tls};
  StoredConfig config;
  config.imap_host = "localhost";
  config.imap_port = server.port();
  const Credential credential{Credential::Kind::password, "bench", "pw"};
  const std::filesystem::path dir = imap::testing::make_temp_dir("vemo-vanished-bench");
  std::vector<MailMessage> cached(kResyncMessages);
  for (int uid = 1; uid <= kResyncMessages; ++uid) {
    MailMessage& m = cached[uid - 1];
    m.uid = static_cast<std::uint32_t>(uid);
    m.id = message_id_from_header("<" + std::to_string(uid) + "@vanished.bench>");
    m.subject = "cached " + std::to_string(uid);
  }
  std::size_t vanished = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir / "cache");
    auto cache = MailCache::open(dir / "cache" / "account.sqlite");
    if (!cache || !(*cache)->update("INBOX", CachedFolder{7, 10001, 10}, cached, {}, {}))
      return state.SkipWithError("the cache could not be filled");
    state.ResumeTiming();
    auto synced = imap::testing::run_task(io, sync_folder(ctx, config, credential, FolderRole::Inbox, "", *cache));
    if (!synced) return state.SkipWithError(synced.error().message.c_str());
    vanished = synced->vanished.size();
  }
  state.counters["vanished"] = static_cast<double>(vanished);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ResyncLargeVanished)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The process's highest resident memory in MB since start or since the last reset.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Sets the high-water mark of resident memory back to what is resident now.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

constexpr int kLargeMessages = 50;
constexpr std::size_t kAttachmentBytes = 20u * 1024 * 1024;

// The server with the large messages, stored once for every repetition; none when storing failed.
DovecotServer* large_server() {
  static std::unique_ptr<DovecotServer> dovecot;
  static bool tried = false;
  if (tried) return dovecot.get();
  tried = true;
  dovecot = DovecotServer::start("bench", "bench-pass");
  // A child builds and stores the messages: none of their bytes pass through this process.
  const pid_t child = fork();
  if (child == 0) {
    std::string bytes(kAttachmentBytes, '\0');
    for (int i = 0; i < kLargeMessages; ++i) {
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 2654435761u + i) >> 13);
      DraftData draft;
      draft.to = "bench@example.com";
      draft.subject = "Scans " + std::to_string(i);
      draft.body = "The scans are attached.";
      draft.attachments.push_back({std::string(kContentKeyPrefix) + std::string(64, 'a'),
                                   "scans-" + std::to_string(i) + ".tiff", "image/tiff", bytes.size()});
      auto raw = build_message({"scanner@example.com", std::nullopt}, draft,
                               [&](const std::string&) -> Result<std::string> { return bytes; },
                               "<scans-" + std::to_string(i) + "@bench.test>");
      if (!raw) _exit(1);
      dovecot->add_message("INBOX", *raw);
    }
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) dovecot.reset();
  return dovecot.get();
}

void BM_LargeAttachments(benchmark::State& state) {
  DovecotServer* dovecot = large_server();
  if (dovecot == nullptr) return state.SkipWithError("the messages could not be stored");
  const std::filesystem::path folder = imap::testing::make_temp_dir("vemo-large-bench");
  const StoredConfig config = account(*dovecot);
  for (auto _ : state) {
    auto tls = net::ClientConfig::create({dovecot->ca_file()});
    if (!tls) return state.SkipWithError("no TLS configuration");
    EngineOptions options;
    options.tls = *tls;
    options.cache_folder = folder / "cache";
    options.blob_folder = folder / "blobs";
    auto engine = MailEngine::start(options);
    if (!engine) return state.SkipWithError("the engine did not start");
    if (!reset_peak_rss()) return state.SkipWithError("the resident memory's high-water mark cannot be reset");
    auto command = EngineCommand::fetch_folder(config, FolderRole::Inbox);
    const Uuid id = command.request_id();
    engine->post(std::move(command));
    FetchOutcome outcome;
    std::uint64_t attachment_bytes = 0;
    for (;;) {
      auto event = engine->events.recv();
      if (!event) return state.SkipWithError("the engine stopped");
      if (auto* m = std::get_if<EngineEvent::FolderMessages>(&event->value)) {
        outcome.messages += m->messages.size();
        for (const MailMessage& message : m->messages)
          for (const AttachmentMeta& a : message.attachments) attachment_bytes += a.content_key ? a.size : 0;
      }
      if (auto* f = std::get_if<EngineEvent::Failed>(&event->value)) outcome.failure = f->message;
      if (std::holds_alternative<EngineEvent::Finished>(event->value) && event->request_id() == id) break;
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
    if (outcome.failure) return state.SkipWithError(outcome.failure->c_str());
    if (outcome.messages != kLargeMessages || attachment_bytes != kLargeMessages * kAttachmentBytes)
      return state.SkipWithError("the sync did not bring every message with its attachment");
    state.counters["messages"] = static_cast<double>(outcome.messages);
    state.counters["attachment_mb"] = static_cast<double>(attachment_bytes) / (1024.0 * 1024.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_LargeAttachments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
