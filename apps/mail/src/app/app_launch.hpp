// Start-up of the mail window: the launch descriptor handed to the toolkit's launcher, the live
// start over the user's accounts and the preview scenarios over the built-in sample mailbox.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/mail_app.hpp"
#include "oauth/oauth_flow.hpp"
#include "ui/launch.hpp"

namespace vemo::mail {

// The preview scenario names, in the order the launcher lists them.
std::span<const std::string_view> scenario_names();

// The initial window size (width, height) in logical pixels; no name counts as "wide".
std::pair<int, int> scenario_window_size(std::optional<std::string_view> scenario);

// Where a live start finds its accounts (tests point these at temporary folders).
struct LiveStartOptions {
  // The folder of accounts.json; none: the account store's default place.
  std::optional<std::filesystem::path> config_dir;
  // A file vault in this folder; none: the desktop's vault.
  std::optional<std::filesystem::path> vault_dir;
  // The folder of the synchronisation status; none: the platform's default place.
  std::optional<std::filesystem::path> sync_status_dir;
  // The folder of the offline caches; none: the default ($XDG_CACHE_HOME/vemo/mail).
  std::optional<std::filesystem::path> cache_folder;
  // Start the engine with its offline backend.
  bool offline_engine = false;
  // Publish the actions on this bus (empty: the session bus) under kMailBusName; none: not at all.
  std::optional<std::string> action_bus;
  // The engine's sign-in provider table, TLS roots and browser (tests point these at a loopback
  // provider); what is left empty is the production one.
  OAuthEnvironment oauth;
};

// The live application: accounts from the store, secrets from the vault, the running engine.
std::unique_ptr<MailApp> build_live_app(const LiveStartOptions& options = {});

// The preview application for a scenario (any name not listed gets the base preview).
std::unique_ptr<MailApp> build_preview_app(std::string_view scenario);

// The MailState of the base preview: the sample accounts and mailbox, images never loaded.
std::shared_ptr<MailState> sample_state();

// Everything the launcher needs to run the mail client. `command_line`: what the live start hands
// the window once built (mailto: links).
ui::launch::LaunchDescriptor make_launch_descriptor(std::vector<std::string> command_line = {});

}  // namespace vemo::mail
