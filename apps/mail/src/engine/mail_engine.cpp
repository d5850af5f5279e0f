// Start-up of the "mail-engine" worker and its loop: one command at a time, each followed by its
// Finished event.
#include "engine/mail_engine.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "base/log.hpp"
#include "content/attachment_store.hpp"
#include "engine/engine_backend.hpp"

namespace vemo::mail {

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

namespace {

void run_worker(std::unique_ptr<EngineBackend> backend, Receiver<EngineCommand> commands, Sender<EngineEvent> events) {
  pthread_setname_np(pthread_self(), "mail-engine");
  while (auto command = commands.recv()) {
    const Uuid id = command->request_id();
    const CommandKind kind = command->kind();
    try {
      backend->handle(std::move(*command), events);
    } catch (const std::exception& e) {
      // The worker never stops because a command failed.
      events.send(EngineEvent{EngineEvent::Failed{kind, id, std::string(stage_label(kind)), e.what()}});
    }
    // A failed send (receiver gone) is ignored; the worker serves until the channel closes.
    events.send(EngineEvent{EngineEvent::Finished{id, kind}});
  }
  // Dropping the backend shuts its runtime down; dropping the sender closes the event channel.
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
  try {
    std::thread worker(run_worker, std::move(backend), std::move(command_rx), std::move(event_tx));
    worker.detach();
  } catch (const std::exception&) {
    return fail(std::string("spawn mail engine worker"));
  }
  return EngineHandle{std::move(command_tx), std::move(event_rx)};
}

}  // namespace vemo::mail
