// XDG places of the account component.
#include "accounts/config_root.hpp"

#include <cstdlib>

namespace vemo::accounts {

namespace {

std::optional<std::filesystem::path> xdg_place(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  // An unset, empty or relative variable falls through to HOME; e.g. XDG_CONFIG_HOME=/x gives
  // /x/vemo.
  if (value && *value && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value) / "vemo";
  const char* home = std::getenv("HOME");
  // With only HOME=/home/u set, config_root() gives /home/u/.config/vemo and state_root()
  // /home/u/.local/state/vemo.
  if (home && *home) return std::filesystem::path(home) / fallback_under_home / "vemo";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_root() { return xdg_place("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> state_root() { return xdg_place("XDG_STATE_HOME", ".local/state"); }

}  // namespace vemo::accounts
