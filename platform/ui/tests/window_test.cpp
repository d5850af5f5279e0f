// The real SDL path on an X server of its own (Xvfb): the window opens, draws, receives typed
// text through the X server (XTest), stays idle when nothing changes, and closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "probe_widget.hpp"
#include "sdl_host.hpp"
#include "x_input.hpp"

namespace vemo::ui {
namespace {

// Starts Xvfb on a free display (-displayfd) and stops it at the end.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(Window, OpensDrawsTakesTypedTextIdlesAndCloses) {
  Xvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  testing::XInput input(server.display());
  ASSERT_TRUE(input.ok()) << "no X connection or libXtst.so.6 is missing";

  auto state = std::make_shared<testing::ProbeState>();
  enum class Phase { Start, Clicked, Typed, Idle, Done } phase = Phase::Start;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since;
  int frames_at_idle = 0;
  int idle_frames_drawn = -1;
  bool timed_out = false;

  detail::WindowOptions options;
  options.title = "Probe";
  options.size = {640, 400};
  options.after_frame = [&](Point origin, Size size) {
    auto now = std::chrono::steady_clock::now();
    if (now - started > std::chrono::seconds(20)) {
      timed_out = true;
      detail::request_window_close();
      return;
    }
    switch (phase) {
      case Phase::Start: {
        if (state->frames_drawn == 0 || size.width < 600) return;
        // Click into the field, then (once it has focus and text input is on) type on the X keyboard.
        input.click(static_cast<int>(origin.x + 80), static_cast<int>(origin.y + 94));
        phase = Phase::Clicked;
        break;
      }
      case Phase::Clicked:
        if (!state->field_focused) return;
        input.type("hello");
        phase = Phase::Typed;
        break;
      case Phase::Typed:
        if (state->field_text == "hello" && !state->animating) {
          phase = Phase::Idle;
          idle_since = now;
          frames_at_idle = state->frames_drawn;
        }
        break;
      case Phase::Idle:
        if (now - idle_since > std::chrono::milliseconds(700)) {
          idle_frames_drawn = state->frames_drawn - frames_at_idle;
          phase = Phase::Done;
          detail::request_window_close();
        }
        break;
      case Phase::Done: break;
    }
  };
  std::string error;
  int code = detail::run_window(std::make_unique<testing::ProbeWidget>(state), nullptr, nullptr, options, error);
  ASSERT_EQ(code, 0) << error;
  EXPECT_FALSE(timed_out) << "typed text so far: '" << state->field_text << "', events " << state->events_seen
                          << ", field focused " << state->field_focused;
  EXPECT_EQ(state->field_text, "hello");
  EXPECT_TRUE(state->field_focused);
  EXPECT_GT(state->frames_drawn, 0);
  // Nothing changed for 0.7 s: no frame was drawn (the loop waits for input).
  EXPECT_EQ(idle_frames_drawn, 0);
}

}  // namespace
}  // namespace vemo::ui
