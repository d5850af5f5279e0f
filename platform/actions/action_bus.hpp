// Publishing the application's actions on the session bus, so other programs of the desktop can
// discover and invoke them. Object /org/vemo/Actions, interface org.vemo.Actions1:
//
//   ListResources() -> (s tree)                       the resource tree as JSON (render_json)
//   Describe(s resource) -> (s resource)              one resource as JSON; an error when unknown
//   Invoke(s resource, s action, s arguments, y mode, ay token)
//       -> (s answer, s message, as resources)        answer: declined | refused | done | pending
//   TakeOutcome(ay token, b cancel)
//       -> (s state, s code, s message, as resources) state: none | succeeded | failed | cancelled
//   signal OutcomeReady(ay token)                     a pending invocation's outcome can be taken
//
// `arguments` is a JSON object ("" counts as {}) of at most kMaxArgumentBytes, `mode` 0–2 and
// `token` 16 bytes. A destructive action is answered only once the user confirmed it (refused when
// they do not). Calls are handled on the thread that opened the bus (the UI thread), from the GLib
// default main context, which the toolkit's loop iterates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_registry.hpp"
#include "actions/action_runtime.hpp"
#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vemo::actions {

// What the user is asked before a destructive action invoked by another program runs.
struct ConfirmationRequest {
  std::string resource_label;
  std::string action_label;
  std::string caller;  // the calling connection's bus name
};
// Answers a confirmation once: true to go on, false to refuse.
using ConfirmationAnswer = std::function<void(bool confirmed)>;

struct ActionBusHandlers {
  std::function<Resource()> resources;            // the current tree, rebuilt per call
  // One resource by address, also one the tree does not list; empty: looked up in the tree.
  std::function<std::optional<Resource>(std::string_view)> resolve;
  std::function<qdoc::Document*()> document;      // the local document; null while none is open
  InvocationTarget* target = nullptr;             // the application object
  // Asks the user about a destructive action; empty: destructive actions run unasked. The answer
  // may come later, from the same thread.
  std::function<void(ConfirmationRequest, ConfirmationAnswer)> confirm;
  AppliedHook applied;                            // after a document change was applied
  // A later start of the program hands its command line over (org.vemo.Application1 at
  // /org/vemo/Application, CommandLine(as arguments) -> (s message)); the answer is shown by the
  // caller. Empty: that interface is not exported.
  std::function<std::string(const std::vector<std::string>& arguments)> command_line;
};

inline constexpr std::size_t kMaxArgumentBytes = 1u << 20;
// What any call's arguments may take besides Invoke's JSON (addresses, names, a command line);
// a larger call is refused unread.
inline constexpr std::size_t kMaxCallBytes = 64u << 10;
inline constexpr const char* kDeclinedByUser = "the user declined this action";

inline constexpr const char* kActionObjectPath = "/org/vemo/Actions";
inline constexpr const char* kActionInterface = "org.vemo.Actions1";
inline constexpr const char* kApplicationObjectPath = "/org/vemo/Application";
inline constexpr const char* kApplicationInterface = "org.vemo.Application1";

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
  // The connection itself, for other objects the application exports beside the actions.
  GDBusConnection* connection() const;
  // Tells callers that the outcome for `token` can be taken (the OutcomeReady signal).
  void announce_outcome(const InvocationToken& token);

  struct Impl;

 private:
  explicit ActionBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::actions
