// The live backend: an asio runtime run by exactly two threads, and the shared TLS client
// configuration. Each IMAP step runs as one task on the runtime, on a strand of its own, while the
// lane's thread waits; blocking steps (libcurl, the browser sign-in) run on the lane's thread so
// they never occupy the runtime that other lanes' IMAP tasks need.
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "engine/server_folders.hpp"

#include "engine/engine_backend.hpp"
#include "engine/imap_tasks.hpp"
#include "engine/watch_backoff.hpp"
#include "oauth/oauth_flow.hpp"
#include "qdoc/blobstore.hpp"
#include "send/smtp_submission.hpp"

namespace vemo::mail {
namespace {

constexpr int kRuntimeThreads = 2;

class LiveBackend final : public EngineBackend {
 public:
  LiveBackend(EngineOptions options) : options_(std::move(options)) {}

  ~LiveBackend() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Step 1: the runtime; step 2: the TLS configuration. Either failing means no live backend.
  Result<void> start() {
    try {
      for (int i = 0; i < kRuntimeThreads; ++i) {
        threads_.emplace_back([this] {
          pthread_setname_np(pthread_self(), "mail-engine-io");
          io_.run();
        });
      }
    } catch (const std::exception& e) {
      return fail(std::string("could not start the runtime: ") + e.what());
    }
    if (!options_.tls) {
      auto config = net::client_config();
      if (!config) return fail(config.error());
      options_.tls = *config;
    }
    auto imap_tls = imap_tls_context(options_.tls);
    if (!imap_tls) return fail(imap_tls.error());
    imap_tls_ = *imap_tls;
    if (options_.blob_folder) {
      received_blobs_ = std::make_shared<const qdoc::BlobStore>(*options_.blob_folder);
    } else if (auto blobs = qdoc::BlobStore::open_default()) {
      received_blobs_ = std::make_shared<const qdoc::BlobStore>(std::move(*blobs));
    }
    if (!options_.credentials.oauth.tls) options_.credentials.oauth.tls = options_.tls;
    return {};
  }

  std::string lane(const EngineCommand& command) const override { return network_lane(command); }

  void handle(EngineCommand command, const Sender<EngineEvent>& events) override {
    const Uuid id = command.request_id();
    const CommandKind kind = command.kind();
    auto failed = [&](std::string message) {
      const FailureKind failure = failure_kind(message);
      events.send(EngineEvent{EngineEvent::Failed{kind, id, std::string(stage_label(kind)), std::move(message), failure}});
    };
    if (auto* sign_in = std::get_if<EngineCommand::SignIn>(&command.value)) {
      handle_sign_in(*sign_in, failed, events);
      return;
    }
    if (auto* end = std::get_if<EngineCommand::EndWatch>(&command.value)) {
      end_watches(end->watches);
      return;
    }
    if (auto* forget = std::get_if<EngineCommand::ForgetAccount>(&command.value)) {
      if (auto removed = forget_cache(forget->config); !removed) failed(removed.error().message);
      return;
    }
    const StoredConfig& config = std::visit(
        [](const auto& c) -> const StoredConfig& {
          if constexpr (requires { c.config; }) {
            return c.config;
          } else {
            static const StoredConfig none;
            return none;
          }
        },
        command.value);
    if (auto* watch = std::get_if<EngineCommand::WatchFolder>(&command.value)) {
      handle_watch(*watch, failed, events);
      return;
    }
    auto credential = resolve_credentials(config, options_.credentials);
    if (!credential) return failed(credential.error().message);

    ImapTaskContext ctx = context();
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, EngineCommand::Connect>) {
            auto folders = run(ctx, list_folders(ctx, c.config, *credential));
            if (!folders) return failed(folders.error().message);
            events.send(EngineEvent{EngineEvent::Connected{id, c.config.email}});
            events.send(EngineEvent{EngineEvent::FolderList{id, c.config.email, std::move(*folders)}});
          } else if constexpr (std::is_same_v<C, EngineCommand::FetchFolder>) {
            // The Starred view is a search over the Inbox, not a mailbox of its own to cache.
            if (auto cache = c.role == FolderRole::Starred ? nullptr : cache_for(c.config)) {
              auto synced = run(ctx, sync_folder(ctx, c.config, *credential, c.role, c.mailbox, cache));
              if (!synced) return failed(synced.error().message);
              EngineEvent::FolderMessages event{c.role, id, c.config.email, std::move(synced->messages)};
              for (const auto& f : synced->flags) event.flags.push_back({f.id, f.read, f.starred});
              event.vanished = std::move(synced->vanished);
              if (c.role == FolderRole::Custom) event.custom_folder = server_folder_id(c.mailbox);
              events.send(EngineEvent{std::move(event)});
              return;
            }
            auto messages = run(ctx, fetch_folder(ctx, c.config, *credential, c.role, c.mailbox));
            if (!messages) return failed(messages.error().message);
            events.send(EngineEvent{EngineEvent::FolderMessages{c.role, id, c.config.email, std::move(*messages)}});
          } else if constexpr (std::is_same_v<C, EngineCommand::FetchOlder>) {
            auto cache = c.role == FolderRole::Starred ? nullptr : cache_for(c.config);
            auto older = run(ctx, fetch_older(ctx, c.config, *credential, c.role, c.mailbox, c.below_uid, cache));
            if (!older) return failed(older.error().message);
            std::string custom = c.role == FolderRole::Custom ? server_folder_id(c.mailbox) : std::string();
            events.send(EngineEvent{EngineEvent::OlderMessages{id, c.config.email, c.role, std::move(custom),
                                                               std::move(older->messages), older->complete}});
          } else if constexpr (std::is_same_v<C, EngineCommand::SyncFlags>) {
            auto r = run(ctx, write_flags(ctx, c.config, *credential, std::move(c.message), c.mailbox));
            if (!r) return failed(r.error().message);
          } else if constexpr (std::is_same_v<C, EngineCommand::MoveMessage>) {
            auto r = run(ctx, move_message(ctx, c.config, *credential, std::move(c.message), c.target, c.mailbox,
                                      c.target_mailbox));
            if (!r) return failed(r.error().message);
          } else if constexpr (std::is_same_v<C, EngineCommand::PurgeMessage>) {
            auto r = run(ctx, purge_message(ctx, c.config, *credential, std::move(c.message), c.mailbox));
            if (!r) return failed(r.error().message);
          } else if constexpr (std::is_same_v<C, EngineCommand::SendMessage>) {
            handle_send(c, *credential, failed, events);
          } else if constexpr (std::is_same_v<C, EngineCommand::AppendMessage>) {
            if (c.draft) {
              auto built = build_message(sender_mailbox(c.config), *c.draft,
                                         attachment_loader_for(options_.load_attachment, *c.draft), c.message_id);
              if (!built) return failed(built.error().message);
              auto r = run(ctx, append_message(ctx, c.config, *credential, c.role, c.mailbox, std::move(*built),
                                               c.message_id));
              if (!r) return failed(r.error().message);
              return;
            }
            auto store = outgoing_store();
            if (!store) return failed(store.error().message);
            auto bytes = store->get(c.content_key);
            if (!bytes) return failed(std::string(kAppendCopyMissing));
            std::string message(bytes->begin(), bytes->end());
            bytes.reset();
            auto r = run(ctx, append_message(ctx, c.config, *credential, c.role, c.mailbox, std::move(message),
                                             c.message_id));
            if (!r) return failed(r.error().message);
            // The server has it: the kept bytes are no longer needed.
            if (auto removed = store->remove(c.content_key); !removed)
              log::warn("mail: could not remove a stored message's kept copy", {{"error", removed.error().message}});
          }
        },
        command.value);
  }

  void stop_watching() override {
    std::lock_guard lock(watches_mutex_);
    stopping_ = true;
    for (auto& [slot, watch] : watches_)
      if (auto running = watch.lock()) running->stop();
  }

  // Stops the watches these requests started; one not started yet ends as soon as it starts.
  void end_watches(const std::vector<Uuid>& requests) {
    std::lock_guard lock(watches_mutex_);
    for (const Uuid& request : requests) {
      auto running = watch_requests_.find(request);
      if (running == watch_requests_.end()) {
        ended_early_.insert(request);
      } else if (auto watch = running->second.lock()) {
        watch->stop();
      }
    }
  }

  // Closes the account's cache and deletes its files. A sync of the account still running holds
  // the old file open until it ends; a new cache of the same account is a new file.
  Result<void> forget_cache(const StoredConfig& config) {
    if (!options_.cache_folder) return {};
    const std::filesystem::path file = MailCache::file_for(*options_.cache_folder, config);
    {
      std::lock_guard lock(caches_mutex_);
      caches_.erase(file);
    }
    return MailCache::remove_files(file);
  }

 private:
  ImapTaskContext context() {
    ImapTaskContext ctx{asio::make_strand(io_), imap_tls_,
                        imap::Timeouts{options_.timeouts.connect, options_.timeouts.greeting,
                                       options_.timeouts.inactivity},
                        imap::Limits{}};
    ctx.blobs = received_blobs_;
    return ctx;
  }

  // One running watch: stopping it wakes its backoff wait and ends its IDLE.
  struct Watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    imap::Client* client = nullptr;

    void stop() {
      std::lock_guard lock(mutex);
      stopped = true;
      if (client) client->stop_idle();
      wake.notify_all();
    }
    bool is_stopped() {
      std::lock_guard lock(mutex);
      return stopped;
    }
    void attach(imap::Client* c) {
      std::lock_guard lock(mutex);
      client = c;
      if (c && stopped) c->stop_idle();
    }
    void wait(std::chrono::milliseconds d) {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, d, [this] { return stopped; });
    }
  };

  // Watches until replaced or stopped. A failed connection, or one that ended within a minute, is
  // opened again after 1 s, doubling up to the limit; only the first failure of a streak and the
  // recovery after it are reported. Reopening reports the folder changed only when its state
  // differs from the last opening's.
  template <class Failed>
  void handle_watch(const EngineCommand::WatchFolder& c, Failed& failed, const Sender<EngineEvent>& events) {
    auto watch = std::make_shared<Watch>();
    const std::string key = c.config.email + "\n" + c.slot;
    {
      std::lock_guard lock(watches_mutex_);
      if (stopping_ || ended_early_.erase(c.request_id) != 0) return;
      std::weak_ptr<Watch>& slot = watches_[key];
      if (auto previous = slot.lock()) previous->stop();
      slot = watch;
      watch_requests_[c.request_id] = watch;
    }
    const std::string custom = c.role == FolderRole::Custom ? server_folder_id(c.mailbox) : std::string();
    WatchBackoff backoff(std::chrono::seconds(1), options_.watch_backoff_limit, std::chrono::minutes(1));
    std::optional<MailboxState> seen;
    bool lost = false;
    while (!watch->is_stopped()) {
      Result<void> outcome;
      auto credential = resolve_credentials(c.config, options_.credentials);
      if (!credential) {
        outcome = fail(credential.error().message);
      } else {
        ImapTaskContext ctx = context();
        WatchHooks hooks{
            [watch] { return watch->is_stopped(); },
            [watch](imap::Client* client) { watch->attach(client); },
            [&](const MailboxState& state) {
              backoff.connected(WatchBackoff::Clock::now());
              if (lost) {
                lost = false;
                events.send(EngineEvent{EngineEvent::WatchState{c.request_id, c.config.email, true, {}}});
              }
              const bool differs = changed_since(state, seen, c.config);
              seen = state;
              return differs;
            },
            [&] { events.send(EngineEvent{EngineEvent::FolderChanged{c.request_id, c.config.email, c.role, custom}}); },
        };
        outcome = run(ctx, watch_mailbox(ctx, c.config, *credential, c.role, c.mailbox, options_.idle_renewal,
                                         std::move(hooks)));
      }
      if (watch->is_stopped()) break;
      if (!outcome) {
        if (outcome.error().message == kNoIdle) {
          failed(outcome.error().message);
          break;
        }
        if (!lost) {
          lost = true;
          events.send(EngineEvent{EngineEvent::WatchState{c.request_id, c.config.email, false, outcome.error().message}});
        }
      }
      watch->wait(backoff.ended(WatchBackoff::Clock::now()));
    }
    std::lock_guard lock(watches_mutex_);
    if (auto it = watches_.find(key); it != watches_.end() && it->second.lock() == watch) watches_.erase(it);
    watch_requests_.erase(c.request_id);
  }

  // Whether a watched mailbox just opened may hold what the application has not seen: measured
  // against the folder's last sync when the cache knows it (a sync the watch started brings it up
  // to date), else against the watch's previous opening. Without mod-sequences only new mail and
  // another UIDVALIDITY show; flag changes wait for the next refresh.
  bool changed_since(const MailboxState& now, const std::optional<MailboxState>& before, const StoredConfig& config) {
    if (auto cache = cache_for(config)) {
      if (auto synced = cache->folder(now.mailbox)) {
        return synced->uid_validity != now.uid_validity || synced->uid_next != now.uid_next ||
               (synced->highest_modseq != 0 && now.highest_modseq != 0 && synced->highest_modseq != now.highest_modseq);
      }
    }
    return !before || *before != now;
  }

  // The account's cache, opened once; none when there is no cache folder or it cannot be opened
  // (the fetch then works as without a cache).
  std::shared_ptr<MailCache> cache_for(const StoredConfig& config) {
    if (!options_.cache_folder) return nullptr;
    const std::filesystem::path file = MailCache::file_for(*options_.cache_folder, config);
    std::lock_guard lock(caches_mutex_);
    auto it = caches_.find(file);
    if (it != caches_.end()) return it->second;
    auto opened = MailCache::open(file, options_.cache_attachment_limit, MailCache::account_identity(config));
    if (!opened) {
      log::warn("mail: offline cache unavailable", {{"error", opened.error().message}});
      return nullptr;
    }
    caches_.emplace(file, *opened);
    return *opened;
  }

  template <class T>
  T run(const ImapTaskContext& ctx, asio::awaitable<T> task) {
    return asio::co_spawn(ctx.executor, std::move(task), asio::use_future).get();
  }

  template <class Failed>
  void handle_send(EngineCommand::SendMessage& c, const Credential& credential, Failed& failed,
                   const Sender<EngineEvent>& events) {
    auto message = build_message(sender_mailbox(c.config), c.draft, attachment_loader_for(options_.load_attachment, c.draft));
    if (!message) return failed(message.error().message);
    SmtpOptions smtp;
    smtp.tls = options_.tls;
    smtp.connect_timeout = options_.timeouts.connect;
    smtp.inactivity = options_.timeouts.inactivity;
    // A large message on a slow link may take long; a stalled server is caught by the inactivity
    // limit instead.
    smtp.timeout = std::chrono::hours(1);
    auto sent = send_message(c.config, credential, c.draft, *message, smtp);
    if (!sent) return failed(sent.error().message);
    EngineEvent::MessageSent done{message->size(), c.request_id};
    done.message_id = delivered_message_id(*message);
    // The exact delivered bytes wait in the outgoing store for their copy in Sent.
    if (!provider_files_sent_mail(c.config)) {
      auto store = outgoing_store();
      auto key = store ? store->put(std::string_view(*message)) : Result<std::string>(fail(store.error()));
      if (key) {
        done.copy_key = *key;
      } else {
        done.copy_error = key.error().message;
      }
    }
    events.send(EngineEvent{std::move(done)});
  }

  Result<qdoc::BlobStore> outgoing_store() const {
    if (options_.outgoing_folder) return qdoc::BlobStore(*options_.outgoing_folder);
    return qdoc::BlobStore::open_default();
  }

  template <class Failed>
  void handle_sign_in(const EngineCommand::SignIn& c, Failed& failed, const Sender<EngineEvent>& events) {
    const auto provider = static_cast<OAuthProvider>(c.provider);
    const auto& env = options_.credentials.oauth;
    std::optional<std::string> client_id = env.client_id ? env.client_id(provider) : client_id_from_environment(provider);
    if (!client_id) return failed(fmt::format("set {} to sign in", client_id_variable(provider)));
    auto tokens = browser_sign_in(provider, *client_id, c.login_hint, options_.sign_in_limit, env);
    if (!tokens) return failed(tokens.error().message);
    auto open_vault = options_.credentials.open_vault ? options_.credentials.open_vault : default_vault_opener();
    auto vault = open_vault();
    if (!vault) return failed("could not save sign-in credentials: " + vault.error().message);
    if (auto stored = store_tokens(*vault, c.address, *tokens); !stored)
      return failed("could not save sign-in credentials: " + stored.error().message);
    events.send(EngineEvent{EngineEvent::SignedIn{c.request_id, c.address}});
  }

  EngineOptions options_;
  asio::io_context io_{kRuntimeThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<imap::TlsContext> imap_tls_;
  std::shared_ptr<const qdoc::BlobStore> received_blobs_;
  std::mutex watches_mutex_;
  bool stopping_ = false;
  std::map<std::string, std::weak_ptr<Watch>> watches_;  // by account and slot
  std::map<Uuid, std::weak_ptr<Watch>> watch_requests_;   // by the WatchFolder's request id
  std::set<Uuid> ended_early_;  // watches ended before their command started
  std::mutex caches_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<MailCache>> caches_;
};

}  // namespace

Result<std::unique_ptr<EngineBackend>> make_live_backend(EngineOptions options) {
  auto backend = std::make_unique<LiveBackend>(std::move(options));
  if (auto started = backend->start(); !started) return fail(started.error());
  return std::unique_ptr<EngineBackend>(std::move(backend));
}

}  // namespace vemo::mail
