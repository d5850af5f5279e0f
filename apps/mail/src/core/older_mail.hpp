// Paging back through a folder: the older-mail fetches under way, the folders whose oldest message
// the list already shows, and the folders whose last attempt failed (not asked again until their
// next successful sync, so a failing server is not asked at every frame).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/uuid.hpp"
#include "doc/mail_records.hpp"

namespace vemo::mail {

// A folder of an account: its role, and the custom folder's id when the role is Custom.
struct OlderMailKey {
  std::string email;
  FolderRole role = FolderRole::Inbox;
  std::string custom;
  auto operator<=>(const OlderMailKey&) const = default;
};

class OlderMail {
 public:
  // Whether the list shows its last row, and the model revision it was laid out for (the list pane
  // sets both at each layout); a model changed since then may have moved the end.
  bool end_shown = false;
  std::uint64_t end_revision = 0;

  bool loading(const OlderMailKey& key) const;
  // The server has nothing older for the folder, or the last attempt failed.
  bool settled(const OlderMailKey& key) const { return complete_.contains(key) || failed_.contains(key); }
  void started(const Uuid& request_id, OlderMailKey key);
  // The fetch answered; `complete`: nothing older is left on the server.
  void finished(const Uuid& request_id, bool complete);
  void failed(const Uuid& request_id);
  // The folder synced: a failed attempt may be made again.
  void folder_synced(const OlderMailKey& key) { failed_.erase(key); }
  std::optional<OlderMailKey> key_of(const Uuid& request_id) const;

 private:
  std::unordered_map<Uuid, OlderMailKey> fetching_;
  std::set<OlderMailKey> complete_;
  std::set<OlderMailKey> failed_;
};

}  // namespace vemo::mail
