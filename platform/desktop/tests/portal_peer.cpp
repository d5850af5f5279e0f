// The private session bus and the portal peer of the file chooser tests.
#include "portal_peer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "desktop/portal_call.hpp"

// Handed to posix_spawnp so the daemon inherits this process's environment.
extern char** environ;

namespace vemo::ui::testing {

namespace fs = std::filesystem;

// Copies the old value before changing it; a null value clears the variable instead.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // A variable that was absent before is removed again rather than left empty.
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

PrivateSessionBus::PrivateSessionBus() {
  std::string pattern = (fs::temp_directory_path() / "vemo-portal-bus-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the new directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = pattern;
  const fs::path config = dir_ / "session.conf";
  // Listens on a socket in the fresh directory, and the policy lets any connection own any name,
  // including the portal's.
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
  // The daemon writes its address to the pipe's write end, named by number in --print-address.
  if (::pipe(fds) != 0) std::abort();
  std::string config_arg = "--config-file=" + config.string();
  std::string print_arg = "--print-address=" + std::to_string(fds[1]);
  char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                  print_arg.data(), nullptr};
  if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "dbus-daemon could not be started\n");
    std::abort();
  }
  ::close(fds[1]);
  // The parent's write end is closed first, so read sees end-of-file if the daemon exits without
  // printing. Reading stops at the newline.
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  ::close(fds[0]);
  if (address_.empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    std::abort();
  }
  // The bus address is exported only once it is known.
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
}

PrivateSessionBus::~PrivateSessionBus() {
  // Restores DBUS_SESSION_BUS_ADDRESS before the daemon goes away.
  env_.reset();
  // daemon_ stays -1 unless the spawn succeeded; waitpid reaps the child after SIGTERM.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

PortalPeer::PortalPeer(std::string address, Mode mode, std::string answer_uri)
    : address_(std::move(address)), mode_(mode), answer_uri_(std::move(answer_uri)) {
  // Blocks until run() has connected, registered the object and requested the name, so calls can
  // reach the peer as soon as the constructor returns.
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return ready_flag_; });
}

PortalPeer::~PortalPeer() { stop(); }

void PortalPeer::set_answer(std::string uri) {
  std::lock_guard lock(mutex_);
  answer_uri_ = std::move(uri);
}

void PortalPeer::stop() {
  // After the join the thread is no longer joinable, so an explicit stop followed by the
  // destructor stops only once.
  if (!thread_.joinable()) return;
  // Quits the loop from inside the peer's own context, the one its thread is running, and only
  // then joins.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void PortalPeer::run() {
  context_ = g_main_context_new();
  // Made the thread default before connecting, so the connection's method calls are dispatched by
  // this thread's loop.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) std::abort();
  // Without this, the connection closing would end the whole test program.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // interfaces[0] is FileChooser and interfaces[1] is Request; both are used by index below.
  static const char* kXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method></interface>"
      "<interface name='org.freedesktop.portal.Request'><method name='Close'/></interface></node>";
  node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&PortalPeer::on_call, nullptr, nullptr, {}};
  // FileChooser calls reach on_call with this peer as user data.
  g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (owned) g_variant_unref(owned);
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex and then notified, so the waiting constructor cannot miss it.
    ready_flag_ = true;
  }
  ready_.notify_all();
  g_main_loop_run(loop_);
  // Teardown runs after the loop quits, in reverse order of setup.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void PortalPeer::on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<PortalPeer*>(data);
  // Request.Close only records the close, wakes waiters and replies empty.
  if (std::string(interface) == "org.freedesktop.portal.Request") {
    std::lock_guard lock(self->mutex_);
    self->close_called_ = true;
    self->ready_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  (void)path;
  // Child 2 is the a{sv} options, the third argument of OpenFile and SaveFile.
  GVariant* options = g_variant_get_child_value(parameters, 2);
  // Stays "" when the caller sent no handle_token. The "&s" lookup borrows from options, so
  // options is released only after token has been copied.
  const gchar* token = "";
  g_variant_lookup(options, "handle_token", "&s", &token);
  std::string handle = portal::request_path(sender, token);
  gchar* printed = g_variant_print(parameters, FALSE);
  std::string answer;
  {
    // The answer is read under the lock, since set_answer may change it from another thread.
    std::lock_guard lock(self->mutex_);
    ++self->calls_;
    answer = self->answer_uri_;
    self->method_ = method;
    self->parameters_ = printed;
    self->token_ = token;
  }
  g_free(printed);
  g_variant_unref(options);
  static const GDBusInterfaceVTable vtable = {&PortalPeer::on_call, nullptr, nullptr, {}};
  // Registers a Request object at the handle, so the client's Close on it comes back to this
  // handler.
  g_dbus_connection_register_object(bus, handle.c_str(), self->node_->interfaces[1], &vtable, self, nullptr,
                                    nullptr);
  // Replies with the handle before any Response signal is emitted.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
  if (self->mode_ != Mode::hold) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (self->mode_ == Mode::answer) {
      const gchar* uris[] = {answer.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    }
    // Sent only to the caller. Code 0 carries the answer's uris; code 1, for cancel, carries empty
    // results.
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", self->mode_ == Mode::answer ? 0u : 1u,
                                                g_variant_builder_end(&results)),
                                  nullptr);
  }
  // Wakes wait_for callers checking calls_, method_ or parameters_.
  std::lock_guard lock(self->mutex_);
  self->ready_.notify_all();
}

}  // namespace vemo::ui::testing
