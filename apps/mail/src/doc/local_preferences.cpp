// "mail-local.json": the per-installation preferences file in the configuration root.
#include <fstream>
#include <iterator>
#include <system_error>

#include "doc/stored_config.hpp"
#include "qdoc/atomic_file.hpp"

namespace vemo::mail {
namespace {

// The file holds one short object; anything far larger is not ours.
constexpr std::uintmax_t kMaxPreferencesBytes = 64 * 1024;

}  // namespace

Result<void> save_local_preferences(const std::filesystem::path& config_root, const LocalPreferences& prefs) {
  const std::string prefix = "Compose format changed, but could not save that preference: ";
  std::error_code ec;
  std::filesystem::create_directories(config_root, ec);
  if (ec) return fail(prefix + ec.message());
  auto written = atomic_file::write(config_root / kLocalPreferencesFile, encode_local_preferences(prefs));
  if (!written) return fail(prefix + written.error().message);
  return {};
}

std::optional<LocalPreferences> load_local_preferences(const std::filesystem::path& config_root) {
  const auto path = config_root / kLocalPreferencesFile;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxPreferencesBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto prefs = decode_local_preferences(text);
  if (!prefs) return std::nullopt;
  return *prefs;
}

}  // namespace vemo::mail
