// Desktop notifications through org.freedesktop.Notifications on the session bus. Nothing here
// waits on the bus: calls go out asynchronously and their answers, and the user's activations,
// arrive through the default GLib main context, which the window's loop iterates.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vemo::desktop {

class Notifier {
 public:
  // Connects to the session bus; none without one (nothing can be shown then).
  static std::unique_ptr<Notifier> connect(std::string app_name, std::string desktop_entry);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notification that the user can activate; `key` comes back from take_activated then.
  // The texts are shown as plain text (escaped where the server reads markup).
  void notify(std::string key, const std::string& summary, const std::string& body);
  // The keys of the notifications the user activated since the last call, oldest first.
  std::vector<std::string> take_activated();

  struct State;

 private:
  Notifier() = default;
  std::shared_ptr<State> state_;
};

}  // namespace vemo::desktop
