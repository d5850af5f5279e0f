// Small windows at large text: the composer, the setup form and the reader's banner keep every
// control whole and inside its panel and the window, read from the harness's accessibility dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "ui/harness.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A rectangle in window coordinates as the accessibility dump gives it, stored as its four edges
// rather than as an origin and a size.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  // A box with zero or negative width or height counts as not shown, for example left 10 and right
  // 10.
  bool empty() const { return right <= left || bottom <= top; }
  // Each edge may overshoot the other box by up to half a unit, so a right edge of 420.4 fits a
  // 420-wide window but 420.6 does not.
  bool inside(const Box& o) const {
    constexpr double slack = 0.5;  // rounding of fractional layout
    return left >= o.left - slack && top >= o.top - slack && right <= o.right + slack && bottom <= o.bottom + slack;
  }
};

// Reads the node's "bounds" array in the order left, top, right, bottom; at() throws if the node
// has no bounds, so callers only pass nodes already known to have them.
Box box_of(const json& node) {
  const json& b = node.at("bounds");
  return {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
}

// Only used to build failure messages; std::to_string prints six decimals for each edge.
std::string text_of(const Box& b) {
  return "[" + std::to_string(b.left) + ", " + std::to_string(b.top) + ", " + std::to_string(b.right) + ", " +
         std::to_string(b.bottom) + "]";
}

// Every node with bounds under `node`, with the nearest dialog (or the window) that holds it.
void collect(const json& node, const Box& panel, std::vector<std::pair<json, Box>>& out) {
  // A node outside any dialog keeps the window as its holder; a dialog with bounds becomes the
  // holder for its whole subtree, so the nearest enclosing dialog wins.
  Box holder = panel;
  if (node.value("role", "") == "dialog" && node.contains("bounds")) holder = box_of(node);
  for (const json& child : node.value("children", json::array())) {
    // A dialog that is itself a control is recorded against the holder outside it, because the
    // holder only changes in the recursive call. Nodes without a control_id are still descended
    // into, so controls nested under plain containers are found.
    if (child.contains("control_id") && child.contains("bounds")) out.emplace_back(child, holder);
    collect(child, holder, out);
  }
}

json dump_of(std::string_view scenario, double width, double height, double text_scale) {
  // The process id keeps parallel test processes from writing the same dump; within one process
  // every case reuses this file and removes it after reading.
  const fs::path file = fs::temp_directory_path() / ("small-window-" + std::to_string(::getpid()) + ".json");
  ui::detail::HarnessOptions options;
  options.size = {width, height};
  options.text_scale = text_scale;
  options.accessibility_dump = file;
  const ui::detail::HarnessOutcome outcome =
      ui::detail::run_headless_script(build_preview_app(scenario), "", "small-window.script", options);
  // EXPECT rather than ASSERT, so a failed run still reads whatever dump was written; the caller
  // checks whether it parsed.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
  std::ifstream in(file);
  // With exceptions off, a missing or malformed file yields a discarded value instead of throwing.
  json tree = json::parse(in, nullptr, false);
  fs::remove(file);
  return tree;
}

// A control and the text it shows: on one line, or wrapped inside the control when `wraps`.
struct Shown {
  std::string id, text;
  // Text size passed to the renderer when measuring; the reader's banner uses 11.5.
  double size = 13;
  bool wraps = false;
};

TEST(SmallWindows, EveryControlIsWholeInsideItsPanelAndTheWindow) {
  struct Case {
    const char* scenario;
    double width, height, text_scale;
    // Controls that must be shown whole inside, with the text they show.
    std::vector<Shown> must_show;
    // Only the rows of a scrolling panel may lie outside it vertically; the must_show controls are
    // still checked in both directions.
    bool scrolls = false;  // the panel scrolls: other controls may lie above or below it, never beside
  };
  const std::vector<Shown> composer = {
      {"mail.compose:send", "Send"},     {"mail.compose:save", "Save draft"}, {"mail.compose:discard", "Discard"},
      {"mail.compose:attach", "Attach"}, {"mail.compose:cc-bcc", "Cc/Bcc"},  {"mail.compose:format", "HTML"}};
  const std::vector<Shown> setup_add = {{"mail.setup:save", "Save & verify"},
                                                                      {"mail.setup:cancel", "Cancel"}};
  // The edit form adds Remove; the setup_add and setup_oauth scenarios are expected to show only
  // Save and Cancel.
  auto setup_edit = setup_add;
  setup_edit.push_back({"mail.setup:remove", "Remove"});
  const std::vector<Shown> reader = {{"mail.reader:a1dd3d64-9dd1-2a1c-6a8c-33a14d10b2ad:remote-images",
                                      "Remote content blocked \u00b7 Load images", 11.5, true}};
  // Each scenario runs at 420x800 at text scales 2, 1.5 and 1, plus one wide window at scale 2;
  // the narrow variants run only at 420x800 and scale 2.
  const Case cases[] = {
      {"compose", 420, 800, 2, composer},
      {"compose", 420, 800, 1.5, composer},
      {"compose", 420, 800, 1, composer},
      {"compose", 1180, 820, 2, composer},
      {"compose_narrow", 420, 800, 2, composer},
      {"setup", 420, 800, 2, setup_edit, true},
      {"setup", 420, 800, 1.5, setup_edit, true},
      {"setup", 420, 800, 1, setup_edit, true},
      {"setup", 1100, 780, 2, setup_edit, true},
      {"setup_narrow", 420, 800, 2, setup_edit, true},
      {"setup_add", 420, 800, 2, setup_add, true},
      {"setup_oauth", 420, 800, 2, setup_add, true},
      {"html_mail", 420, 800, 2, reader, true},
      {"html_mail", 420, 800, 1.5, reader, true},
      {"html_mail", 420, 800, 1, reader, true},
      {"html_mail", 1280, 820, 2, reader, true},
  };
  for (const Case& c : cases) {
    // Labels failures, for example "setup at 420x800 text scale 2.000000".
    const std::string where = std::string(c.scenario) + " at " + std::to_string(int(c.width)) + "x" +
                              std::to_string(int(c.height)) + " text scale " + std::to_string(c.text_scale);
    const json tree = dump_of(c.scenario, c.width, c.height, c.text_scale);
    ASSERT_FALSE(tree.is_discarded()) << where;
    const Box window{0, 0, c.width, c.height};
    std::vector<std::pair<json, Box>> controls;
    collect(tree, window, controls);
    // Measured at the same text scale as the harness, so the lower bounds grow with the rendered
    // text.
    ui::TextRenderer text;
    text.set_text_scale(c.text_scale);
    for (const Shown& want : c.must_show) {
      bool shown = false;
      for (const auto& [node, panel] : controls) {
        const Box b = box_of(node);
        // Every non-empty node with the wanted id is checked; a control present only with empty
        // bounds is reported as missing.
        if (node.at("control_id") != want.id || b.empty()) continue;
        shown = true;
        // Lower bounds: the text alone, without the control's padding.
        const ui::TextStyle style{want.size, 1};
        // A wrapping control must be tall enough for its text wrapped at the control's own width;
        // a one-line control must be wide enough for the whole line.
        if (want.wraps) {
          EXPECT_GE(b.bottom - b.top, text.measure_wrapped(want.text, style, b.right - b.left).height)
              << want.id << " cuts \"" << want.text << "\" in " << where;
        } else {
          EXPECT_GE(b.right - b.left, text.measure(want.text, style).width)
              << want.id << " cuts \"" << want.text << "\" in " << where;
        }
      }
      EXPECT_TRUE(shown) << want.id << " missing in " << where;
    }
    // This pass checks every collected control, not only the ones listed in must_show.
    for (const auto& [node, scrolled_panel] : controls) {
      Box b = box_of(node);
      if (b.empty()) continue;  // not shown
      const std::string id = node.at("control_id").get<std::string>();
      Box panel = scrolled_panel;
      Box within = window;
      const bool fixed = std::any_of(c.must_show.begin(), c.must_show.end(), [&](const Shown& m) { return m.id == id; });
      // Setting top to 0 and bottom to 1 on the box, its panel and the window leaves only left and
      // right to compare. A field at top 900 in an 800-high window passes as long as it fits
      // across.
      if (c.scrolls && !fixed) {
        // Only across: the rows scroll.
        panel.top = within.top = b.top = 0;
        panel.bottom = within.bottom = b.bottom = 1;
      }
      // One check against the nearest dialog and one against the window, so a dialog that itself
      // overflows the window is caught through its controls.
      EXPECT_TRUE(b.inside(panel)) << id << " " << text_of(b) << " outside its panel " << text_of(panel) << " in " << where;
      EXPECT_TRUE(b.inside(within)) << id << " " << text_of(b) << " outside the window in " << where;
    }
  }
}

}  // namespace
}  // namespace vemo::mail
