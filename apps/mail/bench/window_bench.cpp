// A key press to the frame that shows its effect, through the real window: the mail window of the
// wide preview over 10,000 messages (the Inbox 4,000 in 1,500 conversations) in an SDL window on an
// Xvfb display of its own. Each round puts a key press into SDL's event queue, as the X server's
// input arrives, and is timed until the window has translated it, handled it, drawn the frame that
// shows it and handed that frame to the display.
//   StarKey      "s" on the selected message (its star flips)
//   ArchiveKey   "e" on the selected message (it leaves the Inbox; the next one is selected)
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "qdoc/document.hpp"
#include "sdl_host.hpp"
#include "synthetic_mail.hpp"
#include "ui/launch.hpp"

namespace vemo::mail {
namespace {

constexpr std::size_t kMessages = 10000;
constexpr std::size_t kInbox = 4000;
constexpr std::size_t kConversations = 1500;

using Clock = std::chrono::steady_clock;

// Xvfb on a display it picks, for the whole program.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::unique_ptr<MailApp> large_app() {
  const ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
  ui::App toolkit_app(descriptor.app_id);
  descriptor.configure_app(toolkit_app);
  auto state = sample_state();
  MailboxModel mailbox(state->mailbox.config);
  for (auto& m : bench::synthetic_mailbox(kMessages, kInbox, kConversations,
                                          static_cast<std::int64_t>(state->now_minutes), 11)) {
    mailbox.upsert(std::move(m));
  }
  state->mailbox = std::move(mailbox);
  state->selected = state->first_conversation_message(FolderRole::Inbox);
  return std::make_unique<MailApp>(state, std::nullopt, AppStorage::none());
}

void push_key(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  e.key.state = SDL_PRESSED;
  SDL_PushEvent(&e);
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  SDL_PushEvent(&e);
}

// Runs the window; each round presses `key` and waits until `changed` says the window shows it.
void run_rounds(benchmark::State& state, SDL_Keycode key,
                const std::function<std::function<bool()>(MailApp&)>& watch) {
  static Xvfb xvfb;
  qdoc::Document document = qdoc::Document::in_memory("window-bench");
  std::unique_ptr<MailApp> root = large_app();
  MailApp& app = *root;
  std::function<bool()> changed;
  bool waiting = false;
  int settle = 3;
  Clock::time_point pressed;
  std::size_t rounds = 0;

  ui::detail::WindowOptions options;
  options.title = "Mail";
  options.app_id = std::string(kMailAppId);
  options.size = {1280, 800};
  options.after_frame = [&](ui::Point, ui::Size) {
    if (settle > 0) {  // the first frames seed the document and fill the catalogue
      --settle;
      return;
    }
    if (waiting) {
      if (!changed()) return;
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - pressed).count());
      waiting = false;
      ++rounds;
    }
    if (!state.KeepRunning()) {
      ui::detail::request_window_close();
      return;
    }
    changed = watch(app);
    waiting = true;
    pressed = Clock::now();
    push_key(key);
  };
  std::string error;
  if (ui::detail::run_window(std::move(root), &document, &actions::ActionRegistry::shared(), options, error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["messages"] = static_cast<double>(kMessages);
}

void BM_StarKey(benchmark::State& state) {
  run_rounds(state, SDLK_s, [](MailApp& app) -> std::function<bool()> {
    const MailState& st = *app.state;
    const MessageId id = *st.selected;
    const bool starred = st.mailbox.find(id)->starred;
    return [&st, id, starred] { return st.mailbox.find(id)->starred != starred; };
  });
}
BENCHMARK(BM_StarKey)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ArchiveKey(benchmark::State& state) {
  run_rounds(state, SDLK_e, [](MailApp& app) -> std::function<bool()> {
    const MailState& st = *app.state;
    const MessageId id = *st.selected;
    return [&st, id] { return st.mailbox.find(id)->folder != FolderRole::Inbox; };
  });
}
BENCHMARK(BM_ArchiveKey)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
