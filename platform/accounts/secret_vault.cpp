// The secret vault: the Secret Service through libsecret, or an explicitly chosen file vault.
// File vault format (secrets.json, mode 0600, folder 0700): {"version": 1, "secrets": {"key": "…"}}.
#include "accounts/secret_vault.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "qdoc/atomic_file.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::accounts {

namespace {

constexpr const char* kVaultFile = "secrets.json";

const SecretSchema* schema() {
  // Built once as a function-local static; items are matched by one string attribute, "key", and
  // the entry with a null name ends the attribute list.
  static const SecretSchema s = {"org.vemo.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the GError and frees it; a null error reads as "unknown error".
Error service_error(GError* error) {
  std::string detail = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return Error("vault.unavailable", "The secret vault isn’t available: no Secret Service (such as GNOME Keyring) could be "
                                    "reached or it refused the request (" + detail + ").");
}

}  // namespace

// Reached through a shared pointer; the mutex serialises every get, put, remove and try_save on
// one vault.
struct SecretVault::Impl {
  std::mutex mutex;
  // When file is false the Secret Service is used and secrets, dir and dirty stay unused.
  bool file = false;
  std::filesystem::path dir;
  std::map<std::string, std::string, std::less<>> secrets;  // file vault only
  bool dirty = false;

  std::filesystem::path file_path() const { return dir / kVaultFile; }

  // A missing file or a missing "secrets" key leaves the map empty; any non-string value rejects
  // the whole file.
  Result<void> load_file() {
    auto path = file_path();
    auto text = qdoc::private_files::read(path, 16u << 20);
    if (!text) return fail("vault.io", text.error().message);
    if (!*text) return {};
    auto json = nlohmann::json::parse(**text, nullptr, false);
    // Built before the checks so each check can return the same error.
    auto damaged = fail("vault.damaged", "The secret vault " + path.string() + " is damaged, so it can’t be read.");
    if (json.is_discarded() || !json.is_object()) return damaged;
    if (!json.contains("secrets")) return {};
    if (!json["secrets"].is_object()) return damaged;
    for (auto it = json["secrets"].begin(); it != json["secrets"].end(); ++it) {
      if (!it.value().is_string()) return damaged;
      secrets[it.key()] = it.value().get<std::string>();
    }
    return {};
  }

  // Writes the whole map; on failure the map and dirty are left as they were, so callers roll back
  // their own change.
  Result<void> save_file() {
    nlohmann::json all = nlohmann::json::object();
    for (auto& [k, v] : secrets) all[k] = v;
    std::string text;
    try {
      // dump throws when a key or secret holds invalid UTF-8, reported as vault.invalid.
      text = nlohmann::json{{"version", 1}, {"secrets", std::move(all)}}.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
      return fail("vault.invalid", "A secret or its key is not valid UTF-8 text, so the vault can’t be saved.");
    }
    if (auto r = qdoc::private_files::ensure_folder(dir); !r) return fail("vault.io", r.error().message);
    if (auto r = qdoc::atomic_file::write(file_path(), text, {0600}); !r)
      return fail("vault.io", "Couldn’t save the secret vault: " + r.error().message);
    dirty = false;
    return {};
  }
};

Result<SecretVault> SecretVault::open() {
  const char* dir = std::getenv("VEMO_SECRET_VAULT_DIR");
  // A non-empty VEMO_SECRET_VAULT_DIR selects the file vault; otherwise the Secret Service is
  // used, without contacting it here.
  if (dir && *dir) {
    if (!std::filesystem::path(dir).is_absolute())
      return fail("vault.setting", "VEMO_SECRET_VAULT_DIR must name an absolute folder.");
    return open_in(dir);
  }
  return SecretVault(std::make_shared<Impl>());
}

Result<SecretVault> SecretVault::open_in(const std::filesystem::path& dir) {
  auto impl = std::make_shared<Impl>();
  impl->file = true;
  impl->dir = dir;
  // An unreadable or damaged file fails the open, and the partly filled Impl is dropped.
  if (auto r = impl->load_file(); !r) return fail(r.error());
  return SecretVault(std::move(impl));
}

bool SecretVault::is_file_vault() const { return impl_->file; }

Result<std::optional<std::string>> SecretVault::get(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->file) {
    // std::less<> lets the map be searched with the string_view directly.
    auto it = impl_->secrets.find(key);
    if (it == impl_->secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  GError* error = nullptr;
  std::string k(key);
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  // A set error is a failure; no error and a null secret means the key is not stored.
  if (error) return fail(service_error(error));
  if (!secret) return std::optional<std::string>();
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> SecretVault::put(std::string_view key, std::string_view secret) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->file) {
    auto previous = impl_->secrets.find(key);
    std::optional<std::string> old;
    // The previous value is kept so a failed save can restore the map to match the file on disk.
    if (previous != impl_->secrets.end()) old = previous->second;
    impl_->secrets[std::string(key)] = std::string(secret);
    auto r = impl_->save_file();
    if (!r) {  // the vault keeps what is on disk
      if (old) impl_->secrets[std::string(key)] = *old;
      else impl_->secrets.erase(std::string(key));
    }
    return r;
  }
  GError* error = nullptr;
  std::string k(key), s(secret), label = "Vemo secret " + std::string(key);
  // The secret goes into the default collection under a label built from the key, matched later by
  // the "key" attribute.
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr, &error, "key",
                                  k.c_str(), nullptr))
    return fail(service_error(error));
  return {};
}

Result<void> SecretVault::remove(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->file) {
    auto it = impl_->secrets.find(key);
    // An unknown key succeeds without writing the file.
    if (it == impl_->secrets.end()) return {};
    std::string old = it->second;
    impl_->secrets.erase(it);
    auto r = impl_->save_file();
    if (!r) impl_->secrets[std::string(key)] = old;
    return r;
  }
  GError* error = nullptr;
  std::string k(key);
  // The return value is ignored: only a set error counts, so clearing a key that is not stored
  // succeeds.
  secret_password_clear_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  if (error) return fail(service_error(error));
  return {};
}

Result<void> SecretVault::try_save() {
  std::lock_guard lock(impl_->mutex);
  // The file vault writes only when dirty is set; otherwise it succeeds at once.
  if (impl_->file) return impl_->dirty ? impl_->save_file() : Result<void>();
  // The Secret Service stores every put at once; check that it can still be reached.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return fail(service_error(error));
  // The service reference is released at once; only reaching it was being checked.
  g_object_unref(service);
  return {};
}

}  // namespace vemo::accounts
