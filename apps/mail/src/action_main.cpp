// vemo-mail-action: `vemo-mail action …` under a name of its own, for scripts: the command-line
// client of the running client's published actions.
#include <iostream>
#include <string>
#include <vector>

#include "actions/action_client.hpp"
#include "publish/mail_bus.hpp"

int main(int argc, char** argv) {
  return vemo::actions::run_action_client(vemo::mail::kMailBusName, std::vector<std::string>(argv + 1, argv + argc),
                                          std::cin, std::cout, std::cerr);
}
