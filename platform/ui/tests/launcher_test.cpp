// The launcher through a real program (ui_probe): arguments, scenarios, exit codes and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// code stays -1 when popen fails or the child did not exit normally.
struct Result {
  int code;
  std::string output;
};

// env is put in front of the probe path, so a prefix such as "env -u ..." changes the child's
// environment. 2>&1 folds stderr into the captured output. VEMO_UI_PROBE is supplied at build
// time.
Result run(const std::string& args, const std::string& env = "") {
  std::string cmd = env + std::string(VEMO_UI_PROBE) + " " + args + " 2>&1";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
  // pclose returns a wait status, and only a normal exit yields a real exit code.
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Launcher, ArgumentsAndScenarios) {
  auto dir = std::filesystem::temp_directory_path() / ("vemo-ui-launch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string png = (dir / "s.png").string();
  {
    // Each temporary ofstream flushes and closes at the end of its statement, so the files are
    // complete before the probe runs.
    std::ofstream(dir / "ok.script") << "expect-selected probe:row:2\nexpect-title Probe\n";
    std::ofstream(dir / "bad.script") << "frame\nexpect-selected probe:row:0\n";
  }
  struct Case {
    std::string args;
    int code;
    std::string output_has;
  };
  const Case cases[] = {
      {"--scenario selected --script " + (dir / "ok.script").string() + " --screenshot " + png, 0, ""},
      {"--scenario selected --script " + (dir / "bad.script").string(), 1,
       "bad.script:2: expected 'probe:row:0' to be selected but 'probe:row:2' is"},
      {"--scenario nope --screenshot " + png, 2, "unknown scenario 'nope' (known: default, selected, rows40)"},
      {"--scenario default --script /no/such/file", 2, "cannot read the script /no/such/file"},
      {"--size 12 --screenshot " + png, 2, "--size: expected WxH, got '12'"},
      {"--frobnicate", 2, "unknown argument '--frobnicate'"},
  };
  // An empty output_has is always found, so the first case checks only the exit code.
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.output_has), std::string::npos) << c.args << "\n" << r.output;
  }
  // Without any display a window run ends at once and says how to preview instead.
  const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u VEMO_UI_HEADLESS ";
  // env -u clears every variable that could supply a display or a headless mode. Both the bare
  // call and a scenario without a screenshot must stop with exit code 1 and point to the
  // screenshot preview.
  for (const std::string args : {"", "--scenario default"}) {
    Result r = run(args, no_display);
    EXPECT_EQ(r.code, 1) << args << "\n" << r.output;
    EXPECT_NE(r.output.find("No display found: neither DISPLAY nor WAYLAND_DISPLAY is set."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--scenario NAME --screenshot FILE.png"), std::string::npos) << r.output;
  }
  // The window-size hook decides the screenshot size unless --size is given.
  auto png_size = [&](const std::string& args) {
    run(args);
    std::ifstream in(png, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (s.size() < 24) return std::pair{0u, 0u};
    auto be = [&](size_t at) {
      return static_cast<unsigned>((static_cast<unsigned char>(s[at]) << 24) | (static_cast<unsigned char>(s[at + 1]) << 16) |
             (static_cast<unsigned char>(s[at + 2]) << 8) | static_cast<unsigned char>(s[at + 3]));
    };
    return std::pair{be(16), be(20)};
  };
  // The "selected" scenario's window_size hook returns 480×400. An explicit --size 300x200 at
  // scale 2 overrides the hook and gives 600×400 pixels.
  EXPECT_EQ(png_size("--scenario selected --screenshot " + png), (std::pair{480u, 400u}));
  EXPECT_EQ(png_size("--scenario default --size 300x200 --scale 2 --screenshot " + png), (std::pair{600u, 400u}));
  std::filesystem::remove_all(dir);
}

}  // namespace
