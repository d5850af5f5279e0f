// vemo-mail: the program users, the desktop and scripts start. It loads none of the window's
// libraries, so that what needs no window stays quick:
//
//   vemo-mail action …        drives the running client's published actions (JSON out)
//   vemo-mail [mailto:…]      while a window runs in the session, hands it the command line (it
//                             comes to the front) and ends; otherwise becomes the window
//   vemo-mail OPTIONS…        previews and headless runs: always a window of their own
//
// The window is the program vemo-mail-window, installed in PREFIX/libexec/vemo (or, in the build
// tree, built beside this one's build).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "actions/action_client.hpp"
#include "publish/mail_bus.hpp"

namespace {

bool is_mailto(std::string_view arg) {
  constexpr std::string_view kScheme = "mailto:";
  if (arg.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if ((arg[i] | 0x20) != kScheme[i]) return false;
  return true;
}

std::string window_program() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string prefix(self, static_cast<std::size_t>(n));
    for (int up = 0; up < 2 && prefix.find('/') != std::string::npos; ++up) prefix.erase(prefix.rfind('/'));
    const std::string installed = prefix + "/" VEMO_MAIL_WINDOW_INSTALLED;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return VEMO_MAIL_WINDOW;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "action") == 0) {
    return vemo::actions::run_action_client(vemo::mail::kMailBusName, std::vector<std::string>(argv + 2, argv + argc),
                                            std::cin, std::cout, std::cerr);
  }
  bool options = false;
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    if (is_mailto(argv[i])) links.emplace_back(argv[i]);
    else options = true;
  }
  // Previews and headless runs (any launcher option) are their own; a plain start joins the
  // running window.
  if (!options) {
    if (auto handed = vemo::actions::hand_over_command_line(vemo::mail::kMailBusName, links)) {
      if (!*handed) {
        std::cerr << "vemo-mail: " << handed->error().message << "\n";
        return 1;
      }
      if (!(*handed)->empty()) std::cout << **handed << "\n";
      return 0;
    }
  }
  const std::string window = window_program();
  std::vector<char*> window_args(argv, argv + argc);
  window_args.push_back(nullptr);
  ::execv(window.c_str(), window_args.data());
  std::cerr << "vemo-mail: couldn’t start the window " << window << ": " << std::strerror(errno) << "\n";
  return 1;
}
