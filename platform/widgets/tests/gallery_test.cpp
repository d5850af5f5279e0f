// The gallery program driven through the headless harness: its screenshots are byte-identical
// across runs, its controls answer scripted input, and random event scripts never crash it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, which is wiped before and after it, so screenshots
// and scripts from other tests or earlier runs never mix in.
class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep concurrent test processes and sibling tests apart.
    dir_ = fs::temp_directory_path() / ("vemo-gallery-" + std::to_string(::getpid()) + "-" + info->name());
    // Clears anything left behind by an earlier run that ended before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the gallery reads it.
    std::ofstream(p) << text;
    return p;
  }
  // Runs the gallery; returns its exit status and keeps its stderr in `errors_`.
  int run(const std::string& args) {
    const fs::path err = dir_ / "stderr.txt";
    // The command goes through the shell, and stderr goes to a file in the test directory so that
    // it can be printed beside a failed assertion.
    const std::string cmd = std::string("'") + VEMO_GALLERY_BIN + "' " + args + " 2>'" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    errors_ = ss.str();
    // A normal exit yields its own code. Death by a signal maps to 128 plus the signal number, so
    // a crash never reads as 0 or as the codes 1 and 2 that the tests check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Reads the whole file as raw bytes. A missing file yields an empty string, which the size check
  // below then rejects.
  static std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string errors_;
};

// Two runs of one script, differing only in the "a" and "b" prefixes of their output files, must
// give byte-equal PNGs at every step.
TEST_F(GalleryTest, ScreenshotsAreIdenticalAcrossRuns) {
  // One script visits the wide and compact arrangements, the drawer, the modal frame and scale 2.
  auto script = [&](const std::string& tag) {
    const std::string d = (dir_ / tag).string();
    // Typing followed by two Shift+Left steps leaves text and a two-character selection on screen,
    // so the typing shot must differ from the first one.
    return "screenshot " + d + "-wide.png\n"
           "click 300 351\n"
           "type Quarterly report\n"
           "key Shift+Left\nkey Shift+Left\n"
           "screenshot " + d + "-typing.png\n"
           "scale 2\n"
           "screenshot " + d + "-wide-x2.png\n"
           "scale 1\n"
           "size 720x800\n"
           "settle\n"
           "screenshot " + d + "-compact.png\n"
           "activate nav.sidebar-toggle\n"
           "settle\n"
           "screenshot " + d + "-drawer.png\n"
           "collapse nav.sidebar-toggle\n"
           "size 1280x800\n"
           "settle\n"
           "activate gallery:open-modal\n"
           "screenshot " + d + "-modal.png\n";
  };
  ASSERT_EQ(run("--scenario widgets --script " + write("a.script", script("a")).string()), 0) << errors_;
  ASSERT_EQ(run("--scenario widgets --script " + write("b.script", script("b")).string()), 0) << errors_;
  for (const char* shot : {"wide", "typing", "wide-x2", "compact", "drawer", "modal"}) {
    const std::string a = bytes(dir_ / (std::string("a-") + shot + ".png"));
    const std::string b = bytes(dir_ / (std::string("b-") + shot + ".png"));
    // A minimum size stops two missing or empty screenshots from passing as equal.
    ASSERT_GT(a.size(), 1000u) << shot;
    EXPECT_TRUE(a == b) << shot << " differs between runs";
  }
  // This shows that the scripted input really changed the picture, so equal runs cannot come from
  // nothing being drawn.
  EXPECT_NE(bytes(dir_ / "a-wide.png"), bytes(dir_ / "a-typing.png"));
}

// One scripted walk asserts labels, status lines, check states, clipboard contents and the sidebar
// label as the window narrows. Focusing the password field and pressing select-all and copy must
// leave the clipboard as it was.
TEST_F(GalleryTest, ControlsAnswerScriptedInput) {
  const std::string script = R"(expect-status "Saved to Drafts"
expect-control nav.sidebar-toggle
activate gallery:send
expect-status "Activated Send"
expect-unhandled activate gallery:archive
expect-unavailable gallery:archive
toggle gallery:tls
expect-checked gallery:tls true
expect-status "Use TLS on"
activate gallery:auth-oauth
expect-status "Sign-in: OAuth"
click 440 351
type hello world
key Ctrl+a
key Ctrl+c
expect-clipboard hello world
expect-value gallery:search "hello world"
expect-text-input on
focus gallery:password
key Ctrl+a
key Ctrl+c
expect-clipboard hello world
expect-no-control gallery:nonexistent
activate gallery:section:3
expect-selected gallery:section:3
activate gallery:empty-action
expect-status "Activated Compose"
activate gallery:open-modal
expect-label "Keyboard shortcuts"
expect-no-control gallery:send
key Escape
expect-status "Closed keyboard shortcuts"
size 600x800
settle
expect-label "Show sidebar"
activate nav.sidebar-toggle
settle
expect-label "Hide sidebar"
click 500 400
settle
expect-label "Show sidebar"
)";
  // Exit code 0 means every expect step in the script held.
  EXPECT_EQ(run("--scenario widgets --script " + write("c.script", script).string()), 0) << errors_;
  // A failed assertion names its line.
  EXPECT_EQ(run("--scenario widgets --script " + write("d.script", "expect-status \"nope\"\n").string()), 1);
  EXPECT_NE(errors_.find("d.script:1"), std::string::npos) << errors_;
  // An unknown scenario exits with 2, apart from the 1 of a failed expectation.
  EXPECT_EQ(run("--scenario no-such-scenario --screenshot " + (dir_ / "x.png").string()), 2);
}

// Random scripts of input, seeded so that a failure can be replayed: every step kind the harness
// offers, at coordinates in and out of the window, with odd sizes and scales. No crash, no hang.
std::string random_script(unsigned seed, int steps) {
  // The output of mt19937 is fixed by the standard, so rerunning the same build with a seed
  // rebuilds its script.
  std::mt19937 rng(seed);
  // pick(n) yields 0 to n-1. For example, coord gives pick(1500) - 100, which is -100 to 1399, so
  // points land above or left of the window and past its right edge.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto coord = [&] { return std::to_string(pick(1500) - 100); };
  const std::vector<std::string> keys = {"Left", "Right", "Up", "Down", "Home", "End", "PageUp", "PageDown", "Backspace",
                                         "Delete", "Enter", "Tab", "Escape", "Space", "Insert", "a", "c", "v", "x", "z"};
  const std::vector<std::string> mods = {"", "Shift+", "Ctrl+", "Ctrl+Shift+", "Alt+"};
  // Backslashes are doubled so the script holds the two-character escapes \n, \t and \" inside a
  // quoted argument. A raw newline there would end the step early.
  const std::vector<std::string> texts = {"hello", "\\n", "\\t", "e\u0301", "\u00fc\u00df", "\U0001F44D\U0001F3FD",
                                          "\u202eabc", "  ", "\\\"q\\\"", "x\u0300\u0301\u0302"};
  const std::vector<std::string> controls = {
      "gallery:send", "gallery:save", "gallery:discard", "gallery:delete", "gallery:archive", "gallery:open-modal",
      "gallery:remote-images", "gallery:tls", "gallery:auth", "gallery:auth-password", "gallery:auth-oauth",
      "gallery:search", "gallery:email", "gallery:password", "gallery:body", "gallery:section:2",
      "gallery:empty-action", "gallery:modal-close", "nav.sidebar-toggle", "nav.back", "gallery:web"};
  const std::vector<std::string> actions = {"activate", "focus", "toggle", "expand", "collapse", "increment"};
  std::string s;
  for (int i = 0; i < steps; ++i) {
    // Cases 0 to 12 each take one of the 14 values, and the default takes only 13.
    switch (pick(14)) {
      case 0: s += "click " + coord() + " " + coord() + "\n"; break;
      case 1: s += "double-click " + coord() + " " + coord() + "\n"; break;
      case 2: s += "drag " + coord() + " " + coord() + " " + coord() + " " + coord() + " 3\n"; break;
      case 3: s += "move " + coord() + " " + coord() + "\n"; break;
      case 4: s += "key " + mods[pick(static_cast<int>(mods.size()))] + keys[pick(static_cast<int>(keys.size()))] + "\n"; break;
      case 5: s += "type \"" + texts[pick(static_cast<int>(texts.size()))] + "\"\n"; break;
      case 6: s += "wheel " + coord() + " " + coord() + " " + std::to_string(pick(7) - 3) + "\n"; break;
      // Composition uses only the first three texts, then either commits other text or ends the
      // composition.
      case 7: s += "compose \"" + texts[pick(3)] + "\"\n" + (pick(2) ? "commit x\n" : "compose-end\n"); break;
      // Sizes run from 1x1 to 1600x1000 and are never zero.
      case 8: s += "size " + std::to_string(1 + pick(1600)) + "x" + std::to_string(1 + pick(1000)) + "\n"; break;
      // Half the steps set scale and half set text-scale. The value is 0.5 half the time,
      // otherwise 1 or 2.25 a quarter of the time each.
      case 9: s += std::string(pick(2) ? "scale " : "text-scale ") + (pick(2) ? "0.5" : (pick(2) ? "1" : "2.25")) + "\n"; break;
      case 10: s += "advance " + std::to_string(pick(400)) + "\n"; break;
      case 11:
        // Random pairs often do not fit, such as increment on a button. The run must still exit 0,
        // so no such step may fail it.
        s += "try " + actions[pick(static_cast<int>(actions.size()))] + " " +
             controls[pick(static_cast<int>(controls.size()))] + "\n";
        break;
      // The step index makes each set value different.
      case 12: s += "try set-value " + controls[pick(static_cast<int>(controls.size()))] + " \"v " + std::to_string(i) + "\"\n"; break;
      // Value 13 splits evenly between a secondary-button press and a pointer leave.
      default: s += pick(2) ? "press " + coord() + " " + coord() + " secondary\n" : "leave\n"; break;
    }
  }
  // A last screenshot draws the final state after all random steps without keeping a file.
  return s + "screenshot " + "/dev/null\n";
}

// Each seed starts from a different scenario and runs 120 random steps, which must end with exit
// code 0.
TEST_F(GalleryTest, RandomEventScriptsNeverCrash) {
  const std::pair<unsigned, const char*> runs[] = {{1u, "widgets"}, {2u, "drawer"}, {3u, "modal"}};
  for (const auto& [seed, scenario] : runs) {
    const fs::path p = write("fuzz-" + std::to_string(seed) + ".script", random_script(seed, 120));
    EXPECT_EQ(run(std::string("--scenario ") + scenario + " --script " + p.string()), 0)
        << "seed " << seed << " in " << scenario << ": " << errors_;
  }
}

}  // namespace
