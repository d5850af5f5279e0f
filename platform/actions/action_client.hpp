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
#include <string>
#include <vector>

namespace vemo::actions {

int run_action_client(const std::string& bus_name, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err);

}  // namespace vemo::actions
