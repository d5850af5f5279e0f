// Start-up of the "mail-engine" worker and its loop: one command at a time, each followed by its
// Finished event.
#include "engine/mail_engine.hpp"

#include <cctype>

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "content/attachment_store.hpp"
#include "engine/engine_backend.hpp"

namespace vemo::mail {

EngineHandle::EngineHandle(Sender<EngineCommand> command_tx, Receiver<EngineEvent> event_rx, std::thread worker)
    : commands(std::move(command_tx)), events(std::move(event_rx)), worker_(std::move(worker)) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this == &other) return *this;
  shut_down();
  commands = std::move(other.commands);
  events = std::move(other.events);
  worker_ = std::move(other.worker_);
  return *this;
}

void EngineHandle::shut_down() noexcept {
  commands.reset();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::vector<EngineEvent> EngineHandle::drain() {
  std::vector<EngineEvent> out;
  for (;;) {
    auto r = events.try_recv();
    if (r.status != RecvStatus::value) return out;
    out.push_back(std::move(*r.value));
  }
}

AttachmentLoader attachment_loader_for(const AttachmentLoader& configured, const DraftData& draft) {
  if (configured) return configured;
  return [attachments = draft.attachments](const std::string& content_id) -> Result<std::string> {
    for (const auto& a : attachments) {
      if (a.content_id != content_id) continue;
      auto store = AttachmentStore::open_default();
      if (!store) return fail(store.error());
      auto bytes = store->load_bytes(a);
      if (!bytes) return fail(bytes.error());
      return std::string(bytes->begin(), bytes->end());
    }
    return fail("attachment " + content_id + " is not part of the draft");
  };
}

bool provider_files_sent_mail(const StoredConfig& config) {
  std::string host;
  for (char c : config.smtp_host)
    if (c != ' ' && c != '\t') host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view domain : {"gmail.com", "googlemail.com"}) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

std::string network_lane(const EngineCommand& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, EngineCommand::SignIn>) {
          return "oauth:" + c.address;
        } else if constexpr (std::is_same_v<C, EngineCommand::SendMessage>) {
          return "smtp:" + c.config.email;
        } else if constexpr (std::is_same_v<C, EngineCommand::WatchFolder>) {
          // A watch runs until replaced: each has a lane of its own.
          return "watch:" + c.request_id.to_string();
        } else if constexpr (std::is_same_v<C, EngineCommand::EndWatch>) {
          // Never behind a watch or a stalled server.
          return "end-watch:" + c.request_id.to_string();
        } else if constexpr (std::is_same_v<C, EngineCommand::ForgetAccount>) {
          return "refresh:" + c.config.email;
        } else {
          // Connect, fetches and replayed changes share the account's one command connection
          // slot: with the two watches an account never holds more than three connections.
          return "refresh:" + c.config.email;
        }
      },
      command.value);
}

namespace {

void run_command(EngineBackend& backend, EngineCommand command, const Sender<EngineEvent>& events) {
  const Uuid id = command.request_id();
  const CommandKind kind = command.kind();
  try {
    backend.handle(std::move(command), events);
  } catch (const std::exception& e) {
    // The worker never stops because a command failed.
    events.send(EngineEvent{EngineEvent::Failed{kind, id, std::string(stage_label(kind)), e.what()}});
  }
  // A failed send (receiver gone) is ignored; the worker serves until the channel closes.
  events.send(EngineEvent{EngineEvent::Finished{id, kind}});
}

// One thread per busy lane, started when a command arrives for an idle lane and ended when its
// queue runs dry.
class Lanes {
 public:
  Lanes(EngineBackend& backend, const Sender<EngineEvent>& events) : backend_(backend), events_(events) {}
  ~Lanes() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    for (auto& [key, lane] : lanes_)
      if (lane.thread.joinable()) lane.thread.join();
  }

  void post(EngineCommand command) {
    std::string key = backend_.lane(command);
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[key];
    lane.queue.push_back(std::move(command));
    if (lane.running) return;
    if (lane.thread.joinable()) lane.thread.join();  // it has left its loop already
    lane.running = true;
    ++busy_;
    lane.thread = std::thread([this, &lane] { drain(lane); });
  }

 private:
  struct Lane {
    std::deque<EngineCommand> queue;
    bool running = false;
    std::thread thread;
  };

  void drain(Lane& lane) {
    pthread_setname_np(pthread_self(), "mail-engine-job");
    for (;;) {
      std::unique_lock lock(mutex_);
      if (lane.queue.empty()) {
        lane.running = false;
        --busy_;
        idle_.notify_all();
        return;
      }
      EngineCommand command = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      run_command(backend_, std::move(command), events_);
    }
  }

  EngineBackend& backend_;
  const Sender<EngineEvent>& events_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Lane> lanes_;  // node-based: a lane stays put while its thread runs
  int busy_ = 0;
};

void run_worker(std::unique_ptr<EngineBackend> backend, Receiver<EngineCommand> commands, Sender<EngineEvent> events) {
  pthread_setname_np(pthread_self(), "mail-engine");
  {
    Lanes lanes(*backend, events);
    while (auto command = commands.recv()) lanes.post(std::move(*command));
    // The channel closed: the commands already taken run to their end first; watches end now.
    backend->stop_watching();
  }
  // Dropping the backend shuts its runtime down; only then does dropping the sender close the event
  // channel, so that a closed channel means nothing of the engine runs any more.
  backend.reset();
}

}  // namespace

Result<EngineHandle> MailEngine::start(EngineOptions options) {
  std::unique_ptr<EngineBackend> backend;
  if (!options.offline) {
    auto live = make_live_backend(options);
    if (live) {
      backend = std::move(*live);
    } else {
      log::warn("mail: live engine unavailable, using offline backend",
                {{"target", "mail::engine"}, {"error", live.error().message}});
    }
  }
  if (!backend) backend = make_offline_backend(options.load_attachment);

  auto [command_tx, command_rx] = channel<EngineCommand>();
  auto [event_tx, event_rx] = channel<EngineEvent>();
  std::thread worker;
  try {
    worker = std::thread(run_worker, std::move(backend), std::move(command_rx), std::move(event_tx));
  } catch (const std::exception&) {
    return fail(std::string("spawn mail engine worker"));
  }
  return EngineHandle(std::move(command_tx), std::move(event_rx), std::move(worker));
}

}  // namespace vemo::mail
