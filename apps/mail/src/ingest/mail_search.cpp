// The mail client's entries in the platform search catalogue. The catalogue API replaces its
// contents as a whole; to keep that cheap after a single flag change, every entry carries a
// fingerprint of everything it shows (its address included), and the catalogue rewrites only
// entries whose fingerprint changed. The fingerprints are kept per message and recomputed only
// for the messages the model reports as changed since the last refresh, so a refresh after one
// change costs a walk over the kept keys and the catalogue's comparison, nothing per message.
// When the model can't tell what changed (the first refresh, another model), every message is
// described again; hashing every body then would cost more than the rest together, so a body's
// hash is recomputed only when its signature (its length, its buffer and its first and last
// bytes) changed. A body replaced by one of equal length and equal ends that reuses the first
// one's buffer would go unnoticed by such a rebuild; the change feed reports it.
#include "ingest/mail_search.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "search/search_catalog.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {
namespace {

constexpr std::string_view kMessagePrefix = "mail.message:";
constexpr std::string_view kFolderPrefix = "mail.folder:";

// Adwaita symbolic icon names, one per standard folder.
constexpr std::array<std::string_view, 7> kFolderIcons = {
    "mail-unread-symbolic",  "starred-symbolic",    "mail-send-symbolic",      "document-edit-symbolic",
    "folder-symbolic",       "user-trash-symbolic", "mail-mark-junk-symbolic",
};

// A fast 64-bit hash, eight bytes at a time; each value's length is mixed in, so that
// ("ab","c") and ("a","bc") differ.
struct Hasher {
  std::uint64_t h = 0x243f6a8885a308d3ull;
  void number(std::uint64_t v) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  void bytes(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      number(w);
    }
    std::uint64_t tail = s.size();
    for (; i < s.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(s[i]);
    number(tail);
  }
};

std::uint64_t body_signature(const std::string& body) {
  Hasher h;
  h.number(reinterpret_cast<std::uintptr_t>(body.data()));
  std::string_view view = body;
  if (view.size() <= 64) {
    h.bytes(view);
  } else {
    h.bytes(view.substr(0, 32));
    h.bytes(view.substr(view.size() - 32));
    h.number(view.size());
  }
  return h.h;
}

std::uint64_t body_hash(const std::string& body) {
  Hasher h;
  h.bytes(body);
  return h.h;
}

// Everything an entry shows: its address, title, search text lines and summary payload (the body
// through its hash).
std::uint64_t entry_fingerprint(std::string_view address, const MailMessage& m, std::uint64_t body) {
  Hasher h;
  h.bytes(address);
  h.bytes(m.subject);
  h.bytes(m.sender.name ? std::string_view(*m.sender.name) : std::string_view());
  h.bytes(m.sender.email);
  h.number(m.labels.size());
  for (const auto& label : m.labels) h.bytes(label);
  h.number(m.attachments.size());
  for (const auto& a : m.attachments) {
    h.bytes(a.filename);
    h.number(a.size);
    h.number(a.has_content && !a.content.empty());
  }
  h.number((m.read ? 1 : 0) | (m.starred ? 2 : 0) | (static_cast<unsigned>(m.folder) << 2));
  h.number(body);
  return h.h;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string summary_payload(const MessageSummary& summary) {
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const auto& a : summary.attachments) {
    attachments.push_back({{"filename", a.filename}, {"size", a.size}, {"available", a.available}});
  }
  nlohmann::ordered_json json = {
      {"id", summary.id},
      {"key", summary.key},
      {"subject", summary.subject},
      {"thread_subject", summary.thread_subject},
      {"labels", summary.labels},
      {"attachments", std::move(attachments)},
      {"read", summary.read},
      {"starred", summary.starred},
      {"folder", folder_role_key(summary.folder)},
  };
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ui::SearchEntry message_entry(const std::string& address, const MailMessage& m, const MailboxModel& model) {
  ui::SearchEntry entry;
  entry.address = address;
  entry.action = "open";
  std::string_view title = trim(m.subject);
  entry.title = title.empty() ? std::string("(no subject)") : std::string(title);
  entry.payload = summary_payload(model.summary(m));
  std::string labels;
  for (const auto& label : m.labels) {
    if (!labels.empty()) labels += ' ';
    labels += label;
  }
  entry.search_text.reserve(m.subject.size() + m.text_body.size() + labels.size() + 64);
  entry.search_text.append(m.subject).append("\n").append(m.sender.name.value_or("")).append("\n");
  entry.search_text.append(m.sender.email).append("\n").append(m.text_body).append("\n").append(labels);
  return entry;
}

ui::SearchEntry folder_entry(FolderRole role) {
  ui::SearchEntry entry;
  entry.address = std::string(kFolderPrefix) + std::string(folder_role_key(role));
  entry.action = "open";
  entry.title = std::string(folder_role_title(role));
  entry.group = "Mail folders";
  entry.kind = "Mail folder";
  entry.icon = std::string(kFolderIcons[static_cast<std::size_t>(role)]);
  return entry;
}

const std::array<std::string, 7>& folder_addresses() {
  static const std::array<std::string, 7> addresses = [] {
    std::array<std::string, 7> out;
    for (FolderRole role : kFolderRoles) out[static_cast<std::size_t>(role)] = folder_entry(role).address;
    return out;
  }();
  return addresses;
}

const std::array<std::uint64_t, 7>& folder_fingerprints() {
  static const std::array<std::uint64_t, 7> fingerprints = [] {
    std::array<std::uint64_t, 7> out;
    for (FolderRole role : kFolderRoles) out[static_cast<std::size_t>(role)] = ui::SearchCatalog::fingerprint(folder_entry(role));
    return out;
  }();
  return fingerprints;
}

}  // namespace

MailSearchIndex::MailSearchIndex(vemo::ui::SearchCatalog& catalog) : catalog_(&catalog) {}

void MailSearchIndex::describe(Known& known, const MailMessage& m, bool changed) {
  known.listed = m.folder != FolderRole::Trash;
  if (!known.listed) return;
  if (known.address.empty()) known.address = std::string(kMessagePrefix) + message_id_text(known.id);
  const std::uint64_t signature = body_signature(m.text_body);
  if (changed || known.body_signature != signature) {
    known.body_signature = signature;
    known.body_hash = body_hash(m.text_body);
  }
  known.fingerprint = entry_fingerprint(known.address, m, known.body_hash);
}

void MailSearchIndex::rebuild_known(const MailboxModel& model) {
  std::vector<Known> fresh;
  std::unordered_map<Uuid, std::size_t> slots;
  fresh.reserve(model.size());
  slots.reserve(model.size());
  for (const MessageId& id : model.order()) {
    const MailMessage* m = model.find(id);
    if (!m || slots.count(id) != 0) continue;
    Known& known = fresh.emplace_back();
    if (auto it = slot_of_.find(id); it != slot_of_.end()) known = std::move(known_[it->second]);
    known.id = id;
    known.live = true;
    describe(known, *m, false);
    slots.emplace(id, fresh.size() - 1);
  }
  known_ = std::move(fresh);
  slot_of_ = std::move(slots);
  dead_slots_ = 0;
  keys_stale_ = true;
}

bool MailSearchIndex::update_known(const MailboxModel& model) {
  if (!known_revision_) return false;
  auto changes = model.changes_since(*known_revision_);
  if (!changes) return false;
  // Past a quarter of the model, or with many slots of removed messages, one rebuild is cheaper.
  const std::size_t touched = changes->changed.size() + changes->removed.size();
  if (touched * 4 > known_.size() + 64) return false;
  if ((dead_slots_ + touched) * 4 > known_.size() + 4096) return false;
  // Inserted messages are the newest of the order: they get new slots at the end, in order.
  const auto& order = model.order();
  const std::size_t inserted_count = changes->inserted.size();
  if (inserted_count > order.size()) return false;
  std::unordered_set<Uuid> inserted(changes->inserted.begin(), changes->inserted.end());
  for (std::size_t k = order.size() - inserted_count; k < order.size(); ++k) {
    if (inserted.count(order[k]) == 0) return false;
  }
  for (const auto& id : changes->changed) {
    if (inserted.count(id) == 0 && slot_of_.count(id) == 0) return false;
  }

  const auto retire = [&](const Uuid& id) {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end()) return;
    Known& known = known_[it->second];
    if (known.listed) keys_stale_ = true;
    known.live = false;
    slot_of_.erase(it);
    ++dead_slots_;
  };
  for (const auto& id : changes->removed) retire(id);
  for (const auto& id : changes->changed) {
    if (inserted.count(id) != 0) continue;
    Known& known = known_[slot_of_.at(id)];
    const bool was_listed = known.listed;
    describe(known, *model.find(id), true);
    if (known.listed != was_listed) {
      keys_stale_ = true;
    } else if (known.listed && !keys_stale_) {
      keys_[known.key].fingerprint = known.fingerprint;
    }
  }
  // New slots may move the others (and the addresses the keys view).
  if (inserted_count != 0) keys_stale_ = true;
  for (std::size_t k = order.size() - inserted_count; k < order.size(); ++k) {
    retire(order[k]);  // removed and added again since: its old place is gone
    Known& known = known_.emplace_back();
    known.id = order[k];
    describe(known, *model.find(order[k]), true);
    slot_of_[order[k]] = known_.size() - 1;
  }
  return true;
}

void MailSearchIndex::rebuild_keys() {
  keys_.clear();
  key_slots_.clear();
  keys_.reserve(kFolderRoles.size() + slot_of_.size());
  key_slots_.reserve(slot_of_.size());
  for (FolderRole role : kFolderRoles) {
    keys_.push_back({folder_addresses()[static_cast<std::size_t>(role)], folder_fingerprints()[static_cast<std::size_t>(role)]});
  }
  for (std::size_t i = 0; i < known_.size(); ++i) {
    Known& known = known_[i];
    if (!known.live || !known.listed) continue;
    known.key = keys_.size();
    keys_.push_back({known.address, known.fingerprint});
    key_slots_.push_back(i);
  }
  keys_stale_ = false;
}

std::optional<std::string> MailSearchIndex::refresh(const MailboxModel& model) {
  if (indexed_revision_ == model.revision() && !status_error_) return std::nullopt;
  if (known_revision_ != model.revision()) {
    if (!update_known(model)) rebuild_known(model);
    known_revision_ = model.revision();
  }

  if (keys_stale_) rebuild_keys();

  // Every fingerprint covers its address (the folders' are whole-entry fingerprints), so the
  // catalogue skips unchanged entries without reading their addresses.
  auto replaced = catalog_->replace_with(
      keys_,
      [&](std::size_t i) {
        if (i < kFolderRoles.size()) return folder_entry(kFolderRoles[i]);
        const Known& known = known_[key_slots_[i - kFolderRoles.size()]];
        return message_entry(known.address, *model.find(known.id), model);
      },
      ui::ReplaceOptions{.fingerprints_cover_addresses = true});
  if (!replaced) {
    status_error_ = "Mail search could not replace its catalogue: " + replaced.error().message;
    log::warn("mail: search catalogue replacement failed", {{"error", replaced.error().message}});
    return status_error_;
  }
  status_error_.reset();
  indexed_revision_ = model.revision();
  return std::nullopt;
}

std::vector<MailSearchHit> MailSearchIndex::query(std::string_view text) const {
  std::vector<MailSearchHit> hits;
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return hits;
  auto page = catalog_->query(trimmed, 0);
  if (!page) {
    log::warn("mail: search catalogue query failed", {{"error", page.error().message}});
    return hits;
  }
  for (const auto& address : page->addresses) {
    if (auto hit = resolve_search_address(address)) hits.push_back(*hit);
  }
  return hits;
}

std::optional<MailSearchHit> resolve_search_address(std::string_view address) {
  if (address.starts_with(kMessagePrefix)) {
    std::string_view text = address.substr(kMessagePrefix.size());
    auto id = Uuid::parse(text);
    if (!id || message_id_text(*id) != text) return std::nullopt;  // the lower-case form only
    return MailSearchHit{MailSearchHit::Kind::Message, *id, FolderRole::Inbox};
  }
  if (address.starts_with(kFolderPrefix)) {
    auto role = parse_folder_role(address.substr(kFolderPrefix.size()));
    if (!role) return std::nullopt;
    return MailSearchHit{MailSearchHit::Kind::Folder, Uuid{}, *role};
  }
  return std::nullopt;
}

}  // namespace vemo::mail
