// Loading avatar pictures for the image store: https only (a redirect may not lead to plain http),
// no cookie and no referrer, so the picture service learns no more than the address's digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/image_store.hpp"
#include "net/client_config.hpp"

namespace vemo::mail {

// The loader the live window gives its image store. `tls` null: the shared configuration.
ui::ImageLoader avatar_loader(std::shared_ptr<const net::ClientConfig> tls = nullptr);

// Whether "mail-local.json" allows remote avatars: only "remote_avatars": false turns them off; a
// missing, unreadable or undecodable file keeps them on.
bool remote_avatars_allowed(const std::optional<std::filesystem::path>& preferences_file);

}  // namespace vemo::mail
