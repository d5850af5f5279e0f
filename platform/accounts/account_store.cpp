// The account store's file, accounts.json:
//   {"version": 1,
//    "accounts": [{"id": "…", "type": "email", "label": "…", "config": {…}}, …],   (stable order)
//    "active": {"email": "<id>", …}}
// Unknown keys are ignored; anything else that does not fit is a damaged store.
#include "accounts/account_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "accounts/config_root.hpp"
#include "qdoc/atomic_file.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::accounts {

namespace {

constexpr const char* kFileName = "accounts.json";
// 16u << 20 is 16,777,216 bytes, the size cap handed to private_files::read.
constexpr std::size_t kMaxStoreBytes = 16u << 20;

// Turns a missing configuration root into the error accounts.no_home, shared by load() and save().
Result<std::filesystem::path> default_dir() {
  auto root = config_root();
  if (!root) return fail("accounts.no_home", "The account store has no place: neither XDG_CONFIG_HOME nor HOME is set.");
  return *root;
}

}  // namespace

Result<AccountStore> AccountStore::load() {
  auto dir = default_dir();
  if (!dir) return fail(dir.error());
  return load_in(*dir);
}

Result<AccountStore> AccountStore::load_in(const std::filesystem::path& dir) {
  auto path = dir / kFileName;
  AccountStore store;
  auto text = qdoc::private_files::read(path, kMaxStoreBytes);
  if (!text) return fail("accounts.io", text.error().message);
  // No text read gives an empty store: no entries and no active accounts.
  if (!*text) return store;
  auto damaged = [&](const std::string& why) {
    return fail("accounts.damaged", "The account store " + path.string() + " is damaged: " + why + ".");
  };
  // With exceptions off, a parse error yields a discarded value instead of throwing, which the
  // next line turns into a damaged-store error.
  auto json = nlohmann::json::parse(**text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return damaged("it is not a JSON object");
  // A missing "accounts" key is allowed and leaves the store with no entries.
  if (json.contains("accounts")) {
    const auto& list = json["accounts"];
    if (!list.is_array()) return damaged("“accounts” is not a list");
    for (const auto& item : list) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || !item.contains("type") ||
          !item["type"].is_string())
        return damaged("an account has no identifier or type");
      AccountEntry entry;
      entry.id = AccountId(item["id"].get<std::string>());
      entry.type = AccountTypeId::from(item["type"].get<std::string>());
      if (item.contains("label")) {
        if (!item["label"].is_string()) return damaged("an account label is not text");
        entry.label = item["label"].get<std::string>();
      }
      // Without a "config" key the entry keeps its default "{}".
      if (item.contains("config")) {
        if (!item["config"].is_object()) return damaged("an account configuration is not an object");
        // dump() re-serialises the object compactly, so the file's own spacing is not kept.
        entry.config_json = item["config"].dump();
      }
      auto same = [&](const AccountEntry& e) { return e.id == entry.id; };
      // A duplicate identifier rejects the whole file rather than keeping either entry.
      if (std::any_of(store.entries_.begin(), store.entries_.end(), same))
        return damaged("the account " + entry.id.text() + " is listed twice");
      store.entries_.push_back(std::move(entry));
    }
  }
  if (json.contains("active")) {
    const auto& active = json["active"];
    if (!active.is_object()) return damaged("“active” is not an object");
    // Each key of "active" is a type and its value the identifier; a non-string value rejects the
    // whole store.
    for (auto it = active.begin(); it != active.end(); ++it) {
      if (!it.value().is_string()) return damaged("an active account is not an identifier");
      store.active_.emplace_back(AccountTypeId::from(it.key()), AccountId(it.value().get<std::string>()));
    }
  }
  return store;
}

Result<void> AccountStore::save_in(const std::filesystem::path& dir) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries_) {
    // An empty config_json is saved as {}; any other text must parse to an object or the save
    // fails before the disk is touched.
    auto config = nlohmann::json::parse(e.config_json.empty() ? "{}" : e.config_json, nullptr, false);
    if (config.is_discarded() || !config.is_object())
      return fail("accounts.invalid", "The configuration of the account " + e.id.text() + " is not a JSON object.");
    list.push_back({{"id", e.id.text()}, {"type", e.type.text()}, {"label", e.label}, {"config", std::move(config)}});
  }
  nlohmann::json active = nlohmann::json::object();
  for (const auto& [type, id] : active_) active[type.text()] = id.text();
  nlohmann::json doc = {{"version", 1}, {"accounts", std::move(list)}, {"active", std::move(active)}};
  std::string text;
  // dump throws when a string holds invalid UTF-8, which is reported as accounts.invalid.
  try {
    text = doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return fail("accounts.invalid", "An account’s label or configuration is not valid UTF-8 text.");
  }
  if (auto r = qdoc::private_files::ensure_folder(dir); !r) return fail("accounts.io", r.error().message);
  // A store that can't be read holds accounts this program can't see: replacing it would lose
  // them. Only the user, by repairing or moving the file, lets it be written again.
  if (auto current = load_in(dir); !current)
    return fail(current.error().code, current.error().message + " It was left as it is.");
  // The new file is written with mode 0600.
  return qdoc::atomic_file::write(dir / kFileName, text, {0600});
}

Result<void> AccountStore::save() const {
  auto dir = default_dir();
  if (!dir) return fail(dir.error());
  return save_in(*dir);
}

// Returns copies of matching entries, in the order they are stored.
std::vector<AccountEntry> AccountStore::list(const AccountTypeId& type) const {
  std::vector<AccountEntry> out;
  for (const auto& e : entries_)
    if (e.type == type) out.push_back(e);
  return out;
}

std::optional<AccountId> AccountStore::active_id(const AccountTypeId& type) const {
  for (const auto& [t, id] : active_)
    if (t == type) return id;
  return std::nullopt;
}

// Keeps one pair per type: an existing pair is updated in place, otherwise one is appended.
void AccountStore::set_active(const AccountTypeId& type, const AccountId& id) {
  for (auto& [t, current] : active_) {
    if (t == type) {
      current = id;
      return;
    }
  }
  active_.emplace_back(type, id);
}

// Replacing in place keeps the entry's position in the stable order.
void AccountStore::upsert(AccountEntry entry) {
  for (auto& e : entries_) {
    if (e.id == entry.id) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void AccountStore::remove(const AccountId& id) {
  std::erase_if(entries_, [&](const AccountEntry& e) { return e.id == id; });
  // Also drops every active pair naming this identifier, whatever its type.
  std::erase_if(active_, [&](const auto& pair) { return pair.second == id; });
}

}  // namespace vemo::accounts
