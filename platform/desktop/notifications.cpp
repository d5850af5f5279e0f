// The notification client: Notify calls, the ids the server gives back, and its ActionInvoked and
// NotificationClosed signals.
#include "desktop/notifications.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace vemo::desktop {
namespace {

// Serves as the bus name and also as the interface name in the calls and signal subscriptions
// below.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

// The Notifier owns State through a shared_ptr, while the D-Bus callbacks hold only weak pointers.
// A reply or signal that arrives after the Notifier is gone is therefore ignored.
struct Notifier::State {
  GDBusConnection* bus = nullptr;
  std::string app_name;
  std::string desktop_entry;
  bool markup = true;  // until the server says otherwise, its body is taken for markup
  // An id is added when a Notify reply brings it and removed by NotificationClosed; only ids
  // present here can become activations.
  std::map<guint32, std::string> shown;  // server id → key
  // Keys of notifications whose default action was invoked, held until take_activated.
  std::vector<std::string> activated;
  guint action_signal = 0;
  guint closed_signal = 0;

  // A State without a bus owns nothing. The signals are unsubscribed before the bus reference is
  // dropped, and each subscription's weak pointer is freed through forget.
  ~State() {
    if (!bus) return;
    g_dbus_connection_signal_unsubscribe(bus, action_signal);
    g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    g_object_unref(bus);
  }
};

namespace {

using StatePtr = std::weak_ptr<Notifier::State>;

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               gpointer data) {
  auto state = static_cast<StatePtr*>(data)->lock();
  if (!state) return;
  // The argument types are checked before reading, so a signal with unexpected arguments is
  // ignored. Of the actions, only "default" is recorded.
  if (std::string_view(member) == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto it = state->shown.find(id);
    if (it != state->shown.end() && std::string_view(action) == "default") state->activated.push_back(it->second);
  } else if (std::string_view(member) == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    state->shown.erase(id);
  }
}

// Destroy notify of each subscription; it frees the weak pointer handed over at subscribe time.
void forget(gpointer data) { delete static_cast<StatePtr*>(data); }

// Carries the key through the asynchronous Notify call until the server's id is known.
struct Pending {
  StatePtr state;
  std::string key;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership frees the Pending on every path, including a failed call.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  // A failed Notify is dropped without a report, and that notification can never be activated.
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (auto state = pending->state.lock()) state->shown[id] = std::move(pending->key);
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StatePtr> weak(static_cast<StatePtr*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  // Starts false, so only a server that lists body-markup gets escaped text. If the call fails,
  // markup keeps its initial value of true.
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  if (auto state = weak->lock()) state->markup = markup;
}

}  // namespace

std::unique_ptr<Notifier> Notifier::connect(std::string app_name, std::string desktop_entry) {
  // Without a session bus GLib would try to start one (autolaunch); there is then nobody to tell.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Goes on only when a session bus address is set or XDG_RUNTIME_DIR/bus exists. Otherwise it
  // answers nullptr, just as for a failed connection.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
      !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus")))
    return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // The window outlives a session bus that goes away; it then only stops announcing mail.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::unique_ptr<Notifier> notifier(new Notifier());
  auto state = std::make_shared<State>();
  state->bus = bus;
  state->app_name = std::move(app_name);
  state->desktop_entry = std::move(desktop_entry);
  for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
    guint& slot = std::string_view(member) == "ActionInvoked" ? state->action_signal : state->closed_signal;
    // Each subscription gets its own heap weak pointer, which forget frees when the subscription
    // ends.
    slot = g_dbus_connection_signal_subscribe(bus, kName, kName, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_signal, new StatePtr(state), forget);
  }
  // NO_AUTO_START keeps a server that is not running from being started just to answer this call.
  g_dbus_connection_call(bus, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_capabilities, new StatePtr(state));
  notifier->state_ = std::move(state);
  return notifier;
}

Notifier::~Notifier() = default;

void Notifier::notify(std::string key, const std::string& summary, const std::string& body) {
  std::string text = body;
  // The body is escaped so that characters such as < and & in mail text show literally on a server
  // that reads markup.
  if (state_->markup) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    text = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(state_->desktop_entry.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("email.arrived"));
  // Replaces id 0 asks for a new notification each time, the icon is empty, and an expiry of -1
  // leaves the timeout to the server.
  GVariant* parameters = g_variant_new("(susss@as@a{sv}i)", state_->app_name.c_str(), 0u, "", summary.c_str(),
                                       text.c_str(), g_variant_builder_end(&actions), g_variant_builder_end(&hints), -1);
  g_dbus_connection_call(state_->bus, kName, kPath, kName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, new Pending{state_, std::move(key)});
}

// Hands over the activated keys and leaves the list empty, so each activation is returned once.
std::vector<std::string> Notifier::take_activated() {
  std::vector<std::string> out;
  out.swap(state_->activated);
  return out;
}

}  // namespace vemo::desktop
