// Publishing the application's actions on the session bus, so other programs of the desktop can
// discover and invoke them. Object /org/vemo/Actions, interface org.vemo.Actions1:
//
//   ListResources() -> (s tree)                       the resource tree as JSON (render_json)
//   Invoke(s resource, s action, s arguments, y mode, ay token)
//       -> (s answer, s message, as resources)        answer: declined | refused | done | pending
//   TakeOutcome(ay token, b cancel)
//       -> (s state, s code, s message, as resources) state: none | succeeded | failed | cancelled
//
// `arguments` is a JSON object ("" counts as {}), `mode` 0–2 and `token` 16 bytes. Calls are
// handled on the thread that opened the bus (the UI thread), from the GLib default main context,
// which the toolkit's loop iterates.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "actions/action_registry.hpp"
#include "actions/action_runtime.hpp"
#include "base/result.hpp"

namespace vemo::actions {

struct ActionBusHandlers {
  std::function<Resource()> resources;            // the current tree, rebuilt per call
  std::function<qdoc::Document*()> document;      // the local document; null while none is open
  InvocationTarget* target = nullptr;             // the application object
};

inline constexpr const char* kActionObjectPath = "/org/vemo/Actions";
inline constexpr const char* kActionInterface = "org.vemo.Actions1";

class ActionBus {
 public:
  // Connects to `address` (empty: the user's session bus), exports the object and, when
  // `bus_name` is not empty, owns that well-known name (an error when another process has it).
  static Result<std::unique_ptr<ActionBus>> open(const std::string& address, const std::string& bus_name,
                                                 const ActionRegistry& registry, ActionBusHandlers handlers);
  ~ActionBus();
  ActionBus(const ActionBus&) = delete;
  ActionBus& operator=(const ActionBus&) = delete;

  // The connection's unique name (":1.42").
  std::string unique_name() const;

  struct Impl;

 private:
  explicit ActionBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::actions
