// The headless harness: scripts drive the probe widget; failures name the line.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "probe_widget.hpp"

namespace vemo::ui {
namespace {

using detail::HarnessOptions;
using detail::run_headless_script;

// Pairs the harness outcome with the ProbeState the widget wrote into. The state is held by
// shared_ptr, so it stays readable after the harness has destroyed the widget.
struct Run {
  detail::HarnessOutcome outcome;
  std::shared_ptr<testing::ProbeState> state;
};

// Forces the size to 640×480 whatever the caller passed, which the screenshot size check relies
// on. "probe.script" is the name every failure message below is prefixed with.
Run run(const std::string& script, HarnessOptions options = {}) {
  auto state = std::make_shared<testing::ProbeState>();
  options.size = {640, 480};
  auto outcome = run_headless_script(std::make_unique<testing::ProbeWidget>(state), script, "probe.script", options);
  return {outcome, state};
}

// The directory name carries the process id so parallel test processes do not share files.
// create_directories is a no-op when the directory already exists.
std::filesystem::path temp_dir() {
  auto d = std::filesystem::temp_directory_path() / ("vemo-ui-harness-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// Returns the whole file byte for byte. A file that cannot be opened yields an empty string rather
// than an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The field trace runs as follows: "Hi there", then Backspace gives "Hi ther", compose sets only
// the composition, and commit appends "ño" as a Text event, which also clears the composition.
// Ctrl+C copies the field, and Escape ends text input. "try" tolerates an unhandled action, while
// expect-unhandled demands one.
TEST(Harness, KeysTextPointerAndControlActionsReachTheWidget) {
  auto r = run(R"(# a comment, then blank lines are skipped

click 100 90
expect-text-input on
type Hi there
key Backspace
compose ñ
commit ño
expect-value probe:field "Hi therño"
key Ctrl+C
expect-clipboard Hi therño
key Escape
expect-text-input off
key Down
key Down
expect-selected probe:row:1
activate probe:row:3
expect-selected probe:row:3
toggle probe:toggle
expect-checked probe:toggle true
set-value probe:field "line one"
activate probe:save
expect-status "Saved \"line one\""
expect-status-contains line one
expect-label Toolkit probe
expect-no-label Nothing like this
expect-control probe:save
expect-no-control probe:missing
expect-unhandled activate probe:row:99
try activate probe:nothing
wheel 100 300 -2
wheel-pixels 100 300 -30 4
drag 100 300 110 320 4
settle
advance 500
frame 3
)");
  // animating being false proves that the Save animation started by "activate probe:save" was
  // finished by the later settle, advance and frame steps.
  EXPECT_EQ(r.outcome.exit_code, 0) << r.outcome.message;
  EXPECT_EQ(r.state->field_text, "line one");
  EXPECT_FALSE(r.state->animating);
}

TEST(Harness, FailuresNameTheLineAndExitNonZero) {
  struct Case {
    std::string script;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"frame\nfly 1 2\n", 2, "probe.script:2: unknown step 'fly'"},
      {"\n\nexpect-status Saved\n", 1, "probe.script:3: expected status \"Saved\" but there is no status text"},
      {"activate probe:nothing\n", 1, "probe.script:1: activate 'probe:nothing' was not handled"},
      {"activate probe:save\nexpect-no-status\n", 1, "probe.script:2: expected no status text but it is \"Saved \"\"\""},
      {"key Hyper+X\n", 2, "probe.script:1: unknown modifier 'Hyper'"},
      {"key Enterr\n", 2, "probe.script:1: unknown key 'Enterr'"},
      {"click 10\n", 2, "probe.script:1: click needs X Y"},
      {"move a b\n", 2, "probe.script:1: expected a number for X, got 'a'"},
      {"size 0x10\n", 2, "probe.script:1: size out of range: '0x10'"},
      {"expect-selected probe:row:1\n", 1, "probe.script:1: expected 'probe:row:1' to be selected but nothing is"},
      {"expect-label Nope\n", 1, "probe.script:1: no accessibility node labelled \"Nope\""},
      {"expect-unhandled activate probe:save\n", 1, "probe.script:1: 'probe:save' was handled; expected it not to be"},
      {"type \"bad \\q escape\"\n", 2, "probe.script:1: unknown escape \\q in a quoted text"},
      {"expect-value probe:missing x\n", 1, "probe.script:1: no control 'probe:missing' in the accessibility tree"},
  };
  // Each case gets a fresh widget and state, so no case sees effects of another.
  for (const Case& c : cases) {
    auto r = run(c.script);
    EXPECT_EQ(r.outcome.exit_code, c.code) << c.script;
    EXPECT_EQ(r.outcome.message, c.message) << c.script;
  }
}

// The same script is rendered twice and the two files must match byte for byte. Scale 2 must
// double the pixel size to 1280×960.
TEST(Harness, ScreenshotsArePixelIdenticalAcrossRunsAndFollowTheScale) {
  auto dir = temp_dir();
  std::string script = "activate probe:row:1\nmove 300 300\nscreenshot " + (dir / "a.png").string() + "\n";
  ASSERT_EQ(run(script).outcome.exit_code, 0);
  std::string first = slurp(dir / "a.png");
  ASSERT_EQ(run(script).outcome.exit_code, 0);
  EXPECT_EQ(slurp(dir / "a.png"), first);
  // Requiring more than 1000 bytes ensures dims reads a real image and not a truncated file.
  ASSERT_GT(first.size(), 1000u);
  // PNG header: width and height at bytes 16..23 (big-endian).
  auto dims = [](const std::string& png) {
    // Builds a big-endian 32-bit value. Each byte is cast to unsigned char before shifting so
    // bytes of 0x80 and above do not sign-extend.
    auto be = [&](size_t at) {
      return static_cast<unsigned>((static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]));
    };
    // In a PNG, the 8-byte signature and the IHDR chunk's length and type come first, so width
    // sits at offset 16 and height at offset 20.
    return std::pair{be(16), be(20)};
  };
  EXPECT_EQ(dims(first), (std::pair{640u, 480u}));
  // Here the screenshot and accessibility dump come from options rather than script steps. They
  // are written when the run ends.
  HarnessOptions hi;
  hi.scale_factor = 2;
  hi.screenshot = dir / "b.png";
  hi.accessibility_dump = dir / "b.json";
  ASSERT_EQ(run("activate probe:row:1\n", hi).outcome.exit_code, 0);
  EXPECT_EQ(dims(slurp(dir / "b.png")), (std::pair{1280u, 960u}));
  // The dump must show the row activated by the script as selected, and a window at its root.
  std::string json = slurp(dir / "b.json");
  EXPECT_NE(json.find("\"control_id\": \"probe:row:1\""), std::string::npos);
  EXPECT_NE(json.find("\"selected\": true"), std::string::npos);
  EXPECT_NE(json.find("\"role\": \"window\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Harness, RandomStepSequencesNeverCrash) {
  // Long random sequences of valid input with extreme coordinates and sizes run to the end; each
  // malformed line after them is refused with its line number.
  const std::vector<std::string> steps = {
      "click {x} {y}", "press {x} {y} secondary ctrl", "release {x} {y}", "move {x} {y}", "drag {x} {y} {x} {y} 3",
      "wheel {x} {y} {n}", "wheel-pixels {x} {y} {n} {n}", "key Down", "key Up repeat", "key Ctrl+Shift+z",
      "key Backspace", "key Enter", "key Escape", "key Tab", "type h\u00e9 \\n", "type \"\\\"\"",
      "compose ab", "commit \xff\xfe", "compose-end", "try activate probe:row:{n}", "try toggle probe:toggle",
      "try set-value probe:field {n}", "try focus probe:field", "size {s}x{s}", "scale 2", "scale 0.5",
      "text-scale 3.5", "advance {t}", "frame", "leave", "clipboard {n}", "key Ctrl+v", "key +", "key Ctrl++",
      "double-click {x} {y}", "click {x} {y} middle shift",
  };
  // round % size over six rounds uses entries 0 to 5 of this list.
  const std::vector<std::string> malformed = {"bogus step", "click", "press 1e999 2", "size 0x0", "key Hyper+a",
                                              "advance -1", "frame 0", "wheel 1 2", "activate", "expect-checked x maybe"};
  // A fixed seed makes every run produce the same scripts, so a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential step modulo 2^32 through unsigned wrap-around. The shift drops the low
    // bits before the value is used with %.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Each placeholder occurrence is replaced by its own draw, so "drag {x} {y} {x} {y} 3" gets two
  // independent x values.
  auto fill = [&](std::string t) {
    static const std::pair<const char*, std::vector<const char*>> values[] = {
        {"{x}", {"0", "-5", "17.5", "319", "100000", "3", "-1", "160"}},
        {"{y}", {"0", "-5", "90", "239", "100000", "3", "-1", "120"}},
        {"{n}", {"0", "-3", "7", "1", "-100", "2", "99", "12"}},
        {"{s}", {"1", "2", "50", "320", "4000", "7", "640", "16"}},
        {"{t}", {"0", "1", "16", "250", "1000", "33", "5", "100"}},
    };
    for (const auto& [key, options] : values)
      for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, std::strlen(key), options[next() % 8]);
    return t;
  };
  for (int round = 0; round < 6; ++round) {
    std::string script;
    for (int i = 0; i < 60; ++i) script += fill(steps[next() % steps.size()]) + "\n";
    std::string bad = malformed[round % malformed.size()];
    script += bad + "\n";
    auto state = std::make_shared<testing::ProbeState>();
    HarnessOptions options;
    options.size = {320, 240};
    options.allow_file_output = false;
    auto outcome = run_headless_script(std::make_unique<testing::ProbeWidget>(state), script, "random", options);
    // Exit code 2 together with the line-61 prefix shows that all sixty random steps ran without
    // stopping the script, and only the last line was refused. rfind(..., 0) == 0 is a prefix
    // test.
    EXPECT_EQ(outcome.exit_code, 2) << outcome.message;
    EXPECT_EQ(outcome.message.rfind("random:61: ", 0), 0u) << bad << " → " << outcome.message;
  }
}

// A failed write counts as a script error (exit 2), and the message names both the line and the
// path.
TEST(Harness, WritingToAnUnwritablePlaceIsAnError) {
  auto r = run("screenshot /nonexistent-dir/x.png\n");
  EXPECT_EQ(r.outcome.exit_code, 2);
  EXPECT_EQ(r.outcome.message, "probe.script:1: could not write the screenshot /nonexistent-dir/x.png");
}

}  // namespace
}  // namespace vemo::ui
