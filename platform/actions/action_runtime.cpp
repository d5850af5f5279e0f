// Carrying an invocation from a published action to the document or the application.
#include "actions/action_runtime.hpp"

#include "base/log.hpp"

namespace vemo::actions {

InvocationAnswer ActionRuntime::invoke(const Resource& root, std::string_view resource_address,
                                       std::string_view action_name, const ActionArgs& args, AdmissionMode mode,
                                       const InvocationToken& token, qdoc::Document& document,
                                       InvocationTarget& target) const {
  const Resource* resource = root.find(resource_address);
  const ActionSpec* action = resource ? resource->find_action(action_name) : nullptr;
  // An unknown resource address or action name is Declined, not Refused.
  if (!action) return Declined{};
  auto encoded = action->invoke(args);
  if (!encoded) return Refused{encoded.error().message};
  // Kinds the registry does not know go to the application, with the encoded payload reparsed as
  // its arguments.
  if (!registry_.contains(encoded->kind)) {
    auto payload = ActionArgs::from_payload(encoded->payload);
    if (!payload) return Refused{"the action produced an unreadable request"};
    InvocationAnswer answer = target.invoke_with_admission(encoded->kind, *payload, mode, token);
    // Only an interactive invocation that the application declined gets a second try through
    // perform_now, and that answer replaces the first.
    if (mode == AdmissionMode::interactive && std::holds_alternative<Declined>(answer))
      answer = target.perform_now(encoded->kind, *payload, mode);
    return answer;
  }
  // Inspect mode stops before any document change, though the handler has already run to produce
  // the encoded action.
  if (mode == AdmissionMode::inspect) return Declined{};
  auto applied = registry_.apply(*encoded, document);
  if (!applied) {
    log::warn("action dispatch failed", {{"kind", encoded->kind}, {"error", applied.error().message}});
    return Refused{applied.error().message};
  }
  // The hook sees only changes that were applied successfully.
  if (applied_) applied_(*encoded);
  const auto& touched = action->contract().touched_resources;
  // With no touched resources in the contract, the invoked resource is reported: invoking on
  // "mail.mailbox" yields Done with just "mail.mailbox".
  return Done{touched.empty() ? std::vector<std::string>{std::string(resource_address)} : touched};
}

}  // namespace vemo::actions
