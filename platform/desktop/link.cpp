// Opening addresses with the desktop's opener, without a shell in between.
#include "desktop/link.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.hpp"

extern char** environ;

namespace vemo::ui::link {

namespace {

std::string lower_scheme(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

// Waits for the opener in the background so it does not linger as a zombie. Some openers only
// return when the browser exits, so nobody waits for it in the foreground.
void reap_later(pid_t pid, std::string program) {
  std::thread([pid, program = std::move(program)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      log::warn("link: opener failed", {{"program", program}, {"status", std::to_string(WEXITSTATUS(status))}});
    }
  }).detach();
}

}  // namespace

bool is_openable(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;  // no white space or control characters
  }
  auto scheme = lower_scheme(address);
  auto rest = address.substr(scheme.size() + (scheme.empty() ? 0 : 1));
  if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.substr(0, 2) == "//";
  if (scheme == "mailto") return true;
  return false;
}

Result<void> try_open_with(const std::string& program, std::string_view address) {
  if (!is_openable(address)) {
    return fail("vemo.link_refused", "only http, https and mailto addresses can be opened");
  }
  std::string target(address);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing of ours leaks into the browser
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("vemo.link_failed", "couldn’t start " + program + ": " + std::strerror(rc));
  reap_later(pid, program);
  return {};
}

Result<void> try_os_open(std::string_view address) { return try_open_with("xdg-open", address); }

}  // namespace vemo::ui::link
