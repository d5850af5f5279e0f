// The actions published on a private session bus, called by another connection as a program of
// the desktop would.
#include "actions/action_bus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qdoc/document.hpp"

// The process environment is declared here so that posix_spawnp can hand the test's own
// environment on to dbus-daemon.
extern char** environ;

namespace vemo::actions {
namespace {

// A dbus-daemon of the test's own, on a socket in /tmp.
class PrivateBus {
 public:
  // The daemon is told to print its address to the pipe's write end, passed by descriptor number.
  // Because pipe() here sets no close-on-exec flag, the spawned daemon inherits that descriptor.
  // If pipe or spawn fails, address_ stays empty, and each test checks for that before going on.
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string print = "--print-address=" + std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    print.data(), nullptr};
    // On a failed spawn pid_ is put back to -1, so the destructor signals nothing.
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    ::close(fds[1]);
    // The loop that follows reads one byte at a time and stops at the newline that ends the
    // address, so the address is kept without it and nothing past it is consumed.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
  }
  // Stops the daemon with SIGTERM and reaps it, so no exited child is left behind; skipped when no
  // daemon was started.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// This is the application side for the bus tests. It keeps the payload of the last operation
// handed to it and answers each one Pending. It answers every take_outcome with the same failed
// outcome, whatever token is asked for, so any per-caller filtering the tests observe comes from
// the bus.
struct AnsweringTarget : InvocationTarget {
  std::string payload;
  InvocationAnswer invoke_with_admission(std::string_view, const ActionArgs& args, AdmissionMode,
                                         const InvocationToken&) override {
    payload = args.json();
    return Pending{};
  }
  std::optional<InvocationOutcome> take_outcome(const InvocationToken& token, bool) override {
    return InvocationOutcome{token, OutcomeFailed{"mail.refresh_failed", "Couldn’t reach the server"}};
  }
};

// Makes a blocking call to the name the tests publish, with a 30-second timeout. A null `args`
// sends no parameters. On failure it returns null and copies the error message only when the
// caller asked for it.
GVariant* call(GDBusConnection* client, const char* method, GVariant* args, std::string* error_text = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(client, "org.vemo.TestMail", kActionObjectPath, kActionInterface,
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  // GDBus sets `error` whenever it returns no reply, so the message can be read here.
  if (!reply && error_text) *error_text = error->message;
  if (error) g_error_free(error);
  return reply;
}

// The text a ListResources or Describe call answered; empty when it failed.
std::string text_call(GDBusConnection* client, const char* method, GVariant* args, std::string* error_text = nullptr) {
  std::string out;
  if (GVariant* r = call(client, method, args, error_text)) {
    const gchar* text = nullptr;
    // "&s" borrows the string from the reply, which is why it is copied into `out` before the
    // reply is unreferenced.
    g_variant_get(r, "(&s)", &text);
    out = text;
    g_variant_unref(r);
  }
  return out;
}

// The same 16 bytes are sent on every call, so take() asks about exactly the invocation that
// invoke() started.
GVariant* token_bytes() {
  static const std::uint8_t kToken[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kToken, 16, 1);
}

// Invoke of a mailbox action with the test's token: "answer|message|number of resources".
std::string invoke(GDBusConnection* client, const char* action) {
  std::string out;
  // The arguments are the resource address, the action name, empty argument text, admission mode 1
  // (with_outcome, by admission_from_int) and the token.
  if (GVariant* r = call(client, "Invoke", g_variant_new("(sssy@ay)", "mail.mailbox", action, "", 1, token_bytes()))) {
    const gchar* answer = nullptr;
    const gchar* message = nullptr;
    GVariant* resources = nullptr;
    // "@as" hands back an owned reference to the resource list, so it needs its own unref. Only
    // its length is reported; for example "done||1" means done, no message, one resource.
    g_variant_get(r, "(&s&s@as)", &answer, &message, &resources);
    out = std::string(answer) + "|" + message + "|" + std::to_string(g_variant_n_children(resources));
    g_variant_unref(resources);
    g_variant_unref(r);
  }
  return out;
}

// TakeOutcome for the test's token: "state|code|message".
std::string take(GDBusConnection* client) {
  std::string out;
  if (GVariant* r = call(client, "TakeOutcome", g_variant_new("(@ayb)", token_bytes(), FALSE))) {
    const gchar *state = nullptr, *code = nullptr, *message = nullptr;
    // Passing nullptr for "@as" skips the resource list. A caller with nothing to collect sees
    // "none||".
    g_variant_get(r, "(&s&s&s@as)", &state, &code, &message, nullptr);
    out = std::string(state) + "|" + code + "|" + message;
    g_variant_unref(r);
  }
  return out;
}

// Another program's connection to the bus.
GDBusConnection* client_for(const std::string& address) {
  // MESSAGE_BUS_CONNECTION makes the connection register with the daemon and get a unique name of
  // its own, so each client is a distinct caller; the ownership test relies on this. On failure it
  // returns null and drops the error.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Runs `calls` with `connections` new connections of another program, on another thread, while this
// thread serves the bus like the UI loop.
void serve_while(const std::string& address, int connections,
                 const std::function<void(const std::vector<GDBusConnection*>&)>& calls) {
  std::atomic<bool> finished{false};
  // The client thread makes blocking calls. The published handlers can only answer while this
  // thread iterates its default main context, so both sides have to run at once.
  std::thread client_thread([&] {
    std::vector<GDBusConnection*> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(client_for(address));
    calls(clients);
    for (GDBusConnection* c : clients) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    finished = true;
    // Wakes the main context so that the blocking iteration below returns and sees `finished`;
    // without it the loop could sleep until some unrelated event.
    g_main_context_wakeup(nullptr);
  });
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  client_thread.join();
}

// "mail.operation" is not a kind in any registry these tests build, so invoking refresh goes to
// the target and is answered Pending.
ActionSpec refresh_action() {
  return ActionSpec("refresh", "Refresh current folder").with_handler([](const ActionArgs&) -> Result<EncodedAction> {
    return EncodedAction{"mail.operation", "\"RefreshCurrentFolder\""};
  });
}

TEST(ActionBus, OtherProgramsListInvokeAndCollectOutcomes) {
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";

  ActionRegistry registry;
  // The registered kind stores the payload text verbatim, JSON quotes included; this is why the
  // note is later read back as "\"noted\"".
  registry.register_erased("test.note", [](std::string_view payload, qdoc::Document& doc) -> Result<void> {
    return doc.map_put(doc.root(), "note", std::string(payload));
  });
  auto document = qdoc::Document::in_memory();
  AnsweringTarget target;
  ActionBusHandlers handlers;
  handlers.resources = [] {
    return Resource("mail.mailbox", "mail.mailbox", "Mailbox")
        .with_action(ActionSpec("note", "Note").with_handler([](const ActionArgs&) -> Result<EncodedAction> {
          return EncodedAction{"test.note", "\"noted\""};
        }))
        .with_action(refresh_action());
  };
  handlers.document = [&] { return &document; };
  handlers.target = &target;
  auto bus = ActionBus::open(daemon.address(), "org.vemo.TestMail", registry, handlers);
  ASSERT_TRUE(bus) << bus.error().message;

  // The name is already owned by the first bus, so a second publisher under it must be refused
  // with a readable sentence.
  auto second = ActionBus::open(daemon.address(), "org.vemo.TestMail", registry, handlers);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another program already publishes actions as org.vemo.TestMail");

  std::string tree, note_answer, refresh_answer, outcome, bad_token_error;
  serve_while(daemon.address(), 1, [&](const std::vector<GDBusConnection*>& clients) {
    GDBusConnection* client = clients[0];
    tree = text_call(client, "ListResources", nullptr);
    note_answer = invoke(client, "note");
    refresh_answer = invoke(client, "refresh");
    outcome = take(client);
    // A token of 3 bytes is refused; the error must say that a token has to be 16 bytes.
    static const std::uint8_t kShort[3] = {1, 2, 3};
    GVariant* bad = call(client, "Invoke",
                         g_variant_new("(sssy@ay)", "mail.mailbox", "note", "", 1,
                                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kShort, 3, 1)),
                         &bad_token_error);
    if (bad) g_variant_unref(bad);
  });

  auto json = nlohmann::json::parse(tree);
  EXPECT_EQ(json["address"], "mail.mailbox");
  // Actions appear in the order of the with_action calls, so index 1 is refresh.
  EXPECT_EQ(json["actions"][1]["label"], "Refresh current folder");
  // Note is applied straight to the document: it answers done with no message and one resource,
  // mail.mailbox.
  EXPECT_EQ(note_answer, "done||1");
  EXPECT_EQ(document.map_get(document.root(), "note")->as_text(), "\"noted\"");
  // Refresh is handed to the application: it answers pending with no resources, and its result
  // arrives only through TakeOutcome.
  EXPECT_EQ(refresh_answer, "pending||0");
  EXPECT_EQ(target.payload, "\"RefreshCurrentFolder\"");
  EXPECT_EQ(outcome, "failed|mail.refresh_failed|Couldn’t reach the server");
  EXPECT_NE(bad_token_error.find("the token must be 16 bytes"), std::string::npos) << bad_token_error;
}

// Only the program that invoked learns of the outcome and may take it; Describe answers for one
// address and refuses one that names nothing.
TEST(ActionBus, OutcomesBelongToTheirCallerAndResourcesAreDescribed) {
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  ActionRegistry registry;
  auto document = qdoc::Document::in_memory();
  AnsweringTarget target;
  ActionBusHandlers handlers;
  handlers.resources = [] { return Resource("mail.mailbox", "mail.mailbox", "Mailbox").with_action(refresh_action()); };
  handlers.document = [&] { return &document; };
  handlers.target = &target;
  auto bus = ActionBus::open(daemon.address(), "org.vemo.TestMail", registry, handlers);
  ASSERT_TRUE(bus) << bus.error().message;

  std::string described, unknown_error, invoked, stranger_outcome, owner_outcome;
  // There are two connections: the first invokes, and the second uses the same token bytes to try
  // to collect the outcome.
  serve_while(daemon.address(), 2, [&](const std::vector<GDBusConnection*>& clients) {
    GDBusConnection* owner = clients[0];
    described = text_call(owner, "Describe", g_variant_new("(s)", "mail.mailbox"));
    text_call(owner, "Describe", g_variant_new("(s)", "mail.nowhere"), &unknown_error);
    invoked = invoke(owner, "refresh");
    // The stranger gets "none||" although the target would answer anyone. This shows the bus
    // checks which connection invoked, not only the token.
    stranger_outcome = take(clients[1]);
    // Asking after the stranger still yields the outcome, so the stranger's attempt did not
    // consume it.
    owner_outcome = take(owner);
  });

  EXPECT_EQ(nlohmann::json::parse(described)["actions"][0]["name"], "refresh");
  EXPECT_NE(unknown_error.find("no such resource"), std::string::npos) << unknown_error;
  EXPECT_EQ(invoked, "pending||0");
  EXPECT_EQ(stranger_outcome, "none||");
  EXPECT_EQ(owner_outcome, "failed|mail.refresh_failed|Couldn’t reach the server");
}

// Oversized arguments are refused before the application reads them: the resolver is never asked.
TEST(ActionBus, OversizedArgumentsAreRefusedUnread) {
  PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  ActionRegistry registry;
  ActionBusHandlers handlers;
  int resolved = 0;
  // Counts calls to the resolver; a refused oversized call must leave the count at 0.
  handlers.resolve = [&](std::string_view) -> std::optional<Resource> {
    ++resolved;
    return std::nullopt;
  };
  handlers.resources = [] { return Resource("mail.mailbox", "mail.mailbox", "Mailbox"); };
  auto bus = ActionBus::open(daemon.address(), "org.vemo.TestMail", registry, handlers);
  ASSERT_TRUE(bus) << bus.error().message;
  // 8u << 20 is 8,388,608 bytes, sent both as a Describe address and as Invoke argument text.
  const std::string huge(8u << 20, 'a');
  std::string describe_error, invoke_error;
  serve_while(daemon.address(), 1, [&](const std::vector<GDBusConnection*>& clients) {
    text_call(clients[0], "Describe", g_variant_new("(s)", huge.c_str()), &describe_error);
    // Only the error text matters here; each call is expected to fail with a LimitsExceeded error.
    text_call(clients[0], "Invoke", g_variant_new("(sssy@ay)", "mail.mailbox", "refresh", huge.c_str(), 1, token_bytes()),
              &invoke_error);
  });
  EXPECT_NE(describe_error.find("LimitsExceeded"), std::string::npos) << describe_error;
  EXPECT_NE(invoke_error.find("LimitsExceeded"), std::string::npos) << invoke_error;
  EXPECT_EQ(resolved, 0);
}

}  // namespace
}  // namespace vemo::actions
