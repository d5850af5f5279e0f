// The mailbox model: order, message map, revision stamps, listings, threads and search.
#include "state/mailbox_model.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>

#include "doc/detail/unicode_text.hpp"

namespace vemo::mail {
namespace {

std::atomic<std::uint64_t> g_revision_counter{0};

bool belongs_to(const MailMessage& m, FolderRole role) {
  if (role == FolderRole::Starred) return m.starred && m.folder != FolderRole::Trash;
  return m.folder == role;
}

// Newest first; std::stable_sort keeps equal dates in their input order.
void sort_newest_first(std::vector<const MailMessage*>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const MailMessage* a, const MailMessage* b) { return a->date > b->date; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is already ASCII lower case.
bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char h, char n) { return ascii_lower(h) == n; }) != haystack.end();
}

std::string own_key(const MailMessage& m) { return m.message_id ? *m.message_id : message_id_text(m.id); }

}  // namespace

std::uint64_t next_revision() { return g_revision_counter.fetch_add(1, std::memory_order_relaxed); }

MailboxModel::MailboxModel(StoredConfig config_) : config(std::move(config_)), revision_(next_revision()) {}

void MailboxModel::bump() { revision_ = next_revision(); }

const MailMessage* MailboxModel::find(const MessageId& id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

void MailboxModel::upsert(MailMessage message) {
  const MessageId id = message.id;
  auto [it, inserted] = messages_.try_emplace(id);
  if (inserted) order_.push_back(id);
  it->second = std::move(message);
  bump();
}

void MailboxModel::set_folder(const MessageId& id, FolderRole role) {
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.folder == role) return;
  it->second.folder = role;
  bump();
}

void MailboxModel::set_read(const MessageId& id, bool read) {
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.read == read) return;
  it->second.read = read;
  bump();
}

bool MailboxModel::toggle_star(const MessageId& id) {
  auto it = messages_.find(id);
  if (it == messages_.end()) return false;
  it->second.starred = !it->second.starred;
  bump();
  return it->second.starred;
}

void MailboxModel::remove(const MessageId& id) {
  if (messages_.erase(id) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), id));
  bump();
}

void MailboxModel::remove_all(const std::vector<MessageId>& ids) {
  std::unordered_set<MessageId> gone;
  for (const auto& id : ids) {
    if (messages_.erase(id) != 0) {
      gone.insert(id);
      bump();
    }
  }
  if (gone.empty()) return;
  std::erase_if(order_, [&](const MessageId& id) { return gone.count(id) != 0; });
}

void MailboxModel::delete_message(const MessageId& id) {
  const MailMessage* m = find(id);
  if (m == nullptr) return;
  if (m->folder == FolderRole::Trash) {
    remove(id);
  } else {
    set_folder(id, FolderRole::Trash);
  }
}

bool MailboxModel::apply_local_state(const MessageId& id, const LocalState& state) {
  auto it = messages_.find(id);
  if (it == messages_.end()) return false;
  MailMessage& m = it->second;
  bool changed = false;
  if (state.read && m.read != *state.read) m.read = *state.read, changed = true;
  if (state.starred && m.starred != *state.starred) m.starred = *state.starred, changed = true;
  if (state.folder && m.folder != *state.folder) m.folder = *state.folder, changed = true;
  if (state.labels && m.labels != *state.labels) m.labels = *state.labels, changed = true;
  if (changed) bump();
  return changed;
}

std::vector<const MailMessage*> MailboxModel::list_folder(FolderRole role) const {
  std::vector<const MailMessage*> list;
  for (const auto& id : order_) {
    const MailMessage* m = find(id);
    if (m != nullptr && belongs_to(*m, role)) list.push_back(m);
  }
  sort_newest_first(list);
  return list;
}

const std::vector<MailThread>& MailboxModel::threads(FolderRole role) const {
  ThreadCache& cache = thread_cache_[static_cast<std::size_t>(role) % thread_cache_.size()];
  if (cache.valid && cache.revision == revision_) return cache.threads;
  cache.threads = build_threads(role);
  cache.revision = revision_;
  cache.valid = true;
  return cache.threads;
}

// A message's key follows its in_reply_to links through the listing. Each message has at most one
// parent, so the links form a functional graph: every walk ends at a root, at a dangling link or in
// a cycle. Keys are memoised along each walk, which keeps long reply chains linear: a message off
// any cycle has its parent's key; a message on a cycle has its own (the walk from it returns to it).
std::vector<MailThread> MailboxModel::build_threads(FolderRole role) const {
  const std::vector<const MailMessage*> listing = list_folder(role);
  const std::size_t n = listing.size();

  std::unordered_map<std::string_view, std::size_t> by_message_id;
  by_message_id.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (listing[i]->message_id) by_message_id[*listing[i]->message_id] = i;
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto& link = listing[i]->in_reply_to) {
      if (auto it = by_message_id.find(*link); it != by_message_id.end()) parent[i] = it->second;
    }
  }

  std::vector<std::string> key(n);
  std::vector<bool> done(n, false);
  std::vector<std::size_t> on_path(n, kNone);  // position on the current walk
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < n; ++start) {
    if (done[start]) continue;
    path.clear();
    std::size_t c = start;
    std::string found;
    std::size_t cycle_from = kNone;
    for (;;) {
      if (done[c]) {
        found = key[c];
        break;
      }
      if (on_path[c] != kNone) {
        cycle_from = on_path[c];
        found = own_key(*listing[c]);
        break;
      }
      on_path[c] = path.size();
      path.push_back(c);
      const MailMessage& m = *listing[c];
      if (!m.in_reply_to) {
        found = own_key(m);
        break;
      }
      if (parent[c] == kNone) {
        found = *m.in_reply_to;
        break;
      }
      c = parent[c];
    }
    for (std::size_t p = 0; p < path.size(); ++p) {
      const std::size_t node = path[p];
      key[node] = (cycle_from != kNone && p >= cycle_from) ? own_key(*listing[node]) : found;
      done[node] = true;
      on_path[node] = kNone;
    }
  }

  std::vector<MailThread> threads;
  std::vector<std::vector<const MailMessage*>> members;
  std::unordered_map<std::string_view, std::size_t> group_of;
  group_of.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, inserted] = group_of.try_emplace(key[i], threads.size());
    if (inserted) {
      threads.push_back(MailThread{key[i], {}, {}});
      members.emplace_back();
    }
    members[it->second].push_back(listing[i]);
  }

  std::vector<std::int64_t> latest(threads.size());
  for (std::size_t t = 0; t < threads.size(); ++t) {
    auto& group = members[t];
    std::sort(group.begin(), group.end(), [](const MailMessage* a, const MailMessage* b) {
      return a->date != b->date ? a->date < b->date : a->id.bytes < b->id.bytes;
    });
    threads[t].subject = thread_subject(group.front()->subject);
    threads[t].ids.reserve(group.size());
    for (const auto* m : group) threads[t].ids.push_back(m->id);
    latest[t] = group.back()->date;
  }

  std::vector<std::size_t> rank(threads.size());
  for (std::size_t t = 0; t < rank.size(); ++t) rank[t] = t;
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return latest[a] > latest[b]; });
  std::vector<MailThread> sorted;
  sorted.reserve(threads.size());
  for (std::size_t t : rank) sorted.push_back(std::move(threads[t]));
  return sorted;
}

std::vector<const MailMessage*> MailboxModel::search(std::string_view query, std::optional<FolderRole> folder,
                                                     std::size_t examine_limit, std::size_t match_limit) const {
  std::vector<const MailMessage*> matches;
  query = detail::trim_white_space(query);
  if (query.empty() || examine_limit == 0 || match_limit == 0) return matches;
  std::string needle(query);
  for (char& c : needle) c = ascii_lower(c);

  std::size_t examined = 0;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const MailMessage* m = find(*it);
    if (m == nullptr) continue;
    if (folder ? m->folder != *folder : m->folder == FolderRole::Trash) continue;
    if (examined >= examine_limit || matches.size() >= match_limit) break;
    ++examined;
    if (contains_ascii_ci(m->subject, needle) || contains_ascii_ci(display_label(m->sender), needle) ||
        contains_ascii_ci(m->sender.email, needle) || contains_ascii_ci(m->text_body, needle)) {
      matches.push_back(m);
    }
  }
  sort_newest_first(matches);
  return matches;
}

}  // namespace vemo::mail
