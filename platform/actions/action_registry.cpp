// The registry of action kinds and the action host that dispatches through it.
#include "actions/action_registry.hpp"

#include "actions/action_host.hpp"
#include "base/log.hpp"

namespace vemo::actions {

// Assigning through the subscript means registering a kind a second time replaces its earlier
// applier.
void ActionRegistry::register_erased(std::string kind, ErasedApplier apply) {
  kinds_[std::move(kind)] = std::move(apply);
}

// The map's transparent comparator lets a string_view be looked up without first building a
// std::string.
bool ActionRegistry::contains(std::string_view kind) const { return kinds_.find(kind) != kinds_.end(); }

Result<void> ActionRegistry::apply(const EncodedAction& action, qdoc::Document& document) const {
  auto it = kinds_.find(action.kind);
  // An unregistered kind is an error here, so ActionRuntime::invoke checks contains first and
  // routes other kinds to the application.
  if (it == kinds_.end()) return fail("vemo.unknown_action_kind", "no action kind “" + action.kind + "” is registered");
  return it->second(action.payload, document);
}

ActionRegistry& ActionRegistry::shared() {
  // A function-local static, built on the first call and shared by every later caller in the
  // process.
  static ActionRegistry registry;
  return registry;
}

namespace action_host {

Result<void> ActionHost::dispatch(qdoc::Document& document, const ActionContext& context, const EncodedAction& action) const {
  auto applied = registry_.apply(action, document);
  if (!applied) {
    // The payload is not logged: a draft action carries message text.
    log::warn("action dispatch failed", {{"kind", action.kind},
                                          {"application", context.action_id},
                                          {"application_name", context.display_name},
                                          {"error", applied.error().message}});
  }
  return applied;
}

Result<void> ActionHost::dispatch_with_context(qdoc::Document& document, const ActionContext& context,
                                               const EncodedAction& action) {
  // Each call builds a short-lived host over the shared registry, so the kinds registered there
  // are the ones dispatched.
  return ActionHost(ActionRegistry::shared()).dispatch(document, context, action);
}

}  // namespace action_host

}  // namespace vemo::actions
