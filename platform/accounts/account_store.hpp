// The desktop's account store: one JSON file, accounts.json, in the configuration root (or in a
// given directory). Entries come back in a stable order (the order they were first added); each
// type of account has at most one active entry. Saving replaces the file atomically.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::accounts {

class AccountTypeId {
 public:
  static AccountTypeId from(std::string_view text) { return AccountTypeId(std::string(text)); }
  const std::string& text() const { return text_; }
  auto operator<=>(const AccountTypeId&) const = default;

 private:
  explicit AccountTypeId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class AccountId {
 public:
  explicit AccountId(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }  // the display form is the identifier text
  auto operator<=>(const AccountId&) const = default;

 private:
  std::string text_;
};

struct AccountEntry {
  AccountId id{""};
  AccountTypeId type = AccountTypeId::from("");
  std::string label;
  // The account's configuration object as JSON text (an object; "{}" when empty).
  std::string config_json = "{}";
};

class AccountStore {
 public:
  AccountStore() = default;

  // The store at its default place (accounts.json in config_root()). A missing file is an empty
  // store; a damaged one is an error (and is not overwritten by this call).
  static Result<AccountStore> load();
  static Result<AccountStore> load_in(const std::filesystem::path& dir);
  // Writes accounts.json into the directory (created when missing), atomically.
  Result<void> save_in(const std::filesystem::path& dir) const;
  Result<void> save() const;  // to the default place

  // The entries of one type, in stable order.
  std::vector<AccountEntry> list(const AccountTypeId& type) const;
  std::optional<AccountId> active_id(const AccountTypeId& type) const;
  void set_active(const AccountTypeId& type, const AccountId& id);
  // Adds the entry, or replaces the entry with the same identifier in place.
  void upsert(AccountEntry entry);
  // Removes the entry (and clears it as active); an unknown identifier changes nothing.
  void remove(const AccountId& id);

 private:
  std::vector<AccountEntry> entries_;
  std::vector<std::pair<AccountTypeId, AccountId>> active_;
};

}  // namespace vemo::accounts
