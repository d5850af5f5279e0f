// Test support for the file chooser portal: a private session bus (dbus-daemon with nothing to
// activate) and a peer that owns the portal's name on it and answers FileChooser calls through
// the real D-Bus protocol, the way xdg-desktop-portal does — standing in for the user's choice in
// the dialog.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vemo::ui::testing {

// Sets or clears an environment variable while alive and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// dbus-daemon on a socket in a fresh directory; DBUS_SESSION_BUS_ADDRESS points at it while alive.
class PrivateSessionBus {
 public:
  PrivateSessionBus();  // aborts the test program when the daemon cannot start
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t daemon_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

// Owns org.freedesktop.portal.Desktop on the bus at `address`: replies with the request handle,
// then (answer) emits Response with the current answer URI, (cancel) a dismissed dialog, or
// (hold) nothing, like a dialog the user leaves open.
class PortalPeer {
 public:
  enum class Mode { answer, cancel, hold };

  PortalPeer(std::string address, Mode mode, std::string answer_uri = {});
  ~PortalPeer();

  // The URI the next answered dialog returns ("file:///…").
  void set_answer(std::string uri);
  // Leaves the bus (as a crashing portal would).
  void stop();
  // Waits (bounded, against hangs) until `pred` holds under the lock.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(); });
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::string method_;      // of the last call
  std::string parameters_;  // printed GVariant of the last call
  std::string token_;
  int calls_ = 0;
  bool close_called_ = false;

 private:
  void run();
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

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

}  // namespace vemo::ui::testing
