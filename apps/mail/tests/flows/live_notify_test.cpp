// New-mail notifications of the live window on a private session bus, against a notification
// server of our own that owns org.freedesktop.Notifications and records every Notify call.
#include <gio/gio.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "live_app_fixture.hpp"
#include "portal_peer.hpp"

namespace vemo::mail {
namespace {

// The notification server: answers Notify with increasing ids and records the calls; `invoke`
// emits ActionInvoked for an id as a click on the notification does.
class NotificationServer {
 public:
  // One recorded Notify call; the icon, replaced id, hints and timeout are read in on_call but not
  // kept.
  struct Call {
    std::string app_name, summary, body;
    std::vector<std::string> actions;
  };

  explicit NotificationServer(const std::string& address) {
    GError* error = nullptr;
    // The flags make this a client connection to a message bus at the private bus's address, which
    // RequestName below needs.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(bus_, nullptr) << (error ? error->message : "");
    // Declares only Notify and GetCapabilities, so on_call can treat any method other than
    // GetCapabilities as Notify.
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
        "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "</interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Only method calls are handled; there are no property getters or setters.
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
    // `this` is the user data passed to on_call, so the object must stay alive while registered,
    // which the fixture's member lifetime ensures.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    // A null reply means the name request failed, so the window's notifications would not reach
    // this stub.
    EXPECT_NE(owned, nullptr);
    if (owned) g_variant_unref(owned);
  }
  // Closing before the unref stops further calls into on_call on this object while it is being
  // destroyed.
  ~NotificationServer() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
  }

  // Emits ActionInvoked with the "default" action key, as a click on the notification body does;
  // the null destination broadcasts it to every listener on the bus.
  void invoke(std::uint32_t id) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    // The flush sends the signal before invoke returns, so the window can see it as soon as the
    // test starts waiting.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Kept in arrival order; a call's id is its position plus one, so id 1 is calls[0].
  std::vector<Call> calls;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    if (std::string_view(method) == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      return;
    }
    // The borrowed "&s" strings point into `parameters` and are copied into std::string when
    // `call` is built below.
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Call call{app, summary, body, {}};
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    // The "as" iterator and the "@a{sv}" hints are new references from g_variant_get and must be
    // released here.
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    self->calls.push_back(std::move(call));
    // The id is the new count: the first Notify answers 1, the second 2, and so on.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->calls.size())));
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

class LiveNotifyFlow : public LiveDovecotFlow {
 protected:
  // Runs frames and the bus until `done` holds.
  bool wait_for(const std::function<bool()>& done) {
    // Drains the default main context without blocking before each check, so the stub's D-Bus
    // handlers run on this thread between frames.
    return run_until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return done();
    });
  }

  // A round trip on the window's own bus connection: every call it made before has reached the
  // notification server by the time this returns.
  void settle_bus() {
    // g_bus_get_sync returns the process's shared session connection, so this call is queued
    // behind every message already sent on it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The server answers on this thread's main context, so the answer is awaited by running it.
    bool answered = false;
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer done) {
          if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
            g_variant_unref(reply);
          *static_cast<bool*>(done) = true;
        },
        &answered);
    while (!answered) g_main_context_iteration(nullptr, TRUE);
    // Drops the reference taken by g_bus_get_sync.
    g_object_unref(bus);
  }

  void focus(bool gained) {
    ui::Event event;
    event.kind = gained ? ui::EventKind::FocusGained : ui::EventKind::FocusLost;
    send(event);
  }

  // Starts the window and waits for its first sync and the Inbox's watch.
  void start_window() {
    store_account(server_->password());
    start_app();
    ASSERT_NE(app_, nullptr);
    // The Inbox watch must exist before any delivery, so new mail is picked up by the watch rather
    // than by the first sync.
    ASSERT_TRUE(wait_for([&] { return !app_->syncing && app_->inbox_watch.request.has_value(); }))
        << "status: " << app_->status_text().value_or("(none)");
  }

  // Three messages reach the Inbox in one step (one copy from another mailbox).
  void deliver_three() {
    // The three messages are staged in another mailbox and copied with one doveadm command, so
    // they reach the Inbox together and are announced as one group.
    for (int i = 1; i <= 3; ++i)
      server_->add_message("Staging", make_test_message("<batch-" + std::to_string(i) + "@flow.test>",
                                                        "Batch " + std::to_string(i), "Batch body text\r\n"));
    ASSERT_EQ(server_->doveadm("copy INBOX mailbox Staging all"), 0);
  }

  void deliver_one(const std::string& header = "<single@flow.test>") {
    ASSERT_EQ(server_->doveadm("save -m INBOX", make_test_message(header, "A single one", "Single body text\r\n")), 0);
  }

  bool shows(const std::string& header) { return app_->state->mailbox.find(message_id_from_header(header)) != nullptr; }

  // bus_ is declared before server_stub_, so the bus exists when the stub connects and outlives it
  // on destruction.
  ui::testing::PrivateSessionBus bus_;
  NotificationServer server_stub_{bus_.address()};
};

TEST_F(LiveNotifyFlow, NewMailWhileTheWindowIsNotFocusedIsAnnouncedAndOpensOnActivation) {
  start_window();
  // Losing focus is what allows announcements; the quiet test checks the focused case.
  focus(false);

  deliver_one();
  ASSERT_TRUE(wait_for([&] { return server_stub_.calls.size() == 1; })) << "status: " << app_->status_text().value_or("(none)");
  const NotificationServer::Call& single = server_stub_.calls[0];
  EXPECT_EQ(single.app_name, "Mail");
  EXPECT_EQ(single.summary, "Bob Sender");
  EXPECT_EQ(single.body, "A single one");
  // Notification actions come as key/label pairs: key "default" labelled "Open".
  EXPECT_EQ(single.actions, (std::vector<std::string>{"default", "Open"}));

  deliver_three();
  ASSERT_TRUE(wait_for([&] { return server_stub_.calls.size() == 2; }));
  const NotificationServer::Call& grouped = server_stub_.calls[1];
  EXPECT_EQ(grouped.summary, "3 new messages");
  for (int i = 1; i <= 3; ++i) EXPECT_NE(grouped.body.find("Batch " + std::to_string(i)), std::string::npos) << grouped.body;
  // The grouped body lists subjects only, never the message text.
  EXPECT_EQ(grouped.body.find("body text"), std::string::npos) << grouped.body;
  settle_bus();
  // After the round trip no third notification is pending, so each delivery produced exactly one
  // call.
  EXPECT_EQ(server_stub_.calls.size(), 2u);

  // A click on the first notification: the window comes forward on that message.
  const int raised = host_.raise_requests();
  // Id 1 is the first recorded call, the single message.
  server_stub_.invoke(1);
  ASSERT_TRUE(wait_for([&] { return app_->state->selected == message_id_from_header("<single@flow.test>"); }));
  EXPECT_EQ(host_.raise_requests(), raised + 1);
  EXPECT_EQ(app_->state->current_folder, FolderRole::Inbox);
}

// Nothing is announced while the window has the focus, or with notifications turned off.
TEST_F(LiveNotifyFlow, NothingIsAnnouncedWhenFocusedOrTurnedOff) {
  struct Case {
    const char* what;
    bool turned_off;
    bool focused;
  };
  // server_stub_.calls persists across iterations, so the second case's empty check also holds
  // only if the first case announced nothing.
  for (const Case& c : {Case{"focused", false, true}, Case{"turned off", true, false}}) {
    SCOPED_TRACE(c.what);
    if (c.turned_off) {
      fs::create_directories(root_ + "/config/vemo");
      std::ofstream(root_ + "/config/vemo/mail-local.json") << R"({"notifications": false})";
      // The settings file is made owner-only, matching the permissions the app may require of it.
      fs::permissions(root_ + "/config/vemo/mail-local.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    start_window();
    focus(c.focused);
    const std::string header = std::string("<quiet-") + (c.turned_off ? "off" : "focused") + "@flow.test>";
    deliver_one(header);
    ASSERT_TRUE(wait_for([&] { return shows(header); }));
    settle_bus();
    EXPECT_TRUE(server_stub_.calls.empty());
    // The driver and app are torn down so the next case's start_window starts a fresh window,
    // which then reads the config written for it.
    driver_.reset();
    app_ = nullptr;
  }
}

}  // namespace
}  // namespace vemo::mail
