// Avatar pictures over the network client.
#include "panes/avatar_loader.hpp"

#include "base/log.hpp"
#include "doc/stored_config.hpp"
#include "net/http_client.hpp"

namespace vemo::mail {

ui::ImageLoader avatar_loader(std::shared_ptr<const net::ClientConfig> tls) {
  net::http::ClientOptions options;
  options.tls = std::move(tls);
  options.timeout = std::chrono::seconds(15);
  options.follow_redirects = true;  // the client follows only https redirects
  options.max_body_bytes = 1u << 20;
  options.allow_plain_http = false;
  auto client = net::http::blocking_client::create(options);
  if (!client) {
    log::warn("mail: avatar pictures unavailable", {{"error", client.error().message}});
    return [](const std::string&) -> std::optional<std::vector<std::uint8_t>> { return std::nullopt; };
  }
  return [client = std::move(*client)](const std::string& address) -> std::optional<std::vector<std::uint8_t>> {
    auto response = client.get(address);
    if (!response) {
      // The address is not logged: it carries a hash of someone's e-mail address.
      log::info("mail: avatar request failed", {{"error", response.error().message}});
      return std::nullopt;
    }
    if (response->status != 200) return std::nullopt;
    return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
  };
}

bool remote_avatars_allowed(const std::optional<std::filesystem::path>& preferences_file) {
  return local_preference_on(preferences_file, "remote_avatars");
}

}  // namespace vemo::mail
