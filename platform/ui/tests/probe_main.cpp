// ui_probe: the probe widget behind the real launcher, for the launcher and harness tests.
#include <memory>

#include "probe_widget.hpp"
#include "ui/launch.hpp"

// Registers the probe with the launcher. "selected" starts with row 2 chosen and "rows40" shows 40
// rows instead of 5. The window_size hook gives "selected" a 480×400 window, which the launcher
// test checks through its screenshot size. run_or_exit's result becomes the process exit code.
int main(int argc, char** argv) {
  using namespace vemo::ui;
  launch::LaunchDescriptor d;
  d.app_id = "org.vemo.Probe";
  d.scenarios = {"default", "selected", "rows40"};
  d.create_app = [] { return std::make_unique<testing::ProbeWidget>(std::make_shared<testing::ProbeState>()); };
  d.create_scenario = [](const LaunchContext& ctx) -> std::unique_ptr<Widget> {
    auto state = std::make_shared<testing::ProbeState>();
    int rows = 5;
    if (ctx.scenario == "selected") state->selected_row = 2;
    if (ctx.scenario == "rows40") rows = 40;
    return std::make_unique<testing::ProbeWidget>(state, rows);
  };
  d.configure_app = [](App& app) { app.set_window_title("Probe"); };
  d.window_size = [](const LaunchContext& ctx) {
    return ctx.scenario == "selected" ? std::pair{480, 400} : std::pair{640, 480};
  };
  d.may_close = [] { return true; };
  return launch::run_or_exit(std::move(d), argc, argv);
}
