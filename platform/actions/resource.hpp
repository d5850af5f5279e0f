// Publishing: the typed resources an application offers, their actions, parameters with JSON
// Schemas, and availability contracts.
//
//   Resource("mail.mailbox", "mail.mailbox", "Mailbox")
//       .with_action(ActionSpec("purge-trashed-messages", "Delete trashed messages permanently")
//                        .destructive()
//                        .with_param(ActionParam("ids", "Stable ids …").with_schema(kIdsSchema))
//                        .with_handler(purge_handler));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/encoded_action.hpp"
#include "actions/invocation.hpp"
#include "base/result.hpp"

namespace vemo::actions {

class ActionParam {
 public:
  ActionParam(std::string name, std::string description, bool required = true);

  // A JSON Schema for the argument, as JSON text. Checked for being JSON when the resource tree is
  // rendered (render_json reports a broken schema as an error).
  ActionParam& with_schema(std::string schema_json);
  ActionParam& optional();
  ActionParam& with_input_summary(std::string summary);  // "message ids…", "folder name…"

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  bool required() const { return required_; }
  const std::string& schema() const { return schema_; }  // empty: a plain text argument
  const std::string& input_summary() const { return input_summary_; }

 private:
  std::string name_;
  std::string description_;
  bool required_;
  std::string schema_;
  std::string input_summary_;
};

struct Unavailability {
  std::string reason;   // a stable code such as "account_offline"
  std::string message;  // one user-facing sentence
};

// What invoking an action does and when it cannot be invoked.
struct ActionContract {
  std::vector<std::string> effects;            // "network", "mail", "file-save" …
  std::vector<std::string> touched_resources;  // addresses
  std::vector<std::string> tags;
  std::string privacy_class;                   // "device-local-sensitive" …
  std::optional<Unavailability> unavailable;

  ActionContract& with_effects(std::vector<std::string> values);
  ActionContract& touches(std::vector<std::string> addresses);
  ActionContract& with_tags(std::vector<std::string> values);
  ActionContract& with_privacy(std::string value);
  ActionContract& unavailable_because(std::string reason, std::string message);
};

// Turns decoded arguments into the action to carry out; an error refuses the invocation.
using ActionHandler = std::function<Result<EncodedAction>(const ActionArgs& args)>;

class ActionSpec {
 public:
  ActionSpec(std::string name, std::string label);

  ActionSpec& destructive(bool value = true);
  ActionSpec& with_contract(ActionContract contract);
  ActionSpec& with_param(ActionParam param);
  ActionSpec& with_input_summary(std::string summary);  // "message ids…"
  ActionSpec& with_handler(ActionHandler handler);

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  bool is_destructive() const { return destructive_; }
  const ActionContract& contract() const { return contract_; }
  const std::vector<ActionParam>& params() const { return params_; }
  const std::string& input_summary() const { return input_summary_; }
  bool is_available() const { return !contract_.unavailable.has_value(); }

  // Checks availability and required arguments, then runs the handler.
  Result<EncodedAction> invoke(const ActionArgs& args) const;

 private:
  std::string name_;
  std::string label_;
  bool destructive_ = false;
  ActionContract contract_;
  std::vector<ActionParam> params_;
  std::string input_summary_;
  ActionHandler handler_;
};

class Resource {
 public:
  Resource(std::string address, std::string kind, std::string label);

  Resource& with_action(ActionSpec action);
  Resource& with_child(Resource child);

  const std::string& address() const { return address_; }
  const std::string& kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::vector<ActionSpec>& actions() const { return actions_; }
  const std::vector<Resource>& children() const { return children_; }

  const ActionSpec* find_action(std::string_view name) const;
  // This resource or the first descendant (depth first) with the address.
  const Resource* find(std::string_view address) const;

 private:
  std::string address_;
  std::string kind_;
  std::string label_;
  std::vector<ActionSpec> actions_;
  std::vector<Resource> children_;
};

// The tree as JSON text (address, kind, label, actions with params, schemas and contracts,
// children), as the runtime publishes it. A parameter schema that is not JSON is an error.
Result<std::string> render_json(const Resource& root);

}  // namespace vemo::actions
