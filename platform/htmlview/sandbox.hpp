// The renderer's confinement, entered once fonts are loaded and before any HTML is read:
//   - not dumpable, no new privileges, resource limits (address space, CPU time, no core files);
//   - a Landlock ruleset (where the kernel has Landlock) that lets it read only the given folders
//     (fonts and their configuration) and write, create, remove or execute nothing, bind or connect
//     no TCP port, and (Landlock ABI 6) signal no process and reach no abstract socket outside it;
//   - a seccomp filter that allows only the system calls the renderer makes and kills it on any
//     other; a few that a hostile document would try first (signals to other processes, terminal
//     injection, reading other processes, namespaces, mounts, keys, BPF, …) fail with EPERM instead,
//     so that the probe mode can report them one by one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vemo::htmlview {

struct SandboxLimits {
  std::size_t memory_bytes = 512u << 20;  // address space (not under AddressSanitizer)
  unsigned cpu_seconds = 20;
};

struct SandboxState {
  int landlock_abi = 0;  // 0: the kernel has no Landlock, and reading files is not confined
  std::string error;     // empty when every available layer is in force
};

// Applies the confinement to the calling process (and any thread it starts later); `readable` are
// the folders (or files) that stay readable. A layer the kernel lacks (Landlock) is left out and
// reported in `landlock_abi`; a layer that fails to apply is an error.
SandboxState enter_sandbox(const SandboxLimits& limits, const std::vector<std::string>& readable);

}  // namespace vemo::htmlview
