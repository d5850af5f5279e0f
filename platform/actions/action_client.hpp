// The command line of a program that drives another program's published actions over the session
// bus (org.vemo.Actions1 on `bus_name`), printing JSON:
//
//   list                                 the resource tree
//   describe ADDRESS                     one resource
//   invoke ADDRESS ACTION [JSON|-] [--mode 0|1|2]
//       JSON: the arguments object ("-": read it from standard input). Without --mode the
//       interactive mode is tried first and, when declined, the mode with outcome. A pending
//       invocation is waited for and its outcome printed.
//
// Exit status: 0 done or succeeded; 1 declined, refused, failed or cancelled; 2 a usage or bus
// error (the error as {"error": …} on standard error).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vemo::actions {

// A later start of a program: hands `args` to the running instance that owns `bus_name` on the
// session bus. Nothing when none runs (or there is no session bus); otherwise what it answered,
// or why the hand-over failed.
std::optional<Result<std::string>> hand_over_command_line(const std::string& bus_name,
                                                          const std::vector<std::string>& args);

int run_action_client(const std::string& bus_name, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err);

}  // namespace vemo::actions
