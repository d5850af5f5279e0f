// The command-line client of published actions (see action_client.hpp).
#include "actions/action_client.hpp"

#include <gio/gio.h>

#include <istream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "actions/action_bus.hpp"
#include "actions/invocation.hpp"

namespace vemo::actions {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxStandardInput = 16u << 20;

struct Failure {
  std::string message;
};

json string_list(GVariant* array) {
  json out = json::array();
  GVariantIter iter;
  const gchar* item = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &item)) out.push_back(item);
  return out;
}

class Client {
 public:
  explicit Client(std::string service) : service_(std::move(service)) {}
  ~Client() {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) g_object_unref(bus_);
  }

  std::optional<Failure> connect() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return take(error, "couldn’t connect to the session bus");
    return std::nullopt;
  }

  // Calls a method; the reply or the failure.
  GVariant* call(const char* method, GVariant* args, const GVariantType* reply_type, Failure* failure,
                 int timeout_ms = -1) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, service_.c_str(), kActionObjectPath, kActionInterface, method,
                                                  args, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) *failure = *take(error, "the call failed");
    return reply;
  }

  // Listens for OutcomeReady and for the service going away, before anything is invoked.
  void listen() {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kActionInterface, "OutcomeReady", kActionObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
          static_cast<Client*>(data)->signalled_ = true;
          (void)parameters;
        },
        this, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        bus_, service_.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Client*>(data)->vanished_ = true; }, this,
        nullptr);
  }

  // Waits for a signal (any: the outcome is asked for by token afterwards) or the service's end.
  bool wait() {
    signalled_ = false;
    while (!signalled_ && !vanished_) g_main_context_iteration(nullptr, TRUE);
    return signalled_;
  }

 private:
  static std::optional<Failure> take(GError* error, const char* fallback) {
    std::string message = error ? error->message : fallback;
    if (error) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      if (remote) {
        g_dbus_error_strip_remote_error(error);
        message = error->message;
        g_free(remote);
      }
      g_error_free(error);
    }
    return Failure{message};
  }

  std::string service_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  guint watch_ = 0;
  bool signalled_ = false;
  bool vanished_ = false;
};

int usage(std::ostream& err, const std::string& message) {
  err << json{{"error", message}}.dump() << "\n";
  return 2;
}

json outcome_json(GVariant* reply) {
  const gchar *state = nullptr, *code = nullptr, *message = nullptr;
  GVariant* resources = nullptr;
  g_variant_get(reply, "(&s&s&s@as)", &state, &code, &message, &resources);
  json out{{"state", state}, {"code", code}, {"message", message}, {"resources", string_list(resources)}};
  g_variant_unref(resources);
  return out;
}

}  // namespace

std::optional<Result<std::string>> hand_over_command_line(const std::string& bus_name,
                                                          const std::vector<std::string>& args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean running = FALSE;
  if (owner) {
    g_variant_get(owner, "(b)", &running);
    g_variant_unref(owner);
  }
  std::optional<Result<std::string>> result;
  if (running) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& arg : args) {
      if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr)) {
        g_variant_builder_clear(&builder);
        g_object_unref(bus);
        return Result<std::string>(fail(std::string("arguments must be UTF-8 text")));
      }
      g_variant_builder_add(&builder, "s", arg.c_str());
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), kApplicationObjectPath, kApplicationInterface,
                                                  "CommandLine", g_variant_new("(as)", &builder), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply) {
      const gchar* message = nullptr;
      g_variant_get(reply, "(&s)", &message);
      result = Result<std::string>(std::string(message));
      g_variant_unref(reply);
    } else {
      result = Result<std::string>(fail("couldn’t reach the running program: " + std::string(error ? error->message : "")));
      if (error) g_error_free(error);
    }
  }
  g_object_unref(bus);
  return result;
}

int run_action_client(const std::string& bus_name, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "usage: action list | describe ADDRESS | invoke ADDRESS ACTION [JSON|-] [--mode N]");
  for (const std::string& arg : args)
    if (!g_utf8_validate(arg.data(), static_cast<gssize>(arg.size()), nullptr))
      return usage(err, "arguments must be UTF-8 text");
  const std::string& command = args[0];
  Client client(bus_name);
  if (auto failed = client.connect()) return usage(err, failed->message);
  Failure failure;

  if (command == "list" && args.size() == 1) {
    GVariant* reply = client.call("ListResources", nullptr, G_VARIANT_TYPE("(s)"), &failure);
    if (!reply) return usage(err, failure.message);
    const gchar* tree = nullptr;
    g_variant_get(reply, "(&s)", &tree);
    out << json::parse(tree, nullptr, false).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    g_variant_unref(reply);
    return 0;
  }
  if (command == "describe" && args.size() == 2) {
    GVariant* reply = client.call("Describe", g_variant_new("(s)", args[1].c_str()), G_VARIANT_TYPE("(s)"), &failure);
    if (!reply) return usage(err, failure.message);
    const gchar* resource = nullptr;
    g_variant_get(reply, "(&s)", &resource);
    out << json::parse(resource, nullptr, false).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    g_variant_unref(reply);
    return 0;
  }
  if (command != "invoke" || args.size() < 3) {
    return usage(err, "usage: action list | describe ADDRESS | invoke ADDRESS ACTION [JSON|-] [--mode N]");
  }

  std::string arguments = "{}";
  std::optional<int> mode;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--mode" && i + 1 < args.size()) {
      const std::string& m = args[++i];
      if (m != "0" && m != "1" && m != "2") return usage(err, "the mode must be 0, 1 or 2");
      mode = m[0] - '0';
    } else if (args[i] == "-") {
      arguments.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (arguments.size() > kMaxStandardInput) return usage(err, "the arguments are too large");
      if (!g_utf8_validate(arguments.data(), static_cast<gssize>(arguments.size()), nullptr))
        return usage(err, "arguments must be UTF-8 text");
    } else {
      arguments = args[i];
    }
  }
  const InvocationToken token = InvocationToken::random();
  client.listen();
  auto invoke = [&](int m) -> GVariant* {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, token.bytes.data(), token.bytes.size(), 1);
    // No time limit: a destructive action waits for the user to answer.
    return client.call("Invoke",
                       g_variant_new("(sssy@ay)", args[1].c_str(), args[2].c_str(), arguments.c_str(),
                                     static_cast<guchar>(m), bytes),
                       G_VARIANT_TYPE("(ssas)"), &failure, G_MAXINT);
  };
  int used = mode.value_or(2);
  GVariant* reply = invoke(used);
  if (!reply) return usage(err, failure.message);
  const gchar* answer = nullptr;
  const gchar* message = nullptr;
  GVariant* resources = nullptr;
  g_variant_get(reply, "(&s&s@as)", &answer, &message, &resources);
  if (!mode && std::string(answer) == "declined") {
    g_variant_unref(resources);
    g_variant_unref(reply);
    used = 1;
    reply = invoke(used);
    if (!reply) return usage(err, failure.message);
    g_variant_get(reply, "(&s&s@as)", &answer, &message, &resources);
  }
  json result{{"answer", answer}, {"message", message}, {"resources", string_list(resources)}, {"mode", used}};
  g_variant_unref(resources);
  const std::string kind = answer;
  g_variant_unref(reply);
  int status = kind == "done" ? 0 : 1;
  if (kind == "pending") {
    result["token"] = token.to_hex();
    for (;;) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, token.bytes.data(), token.bytes.size(), 1);
      GVariant* taken = client.call("TakeOutcome", g_variant_new("(@ayb)", bytes, FALSE), G_VARIANT_TYPE("(sssas)"),
                                    &failure);
      if (!taken) return usage(err, failure.message);
      json outcome = outcome_json(taken);
      g_variant_unref(taken);
      if (outcome["state"] != "none") {
        status = outcome["state"] == "succeeded" ? 0 : 1;
        result["outcome"] = std::move(outcome);
        break;
      }
      if (!client.wait()) return usage(err, "the application quit before the outcome was ready");
    }
  }
  out << result.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return status;
}

}  // namespace vemo::actions
