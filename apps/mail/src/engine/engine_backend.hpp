// The engine's two backends behind one operation: handle one command, report through the event
// sender. The live backend talks to the network; the offline backend answers every command with
// a Failed event that says the network is not available.
#pragma once

#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "engine/engine_protocol.hpp"
#include "engine/mail_engine.hpp"

namespace vemo::mail {

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // Consumes the command, may send any number of events, reports every failure as Failed.
  // May be called from several threads at once, for commands of different lanes.
  virtual void handle(EngineCommand command, const Sender<EngineEvent>& events) = 0;
  // Commands of one lane run one at a time in the order posted; lanes run side by side. One lane
  // for everything (the default) keeps the strict order of a single queue.
  virtual std::string lane(const EngineCommand&) const { return {}; }
  // Ends every running WatchFolder (the engine is stopping); callable from any thread.
  virtual void stop_watching() {}
};

// The live backend's lanes: per account, one for refreshes, one for replayed changes, one for
// sending, and one per sign-in address, so that a server that stalls holds up only what follows
// it on the same lane.
std::string network_lane(const EngineCommand& command);

std::unique_ptr<EngineBackend> make_offline_backend(AttachmentLoader load_attachment);
// Fails when the runtime or the TLS configuration cannot be built; the error is the reason.
Result<std::unique_ptr<EngineBackend>> make_live_backend(EngineOptions options);

// The loader a send uses: the configured one, or the user's attachment store for this draft.
AttachmentLoader attachment_loader_for(const AttachmentLoader& configured, const DraftData& draft);

}  // namespace vemo::mail
