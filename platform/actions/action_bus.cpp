// The session-bus face of the action runtime (see action_bus.hpp).
#include "actions/action_bus.hpp"

#include <gio/gio.h>

#include <cstring>
#include <map>

#include "base/log.hpp"

namespace vemo::actions {

namespace {

// interfaces[0] (Actions1) and interfaces[1] (Application1) are taken by position in open(), so
// this order must stay.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.vemo.Actions1">
    <method name="ListResources"><arg type="s" name="tree" direction="out"/></method>
    <method name="Describe">
      <arg type="s" name="resource" direction="in"/><arg type="s" name="description" direction="out"/>
    </method>
    <method name="Invoke">
      <arg type="s" name="resource" direction="in"/><arg type="s" name="action" direction="in"/>
      <arg type="s" name="arguments" direction="in"/><arg type="y" name="mode" direction="in"/>
      <arg type="ay" name="token" direction="in"/>
      <arg type="s" name="answer" direction="out"/><arg type="s" name="message" direction="out"/>
      <arg type="as" name="resources" direction="out"/>
    </method>
    <method name="TakeOutcome">
      <arg type="ay" name="token" direction="in"/><arg type="b" name="cancel" direction="in"/>
      <arg type="s" name="state" direction="out"/><arg type="s" name="code" direction="out"/>
      <arg type="s" name="message" direction="out"/><arg type="as" name="resources" direction="out"/>
    </method>
    <signal name="OutcomeReady"><arg type="ay" name="token"/></signal>
  </interface>
  <interface name="org.vemo.Application1">
    <method name="CommandLine">
      <arg type="as" name="arguments" direction="in"/><arg type="s" name="message" direction="out"/>
    </method>
  </interface>
</node>)";

// Returns a floating "as" value that the "@as" in the reply's g_variant_new takes over.
GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

// Elements of size 1, so size is a byte count; any length but 16, empty included, gives no token.
std::optional<InvocationToken> token_from(GVariant* bytes) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, 1);
  if (size != 16) return std::nullopt;
  InvocationToken token;
  std::memcpy(token.bytes.data(), data, 16);
  return token;
}

}  // namespace

// Owns the connection, the parsed interfaces, the registrations and the name; both objects get a
// raw Impl* as user data, so it unregisters them in its destructor before it is gone.
struct ActionBus::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint application_registration = 0;
  std::string owned_name;
  const ActionRegistry* registry = nullptr;
  ActionBusHandlers handlers;
  // Who invoked each pending invocation: only that caller hears of its outcome and may take it.
  std::map<InvocationToken, std::string> pending_callers;
  // The invocation waiting for the user's confirmation (at most one), and a flag its answer checks
  // so that an answer after the bus closed does nothing.
  GDBusMethodInvocation* awaiting = nullptr;
  // Confirmation callbacks hold only a weak_ptr to this flag and check it before touching the
  // Impl.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // The flag is cleared first so a confirmation answered later does nothing; a call still waiting
  // gets an error reply, then the extra reference taken in invoke() is dropped. The ReleaseName
  // reply, or its failure after 2000 ms, is ignored.
  ~Impl() {
    *alive = false;
    if (awaiting) {
      g_dbus_method_invocation_return_dbus_error(awaiting, "org.vemo.Actions1.Error.Failed",
                                                 "the application closed before the action was confirmed");
      g_object_unref(awaiting);
    }
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (application_registration) g_dbus_connection_unregister_object(bus, application_registration);
    if (bus && !owned_name.empty()) {
      GVariant* released = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "ReleaseName",
                                                       g_variant_new("(s)", owned_name.c_str()), nullptr,
                                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (released) g_variant_unref(released);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // A resolve handler is preferred; otherwise the whole tree is built and searched, and the match
  // is copied out.
  std::optional<Resource> resolve(std::string_view address) const {
    if (handlers.resolve) return handlers.resolve(address);
    if (!handlers.resources) return std::nullopt;
    Resource root = handlers.resources();
    if (const Resource* found = root.find(address)) return *found;
    return std::nullopt;
  }

  // The address is resolved again here, so a resource gone while the user was confirming gives
  // Declined.
  InvocationAnswer run(const std::string& address, const std::string& action, const ActionArgs& args,
                       AdmissionMode mode, const InvocationToken& token) {
    qdoc::Document* document = handlers.document ? handlers.document() : nullptr;
    if (!document || !handlers.target) return Refused{"the application is not ready for actions"};
    auto resource = resolve(address);
    if (!resource) return Declined{};
    return ActionRuntime(*registry, handlers.applied)
        .invoke(*resource, address, action, args, mode, token, *document, *handlers.target);
  }

  // Maps the answer to (kind, message, touched); Declined keeps the default "declined" with empty
  // fields. Only Pending records the sender, as an empty string when the call has none.
  void answer(GDBusMethodInvocation* invocation, const InvocationAnswer& answer, const InvocationToken& token) {
    std::string kind = "declined", message;
    std::vector<std::string> touched;
    if (auto* refused = std::get_if<Refused>(&answer)) {
      kind = "refused";
      message = refused->message;
    } else if (auto* done = std::get_if<Done>(&answer)) {
      kind = "done";
      touched = done->touched_resources;
    } else if (std::holds_alternative<Pending>(answer)) {
      kind = "pending";
      pending_callers[token] = g_dbus_method_invocation_get_sender(invocation) ? g_dbus_method_invocation_get_sender(invocation) : "";
    }
    // Returning a value uses up the caller's reference to the invocation.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ss@as)", kind.c_str(), message.c_str(), string_array(touched)));
  }

  void invoke(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar* resource = nullptr;
    const gchar* action_name = nullptr;
    const gchar* arguments = nullptr;
    guchar mode = 0;
    GVariant* token_bytes = nullptr;
    // The &s strings borrow from parameters and live only during this call; @ay yields a new
    // reference, dropped once the token is copied.
    g_variant_get(parameters, "(&s&s&sy@ay)", &resource, &action_name, &arguments, &mode, &token_bytes);
    auto token = token_from(token_bytes);
    g_variant_unref(token_bytes);
    auto admission = admission_from_int(mode);
    // Without a valid token there is nothing to answer by, so the call gets a D-Bus error instead.
    if (!token || !admission) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "the token must be 16 bytes and the mode 0, 1 or 2");
      return;
    }
    if (std::strlen(arguments) > kMaxArgumentBytes) {
      answer(invocation, Refused{"the arguments are larger than 1 MB"}, *token);
      return;
    }
    // An empty arguments string means no arguments, parsed as "{}".
    auto args = ActionArgs::from_json(*arguments ? arguments : "{}");
    if (!args) {
      answer(invocation, Refused{args.error().message}, *token);
      return;
    }
    auto target = resolve(resource);
    if (!target) {
      answer(invocation, Refused{"no resource has this address"}, *token);
      return;
    }
    const ActionSpec* action = target->find_action(action_name);
    if (!action) {
      answer(invocation, Refused{"this resource has no such action"}, *token);
      return;
    }
    // Confirmation is asked only for destructive actions, only when a confirm handler exists and
    // never in inspect mode; all other calls run at once below.
    if (action->is_destructive() && handlers.confirm && *admission != AdmissionMode::inspect) {
      // Nothing is asked for an invocation that would be refused anyway.
      auto checked = action->invoke(*args);
      if (!checked) {
        answer(invocation, Refused{checked.error().message}, *token);
        return;
      }
      // At most one call waits for the user; a second destructive call is refused while one is
      // pending.
      if (awaiting) {
        answer(invocation, Refused{"another action is waiting for the user’s confirmation"}, *token);
        return;
      }
      // The extra reference keeps the invocation alive after handle() returns, until the callback
      // or the destructor answers it.
      awaiting = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
      ConfirmationRequest request{target->label(), action->label(),
                                  g_dbus_method_invocation_get_sender(invocation) ? g_dbus_method_invocation_get_sender(invocation) : ""};
      std::weak_ptr<bool> still = alive;
      // Address, name, args and token are copied because the strings borrowed from parameters end
      // with this call.
      handlers.confirm(std::move(request), [this, still, address = std::string(resource), name = std::string(action_name),
                                            args = *args, mode = *admission, token = *token](bool confirmed) {
        auto live = still.lock();
        // The awaiting check stops a second call of the callback, since the first clears awaiting.
        if (!live || !*live || !awaiting) return;
        GDBusMethodInvocation* waiting = awaiting;
        awaiting = nullptr;
        // A refusal by the user answers with kDeclinedByUser; a confirmation runs the action as if
        // no question had been asked.
        answer(waiting, confirmed ? run(address, name, args, mode, token) : InvocationAnswer{Refused{kDeclinedByUser}},
               token);
        g_object_unref(waiting);
      });
      return;
    }
    answer(invocation, run(resource, action_name, *args, *admission, *token), *token);
  }

  void take_outcome(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* token_bytes = nullptr;
    gboolean cancel = FALSE;
    g_variant_get(parameters, "(@ayb)", &token_bytes, &cancel);
    auto token = token_from(token_bytes);
    g_variant_unref(token_bytes);
    if (!token) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "the token must be 16 bytes");
      return;
    }
    std::optional<InvocationOutcome> outcome;
    // Only the caller recorded when the answer was pending may take the outcome; anyone else gets
    // "none", the same as for an unknown token.
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    auto caller = pending_callers.find(*token);
    const bool owner = caller != pending_callers.end() && caller->second == (sender ? sender : "");
    if (handlers.target && owner) outcome = handlers.target->take_outcome(*token, cancel);
    // The entry stays until an outcome is handed over, so asking before it is ready can be
    // repeated.
    if (outcome) pending_callers.erase(*token);
    std::string state = "none", code, message;
    std::vector<std::string> touched;
    if (outcome) {
      if (auto* ok = std::get_if<OutcomeSucceeded>(&outcome->result)) {
        state = "succeeded";
        touched = ok->touched_resources;
      } else if (auto* failed = std::get_if<OutcomeFailed>(&outcome->result)) {
        state = "failed";
        code = failed->code;
        message = failed->message;
      } else if (auto* cancelled = std::get_if<OutcomeCancelled>(&outcome->result)) {
        state = "cancelled";
        message = cancelled->message;
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(sss@as)", state.c_str(), code.c_str(),
                                                                    message.c_str(), string_array(touched)));
  }

  void handle(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    std::string name = method;
    // Refused by size before a byte of it is read: only Invoke's arguments may be long.
    const gsize limit = name == "Invoke" ? kMaxArgumentBytes + kMaxCallBytes : kMaxCallBytes;
    if (g_variant_get_size(parameters) > limit) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                 "the call's arguments are too large");
      return;
    }
    if (name == "ListResources") {
      // With no resources handler the tree is an empty JSON object.
      auto tree = handlers.resources ? render_json(handlers.resources()) : Result<std::string>(std::string("{}"));
      if (!tree) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.vemo.Actions1.Error.Failed",
                                                   tree.error().message.c_str());
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", tree->c_str()));
    } else if (name == "Describe") {
      const gchar* address = nullptr;
      g_variant_get(parameters, "(&s)", &address);
      auto resource = resolve(address);
      auto rendered = resource ? render_json(*resource) : Result<std::string>(fail(std::string("no such resource")));
      if (!rendered) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.vemo.Actions1.Error.UnknownResource",
                                                   rendered.error().message.c_str());
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", rendered->c_str()));
    } else if (name == "Invoke") {
      invoke(parameters, invocation);
    } else if (name == "TakeOutcome") {
      take_outcome(parameters, invocation);
    } else if (name == "CommandLine" && handlers.command_line) {
      std::vector<std::string> arguments;
      GVariantIter* iter = nullptr;
      const gchar* item = nullptr;
      // The iterator comes from g_variant_get and is freed with g_variant_iter_free; each &s item
      // borrows from parameters.
      g_variant_get(parameters, "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &item)) arguments.emplace_back(item);
      g_variant_iter_free(iter);
      const std::string message = handlers.command_line(arguments);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", message.c_str()));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // One handler serves both registered objects and dispatches by method name alone, ignoring
  // object path and interface.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<Impl*>(data)->handle(method, parameters, invocation);
  }
};

ActionBus::ActionBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActionBus::~ActionBus() = default;

std::string ActionBus::unique_name() const { return g_dbus_connection_get_unique_name(impl_->bus); }

GDBusConnection* ActionBus::connection() const { return impl_->bus; }

// The signal is sent only to the recorded caller's bus name, not broadcast; nothing is sent
// without a pending caller or for an empty sender. The entry is left for TakeOutcome to remove.
void ActionBus::announce_outcome(const InvocationToken& token) {
  auto caller = impl_->pending_callers.find(token);
  if (caller == impl_->pending_callers.end() || caller->second.empty()) return;
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, token.bytes.data(), token.bytes.size(), 1);
  g_dbus_connection_emit_signal(impl_->bus, caller->second.c_str(), kActionObjectPath, kActionInterface, "OutcomeReady",
                                g_variant_new("(@ay)", bytes), nullptr);
}

// An empty address uses the shared session bus; otherwise a private connection is made, with the
// message-bus flag so that RequestName can be called. On each early failure the Impl's destructor
// undoes what was already set up.
Result<std::unique_ptr<ActionBus>> ActionBus::open(const std::string& address, const std::string& bus_name,
                                                   const ActionRegistry& registry, ActionBusHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->registry = &registry;
  impl->handlers = std::move(handlers);
  GError* error = nullptr;
  if (address.empty()) {
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    impl->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!impl->bus) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("vemo.bus_unavailable", "couldn’t connect to the session bus to publish actions: " + message);
  }
  // Closing the bus must not end the process.
  g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The same table serves both objects; the Impl goes in as user data with no destroy function, as
  // the Impl keeps its own lifetime.
  static const GDBusInterfaceVTable kVtable = {&Impl::on_call, nullptr, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->bus, kActionObjectPath, impl->node->interfaces[0],
                                                         &kVtable, impl.get(), nullptr, &error);
  if (!impl->registration) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("vemo.bus_unavailable", "couldn’t publish actions: " + message);
  }
  if (impl->handlers.command_line) {
    impl->application_registration = g_dbus_connection_register_object(
        impl->bus, kApplicationObjectPath, impl->node->interfaces[1], &kVtable, impl.get(), nullptr, &error);
    if (!impl->application_registration) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("vemo.bus_unavailable", "couldn’t publish the application: " + message);
    }
  }
  if (!bus_name.empty()) {
    // DO_NOT_QUEUE (4): a second instance learns at once that the name is taken.
    GVariant* reply = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    } else {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("vemo.bus_unavailable", "couldn’t publish actions as " + bus_name + ": " + message);
    }
    // Any other reply, such as 3 (the name exists and isn't queued), means the name belongs to
    // someone else.
    if (result != 1 && result != 4) {  // primary owner, or already the owner
      return fail("vemo.bus_name_taken", "another program already publishes actions as " + bus_name);
    }
    // Recorded only once the name is held, so the destructor releases only a name this bus owns.
    impl->owned_name = bus_name;
  }
  // new rather than make_unique, because the constructor is private.
  return std::unique_ptr<ActionBus>(new ActionBus(std::move(impl)));
}

}  // namespace vemo::actions
