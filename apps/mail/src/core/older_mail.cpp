// The bookkeeping of older-mail fetches.
#include "core/older_mail.hpp"

#include <algorithm>

namespace vemo::mail {

// The fetches under way are keyed by request id, so finding a folder means scanning them all; a
// folder counts as loading while any of its requests is unanswered.
bool OlderMail::loading(const OlderMailKey& key) const {
  return std::any_of(fetching_.begin(), fetching_.end(), [&](const auto& f) { return f.second == key; });
}

void OlderMail::started(const Uuid& request_id, OlderMailKey key) { fetching_.insert_or_assign(request_id, std::move(key)); }

// An unknown or already answered request id is ignored, so a repeated answer changes nothing; an
// incomplete answer only clears the fetch.
void OlderMail::finished(const Uuid& request_id, bool complete) {
  auto it = fetching_.find(request_id);
  if (it == fetching_.end()) return;
  if (complete) complete_.insert(it->second);
  fetching_.erase(it);
}

void OlderMail::failed(const Uuid& request_id) {
  auto it = fetching_.find(request_id);
  if (it == fetching_.end()) return;
  failed_.insert(it->second);
  fetching_.erase(it);
}

std::optional<OlderMailKey> OlderMail::key_of(const Uuid& request_id) const {
  auto it = fetching_.find(request_id);
  if (it == fetching_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vemo::mail
