// vemo-mail-action: the command-line client of the running client's published actions, the same
// as `vemo-mail action …` in a program that loads none of the window's libraries, so that scripts
// calling it often start fast.
#include <iostream>
#include <string>
#include <vector>

#include "actions/action_client.hpp"
#include "app/app_publish.hpp"

int main(int argc, char** argv) {
  return vemo::actions::run_action_client(vemo::mail::kMailBusName, std::vector<std::string>(argv + 1, argv + argc),
                                          std::cin, std::cout, std::cerr);
}
