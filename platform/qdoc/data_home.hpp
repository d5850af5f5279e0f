// The per-user data folder of the XDG base directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace vemo::qdoc {

// $XDG_DATA_HOME/vemo when XDG_DATA_HOME is an absolute path, else ~/.local/share/vemo; none when
// neither is set.
inline std::optional<std::filesystem::path> vemo_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "vemo";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / "vemo";
  return std::nullopt;
}

}  // namespace vemo::qdoc
