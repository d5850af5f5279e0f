// Memory figures of a process from /proc, for the benchmarks' counters.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vemo::bench {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when missing.
inline long status_kb(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    long kb = -1;
    value >> kb;
    return kb;
  }
  return -1;
}

}  // namespace vemo::bench
