// What a published action produces and how a dispatch names its sender.
#pragma once

#include <string>

namespace vemo::actions {

// A typed action in transport form: its kind ("mail.action", "mail.operation", …) and the
// action's JSON text.
struct EncodedAction {
  std::string kind;
  std::string payload;
  bool operator==(const EncodedAction&) const = default;
};

// Who dispatches: the application's reverse-domain action identifier and its display name.
struct ActionContext {
  std::string action_id;
  std::string display_name;
};

}  // namespace vemo::actions
