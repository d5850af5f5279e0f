// The file chooser portal: the request it sends, and every way its answer can end — over a
// private session bus started by the test (dbus-daemon), with no portal running or with a test
// peer that owns the portal's name and answers through the real D-Bus protocol.
#include "desktop/file_portal.hpp"

#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/portal_call.hpp"

extern char** environ;

namespace vemo::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PickRequest save_request() {
  return PickRequest::save("Save attachment", "Save", "report “Q3”.pdf")
      .thread_name("mail-portal-save-attachment")
      .filter(FileFilter::all_files());
}

PickRequest open_request() {
  return PickRequest::open("Attach file", "Attach").thread_name("mail-portal-stage-attachment").filter(
      FileFilter::all_files());
}

template <class T>
T wait_answer(Receiver<T>& answers) {
  auto got = answers.recv_for(30s);  // a bound against hangs, not a timing check
  EXPECT_EQ(got.status, RecvStatus::value);
  if (!got.value) throw std::runtime_error("no answer");
  return std::move(*got.value);
}

std::string error_text(const SavePick& pick) {
  auto* error = std::get_if<Error>(&pick);
  return error ? error->message : "(not an error)";
}

TEST(PortalCall, DescribesTheSaveAndOpenRequests) {
  auto save = portal::describe_call(save_request(), "tok1");
  EXPECT_EQ(save.method, "SaveFile");
  EXPECT_EQ(save.parameters,
            "('', 'Save attachment', {'handle_token': <'tok1'>, 'accept_label': <'Save'>, 'modal': <true>, "
            "'current_name': <'report “Q3”.pdf'>, 'filters': <[('All files', [(uint32 0, '*')])]>, "
            "'current_filter': <('All files', [(uint32 0, '*')])>})");
  auto open = portal::describe_call(open_request(), "tok2");
  EXPECT_EQ(open.method, "OpenFile");
  EXPECT_EQ(open.parameters,
            "('', 'Attach file', {'handle_token': <'tok2'>, 'accept_label': <'Attach'>, 'modal': <true>, "
            "'filters': <[('All files', [(uint32 0, '*')])]>, 'current_filter': <('All files', [(uint32 0, '*')])>})");
  // Quotes in texts are escaped by GVariant, never able to end the string early.
  auto tricky = portal::describe_call(PickRequest::save("a'b", "Save", "x'); drop"), "t");
  EXPECT_NE(tricky.parameters.find(R"("a'b")"), std::string::npos) << tricky.parameters;
}

TEST(PortalCall, RequestPathsUrisAndResponses) {
  EXPECT_EQ(portal::request_path(":1.42", "vemo_1"), "/org/freedesktop/portal/desktop/request/1_42/vemo_1");

  const std::vector<std::pair<std::string, std::optional<std::string>>> uris = {
      {"file:///home/ana/report.pdf", "/home/ana/report.pdf"},
      {"file://localhost/tmp/a%20b%C3%A9.txt", "/tmp/a bé.txt"},
      {"file:///tmp/100%25", "/tmp/100%"},
      {"file://server/share/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [uri, path] : uris) {
    auto got = portal::path_from_uri(uri);
    EXPECT_EQ(got.has_value(), path.has_value()) << uri;
    if (got && path) {
      EXPECT_EQ(got->string(), *path) << uri;
    }
  }

  EXPECT_EQ(std::get<fs::path>(portal::answer_from_response(0, {"file:///tmp/x"})), fs::path("/tmp/x"));
  EXPECT_TRUE(std::holds_alternative<PickCancelled>(portal::answer_from_response(1, {})));
  EXPECT_EQ(error_text(portal::answer_from_response(2, {})), "the file chooser ended with an error");
  EXPECT_EQ(error_text(portal::answer_from_response(0, {})), "the file chooser returned no file");
}

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FilePortal, WithoutASessionBusTheAnswerIsAnErrorAtOnce) {
  auto empty_runtime = fs::temp_directory_path() / ("vemo-portal-rt-" + std::to_string(::getpid()));
  fs::create_directories(empty_runtime);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", empty_runtime.c_str());

  auto answers = save_request().send();
  EXPECT_EQ(error_text(wait_answer(answers)), "no desktop session bus is available to show the file chooser");
  auto after = answers.recv_for(30s);
  EXPECT_EQ(after.status, RecvStatus::closed);  // one answer, then the channel closes

  auto opened = open_request().send_open_file();
  auto answer = wait_answer(opened);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  fs::remove_all(empty_runtime);
}

TEST(FilePortal, AnUnreachableBusIsAnError) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vemo-test-bus");
  auto answers = save_request().send();
  auto text = error_text(wait_answer(answers));
  EXPECT_EQ(text.rfind("couldn’t connect to the desktop session bus: ", 0), 0u) << text;
}

// A private session bus: dbus-daemon with no service directories, so nothing can be activated.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vemo-portal-bus-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = dir_ / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string config_arg = "--config-file=" + config.string();
    std::string print_arg = "--print-address=" + std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                    print_arg.data(), nullptr};
    ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(fds[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    address_ = address;
  }
  void TearDown() override {
    bus_.reset();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  pid_t daemon_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> bus_;
};

TEST_F(PrivateBus, WithNoPortalRunningTheAnswerIsAClearError) {
  auto answers = save_request().send();
  EXPECT_EQ(error_text(wait_answer(answers)), "the desktop file chooser (xdg-desktop-portal) is not running");
  auto opened = open_request().send_open_file();
  auto answer = wait_answer(opened);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  EXPECT_EQ(std::get<Error>(answer).message, "the desktop file chooser (xdg-desktop-portal) is not running");
}

// Owns org.freedesktop.portal.Desktop on the private bus and answers FileChooser calls the way
// xdg-desktop-portal does: reply with the request handle, then emit Response on it.
class PortalPeer {
 public:
  enum class Mode { answer, cancel, hold };

  PortalPeer(std::string address, Mode mode, std::string answer_uri = {})
      : address_(std::move(address)), mode_(mode), answer_uri_(std::move(answer_uri)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ready_flag_; });
  }
  ~PortalPeer() { stop(); }

  // Leaves the bus (as a crashing portal would).
  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, 30s, [&] { return pred(); });
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::string method_;
  std::string parameters_;
  std::string token_;
  bool close_called_ = false;

 private:
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) std::abort();
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.FileChooser'>"
        "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method></interface>"
        "<interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&PortalPeer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      ready_flag_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<PortalPeer*>(data);
    if (std::string(interface) == "org.freedesktop.portal.Request") {
      std::lock_guard lock(self->mutex_);
      self->close_called_ = true;
      self->ready_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    (void)path;
    GVariant* options = g_variant_get_child_value(parameters, 2);
    const gchar* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string handle = portal::request_path(sender, token);
    gchar* printed = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(self->mutex_);
      self->method_ = method;
      self->parameters_ = printed;
      self->token_ = token;
    }
    g_free(printed);
    g_variant_unref(options);
    static const GDBusInterfaceVTable vtable = {&PortalPeer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, handle.c_str(), self->node_->interfaces[1], &vtable, self, nullptr,
                                      nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (self->mode_ != Mode::hold) {
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (self->mode_ == Mode::answer) {
        const gchar* uris[] = {self->answer_uri_.c_str(), nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
      }
      g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                    g_variant_new("(u@a{sv})", self->mode_ == Mode::answer ? 0u : 1u,
                                                  g_variant_builder_end(&results)),
                                    nullptr);
    }
    std::lock_guard lock(self->mutex_);
    self->ready_.notify_all();
  }

  std::string address_;
  Mode mode_;
  std::string answer_uri_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool ready_flag_ = false;
};

TEST_F(PrivateBus, SaveSendsTheDescribedRequestAndAnswersTheChosenPath) {
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file:///tmp/Saved%20report.pdf");
  auto answers = save_request().send();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<fs::path>(answer)) << error_text(answer);
  EXPECT_EQ(std::get<fs::path>(answer), fs::path("/tmp/Saved report.pdf"));
  std::lock_guard lock(peer.mutex_);
  EXPECT_EQ(peer.method_, "SaveFile");
  EXPECT_EQ(peer.parameters_, portal::describe_call(save_request(), peer.token_).parameters);
}

TEST_F(PrivateBus, OpenAnswersTheChosenFileOpenedForReading) {
  auto chosen = dir_ / "chosen file.txt";
  std::ofstream(chosen) << "attachment bytes";
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file://" + chosen.string());
  auto answers = open_request().send_open_file();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<OpenedFile>(answer));
  auto& opened = std::get<OpenedFile>(answer);
  EXPECT_EQ(opened.display_name(), "chosen file.txt");
  auto file = std::move(opened).into_file();
  char buffer[64] = {};
  auto n = ::read(file.fd(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "attachment bytes");
}

TEST_F(PrivateBus, OpenOfAVanishedFileIsAnError) {
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file://" + (dir_ / "gone.txt").string());
  auto answers = open_request().send_open_file();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  EXPECT_EQ(std::get<Error>(answer).message, "couldn’t open gone.txt: No such file or directory");
}

TEST_F(PrivateBus, DismissingTheDialogAnswersCancelled) {
  PortalPeer peer(address_, PortalPeer::Mode::cancel);
  auto answers = save_request().send();
  EXPECT_TRUE(std::holds_alternative<PickCancelled>(wait_answer(answers)));
}

// Names of this process's threads, as the kernel shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(PrivateBus, TheDialogRunsOnTheNamedThreadAndAPortalThatLeavesIsAnError) {
  PortalPeer peer(address_, PortalPeer::Mode::hold);
  auto answers = save_request().send();
  ASSERT_TRUE(peer.wait_for([&] { return !peer.method_.empty(); }));
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "mail-portal-sav"), names.end());
  EXPECT_EQ(answers.try_recv().status, RecvStatus::empty);  // waiting for the user
  peer.stop();
  EXPECT_EQ(error_text(wait_answer(answers)), "the desktop file chooser stopped before answering");
}

TEST_F(PrivateBus, DroppingTheReceiverClosesTheDialog) {
  PortalPeer peer(address_, PortalPeer::Mode::hold);
  {
    auto answers = save_request().send();
    ASSERT_TRUE(peer.wait_for([&] { return !peer.method_.empty(); }));
  }
  EXPECT_TRUE(peer.wait_for([&] { return peer.close_called_; }));
}

}  // namespace
}  // namespace vemo::ui
