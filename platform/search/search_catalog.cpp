// The search catalogue in SQLite.
//
// Schema, version 1:
//   meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)   'format' = 'vemo-search-catalog', 'schema' = '1'
//   entries(id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE, fingerprint INTEGER NOT NULL,
//           action TEXT, title TEXT, grp TEXT, kind TEXT, icon TEXT, payload TEXT)
//   grams  FTS5(text; tokenize trigram)   normalised title and search text, rowid = entries.id; a word
//          of three characters or more is found anywhere in it (a phrase of its trigrams)
//   words  FTS5(tokens; contentless, prefix 1 and 2, detail none)   index_tokens of the same text, for
//          words shorter than a trigram; its rows are deleted with tokens recomputed from grams
// Results come newest entry first (highest rowid).
//
// Replacing the catalogue compares each entry's fingerprint with the stored one and rewrites only
// new and changed entries, in one transaction; a changed entry whose indexed text is the same keeps
// its index rows. The fingerprints are also kept in memory, in the order of the last replacement,
// so a replacement whose addresses come in the same order costs one comparison per entry.
#include <glib.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "search/search_catalog.hpp"

namespace vemo::ui {

namespace {

constexpr std::string_view kFormat = "vemo-search-catalog";
constexpr std::size_t kIndexedHead = 4 * 1024;  // long texts: the start and the end are indexed
constexpr std::size_t kIndexedTail = 1024;

struct StrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

struct Stored {
  std::int64_t id;
  std::uint64_t fingerprint;
};

// 64-bit hash, eight bytes at a time.
void mix(std::uint64_t& h, std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  std::uint64_t tail = s.size();
  for (; i < s.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(s[i]);
  h = (h ^ tail) * 0xbf58476d1ce4e5b9ull;
  h ^= h >> 31;
}

std::uint64_t address_hash(std::string_view address) {
  std::uint64_t h = 0x243f6a8885a308d3ull;
  mix(h, address);
  return h;
}

// Cuts a long text to what is indexed, at character boundaries.
std::string_view indexed_part(std::string_view text, std::string& joined) {
  if (text.size() <= kIndexedHead + kIndexedTail) return text;
  std::size_t head = kIndexedHead, tail = text.size() - kIndexedTail;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xc0) == 0x80) --head;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xc0) == 0x80) ++tail;
  joined.assign(text.substr(0, head));
  joined.push_back('\n');
  joined.append(text.substr(tail));
  return joined;
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(st); }
};

}  // namespace

struct SearchCatalog::Impl {
  sqlite3* db = nullptr;
  std::string where;  // for messages
  std::unordered_map<std::string, Stored, StrHash, std::equal_to<>> stored;
  struct Slot {
    std::uint64_t address_hash;
    std::uint64_t fingerprint;
  };
  std::vector<Slot> last_order;  // the last replacement, in order (addresses by hash: no pointer chasing)

  Statement insert_entry, update_entry, delete_entry, insert_grams, delete_grams, insert_words, delete_words, read_grams;

  ~Impl() {
    // Statements first, then the connection.
    for (auto* s : {&insert_entry, &update_entry, &delete_entry, &insert_grams, &delete_grams, &insert_words, &delete_words,
                    &read_grams}) {
      sqlite3_finalize(s->st);
      s->st = nullptr;
    }
    if (db) sqlite3_close_v2(db);
  }

  std::string error() const { return db ? sqlite3_errmsg(db) : "no database"; }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool prepare() {
    auto p = [&](Statement& s, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.st, nullptr) == SQLITE_OK; };
    return p(insert_entry,
             "INSERT INTO entries(address, fingerprint, action, title, grp, kind, icon, payload) VALUES (?,?,?,?,?,?,?,?)") &&
           p(update_entry,
             "UPDATE entries SET fingerprint=?2, action=?3, title=?4, grp=?5, kind=?6, icon=?7, payload=?8 WHERE id=?1") &&
           p(delete_entry, "DELETE FROM entries WHERE id=?") &&
           p(insert_grams, "INSERT INTO grams(rowid, text) VALUES (?,?)") &&
           p(delete_grams, "DELETE FROM grams WHERE rowid=?") &&
           p(insert_words, "INSERT INTO words(rowid, tokens) VALUES (?,?)") &&
           p(delete_words, "INSERT INTO words(words, rowid, tokens) VALUES ('delete', ?, ?)") &&
           p(read_grams, "SELECT text FROM grams WHERE rowid=?");
  }

  void remember_order(std::span<const SearchEntryKey> keys) {
    last_order.clear();
    last_order.reserve(keys.size());
    for (auto& k : keys) last_order.push_back(Slot{address_hash(k.address), k.fingerprint});
  }

  bool load_fingerprints() {
    Statement s;
    if (sqlite3_prepare_v2(db, "SELECT id, address, fingerprint FROM entries ORDER BY id", -1, &s.st, nullptr) != SQLITE_OK)
      return false;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      std::string address(reinterpret_cast<const char*>(sqlite3_column_text(s.st, 1)),
                          static_cast<std::size_t>(sqlite3_column_bytes(s.st, 1)));
      auto fp = static_cast<std::uint64_t>(sqlite3_column_int64(s.st, 2));
      last_order.push_back(Slot{address_hash(address), fp});
      stored[std::move(address)] = Stored{sqlite3_column_int64(s.st, 0), fp};
    }
    return rc == SQLITE_DONE;
  }

  static bool run(Statement& s) {
    int rc = sqlite3_step(s.st);
    sqlite3_reset(s.st);
    sqlite3_clear_bindings(s.st);
    return rc == SQLITE_DONE;
  }
  static void text(Statement& s, int i, std::string_view v) {
    sqlite3_bind_text(s.st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  // What the index rows of an entry hold: the normalised title and the indexed part of the text.
  static std::string indexed_text(const SearchEntry& e) {
    std::string joined;
    return normalize_search_text(e.title) + "\n" + normalize_search_text(indexed_part(e.search_text, joined));
  }
  bool write_index(std::int64_t id, const SearchEntry& e) { return insert_index(id, indexed_text(e)); }
  bool insert_index(std::int64_t id, const std::string& all) {
    sqlite3_bind_int64(insert_grams.st, 1, id);
    text(insert_grams, 2, all);
    if (!run(insert_grams)) return false;
    sqlite3_bind_int64(insert_words.st, 1, id);
    text(insert_words, 2, join_tokens(index_tokens(all)));
    return run(insert_words);
  }
  bool erase_index(std::int64_t id) { return rewrite_index(id, nullptr); }
  // Replaces an entry's index rows with those of `e` (none: only removes them). An entry whose
  // indexed text is unchanged (a changed flag in its payload, say) keeps its rows: rewriting the
  // full-text index is most of the cost of an update.
  bool rewrite_index(std::int64_t id, const SearchEntry* e) {
    const std::string all = e ? indexed_text(*e) : std::string();
    // The words table keeps no text: its entry is removed by naming the tokens it was given.
    sqlite3_bind_int64(read_grams.st, 1, id);
    if (sqlite3_step(read_grams.st) != SQLITE_ROW) {
      sqlite3_reset(read_grams.st);
      return false;
    }
    auto t = sqlite3_column_text(read_grams.st, 0);
    const std::string_view old(t ? reinterpret_cast<const char*>(t) : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(read_grams.st, 0)));
    if (e && old == all) {
      sqlite3_reset(read_grams.st);
      return true;
    }
    std::string old_tokens = join_tokens(index_tokens(old));
    sqlite3_reset(read_grams.st);
    sqlite3_bind_int64(delete_words.st, 1, id);
    text(delete_words, 2, old_tokens);
    if (!run(delete_words)) return false;
    sqlite3_bind_int64(delete_grams.st, 1, id);
    if (!run(delete_grams)) return false;
    return !e || insert_index(id, all);
  }
  void bind_fields(Statement& s, const SearchEntry& e, std::uint64_t fp) {
    sqlite3_bind_int64(s.st, 2, static_cast<sqlite3_int64>(fp));
    text(s, 3, e.action);
    text(s, 4, e.title);
    text(s, 5, e.group);
    text(s, 6, e.kind);
    text(s, 7, e.icon);
    text(s, 8, e.payload);
  }
};

SearchCatalog::SearchCatalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchCatalog::SearchCatalog(SearchCatalog&&) noexcept = default;
SearchCatalog& SearchCatalog::operator=(SearchCatalog&&) noexcept = default;
SearchCatalog::~SearchCatalog() = default;

namespace {

Result<std::unique_ptr<SearchCatalog::Impl>> open_db(const std::string& name, bool fresh, const std::string& shown) {
  auto impl = std::make_unique<SearchCatalog::Impl>();
  impl->where = shown;
  if (sqlite3_open_v2(name.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    return fail("search.open", "The search catalogue " + shown + " couldn’t be opened: " + impl->error() + ".");
  sqlite3_busy_timeout(impl->db, 2000);
  if (!fresh) {
    Statement s;
    bool ours = false;
    if (sqlite3_prepare_v2(impl->db, "SELECT value FROM meta WHERE key = 'format'", -1, &s.st, nullptr) == SQLITE_OK &&
        sqlite3_step(s.st) == SQLITE_ROW && sqlite3_column_text(s.st, 0))
      ours = kFormat == reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0));
    if (!ours)
      return fail("search.foreign", "The file " + shown + " is not a search catalogue (or is damaged), so it can’t be opened.");
    Statement v;
    sqlite3_prepare_v2(impl->db, "SELECT value FROM meta WHERE key = 'schema'", -1, &v.st, nullptr);
    if (!v.st || sqlite3_step(v.st) != SQLITE_ROW || std::string(reinterpret_cast<const char*>(sqlite3_column_text(v.st, 0))) != "1")
      return fail("search.newer", "The search catalogue " + shown + " was written by a newer version, so it can’t be opened.");
  }
  impl->exec("PRAGMA journal_mode=WAL");
  impl->exec("PRAGMA synchronous=NORMAL");
  if (fresh) {
    const char* schema =
        "BEGIN;"
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO meta VALUES ('format', 'vemo-search-catalog'), ('schema', '1');"
        "CREATE TABLE entries(id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE, fingerprint INTEGER NOT NULL,"
        " action TEXT, title TEXT, grp TEXT, kind TEXT, icon TEXT, payload TEXT);"
        "CREATE VIRTUAL TABLE grams USING fts5(text, tokenize='trigram');"
        "CREATE VIRTUAL TABLE words USING fts5(tokens, content='', tokenize='unicode61 remove_diacritics 0',"
        " prefix='1 2', detail='none');"
        "COMMIT;";
    if (!impl->exec(schema))
      return fail("search.open", "The search catalogue " + shown + " couldn’t be created: " + impl->error() + ".");
  }
  if (!impl->prepare() || !impl->load_fingerprints())
    return fail("search.damaged", "The search catalogue " + shown + " is damaged, so it can’t be opened: " + impl->error() + ".");
  return impl;
}

}  // namespace

Result<SearchCatalog> SearchCatalog::open(const std::filesystem::path& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (exists && !std::filesystem::is_regular_file(path, ec))
    return fail("search.foreign", "The file " + path.string() + " is not a search catalogue, so it can’t be opened.");
  bool fresh = !exists || std::filesystem::file_size(path, ec) == 0;
  auto impl = open_db(path.string(), fresh, path.string());
  if (!impl) return fail(impl.error());
  return SearchCatalog(std::move(*impl));
}

Result<SearchCatalog> SearchCatalog::in_memory() {
  auto impl = open_db(":memory:", true, "in memory");
  if (!impl) return fail(impl.error());
  return SearchCatalog(std::move(*impl));
}

std::uint64_t SearchCatalog::fingerprint(const SearchEntry& e) {
  std::uint64_t h = 0x6a09e667f3bcc908ull;
  for (const std::string* field : {&e.address, &e.action, &e.title, &e.group, &e.kind, &e.icon, &e.payload, &e.search_text})
    mix(h, *field);
  return h;
}

Result<ReplaceStats> SearchCatalog::replace(std::span<const SearchEntry> entries) {
  std::vector<SearchEntryKey> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(SearchEntryKey{e.address, fingerprint(e)});
  return replace_with(keys, [&](std::size_t i) { return entries[i]; }, ReplaceOptions{true});
}

Result<ReplaceStats> SearchCatalog::replace_with(std::span<const SearchEntryKey> keys,
                                                 const std::function<SearchEntry(std::size_t)>& make,
                                                 ReplaceOptions options) {
  auto& impl = *impl_;
  ReplaceStats stats;
  // Which keys need writing; in the common case (same addresses in the same order) no lookups.
  std::vector<std::size_t> changed;
  std::vector<std::int64_t> removed;
  bool same_order = keys.size() == impl.last_order.size();
  for (std::size_t i = 0; same_order && i < keys.size(); ++i) {
    // With fingerprints that cover the address, an equal one at the same place is the same entry
    // and its address (memory the caller scattered over the heap) need not be read. Addresses are
    // compared by hash, so the stored side is one contiguous array.
    if (options.fingerprints_cover_addresses && keys[i].fingerprint == impl.last_order[i].fingerprint) continue;
    if (address_hash(keys[i].address) != impl.last_order[i].address_hash) same_order = false;
    else if (keys[i].fingerprint != impl.last_order[i].fingerprint) changed.push_back(i);
  }
  if (!same_order) {
    changed.clear();
    std::unordered_set<std::string_view> seen;
    seen.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].address.empty()) return fail("search.invalid", "an entry has no address");
      if (!seen.insert(keys[i].address).second)
        return fail("search.invalid", "two entries share the address " + std::string(keys[i].address));
      auto it = impl.stored.find(keys[i].address);
      if (it == impl.stored.end() || it->second.fingerprint != keys[i].fingerprint) changed.push_back(i);
    }
    for (auto& [address, rec] : impl.stored)
      if (!seen.count(address)) removed.push_back(rec.id);
  }
  stats.kept = keys.size() - changed.size();
  stats.written = changed.size();
  stats.removed = removed.size();
  if (changed.empty() && removed.empty()) {
    if (!same_order) impl.remember_order(keys);
    return stats;
  }

  auto failed = [&](const std::string& what) {
    std::string why = impl.error();
    impl.exec("ROLLBACK");
    return fail("search.write", "the catalogue couldn’t be " + what + " (" + why + ")");
  };
  if (!impl.exec("BEGIN IMMEDIATE")) return failed("updated");
  std::vector<std::pair<std::string, Stored>> updates;
  for (std::int64_t id : removed) {
    sqlite3_bind_int64(impl.delete_entry.st, 1, id);
    if (!Impl::run(impl.delete_entry) || !impl.erase_index(id)) return failed("updated");
  }
  for (std::size_t i : changed) {
    SearchEntry e = make(i);
    if (e.address != keys[i].address) {
      impl.exec("ROLLBACK");
      return fail("search.invalid", "an entry came back with another address than " + std::string(keys[i].address));
    }
    auto it = impl.stored.find(keys[i].address);
    std::int64_t id;
    if (it != impl.stored.end()) {
      id = it->second.id;
      sqlite3_bind_int64(impl.update_entry.st, 1, id);
      impl.bind_fields(impl.update_entry, e, keys[i].fingerprint);
      if (!Impl::run(impl.update_entry) || !impl.rewrite_index(id, &e)) return failed("updated");
    } else {
      Impl::text(impl.insert_entry, 1, e.address);
      impl.bind_fields(impl.insert_entry, e, keys[i].fingerprint);
      if (!Impl::run(impl.insert_entry)) return failed("updated");
      id = sqlite3_last_insert_rowid(impl.db);
      if (!impl.write_index(id, e)) return failed("updated");
    }
    updates.emplace_back(e.address, Stored{id, keys[i].fingerprint});
  }
  if (!impl.exec("COMMIT")) return failed("saved");

  // The stored state now matches `keys`.
  if (!removed.empty()) {
    std::unordered_set<std::int64_t> gone(removed.begin(), removed.end());
    std::erase_if(impl.stored, [&](const auto& kv) { return gone.count(kv.second.id) > 0; });
  }
  for (auto& [address, rec] : updates) impl.stored[address] = rec;
  if (same_order) {
    for (std::size_t i : changed) impl.last_order[i].fingerprint = keys[i].fingerprint;
  } else {
    impl.remember_order(keys);
  }
  return stats;
}

namespace {

constexpr std::size_t kMaxQueryWords = 16;

// An FTS5 query from normalised tokens (letters and digits only, so nothing needs escaping), each
// quoted as a phrase (or a prefix), all required.
std::string phrase_and(const std::vector<std::string>& tokens, bool prefix) {
  std::string q;
  for (const auto& t : tokens) {
    if (!q.empty()) q += " AND ";
    q += "\"" + t + "\"";
    if (prefix) q += "*";
  }
  return q;
}

}  // namespace

Result<SearchPage> SearchCatalog::query(std::string_view text, std::size_t page) const {
  SearchPage result;
  auto tokens = index_tokens(normalize_search_text(text));
  if (tokens.size() > kMaxQueryWords) tokens.resize(kMaxQueryWords);
  std::vector<std::string> long_tokens, short_tokens;
  for (auto& t : tokens) {
    glong chars = g_utf8_strlen(t.data(), static_cast<gssize>(t.size()));
    (chars >= 3 ? long_tokens : short_tokens).push_back(t);
  }
  if (tokens.empty()) return result;
  std::string sql;
  if (!long_tokens.empty()) {
    sql = "SELECT e.address FROM grams JOIN entries e ON e.id = grams.rowid WHERE grams MATCH ?4";
    if (!short_tokens.empty()) sql += " AND grams.rowid IN (SELECT rowid FROM words WHERE words MATCH ?1)";
    sql += " ORDER BY grams.rowid DESC LIMIT ?2 OFFSET ?3";
  } else {
    sql = "SELECT e.address FROM words JOIN entries e ON e.id = words.rowid WHERE words MATCH ?1"
          " ORDER BY words.rowid DESC LIMIT ?2 OFFSET ?3";
  }
  Statement s;
  if (sqlite3_prepare_v2(impl_->db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK)
    return fail("search.query", "the catalogue couldn’t be searched (" + impl_->error() + ")");
  std::string words_q = phrase_and(short_tokens, true);
  if (!short_tokens.empty()) sqlite3_bind_text(s.st, 1, words_q.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.st, 2, static_cast<sqlite3_int64>(kPageSize + 1));
  sqlite3_bind_int64(s.st, 3, static_cast<sqlite3_int64>(page * kPageSize));
  std::string grams_q = phrase_and(long_tokens, false);
  if (!long_tokens.empty()) sqlite3_bind_text(s.st, 4, grams_q.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    if (result.addresses.size() == kPageSize) {
      result.more = true;
      break;
    }
    result.addresses.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0)));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return fail("search.query", "the catalogue couldn’t be searched (" + impl_->error() + ")");
  return result;
}

Result<std::vector<std::string>> SearchCatalog::query_all(std::string_view text) const {
  std::vector<std::string> all;
  for (std::size_t page = 0;; ++page) {
    auto r = query(text, page);
    if (!r) return fail(r.error());
    all.insert(all.end(), r->addresses.begin(), r->addresses.end());
    if (!r->more) return all;
  }
}

std::size_t SearchCatalog::size() const { return impl_->stored.size(); }

std::optional<SearchEntry> SearchCatalog::entry(std::string_view address) const {
  auto it = impl_->stored.find(address);
  if (it == impl_->stored.end()) return std::nullopt;
  Statement s;
  sqlite3_prepare_v2(impl_->db, "SELECT action, title, grp, kind, icon, payload FROM entries WHERE id = ?", -1, &s.st, nullptr);
  sqlite3_bind_int64(s.st, 1, it->second.id);
  if (!s.st || sqlite3_step(s.st) != SQLITE_ROW) return std::nullopt;
  auto col = [&](int i) {
    auto t = sqlite3_column_text(s.st, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  return SearchEntry{std::string(address), col(0), col(1), col(2), col(3), col(4), col(5), {}};
}

}  // namespace vemo::ui
