// Starting a renderer process detached from everything the client has: a new session without a
// controlling terminal, only /dev/null and the socket open (as descriptors 0–2 and 3), a parent-death
// signal, and, where the kernel lets an unprivileged process make them, its own user, PID, network
// and IPC namespaces (it then sees no other process, has no network device and holds no capability
// outside them).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vemo::htmlview {

struct Spawned {
  pid_t pid = -1;
  int error = 0;            // errno of the failure when pid < 0
  std::string namespaces;   // which namespaces it got: "user,pid,net,ipc", "user,net", or "none"
};

// Starts `program` with `args` (argv[1…]) and the environment `env`, `socket` as its descriptor 3.
// Tries the namespaces in the order user+pid+net+ipc, user+net, none.
Spawned spawn_detached(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, int socket);

}  // namespace vemo::htmlview
