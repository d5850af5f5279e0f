// The action host: records a typed action in the local document through the action registry.
// Dispatch failures are logged (warning "action dispatch failed", with the kind, the dispatching
// application and the error) and returned. Most callers ignore the result, since their own change
// stands either way; one that tells the user the change is kept (a saved draft) must check it.
#pragma once

#include "actions/action_registry.hpp"
#include "actions/encoded_action.hpp"

namespace vemo::actions::action_host {

class ActionHost {
 public:
  explicit ActionHost(const ActionRegistry& registry) : registry_(registry) {}

  Result<void> dispatch(qdoc::Document& document, const ActionContext& context, const EncodedAction& action) const;

  // Dispatches through ActionRegistry::shared().
  static Result<void> dispatch_with_context(qdoc::Document& document, const ActionContext& context,
                                    const EncodedAction& action);

 private:
  const ActionRegistry& registry_;
};

}  // namespace vemo::actions::action_host
