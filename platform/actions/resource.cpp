// Published resources and actions: builders, invocation checks and the JSON rendering of the tree.
#include "actions/resource.hpp"

#include <nlohmann/json.hpp>

#include "actions/schema_check.hpp"

namespace vemo::actions {

using nlohmann::json;

ActionParam::ActionParam(std::string name, std::string description, bool required)
    : name_(std::move(name)), description_(std::move(description)), required_(required) {}

// Stored as text and not parsed here; invoke and render_json parse it each time they need it.
ActionParam& ActionParam::with_schema(std::string schema_json) {
  schema_ = std::move(schema_json);
  return *this;
}

// Builders return *this so calls chain; apart from the constructor argument, this is the only
// setter of required_.
ActionParam& ActionParam::optional() {
  required_ = false;
  return *this;
}

ActionParam& ActionParam::with_input_summary(std::string summary) {
  input_summary_ = std::move(summary);
  return *this;
}

ActionContract& ActionContract::with_effects(std::vector<std::string> values) {
  effects = std::move(values);
  return *this;
}
ActionContract& ActionContract::touches(std::vector<std::string> addresses) {
  touched_resources = std::move(addresses);
  return *this;
}
ActionContract& ActionContract::with_tags(std::vector<std::string> values) {
  tags = std::move(values);
  return *this;
}
ActionContract& ActionContract::with_privacy(std::string value) {
  privacy_class = std::move(value);
  return *this;
}
// With a reason set, ActionSpec::invoke fails with this code and sentence before reading
// arguments, and is_available reports false.
ActionContract& ActionContract::unavailable_because(std::string reason, std::string message) {
  unavailable = Unavailability{std::move(reason), std::move(message)};
  return *this;
}

ActionSpec::ActionSpec(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}

ActionSpec& ActionSpec::destructive(bool value) {
  destructive_ = value;
  return *this;
}
ActionSpec& ActionSpec::with_contract(ActionContract contract) {
  contract_ = std::move(contract);
  return *this;
}
ActionSpec& ActionSpec::with_param(ActionParam param) {
  params_.push_back(std::move(param));
  return *this;
}
ActionSpec& ActionSpec::with_input_summary(std::string summary) {
  input_summary_ = std::move(summary);
  return *this;
}
ActionSpec& ActionSpec::with_handler(ActionHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<EncodedAction> ActionSpec::invoke(const ActionArgs& args) const {
  // Unavailability comes first, so an unavailable action refuses even well-formed arguments with
  // its own reason code.
  if (contract_.unavailable) return fail(contract_.unavailable->reason, contract_.unavailable->message);
  auto object = json::parse(args.json(), nullptr, false);
  // Text that is not a JSON object, unparsable text included, is refused here whatever the
  // parameters are.
  if (!object.is_object()) return fail("vemo.invalid_arguments", "arguments must be a JSON object");
  // Only declared parameters are checked; extra members in the arguments reach the handler
  // unchecked.
  for (const auto& param : params_) {
    auto it = object.find(param.name());
    // A null member counts as missing; a missing optional one is skipped without any schema check.
    if (it == object.end() || it->is_null()) {
      if (param.required()) return fail("vemo.invalid_arguments", "missing argument “" + param.name() + "”");
      continue;
    }
    // Without a schema the argument must be a JSON string, so 5 for a plain parameter is refused.
    if (param.schema().empty()) {
      if (!it->is_string()) return fail("vemo.invalid_arguments", "argument “" + param.name() + "” must be text");
      continue;
    }
    // The schema is parsed on every invocation, so a broken schema refuses each call with
    // vemo.invalid_schema.
    auto schema = json::parse(param.schema(), nullptr, false);
    if (schema.is_discarded()) {
      return fail("vemo.invalid_schema", "the schema of argument “" + param.name() + "” is not valid JSON");
    }
    // The quoted name starts the path that check_schema extends for nested values, as in “ids”[0].
    auto checked = detail::check_schema(*it, schema, "“" + param.name() + "”");
    if (!checked) return fail(std::move(checked).error());
  }
  // A missing handler is reported only after the arguments pass, so argument errors take
  // precedence.
  if (!handler_) return fail("vemo.not_invocable", "action “" + name_ + "” cannot be invoked");
  return handler_(args);
}

Resource::Resource(std::string address, std::string kind, std::string label)
    : address_(std::move(address)), kind_(std::move(kind)), label_(std::move(label)) {}

Resource& Resource::with_action(ActionSpec action) {
  actions_.push_back(std::move(action));
  return *this;
}

Resource& Resource::with_child(Resource child) {
  children_.push_back(std::move(child));
  return *this;
}

// Linear search; with duplicate names the first action added is found.
const ActionSpec* Resource::find_action(std::string_view name) const {
  for (const auto& action : actions_) {
    if (action.name() == name) return &action;
  }
  return nullptr;
}

// Checks itself before its children, depth first, so among duplicate addresses the first reached
// in that order wins; nullptr when none matches.
const Resource* Resource::find(std::string_view address) const {
  if (address_ == address) return this;
  for (const auto& child : children_) {
    if (const auto* found = child.find(address)) return found;
  }
  return nullptr;
}

namespace {

// Builds one resource's JSON and recurses into its children; the first broken schema anywhere
// aborts the whole rendering.
Result<json> render(const Resource& resource) {
  json actions = json::array();
  for (const auto& action : resource.actions()) {
    json params = json::array();
    for (const auto& param : action.params()) {
      json p = {{"name", param.name()}, {"description", param.description()}, {"required", param.required()}};
      if (!param.input_summary().empty()) p["input_summary"] = param.input_summary();
      if (!param.schema().empty()) {
        auto schema = json::parse(param.schema(), nullptr, false);
        if (schema.is_discarded()) {
          return fail("vemo.invalid_schema", "the schema of “" + action.name() + "” argument “" + param.name() +
                                                 "” is not valid JSON");
        }
        // The schema is embedded as parsed JSON, not as a quoted string.
        p["schema"] = std::move(schema);
      }
      params.push_back(std::move(p));
    }
    const auto& contract = action.contract();
    json c = {{"effects", contract.effects},
              {"touches", contract.touched_resources},
              {"tags", contract.tags},
              {"privacy", contract.privacy_class}};
    // "available" mirrors is_available; the "unavailable" object is added only when a reason is
    // set.
    json a = {{"name", action.name()},   {"label", action.label()},  {"destructive", action.is_destructive()},
              {"params", std::move(params)}, {"contract", std::move(c)}, {"available", action.is_available()}};
    if (!action.input_summary().empty()) a["input_summary"] = action.input_summary();
    if (contract.unavailable) {
      a["unavailable"] = {{"reason", contract.unavailable->reason}, {"message", contract.unavailable->message}};
    }
    actions.push_back(std::move(a));
  }
  json children = json::array();
  for (const auto& child : resource.children()) {
    auto rendered = render(child);
    // A child's error is passed up unchanged, so its message still names the action and argument
    // deep in the tree.
    if (!rendered) return rendered;
    children.push_back(std::move(*rendered));
  }
  return json{{"address", resource.address()},
              {"kind", resource.kind()},
              {"label", resource.label()},
              {"actions", std::move(actions)},
              {"children", std::move(children)}};
}

}  // namespace

Result<std::string> render_json(const Resource& root) {
  auto rendered = render(root);
  if (!rendered) return fail(std::move(rendered).error());
  // Replacing invalid UTF-8 keeps dump from throwing on labels or descriptions that are not valid
  // UTF-8.
  return rendered->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vemo::actions
