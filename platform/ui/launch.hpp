// The launcher: opens the window (or runs headless), builds the application's root widget through
// the descriptor's hooks and drives it until the window closes.
//
//   int main(int argc, char** argv) { return vemo::ui::launch::run_or_exit(make_descriptor(), argc, argv); }
//
// Command line (see platform/ui/HARNESS.md):
//   --scenario NAME          build the named preview scenario instead of the live application
//   --size WxH               initial window size in logical pixels (overrides the window-size hook)
//   --scale F                device scale factor (headless; the window takes the display's)
//   --text-scale S           text size preference (1.0 = normal)
//   --script FILE            headless: run the steps of FILE (no display needed)
//   --screenshot FILE.png    headless: after the script, write the window as a PNG
//   --dump-accessibility F   headless: after the script, write the accessibility tree as JSON
// --script, --screenshot and --dump-accessibility select the headless harness; SDL is then never
// initialised. VEMO_UI_HEADLESS=1 selects it too (for a headless run without a script).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vemo::qdoc {
class Document;
}
namespace vemo::actions {
class ActionRegistry;
}

namespace vemo::ui {

class Widget;

// What the launcher knows when it asks for the root widget.
struct LaunchContext {
  std::optional<std::string> scenario;  // from --scenario; absent for a live run
  double text_scale = 1.0;
};

// The toolkit's application object, handed to the descriptor's configure hook.
class App {
 public:
  explicit App(std::string app_id);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& app_id() const { return app_id_; }
  void set_window_title(std::string title);
  const std::string& window_title() const { return title_; }
  // The registry of action kinds the action host decodes (actions::ActionRegistry::shared()).
  actions::ActionRegistry& action_registry_mut();
  // The host's hook for title changes after start-up (the launcher sets it).
  void on_title_change(std::function<void(const std::string&)> f) { on_title_ = std::move(f); }

 private:
  std::string app_id_;
  std::string title_;
  std::function<void(const std::string&)> on_title_;
};

namespace launch {

using RootWidget = std::unique_ptr<Widget>;
// Opens the application's local document (ui::persist::open from the document store).
using DocumentOpener = std::function<vemo::Result<qdoc::Document>()>;

struct LaunchDescriptor {
  std::string app_id;
  // Four list settings, each empty by default:
  std::vector<std::string> font_dirs;      // extra font folders added to the toolkit's fonts
  std::vector<std::string> icon_dirs;      // extra folders searched before the Adwaita icons
  std::vector<std::string> env_defaults;   // "NAME=value" set in the environment when NAME is unset
  std::vector<std::string> categories;     // desktop-entry categories (informational)
  std::vector<std::string> scenarios;      // the preview scenario names the application knows
  std::function<RootWidget()> create_app;                             // live start
  std::function<RootWidget(const LaunchContext&)> create_scenario;    // preview start
  std::function<void(App&)> configure_app;                            // after creation
  std::function<std::pair<int, int>(const LaunchContext&)> window_size;  // logical pixels
  std::function<bool()> may_close;   // asked when the user closes the window; false keeps it open
  DocumentOpener open_document;      // none: no document
  // Four boolean settings:
  bool resizable = true;
  bool start_maximized = false;
  bool high_dpi = true;              // use the display's scale factor
  bool scenarios_enabled = true;     // accept --scenario
};

// Runs the application described by `descriptor` and returns its exit status when it ends
// normally. Any failure of the launcher (bad arguments, unknown scenario, no display, a failed
// harness step or assertion) is reported on stderr and ends the process with a non-zero status.
int run_or_exit(LaunchDescriptor descriptor, int argc, char** argv);

}  // namespace launch
}  // namespace vemo::ui
