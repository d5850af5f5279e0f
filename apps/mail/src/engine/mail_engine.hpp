// MailEngine: the single background worker ("mail-engine" thread) that owns every network
// conversation of the client. The application holds an EngineHandle: the sending end of the
// command channel and the receiving end of the event channel. Dropping the handle closes the
// command channel; the command in progress runs to its end and the thread then ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "engine/engine_protocol.hpp"

namespace vemo::mail {

struct EngineHandle {
  Sender<EngineCommand> commands;
  Receiver<EngineEvent> events;

  // Non-blocking; false when the worker is gone (the command is dropped).
  bool post(EngineCommand command) const { return commands.send(std::move(command)); }
  // Every event waiting now, in arrival order, without blocking.
  std::vector<EngineEvent> drain();
};

struct EngineOptions {
  // Use the offline backend, as when the live runtime cannot be built (previews, tests).
  bool offline = false;
  // An extra trusted CA file for IMAP in addition to the TLS client configuration's roots
  // (tests and self-hosted servers). Empty: the platform configuration alone.
  std::string extra_ca_file;
};

class MailEngine {
 public:
  // Starts the worker and returns the handle. Fails only with "spawn mail engine worker".
  static Result<EngineHandle> start(EngineOptions options = {});
};

}  // namespace vemo::mail
