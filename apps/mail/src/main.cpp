// vemo-mail: hands the mail client's launch descriptor to the toolkit's launcher, which opens the
// window (or runs headless), builds the live application or a preview scenario and drives it.
// `vemo-mail action …` instead drives the running client's published actions (JSON out).
#include <cstring>
#include <iostream>

#include "actions/action_client.hpp"
#include "app/app_launch.hpp"
#include "app/app_publish.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "action") == 0) {
    return vemo::actions::run_action_client(vemo::mail::kMailBusName, std::vector<std::string>(argv + 2, argv + argc),
                                            std::cin, std::cout, std::cerr);
  }
  return vemo::ui::launch::run_or_exit(vemo::mail::make_launch_descriptor(), argc, argv);
}
