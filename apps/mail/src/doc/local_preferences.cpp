// "mail-local.json": the per-installation preferences file in the configuration root.
#include <nlohmann/json.hpp>

#include "doc/stored_config.hpp"
#include "qdoc/atomic_file.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::mail {
namespace {

// The file holds one short object; anything far larger is not ours.
constexpr std::uintmax_t kMaxPreferencesBytes = 64 * 1024;

}  // namespace

// Makes sure the folder exists, then replaces the file atomically with mode 0600; every failure
// carries the prefix so the message names the preference that was lost.
Result<void> save_local_preferences(const std::filesystem::path& config_root, const LocalPreferences& prefs) {
  const std::string prefix = "Compose format changed, but could not save that preference: ";
  if (auto r = qdoc::private_files::ensure_folder(config_root); !r) return fail(prefix + r.error().message);
  // Other settings the user keeps in the file ("remote_avatars") survive a format change.
  std::string text = encode_local_preferences(prefs);
  // When the current file parses as a JSON object, only compose_format is replaced and every other
  // key kept; when it can't be read, is absent or isn't an object, the freshly encoded preferences
  // replace it whole.
  if (auto current = qdoc::private_files::read(config_root / kLocalPreferencesFile, kMaxPreferencesBytes);
      current && *current) {
    // Parsing without exceptions gives a discarded value on malformed text, which is not an
    // object.
    auto json = nlohmann::ordered_json::parse(**current, nullptr, false);
    if (json.is_object()) {
      json["compose_format"] = prefs.compose_format;
      text = json.dump();
    }
  }
  auto written = atomic_file::write(config_root / kLocalPreferencesFile, text, {0600});
  if (!written) return fail(prefix + written.error().message);
  return {};
}

// Any read or decode failure gives nullopt, leaving the caller with its defaults.
std::optional<LocalPreferences> load_local_preferences(const std::filesystem::path& config_root) {
  auto text = qdoc::private_files::read(config_root / kLocalPreferencesFile, kMaxPreferencesBytes);
  if (!text || !*text) return std::nullopt;
  auto prefs = decode_local_preferences(**text);
  if (!prefs) return std::nullopt;
  return *prefs;
}

// On by default: only an explicit boolean false under the key turns it off; no path, an unreadable
// or malformed file, a missing key or a non-boolean value all give true.
bool local_preference_on(const std::optional<std::filesystem::path>& preferences_file, std::string_view key) {
  if (!preferences_file) return true;
  auto text = qdoc::private_files::read(*preferences_file, kMaxPreferencesBytes);
  if (!text || !*text) return true;
  auto json = nlohmann::json::parse(**text, nullptr, false);
  if (!json.is_object()) return true;
  auto it = json.find(key);
  return !(it != json.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace vemo::mail
