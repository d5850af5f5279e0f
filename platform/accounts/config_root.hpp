// Per-user places of the account component (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>

namespace vemo::accounts {

// $XDG_CONFIG_HOME/vemo, or ~/.config/vemo; none when neither XDG_CONFIG_HOME nor HOME is set.
// A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
std::optional<std::filesystem::path> config_root();
// $XDG_STATE_HOME/vemo, or ~/.local/state/vemo; none when neither is set.
std::optional<std::filesystem::path> state_root();

}  // namespace vemo::accounts
