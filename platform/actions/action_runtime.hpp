// The action runtime's invocation path: another program invokes an action of a published
// resource; the action's handler turns the arguments into an EncodedAction; a kind the registry
// knows ("mail.action") is applied to the local document at once, and any other kind
// ("mail.operation") is handed to the application as an invocation, with the payload as its
// arguments. Pending invocations report later through take_outcome.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "actions/action_registry.hpp"
#include "actions/invocation.hpp"
#include "actions/resource.hpp"

namespace vemo::actions {

// What the application object offers the runtime (its invocation entry points).
class InvocationTarget {
 public:
  virtual ~InvocationTarget() = default;
  // `address` is the encoded action's kind, `args` its payload.
  virtual InvocationAnswer invoke_with_admission(std::string_view address, const ActionArgs& args,
                                                 AdmissionMode mode, const InvocationToken& token) = 0;
  // The outcome of a pending invocation once it is ready (or, with `cancel`, its cancellation).
  virtual std::optional<InvocationOutcome> take_outcome(const InvocationToken& token, bool cancel) = 0;
  // Carries the request out at once in `mode` when the application does that: Done when performed,
  // Declined when not, Refused with the reason. Asked only after invoke_with_admission declined an
  // interactive invocation.
  virtual InvocationAnswer perform_now(std::string_view /*address*/, const ActionArgs& /*args*/, AdmissionMode /*mode*/) {
    return Declined{};
  }
};

// Called after a document change of an invocation was applied (the application replays it).
using AppliedHook = std::function<void(const EncodedAction& action)>;

class ActionRuntime {
 public:
  explicit ActionRuntime(const ActionRegistry& registry, AppliedHook applied = {})
      : registry_(registry), applied_(std::move(applied)) {}

  // Declined when the resource or action does not exist or the mode only inspects; Refused with
  // the sentence of an unavailable action, invalid arguments, a handler failure or a failed
  // document change; Done (naming the resource, or the contract's touched resources) for an
  // applied document change; otherwise the application's answer (for an interactive invocation the
  // application declined, what it performs at once).
  InvocationAnswer invoke(const Resource& root, std::string_view resource_address, std::string_view action_name,
                          const ActionArgs& args, AdmissionMode mode, const InvocationToken& token,
                          qdoc::Document& document, InvocationTarget& target) const;

 private:
  const ActionRegistry& registry_;
  AppliedHook applied_;
};

}  // namespace vemo::actions
