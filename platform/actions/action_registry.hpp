// The application's action registry: for each action kind ("mail.action"), how its JSON payload
// is decoded and applied to the local document.
//
//   registry.register_kind<MailAction>("mail.action", decode_mail_action, apply_mail_action);
//
// The launcher's App::action_registry_mut() hands out ActionRegistry::shared(), the registry the
// action host uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "actions/encoded_action.hpp"
#include "base/result.hpp"

namespace vemo::qdoc {
class Document;
}

namespace vemo::actions {

template <class Action>
using ActionDecoder = std::function<Result<Action>(std::string_view payload)>;
template <class Action>
using ActionApplier = std::function<Result<void>(const Action& action, qdoc::Document& document)>;

class ActionRegistry {
 public:
  using ErasedApplier = std::function<Result<void>(std::string_view payload, qdoc::Document& document)>;

  // Adds or replaces the kind's registration.
  template <class Action>
  void register_kind(std::string kind, ActionDecoder<Action> decode, ActionApplier<Action> apply) {
    register_erased(std::move(kind),
                    [decode = std::move(decode), apply = std::move(apply)](
                        std::string_view payload, qdoc::Document& document) -> Result<void> {
                      auto action = decode(payload);
                      if (!action) return fail(std::move(action).error());
                      return apply(*action, document);
                    });
  }
  void register_erased(std::string kind, ErasedApplier apply);

  bool contains(std::string_view kind) const;
  // Decodes and applies; an unknown kind, a payload that does not decode, or a failed
  // application is an error.
  Result<void> apply(const EncodedAction& action, qdoc::Document& document) const;

  // The process's registry, the one the application object exposes and the action host uses.
  static ActionRegistry& shared();

 private:
  std::map<std::string, ErasedApplier, std::less<>> kinds_;
};

}  // namespace vemo::actions
