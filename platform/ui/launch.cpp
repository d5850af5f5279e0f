// The launcher: command line, the application object, the document, and the choice between the
// window and the headless harness.
#include "ui/launch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "actions/action_registry.hpp"
#include "base/log.hpp"
#include "harness.hpp"
#include "qdoc/document.hpp"
#include "sdl_host.hpp"
#include "ui/icon.hpp"
#include "ui/text_renderer.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {

App::App(std::string app_id) : app_id_(std::move(app_id)) {}
App::~App() = default;

// Stores the title, then notifies the callback if one is installed; run_or_exit installs one only
// for a windowed run, after configure_app.
void App::set_window_title(std::string title) {
  title_ = std::move(title);
  if (on_title_) on_title_(title_);
}

// Returns the process-wide registry whichever App it is called on.
actions::ActionRegistry& App::action_registry_mut() { return actions::ActionRegistry::shared(); }

namespace launch {

namespace {

constexpr const char* kUsage =
    "usage: %s [--scenario NAME] [--size WxH] [--scale F] [--text-scale S] [--script FILE]\n"
    "          [--screenshot FILE.png] [--dump-accessibility FILE.json]\n";

// Exits the process directly, so destructors of local objects do not run; code 2 is the default
// for bad arguments.
[[noreturn]] void die(const std::string& message, int code = 2) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(code);
}

// The whole text must be consumed: "1.5x" fails because a character remains, and infinities and
// NaN are refused.
double parse_double(std::string_view s, const char* option) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
    die(std::string(option) + ": expected a number, got '" + std::string(s) + "'");
  return v;
}

// Splits at the first 'x': "1024x768" gives 1024 and 768; fractional sides are accepted, and each
// side must lie in 1..16384.
Size parse_size(std::string_view s) {
  auto x = s.find('x');
  if (x == std::string_view::npos) die("--size: expected WxH, got '" + std::string(s) + "'");
  double w = parse_double(s.substr(0, x), "--size"), h = parse_double(s.substr(x + 1), "--size");
  if (w < 1 || h < 1 || w > 16384 || h > 16384) die("--size: out of range: '" + std::string(s) + "'");
  return {w, h};
}

struct Options {
  std::optional<std::string> scenario;
  std::optional<Size> size;
  double scale = 1.0;
  double text_scale = 1.0;
  detail::HarnessOptions harness;
  bool headless = false;
};

// Options are read left to right, so a repeated option overwrites the earlier value; any of
// --script, --screenshot or --dump-accessibility switches to headless.
Options parse_args(int argc, char** argv) {
  Options o;
  const char* prog = argc > 0 && argv[0] ? argv[0] : "vemo";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i] ? argv[i] : "";
    auto value = [&](const char* name) -> std::string_view {
      // Dies when the option is last or followed by a null entry; otherwise advances i past the
      // consumed value.
      if (i + 1 >= argc || !argv[i + 1]) die(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::printf(kUsage, prog);
      std::exit(0);
    } else if (a == "--scenario") {
      o.scenario = std::string(value("--scenario"));
    } else if (a == "--size") {
      o.size = parse_size(value("--size"));
    } else if (a == "--scale") {
      o.scale = parse_double(value("--scale"), "--scale");
      if (o.scale < 0.5 || o.scale > 4) die("--scale: must be between 0.5 and 4");
    } else if (a == "--text-scale") {
      o.text_scale = parse_double(value("--text-scale"), "--text-scale");
      if (o.text_scale < 0.5 || o.text_scale > 4) die("--text-scale: must be between 0.5 and 4");
    } else if (a == "--script") {
      o.harness.script = std::filesystem::path(value("--script"));
      o.headless = true;
    } else if (a == "--screenshot") {
      o.harness.screenshot = std::filesystem::path(value("--screenshot"));
      o.headless = true;
    } else if (a == "--dump-accessibility") {
      o.harness.accessibility_dump = std::filesystem::path(value("--dump-accessibility"));
      o.headless = true;
    } else {
      std::fprintf(stderr, kUsage, prog);
      die("unknown argument '" + std::string(a) + "'");
    }
  }
  // Only the exact value "1" forces headless; any other value leaves the choice to the arguments.
  if (const char* h = std::getenv("VEMO_UI_HEADLESS"); h && std::string_view(h) == "1") o.headless = true;
  return o;
}

// Entries have the form NAME=VALUE; those without '=' or with an empty name are skipped, and a
// variable already in the environment keeps its value.
void apply_settings(const LaunchDescriptor& d) {
  for (const auto& entry : d.env_defaults) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (!std::getenv(name.c_str())) setenv(name.c_str(), entry.substr(eq + 1).c_str(), 0);
  }
  for (const auto& dir : d.icon_dirs) Icon::add_search_dir(dir);
  // font_dirs are read by the text renderer through VEMO_UI_FONT_DIRS (set before first use).
  if (!d.font_dirs.empty()) {
    std::string joined;
    // Joins with ':': {"a", "b"} gives "a:b"; unlike env_defaults, this overwrites any existing
    // value.
    for (const auto& f : d.font_dirs) joined += (joined.empty() ? "" : ":") + f;
    setenv("VEMO_UI_FONT_DIRS", joined.c_str(), 1);
  }
}

// A window needs an X11 or Wayland display, or an SDL video driver the user chose explicitly.
bool has_display() {
  // Any non-empty value among the three counts as a display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

// Arguments are parsed and settings applied first, so font folders and icon folders are in place
// before any widget is built or text is measured.
int run_or_exit(LaunchDescriptor d, int argc, char** argv) {
  Options o = parse_args(argc, argv);
  apply_settings(d);
  if (o.headless) {
    // Previews show the same times on every machine unless a time zone is asked for.
    if (!std::getenv("TZ")) setenv("TZ", "UTC", 1);
    // tzset makes later local-time conversions pick up the TZ value just set.
    tzset();
  } else if (!has_display()) {
    const char* prog = argc > 0 && argv[0] ? argv[0] : "vemo";
    die(std::string("No display found: neither DISPLAY nor WAYLAND_DISPLAY is set.\n") +
            "To preview without a display, render a screenshot: " + prog +
            " --scenario NAME --screenshot FILE.png (see " + prog + " --help), or set VEMO_UI_HEADLESS=1.",
        1);
  } else {
    // Only a windowed run enables system fonts for fallback.
    TextRenderer::use_system_fonts_for_fallback();
  }

  LaunchContext context;
  context.text_scale = o.text_scale;
  if (o.scenario) {
    // Checked in order: scenarios enabled, then membership in the list (skipped when the list is
    // empty), then a factory to build one.
    if (!d.scenarios_enabled) die("this application has no preview scenarios");
    if (!d.scenarios.empty() &&
        std::find(d.scenarios.begin(), d.scenarios.end(), *o.scenario) == d.scenarios.end()) {
      std::string known;
      for (const auto& s : d.scenarios) known += (known.empty() ? "" : ", ") + s;
      die("unknown scenario '" + *o.scenario + "' (known: " + known + ")");
    }
    if (!d.create_scenario) die("this application has no preview scenarios");
    context.scenario = o.scenario;
  } else if (!d.create_app) {
    die("this application cannot start without a scenario (--scenario NAME)");
  }

  // The local document: a live run opens the application's own; a preview gets a throw-away one
  // so that it never touches user data.
  std::optional<qdoc::Document> document;
  if (context.scenario) {
    document.emplace(qdoc::Document::in_memory());
  } else if (d.open_document) {
    auto opened = d.open_document();
    // Failure to open the store exits with code 1, like a missing display, rather than the
    // argument-error code 2.
    if (!opened) die("Couldn’t open the local mail store: " + opened.error().message, 1);
    document.emplace(std::move(*opened));
  }

  // Precedence: the 1280x800 default, then the descriptor's size when both sides are positive,
  // then --size.
  Size size{1280, 800};
  if (d.window_size) {
    auto [w, h] = d.window_size(context);
    if (w > 0 && h > 0) size = {static_cast<double>(w), static_cast<double>(h)};
  }
  if (o.size) size = *o.size;

  std::unique_ptr<Widget> root = context.scenario ? d.create_scenario(context) : d.create_app();
  if (!root) die("the application did not build its window");

  App app(d.app_id);
  if (d.configure_app) d.configure_app(app);
  // Null when a live run has no open_document function.
  qdoc::Document* doc = document ? &*document : nullptr;
  actions::ActionRegistry* registry = &actions::ActionRegistry::shared();

  if (o.headless) {
    // The title is read after configure_app, so a title set there reaches the harness.
    detail::HarnessOptions h = o.harness;
    h.size = size;
    h.scale_factor = o.scale;
    h.text_scale = o.text_scale;
    h.window_title = app.window_title();
    auto outcome = detail::run_headless(std::move(root), doc, registry, h);
    // The harness's code and message become the process's exit status and error text.
    if (outcome.exit_code != 0) die(outcome.message, outcome.exit_code);
    return 0;
  }

  detail::WindowOptions w;
  // Falls back to the application id when configure_app set no title.
  w.title = app.window_title().empty() ? d.app_id : app.window_title();
  w.app_id = d.app_id;
  w.size = size;
  w.text_scale = o.text_scale;
  w.resizable = d.resizable;
  w.maximized = d.start_maximized;
  w.high_dpi = d.high_dpi;
  w.may_close = d.may_close;
  // Installed after the window options are filled, so only later title changes go through this
  // callback.
  app.on_title_change([](const std::string& t) { detail::set_running_window_title(t); });
  std::string error;
  int code = detail::run_window(std::move(root), doc, registry, w, error);
  if (code != 0) die(error.empty() ? "the window could not be opened" : error, code);
  return 0;
}

}  // namespace launch
}  // namespace vemo::ui
