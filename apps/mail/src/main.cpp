// vemo-mail: hands the mail client's launch descriptor to the toolkit's launcher, which opens the
// window (or runs headless), builds the live application or a preview scenario and drives it.
//
//   vemo-mail [mailto:…]      the window; while one runs, the command line goes to it and this
//                             start ends
//   vemo-mail action …        drives the running client's published actions (JSON out)
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "actions/action_client.hpp"
#include "app/app_launch.hpp"
#include "app/app_publish.hpp"
#include "publish/mailto.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "action") == 0) {
    return vemo::actions::run_action_client(vemo::mail::kMailBusName, std::vector<std::string>(argv + 2, argv + argc),
                                            std::cin, std::cout, std::cerr);
  }
  // Links are the window's; the launcher sees only its own options.
  std::vector<std::string> links;
  std::vector<char*> launcher_args{argv[0]};
  bool options = false;
  for (int i = 1; i < argc; ++i) {
    if (vemo::mail::is_mailto(argv[i])) {
      links.emplace_back(argv[i]);
    } else {
      options = true;
      launcher_args.push_back(argv[i]);
    }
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
  launcher_args.push_back(nullptr);
  return vemo::ui::launch::run_or_exit(vemo::mail::make_launch_descriptor(std::move(links)),
                                       static_cast<int>(launcher_args.size()) - 1, launcher_args.data());
}
