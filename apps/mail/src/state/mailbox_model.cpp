// The mailbox model: order, message map, revision stamps, listings, threads and search.
#include "state/mailbox_model.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <string>
#include <unordered_set>

#include "doc/detail/unicode_text.hpp"

namespace vemo::mail {
namespace {

std::atomic<std::uint64_t> g_revision_counter{0};

bool belongs_to(const MailMessage& m, FolderRole role, std::string_view custom) {
  if (role == FolderRole::Starred) return m.starred && m.folder != FolderRole::Trash;
  if (role == FolderRole::Custom) return m.folder == role && m.custom_folder == custom;
  return m.folder == role;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is already ASCII lower case.
bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char h, char n) { return ascii_lower(h) == n; }) != haystack.end();
}

// A thread link (Message-ID, In-Reply-To or id text) with its hash. Equal hashes are confirmed on
// the text; views of the same text compare without reading it.
struct LinkKey {
  std::uint64_t hash = 0;
  std::string_view text;

  bool operator==(const LinkKey& other) const {
    if (hash != other.hash || text.size() != other.text.size()) return false;
    return text.data() == other.text.data() || text == other.text;
  }
};

struct LinkKeyHash {
  std::size_t operator()(const LinkKey& key) const { return static_cast<std::size_t>(key.hash); }
};

std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

std::uint64_t next_revision() { return g_revision_counter.fetch_add(1, std::memory_order_relaxed); }

MailboxModel::MailboxModel(StoredConfig config_)
    : config(std::move(config_)),
      revision_(next_revision()),
      structure_revision_(revision_),
      star_revision_(revision_),
      log_floor_(revision_) {}

MailboxModel::MailboxModel(const MailboxModel& other)
    : config(other.config),
      order_(other.order_),
      messages_(other.messages_),
      rank_(other.rank_),
      next_rank_(other.next_rank_),
      revision_(other.revision_),
      structure_revision_(other.structure_revision_),
      star_revision_(other.star_revision_),
      log_(other.log_),
      log_floor_(other.log_floor_),
      thread_cache_(other.thread_cache_) {
  // The resolved order must point into this model's own map.
  ordered_.reserve(order_.size());
  for (const auto& id : order_) ordered_.push_back(entry_for(messages_.at(id)));
}

MailboxModel& MailboxModel::operator=(const MailboxModel& other) {
  if (this != &other) *this = MailboxModel(other);
  return *this;
}

void MailboxModel::bump(const MessageId& id, ChangeKind kind) {
  revision_ = next_revision();
  if (kind >= ChangeKind::structure) structure_revision_ = revision_;
  if (kind == ChangeKind::star) star_revision_ = revision_;
  log_.push_back(Logged{revision_, id, kind == ChangeKind::insertion});
  // Keep at least the last max(4096, size()) changes: beyond that a caller rebuilds everything
  // anyway. Dropping the older half at a time keeps appending amortised constant.
  const std::size_t keep = std::max<std::size_t>(4096, messages_.size());
  if (log_.size() > 2 * keep) {
    const std::size_t drop = log_.size() - keep;
    log_floor_ = log_[drop - 1].revision;
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::optional<MailboxModel::Changes> MailboxModel::changes_since(std::uint64_t revision) const {
  Changes changes;
  if (revision == revision_) return changes;
  std::size_t from = 0;
  if (revision != log_floor_) {
    auto it = std::lower_bound(log_.begin(), log_.end(), revision,
                               [](const Logged& row, std::uint64_t r) { return row.revision < r; });
    if (it == log_.end() || it->revision != revision) return std::nullopt;
    from = static_cast<std::size_t>(it - log_.begin()) + 1;
  }
  // Newest first, so each id is met at its last change; whether it was inserted since is known
  // once every row was seen.
  std::unordered_map<MessageId, bool> inserted;
  std::vector<MessageId> ids;
  inserted.reserve(log_.size() - from);
  for (std::size_t i = log_.size(); i-- > from;) {
    auto [it, first] = inserted.try_emplace(log_[i].id, false);
    if (first) ids.push_back(log_[i].id);
    if (log_[i].inserted) it->second = true;
  }
  for (std::size_t i = ids.size(); i-- > 0;) {
    const MessageId& id = ids[i];
    if (!contains(id)) {
      changes.removed.push_back(id);
      continue;
    }
    changes.changed.push_back(id);
    if (inserted[id]) changes.inserted.push_back(id);
  }
  return changes;
}

MailboxModel::Entry MailboxModel::entry_for(MailMessage& message) {
  return {&message, message.message_id ? text_hash(*message.message_id) : 0,
          message.in_reply_to ? text_hash(*message.in_reply_to) : 0};
}

const MailMessage* MailboxModel::find(const MessageId& id) const {
  auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

void MailboxModel::upsert(MailMessage message) {
  const MessageId id = message.id;
  auto [it, inserted] = messages_.try_emplace(id);
  const Listed was = inserted ? Listed{} : listed_in(it->second);
  const bool reshaped = !inserted && (recency(it->second) != recency(message) || it->second.subject != message.subject ||
                                      it->second.message_id != message.message_id ||
                                      it->second.in_reply_to != message.in_reply_to);
  const std::uint64_t before = structure_revision_;
  it->second = std::move(message);
  if (inserted) {
    order_.push_back(id);
    ordered_.push_back(entry_for(it->second));
    rank_[id] = next_rank_++;
  } else {
    const auto pos = std::find(order_.begin(), order_.end(), id) - order_.begin();
    ordered_[pos] = entry_for(it->second);
  }
  bump(id, inserted ? ChangeKind::insertion : ChangeKind::structure);
  carry_threads(before, {Changed{id, it->second.message_id, it->second.in_reply_to.has_value(), was, listed_in(it->second)}}, reshaped);
}

void MailboxModel::set_folder(const MessageId& id, FolderRole role, std::string_view custom) {
  const std::uint64_t before = structure_revision_;
  if (auto changed = move_one(id, role, custom)) carry_threads(before, {std::move(*changed)}, false);
}

void MailboxModel::set_folder_all(const std::vector<MessageId>& ids, FolderRole role, std::string_view custom) {
  // The threads follow the whole batch at once: a conversation that leaves together leaves no
  // message behind that links to another of it.
  const std::uint64_t before = structure_revision_;
  std::vector<Changed> changed;
  for (const MessageId& id : ids) {
    if (auto one = move_one(id, role, custom)) changed.push_back(std::move(*one));
  }
  if (!changed.empty()) carry_threads(before, changed, false);
}

std::optional<MailboxModel::Changed> MailboxModel::move_one(const MessageId& id, FolderRole role,
                                                            std::string_view custom) {
  auto it = messages_.find(id);
  if (role != FolderRole::Custom) custom = {};
  if (it == messages_.end() || (it->second.folder == role && it->second.custom_folder == custom)) return std::nullopt;
  Changed changed{id, it->second.message_id, it->second.in_reply_to.has_value(), listed_in(it->second), {}};
  it->second.folder = role;
  it->second.custom_folder.assign(custom);
  changed.now = listed_in(it->second);
  bump(id, ChangeKind::structure);
  return changed;
}

void MailboxModel::set_read(const MessageId& id, bool read) {
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.read == read) return;
  it->second.read = read;
  bump(id, ChangeKind::flags);
}

bool MailboxModel::toggle_star(const MessageId& id) {
  auto it = messages_.find(id);
  if (it == messages_.end()) return false;
  it->second.starred = !it->second.starred;
  bump(id, ChangeKind::star);
  return it->second.starred;
}

void MailboxModel::remove(const MessageId& id_ref) {
  const MessageId id = id_ref;  // the caller's may live in order_
  auto it = messages_.find(id);
  if (it == messages_.end()) return;
  Changed changed{id, std::move(it->second.message_id), it->second.in_reply_to.has_value(), listed_in(it->second), {}};
  const std::uint64_t before = structure_revision_;
  messages_.erase(it);
  rank_.erase(id);
  const auto pos = std::find(order_.begin(), order_.end(), id) - order_.begin();
  order_.erase(order_.begin() + pos);
  ordered_.erase(ordered_.begin() + pos);
  bump(id, ChangeKind::structure);
  carry_threads(before, {std::move(changed)}, false);
}

void MailboxModel::remove_all(const std::vector<MessageId>& ids) {
  if (ids.size() == 1) return remove(ids.front());
  std::unordered_set<MessageId> gone;
  std::vector<Changed> changed;
  const std::uint64_t before = structure_revision_;
  for (const auto& id : ids) {
    auto it = messages_.find(id);
    if (it == messages_.end()) continue;
    changed.push_back(Changed{id, std::move(it->second.message_id), it->second.in_reply_to.has_value(), listed_in(it->second), {}});
    messages_.erase(it);
    rank_.erase(id);
    gone.insert(id);
    bump(id, ChangeKind::structure);
  }
  if (gone.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (gone.count(order_[i]) != 0) continue;
    order_[kept] = order_[i];
    ordered_[kept] = ordered_[i];
    ++kept;
  }
  order_.resize(kept);
  ordered_.resize(kept);
  carry_threads(before, changed, false);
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
  ChangeKind kind = ChangeKind::flags;
  const Listed was = listed_in(m);
  const std::uint64_t before = structure_revision_;
  if (state.read && m.read != *state.read) m.read = *state.read, changed = true;
  if (state.starred && m.starred != *state.starred) m.starred = *state.starred, changed = true, kind = ChangeKind::star;
  if (state.folder) {
    const std::string_view custom = *state.folder == FolderRole::Custom ? std::string_view(state.custom_folder) : "";
    if (m.folder != *state.folder || m.custom_folder != custom) {
      m.folder = *state.folder;
      m.custom_folder.assign(custom);
      changed = true, kind = ChangeKind::structure;
    }
  }
  if (state.labels && m.labels != *state.labels) m.labels = *state.labels, changed = true;
  if (!changed) return false;
  bump(id, kind);
  if (kind == ChangeKind::structure) carry_threads(before, {Changed{m.id, m.message_id, m.in_reply_to.has_value(), was, listed_in(m)}}, false);
  return true;
}

// ---- keeping the cached threads across a change ---------------------------------------------

MailboxModel::Listed MailboxModel::listed_in(const MailMessage& m) {
  Listed listed{};
  for (FolderRole role : kFolderRoles) listed[static_cast<std::size_t>(role)] = belongs_to(m, role, {});
  listed[static_cast<std::size_t>(FolderRole::Custom)] = m.folder == FolderRole::Custom;
  return listed;
}

void MailboxModel::carry_threads(std::uint64_t before, const std::vector<Changed>& changed, bool reshaped) {
  std::vector<const Changed*> leaving;
  for (std::size_t r = 0; r < thread_cache_.size(); ++r) {
    ThreadCache& cache = thread_cache_[r];
    if (!cache.valid || cache.structure_revision != before) continue;
    if (static_cast<FolderRole>(r) == FolderRole::Starred && cache.star_revision != star_revision_) continue;
    bool kept = true;
    leaving.clear();
    for (const Changed& c : changed) {
      const bool touches = c.was[r] || c.now[r];
      // Which custom folder the Custom cache lists is not in `was` and `now`: any change there rebuilds it.
      if ((static_cast<FolderRole>(r) == FolderRole::Custom && touches) || (c.now[r] && !c.was[r]) ||
          (reshaped && touches)) {
        kept = false;  // joined the listing, or changed inside it: rebuilt when next asked for
        break;
      }
      if (c.was[r] && !c.now[r]) leaving.push_back(&c);
    }
    if (kept && !leaving.empty()) kept = remove_from_threads(cache.threads, leaving);
    if (kept) {
      cache.structure_revision = structure_revision_;
    } else {
      cache.valid = false;
    }
  }
}

std::pair<Recency, std::uint64_t> MailboxModel::thread_rank(const MailThread& thread) const {
  // The first message met in listing order is the latest one, the earliest inserted among equals.
  const Recency latest = recency(messages_.at(thread.ids.back()));
  std::uint64_t rank = std::numeric_limits<std::uint64_t>::max();
  for (auto it = thread.ids.rbegin(); it != thread.ids.rend(); ++it) {
    if (recency(messages_.at(*it)) != latest) break;
    rank = std::min(rank, rank_.at(*it));
  }
  return {latest, rank};
}

bool MailboxModel::remove_from_threads(std::vector<MailThread>& threads,
                                       const std::vector<const Changed*>& leaving) const {
  std::unordered_map<MessageId, const Changed*> gone;
  std::unordered_set<std::string_view> gone_links;  // the Message-IDs of the messages that left
  for (const Changed* c : leaving) {
    gone.emplace(c->id, c);
    if (c->message_id) gone_links.insert(*c->message_id);
  }
  // One pass: conversations that lost messages leave the list; those with messages left wait to be
  // put back into place.
  std::vector<MailThread> reduced;
  std::size_t found = 0;
  std::size_t kept = 0;
  for (std::size_t t = 0; t < threads.size(); ++t) {
    MailThread& thread = threads[t];
    const std::size_t size = thread.ids.size();
    if (found < gone.size()) {
      const MessageId oldest = thread.ids.empty() ? MessageId{} : thread.ids.front();
      // A message with a parent that is still keyed by itself is on a reply cycle: the other
      // messages of the cycle, in conversations of their own, link to it.
      bool on_cycle = false;
      std::erase_if(thread.ids, [&](const MessageId& id) {
        const auto it = gone.find(id);
        if (it == gone.end()) return false;
        const Changed& c = *it->second;
        on_cycle = on_cycle || (c.replies && c.message_id && thread.key == *c.message_id);
        return true;
      });
      if (on_cycle) return false;
      found += size - thread.ids.size();
      if (thread.ids.size() != size) {
        // A message that stays and replies to one that left (or shares its Message-ID) may now
        // belong to another conversation, or to none: rebuild.
        for (const MessageId& other : thread.ids) {
          const auto it = messages_.find(other);
          if (it == messages_.end()) return false;
          const MailMessage& m = it->second;
          if ((m.in_reply_to && gone_links.count(*m.in_reply_to) != 0) ||
              (m.message_id && gone_links.count(*m.message_id) != 0)) {
            return false;
          }
        }
        if (thread.ids.empty()) continue;
        if (thread.ids.front() != oldest) thread.subject = thread_subject(messages_.at(thread.ids.front()).subject);
        if (reduced.size() == kIncrementalLimit) return false;
        reduced.push_back(std::move(thread));
        continue;
      }
    }
    if (kept != t) threads[kept] = std::move(thread);
    ++kept;
  }
  // A message the cache did not hold: the cache is not what it should be.
  if (found != gone.size()) return false;
  threads.resize(kept);
  // Back into place: latest conversation first, ties in listing order.
  for (MailThread& thread : reduced) {
    const auto rank = thread_rank(thread);
    const auto place = std::lower_bound(threads.begin(), threads.end(), rank, [&](const MailThread& t, const auto& r) {
      const auto tr = thread_rank(t);
      return tr.first != r.first ? tr.first > r.first : tr.second < r.second;
    });
    threads.insert(place, std::move(thread));
  }
  return true;
}

std::vector<std::uint32_t> MailboxModel::listing_positions(FolderRole role, std::string_view custom) const {
  // Sorting (recency, position) pairs in place is a stable sort by recency without touching the messages.
  struct Slot {
    Recency key;
    std::uint32_t pos;
  };
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < ordered_.size(); ++i) {
    const MailMessage& m = *ordered_[i].message;
    if (belongs_to(m, role, custom)) slots.push_back({recency(m), static_cast<std::uint32_t>(i)});
  }
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return a.key != b.key ? a.key > b.key : a.pos < b.pos; });
  std::vector<std::uint32_t> positions;
  positions.reserve(slots.size());
  for (const Slot& s : slots) positions.push_back(s.pos);
  return positions;
}

std::vector<const MailMessage*> MailboxModel::list_folder(FolderRole role, std::string_view custom) const {
  std::vector<const MailMessage*> list;
  for (std::uint32_t pos : listing_positions(role, custom)) list.push_back(ordered_[pos].message);
  return list;
}

const std::vector<MailThread>& MailboxModel::threads(FolderRole role, std::string_view custom) const {
  ThreadCache& cache = thread_cache_[static_cast<std::size_t>(role) % thread_cache_.size()];
  if (role != FolderRole::Custom) custom = {};
  if (cache.valid && cache.structure_revision == structure_revision_ && cache.custom == custom &&
      (role != FolderRole::Starred || cache.star_revision == star_revision_)) {
    return cache.threads;
  }
  cache.threads = build_threads(role, custom);
  cache.custom.assign(custom);
  cache.structure_revision = structure_revision_;
  cache.star_revision = star_revision_;
  cache.valid = true;
  return cache.threads;
}

// A message's key follows its in_reply_to links through the listing. Each message has at most one
// parent, so the links form a functional graph: every walk ends at a root, at a dangling link or in
// a cycle. Keys are memoised along each walk, which keeps long reply chains linear: a message off
// any cycle has its parent's key; a message on a cycle has its own (the walk from it returns to it).
std::vector<MailThread> MailboxModel::build_threads(FolderRole role, std::string_view custom) const {
  const std::vector<std::uint32_t> positions = listing_positions(role, custom);
  const std::size_t n = positions.size();
  const auto message = [&](std::size_t i) -> const MailMessage& { return *ordered_[positions[i]].message; };
  const auto entry = [&](std::size_t i) -> const Entry& { return ordered_[positions[i]]; };

  std::unordered_map<LinkKey, std::size_t, LinkKeyHash> by_message_id;
  by_message_id.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto& mid = message(i).message_id) by_message_id[LinkKey{entry(i).message_id_hash, *mid}] = i;
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto& link = message(i).in_reply_to) {
      auto it = by_message_id.find(LinkKey{entry(i).in_reply_to_hash, *link});
      if (it != by_message_id.end()) parent[i] = it->second;
    }
  }

  // Keys are views into the messages, or into id_texts (a deque: appending never moves its
  // strings) for messages without a Message-ID.
  std::deque<std::string> id_texts;
  const auto own_key = [&](std::size_t i) -> LinkKey {
    const MailMessage& m = message(i);
    if (m.message_id) return {entry(i).message_id_hash, *m.message_id};
    const std::string& text = id_texts.emplace_back(message_id_text(m.id));
    return {text_hash(text), text};
  };

  std::vector<LinkKey> key(n);
  std::vector<bool> done(n, false);
  std::vector<std::size_t> on_path(n, kNone);  // position on the current walk
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < n; ++start) {
    if (done[start]) continue;
    path.clear();
    std::size_t c = start;
    LinkKey found;
    std::size_t cycle_from = kNone;
    for (;;) {
      if (done[c]) {
        found = key[c];
        break;
      }
      if (on_path[c] != kNone) {
        cycle_from = on_path[c];
        found = own_key(c);
        break;
      }
      on_path[c] = path.size();
      path.push_back(c);
      const MailMessage& m = message(c);
      if (!m.in_reply_to) {
        found = own_key(c);
        break;
      }
      if (parent[c] == kNone) {
        found = LinkKey{entry(c).in_reply_to_hash, *m.in_reply_to};
        break;
      }
      c = parent[c];
    }
    for (std::size_t p = 0; p < path.size(); ++p) {
      const std::size_t node = path[p];
      key[node] = (cycle_from != kNone && p >= cycle_from) ? own_key(node) : found;
      done[node] = true;
      on_path[node] = kNone;
    }
  }

  // Groups in the order their first message is met (listing order).
  std::vector<std::string_view> group_keys;
  std::vector<std::uint32_t> group(n);
  std::unordered_map<LinkKey, std::uint32_t, LinkKeyHash> group_of;
  group_of.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, inserted] = group_of.try_emplace(key[i], static_cast<std::uint32_t>(group_keys.size()));
    if (inserted) group_keys.push_back(key[i].text);
    group[i] = it->second;
  }
  const std::size_t groups = group_keys.size();

  // One sort puts every group's messages together, oldest first, ties by the ids' bytes.
  std::vector<std::uint32_t> by_group(n);
  for (std::size_t i = 0; i < n; ++i) by_group[i] = static_cast<std::uint32_t>(i);
  std::sort(by_group.begin(), by_group.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (group[a] != group[b]) return group[a] < group[b];
    const MailMessage& ma = message(a);
    const MailMessage& mb = message(b);
    return recency(ma) != recency(mb) ? recency(ma) < recency(mb) : ma.id.bytes < mb.id.bytes;
  });
  std::vector<std::size_t> first(groups + 1, n);
  for (std::size_t k = n; k-- > 0;) first[group[by_group[k]]] = k;

  // Latest conversation first; equal latest dates keep the groups' first-met order.
  std::vector<std::uint32_t> rank(groups);
  for (std::size_t g = 0; g < groups; ++g) rank[g] = static_cast<std::uint32_t>(g);
  const auto latest = [&](std::uint32_t g) { return recency(message(by_group[first[g + 1] - 1])); };
  std::stable_sort(rank.begin(), rank.end(), [&](std::uint32_t a, std::uint32_t b) { return latest(a) > latest(b); });

  std::vector<MailThread> threads;
  threads.reserve(groups);
  for (std::uint32_t g : rank) {
    MailThread& t = threads.emplace_back();
    t.key = std::string(group_keys[g]);
    t.subject = thread_subject(message(by_group[first[g]]).subject);
    t.ids.reserve(first[g + 1] - first[g]);
    for (std::size_t k = first[g]; k < first[g + 1]; ++k) t.ids.push_back(message(by_group[k]).id);
  }
  return threads;
}

std::vector<const MailMessage*> MailboxModel::search(std::string_view query, std::optional<FolderRole> folder,
                                                     std::size_t examine_limit, std::size_t match_limit) const {
  std::vector<const MailMessage*> matches;
  query = detail::trim_white_space(query);
  if (query.empty() || examine_limit == 0 || match_limit == 0) return matches;
  std::string needle(query);
  for (char& c : needle) c = ascii_lower(c);

  // Newest by date first, later arrivals first among equal dates: whatever order the messages
  // arrived in (a cached start, older mail loaded later), the bound cuts off the oldest.
  struct Slot {
    Recency key;
    std::uint32_t pos;
  };
  std::vector<Slot> slots;
  slots.reserve(ordered_.size());
  for (std::size_t i = 0; i < ordered_.size(); ++i) {
    const MailMessage& m = *ordered_[i].message;
    if (folder ? m.folder != *folder : m.folder == FolderRole::Trash) continue;
    slots.push_back({recency(m), static_cast<std::uint32_t>(i)});
  }
  const auto walk_before = [](const Slot& a, const Slot& b) { return a.key != b.key ? a.key > b.key : a.pos > b.pos; };
  const std::size_t walked = std::min(slots.size(), examine_limit);
  std::partial_sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(walked), slots.end(), walk_before);

  for (std::size_t k = 0; k < walked && matches.size() < match_limit; ++k) {
    const MailMessage* m = ordered_[slots[k].pos].message;
    if (contains_ascii_ci(m->subject, needle) || contains_ascii_ci(display_label(m->sender), needle) ||
        contains_ascii_ci(m->sender.email, needle) || contains_ascii_ci(m->text_body, needle)) {
      matches.push_back(m);
    }
  }
  return matches;
}

}  // namespace vemo::mail
