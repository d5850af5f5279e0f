// Helpers shared by the engine tests: waiting for the events of one command.
#pragma once

#include <chrono>
#include <stdexcept>
#include <vector>

#include "engine/mail_engine.hpp"

namespace vemo::mail::testing {

// Blocks until the Finished of `id` arrives (or the timeout) and returns every event of that
// command in arrival order; events of other commands are appended to `others` when given.
inline std::vector<EngineEvent> events_until_finished(EngineHandle& engine, const Uuid& id,
                                                      std::chrono::seconds timeout = std::chrono::seconds(60),
                                                      std::vector<EngineEvent>* others = nullptr) {
  std::vector<EngineEvent> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = engine.events.recv_for(std::chrono::milliseconds(50));
    if (r.status == RecvStatus::closed) break;
    if (r.status != RecvStatus::value) continue;
    if (r.value->request_id() != id) {
      if (others) others->push_back(std::move(*r.value));
      continue;
    }
    bool finished = std::holds_alternative<EngineEvent::Finished>(r.value->value);
    out.push_back(std::move(*r.value));
    if (finished) return out;
  }
  throw std::runtime_error("no Finished event in time");
}

// The Failed event's message, or "" when the command did not fail.
inline std::string failure_of(const std::vector<EngineEvent>& events) {
  for (const auto& e : events)
    if (auto* f = std::get_if<EngineEvent::Failed>(&e.value)) return f->message;
  return "";
}

}  // namespace vemo::mail::testing
