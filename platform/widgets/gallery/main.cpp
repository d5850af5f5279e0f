// vemo-ui-gallery: the toolkit's own showcase. Runs in a window, or headless through the harness
// (--scenario, --script, --screenshot, --dump-accessibility; see platform/ui/HARNESS.md).
#include "gallery/gallery.hpp"
#include "ui/launch.hpp"
#include "ui/widget.hpp"

int main(int argc, char** argv) {
  namespace launch = vemo::ui::launch;
  namespace gallery = vemo::ui::gallery;
  launch::LaunchDescriptor d;
  d.app_id = "org.vemo.UiGallery";
  d.scenarios = gallery::scenario_names();
  d.create_app = [] { return gallery::make_gallery("widgets"); };
  d.create_scenario = [](const vemo::ui::LaunchContext& ctx) { return gallery::make_gallery(ctx.scenario.value_or("widgets")); };
  d.configure_app = [](vemo::ui::App& app) { app.set_window_title("Vemo UI Gallery"); };
  d.window_size = [](const vemo::ui::LaunchContext& ctx) {
    const vemo::ui::Size s = gallery::scenario_size(ctx.scenario.value_or("widgets"));
    return std::pair<int, int>(static_cast<int>(s.width), static_cast<int>(s.height));
  };
  return launch::run_or_exit(std::move(d), argc, argv);
}
