// The renderer's confinement: resource limits and a seccomp filter that denies the network, new
// processes, program execution and every way of writing to or changing a file.
#pragma once

#include <cstddef>
#include <string>

namespace vemo::htmlview {

struct SandboxLimits {
  std::size_t memory_bytes = 512u << 20;  // address space (not under AddressSanitizer)
  unsigned cpu_seconds = 20;
};

// Applies the limits and the filter to the calling process (and any thread it starts later).
// Returns an empty string, or what failed.
std::string enter_sandbox(const SandboxLimits& limits);

}  // namespace vemo::htmlview
