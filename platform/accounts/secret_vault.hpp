// The desktop's secret vault.
//
// SecretVault::open() keeps secrets in the Secret Service (GNOME Keyring, KWallet…) through
// libsecret, as items of the schema "org.vemo.Secret" with the attribute "key". When no Secret
// Service can be reached, every operation returns an error saying so; secrets are never written
// to a plain file behind the user's back.
//
// A file vault is used only when asked for explicitly:
//   - SecretVault::open_in(dir): the file "secrets.json" with mode 0600 in that directory
//     (previews and tests);
//   - the environment variable VEMO_SECRET_VAULT_DIR, when set to an absolute directory, makes
//     open() use the file vault in that directory instead of the Secret Service (for desktops
//     without a Secret Service; the user opts in to keeping secrets in a 0600 file).
//
// A SecretVault is a handle: copies share the same vault, and it may be used from several
// threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::accounts {

class SecretVault {
 public:
  static Result<SecretVault> open();
  static Result<SecretVault> open_in(const std::filesystem::path& dir);

  // The secret for a key, or none when the vault holds none; an error when the vault cannot be
  // read (no Secret Service, damaged file).
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Replaces the secret for a key. The file vault writes through at once.
  Result<void> put(std::string_view key, std::string_view secret);
  // Removes the secret for a key; removing a missing key succeeds.
  Result<void> remove(std::string_view key);
  // Makes sure everything put so far is stored; the error carries the reason as text.
  Result<void> try_save();

  bool is_file_vault() const;

  struct Impl;

 private:
  explicit SecretVault(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemo::accounts
