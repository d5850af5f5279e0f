// Offline cache benchmarks, over an account cache of 5,000 or 20,000 Inbox messages (synthetic
// records of a few hundred bytes to a few kilobytes of text each):
//   CacheReaderMemory  the process's peak resident size while the cache streams every message to a
//                      consumer that keeps nothing, over what it held before (counter peak_MB; the
//                      messages' own size in stream_MB): flat in the number of messages
//   StartToFirstFrame  the live start as the launcher runs it once the window is restarted: the
//                      local document opened, accounts and secret read, the cache streamed into the
//                      model, the engine started (its server refuses connections), the window's
//                      first frame laid out and drawn at 1280 × 800 (manual time; counter
//                      ui_cpu_ms: the processor time of the window's thread in it). The folders of
//                      the start are temporary (XDG_* point there); one untimed start first fills
//                      the document and the search catalogue as the previous run of the window
//                      would have.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "cache/mail_cache.hpp"
#include "core/mail_state.hpp"
#include "doc/stored_config.hpp"
#include "qdoc/persist.hpp"
#include "synthetic_mail.hpp"
#include "ui/frame_driver.hpp"
#include "ui/launch.hpp"
#include "ui/memory_host.hpp"
#include "process_status.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccountId = "account-cache-bench";

StoredConfig bench_account() {
  StoredConfig config;
  config.display_name = "Alice";
  config.email = "alice@example.com";
  config.username = "alice";
  config.imap_host = "127.0.0.1";
  config.imap_port = 1;
  config.imap_tls = true;
  config.smtp_host = "127.0.0.1";
  config.smtp_port = 1;
  config.smtp_tls = true;
  return config;
}

// A temporary desktop with one account and its cache of `count` Inbox messages.
struct CachedAccount {
  fs::path root;
  LiveStartOptions options;
  std::size_t count = 0;
  double stream_mb = 0;  // the decoded messages' texts together

  explicit CachedAccount(std::size_t n) : count(n) {
    char pattern[] = "/tmp/vemo-cache-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    root = pattern;
    options.config_dir = root / "config";
    options.vault_dir = root / "vault";
    options.sync_status_dir = root / "state";
    options.cache_folder = root / "cache";

    StoredAccount account;
    account.config = bench_account();
    accounts::AccountStore store;
    accounts::AccountEntry entry;
    entry.id = accounts::AccountId(kAccountId);
    entry.type = accounts::AccountTypeId::from(kMailAccountType);
    entry.label = account_label(account.config);
    entry.config_json = encode_stored_account(account);
    store.upsert(entry);
    store.set_active(entry.type, entry.id);
    if (!store.save_in(*options.config_dir)) throw std::runtime_error("accounts not saved");
    // No avatar requests leave the machine.
    std::ofstream(*options.config_dir / "mail-local.json") << R"({"remote_avatars": false})";
    // No avatar requests leave the machine.
    std::ofstream(*options.config_dir / "mail-local.json") << R"({"remote_avatars": false})";
    auto vault = accounts::SecretVault::open_in(*options.vault_dir);
    if (!vault || !vault->put(kAccountId, "secret") || !vault->try_save()) throw std::runtime_error("vault");

    auto cache = MailCache::open(MailCache::file_for(*options.cache_folder, account.config), kDefaultCacheAttachmentLimit,
                                 MailCache::account_identity(account.config));
    if (!cache) throw std::runtime_error(cache.error().message);
    auto now = static_cast<std::int64_t>(MailApp::system_minutes());
    auto messages = bench::synthetic_mailbox(n, n, n / 7, now, 11);
    std::uint32_t uid = 0;
    for (MailMessage& m : messages) {
      m.uid = ++uid;
      stream_mb += static_cast<double>(m.subject.size() + m.text_body.size() + (m.html_body ? m.html_body->size() : 0)) /
                   (1024 * 1024);
    }
    if (!(*cache)->update("INBOX", {1, uid + 1, 1}, messages, {}, {})) throw std::runtime_error("cache not written");
  }
  ~CachedAccount() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Every per-user place of the start inside the temporary root.
  void use_places() const {
    ::setenv("XDG_CONFIG_HOME", (root / "config-home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache-home").c_str(), 1);
  }
};

CachedAccount& cached_account(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<CachedAccount>> accounts;
  auto& slot = accounts[n];
  if (!slot) slot = std::make_unique<CachedAccount>(n);
  return *slot;
}

using vemo::bench::status_kb;

void BM_CacheReaderMemory(benchmark::State& state) {
  CachedAccount& account = cached_account(static_cast<std::size_t>(state.range(0)));
  const fs::path file = MailCache::file_for(*account.options.cache_folder, bench_account());
  double peak_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const long before = status_kb("VmRSS");
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) return state.SkipWithError("cannot reset the peak resident size");
    std::size_t seen = 0;
    {
      auto cache = MailCache::open(file, kDefaultCacheAttachmentLimit, MailCache::account_identity(bench_account()));
      if (!cache) return state.SkipWithError(cache.error().message.c_str());
      auto streamed = (*cache)->for_each([&](MailMessage&& m) { seen += m.text_body.size(); });
      if (!streamed || *streamed != account.count) return state.SkipWithError("the cache did not stream every message");
    }
    const long peak = status_kb("VmHWM");
    peak_mb = std::max(peak_mb, static_cast<double>(peak - before) / 1024);
    benchmark::DoNotOptimize(seen);
  }
  state.counters["peak_MB"] = peak_mb;
  state.counters["stream_MB"] = account.stream_mb;
}
// First: the later benchmarks leave a grown heap behind.
BENCHMARK(BM_CacheReaderMemory)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The action kinds the recording of a change needs, as the launcher registers them.
void register_actions() {
  static bool done = [] {
    const ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App toolkit_app(descriptor.app_id);
    descriptor.configure_app(toolkit_app);
    return true;
  }();
  (void)done;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One live start to its first frame: the seconds it took and the processor time of the window's
// thread in them (what the machine's load does not stretch), or the failure.
struct Started {
  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t inbox = 0;
  std::string error;
};
Started start_once(const CachedAccount& account) {
  ui::MemoryHost host;
  const auto t0 = Clock::now();
  const double cpu0 = thread_cpu_seconds();
  auto document = ui::persist::open();
  if (!document) return {0, 0, 0, document.error().message};
  std::unique_ptr<MailApp> root = build_live_app(account.options);
  MailApp* app = root.get();
  ui::detail::FrameDriver driver(std::move(root), host, &*document, &actions::ActionRegistry::shared());
  driver.resize({1280, 800}, 1.0);
  driver.frame(1.0 / 60, true);
  const auto t1 = Clock::now();
  Started out;
  out.seconds = std::chrono::duration<double>(t1 - t0).count();
  out.cpu_seconds = thread_cpu_seconds() - cpu0;
  out.inbox = app->state->mailbox.list_folder(FolderRole::Inbox).size();
  return out;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  register_actions();
  CachedAccount& account = cached_account(static_cast<std::size_t>(state.range(0)));
  account.use_places();
  if (Started warm = start_once(account); !warm.error.empty()) return state.SkipWithError(warm.error.c_str());
  double cpu = 0;
  for (auto _ : state) {
    Started started = start_once(account);
    if (!started.error.empty()) return state.SkipWithError(started.error.c_str());
    if (started.inbox != account.count) return state.SkipWithError("the Inbox is not the cached one");
    state.SetIterationTime(started.seconds);
    cpu += started.cpu_seconds;
  }
  state.counters["messages"] = static_cast<double>(account.count);
  state.counters["ui_cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstFrame)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
