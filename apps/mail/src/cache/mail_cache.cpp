// The account's offline cache on SQLite.
#include "cache/mail_cache.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::mail {
namespace fs = std::filesystem;

namespace {

// kFormat and kSchema must match the values kCreate writes into the meta table, because check_file
// compares the stored rows against these. kRecordVersion is the first byte of every record, and
// decode rejects any other value.
constexpr std::string_view kFormat = "vemo-mail-cache";
constexpr std::string_view kSchema = "2";
constexpr std::uint8_t kRecordVersion = 1;

// ---- the record form ------------------------------------------------------------------------------

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Writes little-endian, always 8 bytes: 0x0102 becomes 02 01 00 00 00 00 00 00.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // Writes a length prefix and then the raw bytes, so "ab" takes 10 bytes: the count 2 as u64,
  // then 'a' and 'b'.
  void bytes(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  // Writes one presence byte (0 or 1), followed by the string only when it is present.
  void opt(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) bytes(*s);
  }
  void address(const MailAddress& a) {
    bytes(a.email);
    opt(a.name);
  }
  void addresses(const std::vector<MailAddress>& list) {
    u64(list.size());
    for (const auto& a : list) address(a);
  }
  // Each part's content is kept only when it fits the limit; otherwise an empty string is written
  // in its place, but size and has_content are still recorded. With a 25 MiB limit, a 30 MiB file
  // is stored with empty content and its real size. A limit of 0 keeps only empty contents.
  void parts(const std::vector<AttachmentMeta>& list, std::uint64_t limit) {
    u64(list.size());
    for (const auto& a : list) {
      bytes(a.filename);
      bytes(a.mime);
      const bool keep = a.content.size() <= limit;
      bytes(keep ? std::string_view(reinterpret_cast<const char*>(a.content.data()), a.content.size()) : "");
      opt(a.content_key);
      u64(a.size);
      u8(a.has_content ? 1 : 0);
      opt(a.content_id);
    }
  }
  // Moves the buffer out, so one Writer yields one record.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Mirrors Writer field for field. The first shortage sets ok_ false for good, and every later read
// then returns zero or empty. The caller therefore checks ok() once at the end instead of after
// each read.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  std::uint8_t u8() {
    // On a shortage this returns 0, which opt() reads as absent and a flag reads as false.
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string bytes() {
    std::uint64_t n = u64();
    // A length larger than the bytes left fails the reader instead of reading past the end.
    if (!need(n)) return {};
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::optional<std::string> opt() {
    if (u8() == 0) return std::nullopt;
    return bytes();
  }
  MailAddress address() {
    MailAddress a;
    a.email = bytes();
    a.name = opt();
    return a;
  }
  // A count can never exceed the bytes left (every element takes at least one).
  std::uint64_t count() {
    std::uint64_t n = u64();
    if (!need(n)) return 0;
    return n;
  }
  std::vector<MailAddress> addresses() {
    std::vector<MailAddress> out;
    // The loop also stops once ok_ turns false, so a damaged record does not keep pushing empty
    // addresses.
    for (std::uint64_t i = count(); ok_ && i > 0; --i) out.push_back(address());
    return out;
  }
  std::vector<AttachmentMeta> parts() {
    std::vector<AttachmentMeta> out;
    for (std::uint64_t i = count(); ok_ && i > 0; --i) {
      AttachmentMeta a;
      a.filename = bytes();
      a.mime = bytes();
      std::string content = bytes();
      a.content.assign(content.begin(), content.end());
      a.content_key = opt();
      a.size = u64();
      a.has_content = u8() != 0;
      a.content_id = opt();
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  // Compares n with the bytes left rather than computing pos_ + n, so a huge length from damaged
  // data cannot overflow. On failure pos_ jumps to the end, so done() is also true.
  bool need(std::uint64_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      pos_ = in_.size();
      return false;
    }
    return true;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ---- SQLite helpers -------------------------------------------------------------------------------

struct Statement {
  // Finalizes on every return path. sqlite3_finalize on a null statement does nothing, so a failed
  // prepare needs no special case.
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

void bind_text(sqlite3_stmt* st, int i, std::string_view s) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time. That is why a temporary, such as
  // the encoded record in update, can be bound directly.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void bind_blob(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_blob(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
std::string_view column_blob(sqlite3_stmt* st, int i) {
  // SQLite returns a null pointer for a NULL or zero-length blob, which becomes an empty view. The
  // view stays valid only until the statement steps, resets or is finalized.
  const void* p = sqlite3_column_blob(st, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

// The script leaves its transaction open. open_file inserts the meta 'account' row and then
// commits, so the tables and the owner row are committed together or not at all.
constexpr const char* kCreate =
    "BEGIN;"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO meta VALUES ('format', 'vemo-mail-cache'), ('schema', '2');"
    "CREATE TABLE folders(mailbox TEXT PRIMARY KEY, uid_validity INTEGER NOT NULL, uid_next INTEGER NOT NULL,"
    " highest_modseq INTEGER NOT NULL);"
    "CREATE TABLE messages(mailbox TEXT NOT NULL, uid INTEGER NOT NULL, id BLOB NOT NULL, recency INTEGER NOT NULL,"
    " seen INTEGER NOT NULL, flagged INTEGER NOT NULL, record BLOB NOT NULL, PRIMARY KEY(mailbox, uid));"
    "CREATE INDEX messages_by_recency ON messages(recency DESC);";  // committed with the account row

}  // namespace

// The field order here must match decode_cached_message exactly. Fields can only be appended after
// the optional tail, because decode detects that tail only by bytes remaining.
std::string encode_cached_message(const MailMessage& m, std::uint64_t attachment_limit) {
  Writer w;
  w.u8(kRecordVersion);
  w.address(m.sender);
  w.addresses(m.to);
  w.addresses(m.cc);
  w.bytes(m.subject);
  w.bytes(m.text_body);
  w.parts(m.attachments, attachment_limit);
  w.u64(m.labels.size());
  for (const auto& l : m.labels) w.bytes(l);
  w.opt(m.message_id);
  w.opt(m.in_reply_to);
  w.opt(m.html_body);
  w.parts(m.inline_parts, attachment_limit);
  // Decode rejects any id that does not come back at exactly 16 bytes.
  w.bytes(std::string_view(reinterpret_cast<const char*>(m.id.bytes.data()), m.id.bytes.size()));
  // A negative date is stored as its two's-complement bit pattern; decode casts it back, so it
  // round-trips.
  w.u64(static_cast<std::uint64_t>(m.date));
  w.u8(static_cast<std::uint8_t>(m.second));
  w.u64(m.uid);
  w.u8(m.read ? 1 : 0);
  w.u8(m.starred ? 1 : 0);
  // The folder role is stored as one byte, and decode refuses any value above FolderRole::Custom.
  w.u8(static_cast<std::uint8_t>(m.folder));
  w.bytes(m.custom_folder);
  // Added after the first records were written: a record that ends before them has neither.
  w.opt(m.references);
  w.u8(m.header_date ? 1 : 0);
  w.u64(static_cast<std::uint64_t>(m.header_date.value_or(0)));
  return w.take();
}

// Yields none for a wrong version byte, a record that is too short or has bytes left over, an id
// that is not 16 bytes, a uid above 32 bits, or an unknown folder role.
std::optional<MailMessage> decode_cached_message(std::string_view bytes) {
  Reader r(bytes);
  if (r.u8() != kRecordVersion) return std::nullopt;
  MailMessage m;
  m.sender = r.address();
  m.to = r.addresses();
  m.cc = r.addresses();
  m.subject = r.bytes();
  m.text_body = r.bytes();
  m.attachments = r.parts();
  for (std::uint64_t i = r.count(); r.ok() && i > 0; --i) m.labels.push_back(r.bytes());
  m.message_id = r.opt();
  m.in_reply_to = r.opt();
  m.html_body = r.opt();
  m.inline_parts = r.parts();
  std::string id = r.bytes();
  // This check also catches truncation before the id, since a failed bytes() returns empty.
  if (id.size() != 16) return std::nullopt;
  std::memcpy(m.id.bytes.data(), id.data(), 16);
  m.date = static_cast<std::int64_t>(r.u64());
  m.second = static_cast<std::int8_t>(r.u8());
  // The uid is read as 64 bits so the range check further down can see values that would not fit
  // in 32.
  std::uint64_t uid = r.u64();
  m.uid = static_cast<std::uint32_t>(uid);
  m.read = r.u8() != 0;
  m.starred = r.u8() != 0;
  std::uint8_t folder = r.u8();
  m.custom_folder = r.bytes();
  // The tail is read only when bytes remain. A record that ends at custom_folder decodes with no
  // references and no header_date.
  if (r.ok() && !r.done()) {
    m.references = r.opt();
    const bool dated = r.u8() != 0;
    const auto header_date = static_cast<std::int64_t>(r.u64());
    if (dated) m.header_date = header_date;
  }
  // Requiring done() rejects trailing bytes as well as short records.
  if (!r.ok() || !r.done() || uid > 0xffffffffu || folder > static_cast<std::uint8_t>(FolderRole::Custom))
    return std::nullopt;
  m.folder = static_cast<FolderRole>(folder);
  return m;
}

// Each public call holds this mutex, and recover() replaces only db. The mutex the caller has
// locked therefore stays the same object throughout.
struct MailCache::Impl {
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::uint64_t attachment_limit = kDefaultCacheAttachmentLimit;
  // sqlite3_close_v2 on a null handle does nothing, so an Impl whose open failed or whose db was
  // taken is safe to destroy.
  ~Impl() { sqlite3_close_v2(db); }

  // The fallback text covers the case where db was never opened or has been cleared by recover().
  std::string error() const { return db ? sqlite3_errmsg(db) : "the file could not be opened"; }
  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool prepare(Statement& s, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) == SQLITE_OK; }
  // The last call failed because the file is damaged (a page, the header, the schema).
  bool damaged() const {
    if (!db) return false;
    // Masking to the low byte turns extended result codes into their primary code, so any
    // corruption variant counts as SQLITE_CORRUPT.
    const int rc = sqlite3_errcode(db) & 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
  }
};

// Any unreadable, empty, non-object or non-unsigned setting falls back to the default. A negative
// or fractional number counts as invalid.
std::uint64_t cache_attachment_limit(const std::optional<fs::path>& preferences_file) {
  if (!preferences_file) return kDefaultCacheAttachmentLimit;
  auto text = qdoc::private_files::read(*preferences_file, 64 * 1024);
  if (!text || !*text) return kDefaultCacheAttachmentLimit;
  // Parsing without exceptions yields a discarded value on bad JSON, which then fails the object
  // check.
  auto json = nlohmann::json::parse(**text, nullptr, false);
  if (!json.is_object()) return kDefaultCacheAttachmentLimit;
  auto it = json.find("cache_attachment_limit_mb");
  if (it == json.end() || !it->is_number_unsigned()) return kDefaultCacheAttachmentLimit;
  // Capped at 4096 MiB and then turned into bytes. A setting of 10 gives 10485760; 10000 gives
  // 4294967296; 0 gives 0.
  return std::min<std::uint64_t>(it->get<std::uint64_t>(), 4096) * 1024 * 1024;
}

std::optional<fs::path> MailCache::default_folder() {
  // Only absolute values are used. A relative XDG_CACHE_HOME falls through to HOME, and with
  // neither there is no folder.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "vemo" / "mail";
  if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".cache" / "vemo" / "mail";
  return std::nullopt;
}

std::string MailCache::account_identity(const StoredConfig& config) {
  std::string key = config.email + "\n" + config.imap_host + "\n" + std::to_string(config.imap_port) + "\n" + config.username;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

fs::path MailCache::file_for(const fs::path& folder, const StoredConfig& config) {
  // The name comes from "cache:" plus the lowercased identity, so configurations that differ only
  // in letter case map to the same file.
  return folder / ("account-" + message_id_text(message_id_from_header("cache:" + account_identity(config))) + ".sqlite");
}

Result<void> MailCache::remove_files(const fs::path& file) {
  // fs::remove reports a missing file by returning false without setting ec, so absent files count
  // as removed. The loop stops at the first real error, leaving the later suffixes in place.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".set-aside"}) {
    std::error_code ec;
    const fs::path path(file.string() + suffix);
    fs::remove(path, ec);
    if (ec) return fail("could not delete " + path.filename().string() + ": " + ec.message());
  }
  return {};
}

namespace {

// Why the file at `path` is not a usable cache of `account`; empty when it is one.
std::string check_file(sqlite3* db, std::string_view account) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT key, value FROM meta", -1, &s.st, nullptr) != SQLITE_OK)
    return std::string("not a mail cache: ") + sqlite3_errmsg(db);
  // owner stays empty when the file has no account row, which then fails the owner comparison just
  // as a different account would.
  std::string format, schema;
  std::optional<std::string> owner;
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    const unsigned char* key_text = sqlite3_column_text(s.st, 0);
    std::string key = key_text ? reinterpret_cast<const char*>(key_text) : "";
    const unsigned char* value = sqlite3_column_text(s.st, 1);
    if (key == "format" && value) format = reinterpret_cast<const char*>(value);
    if (key == "schema" && value) schema = reinterpret_cast<const char*>(value);
    // The value's byte length is used so it is compared whole, even if it holds a NUL.
    if (key == "account" && value) owner = std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(s.st, 1));
  }
  if (rc != SQLITE_DONE) return std::string("damaged: ") + sqlite3_errmsg(db);
  if (format != kFormat) return "not a mail cache";
  // Only the first 16 bytes of the stored schema reach the message, so a long value from the file
  // cannot swell it.
  if (schema != kSchema) return "written by another version (" + schema.substr(0, 16) + ")";
  // A file copied from another account's cache must not show that account's mail.
  if (owner != account) return "the cache of another account";
  return {};
}

bool has_tables(sqlite3* db) {
  Statement s;
  // A failed query counts as "has tables" so that check_file runs and reports the error, instead
  // of kCreate being run over an unreadable file.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s.st, nullptr) != SQLITE_OK) return true;
  if (sqlite3_step(s.st) != SQLITE_ROW) return true;
  return sqlite3_column_int64(s.st, 0) > 0;
}

void set_aside(const fs::path& file) {
  std::error_code ec;
  // The journal files go first so a leftover WAL is not applied to the new file of the same name.
  // The rename replaces an older ".set-aside", and if it fails the file is deleted instead. Errors
  // are otherwise ignored.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(fs::path(file.string() + suffix), ec);
  fs::rename(file, fs::path(file.string() + ".set-aside"), ec);
  if (ec) fs::remove(file, ec);
}

}  // namespace

// Fails only when preparing the folder or file fails. SQLite-level problems go into `problem`, and
// the Impl is still returned so the caller can close it before setting the file aside.
Result<std::unique_ptr<MailCache::Impl>> MailCache::open_file(const fs::path& file, std::uint64_t attachment_limit,
                                                             std::string_view account, std::string& problem) {
  if (auto r = qdoc::private_files::ensure_folder(file.parent_path()); !r) return fail(r.error());
  if (auto r = qdoc::private_files::prepare_file(file); !r) return fail(r.error());
  for (const char* suffix : {"-wal", "-shm"})
    if (auto r = qdoc::private_files::refuse_link(fs::path(file.string() + suffix)); !r) return fail(r.error());
  auto impl = std::make_unique<Impl>();
  impl->attachment_limit = attachment_limit;
  // There is no SQLITE_OPEN_CREATE, so SQLite itself creates no file here. NOMUTEX works because
  // Impl's mutex serialises every use of this connection.
  int rc = sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    problem = "could not be opened: " + impl->error();
    return impl;
  }
  // Waits up to 5 seconds for a lock held by another connection to the same file before a call
  // fails as busy.
  sqlite3_busy_timeout(impl->db, 5000);
  if (!has_tables(impl->db)) {
    Statement owner;
    // WAL is set before kCreate because the journal mode cannot change inside a transaction.
    // `made` short-circuits, so owner.st is only stepped when it was prepared.
    const bool made = impl->exec("PRAGMA journal_mode=WAL") && impl->exec(kCreate) &&
                      impl->prepare(owner, "INSERT INTO meta VALUES ('account', ?)");
    if (made) bind_text(owner.st, 1, account);
    if (!made || sqlite3_step(owner.st) != SQLITE_DONE || !impl->exec("COMMIT")) {
      problem = "could not be made: " + impl->error();
      impl->exec("ROLLBACK");
    }
  } else {
    problem = check_file(impl->db, account);
  }
  if (problem.empty() && (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=NORMAL")))
    problem = "damaged: " + impl->error();
  return impl;
}

Result<std::shared_ptr<MailCache>> MailCache::open(const fs::path& file, std::uint64_t attachment_limit,
                                                   std::string account) {
  // The folder above the cache folder ("vemo" in the cache home) is ours as well: a link there
  // would put the cache wherever it points.
  if (file.parent_path().has_parent_path())
    if (auto r = qdoc::private_files::refuse_link(file.parent_path().parent_path()); !r) return fail(r.error());
  // Records why the first file was set aside, so the cache that opens second can report it.
  std::optional<std::string> reason;
  // On the first pass a problem sets the file aside and retries; the same problem on the second
  // pass becomes the error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string problem;
    auto impl = open_file(file, attachment_limit, account, problem);
    if (!impl) return fail(impl.error());
    if (problem.empty()) {
      std::shared_ptr<MailCache> cache(new MailCache());
      cache->impl_ = std::move(*impl);
      cache->path_ = file;
      cache->account_ = std::move(account);
      cache->set_aside_reason_ = std::move(reason);
      return cache;
    }
    // The connection is closed before set_aside renames the file.
    impl->reset();
    if (attempt == 1) return fail("The mail cache " + file.string() + " " + problem + ".");
    log::warn("mail: cache set aside", {{"error", problem}});
    reason = problem;
    set_aside(file);
  }
  // Each path through the loop's second pass returns, so this line only gives the function a final
  // return.
  return fail(std::string("unreachable"));
}

MailCache::~MailCache() = default;

// Called with the lock held after a call failed on a damaged file: the file is set aside and an
// empty cache takes its place, which the next syncs fill from the server again.
void MailCache::recover() {
  // The message is captured before closing, because afterwards error() only has the fallback text.
  const std::string why = impl_->error();
  log::warn("mail: damaged cache set aside", {{"error", why}});
  sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
  set_aside(path_);
  std::string problem;
  auto fresh = open_file(path_, impl_->attachment_limit, account_, problem);
  // Only the db handle is swapped into the existing Impl, so the mutex locked by the caller
  // survives. The fresh Impl is destroyed holding a null handle.
  if (fresh && problem.empty()) std::swap(impl_->db, (*fresh)->db);
  // If the fresh cache cannot be made, db stays null. damaged() is then false, so later calls fail
  // with an error instead of recovering again.
  if (!fresh || !problem.empty())
    log::warn("mail: cache could not be made again", {{"error", fresh ? problem : fresh.error().message}});
  set_aside_reason_ = "damaged: " + why;
}

std::optional<CachedFolder> MailCache::folder(std::string_view mailbox) {
  std::lock_guard lock(impl_->mutex);
  Statement s;
  // Starting from SQLITE_ERROR sends a failed prepare down the error path.
  int rc = SQLITE_ERROR;
  if (impl_->prepare(s, "SELECT uid_validity, uid_next, highest_modseq FROM folders WHERE mailbox = ?")) {
    bind_text(s.st, 1, mailbox);
    rc = sqlite3_step(s.st);
  }
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE just means the mailbox has no row, so only a real failure on a damaged file
    // triggers recovery.
    if (rc != SQLITE_DONE && impl_->damaged()) recover();
    return std::nullopt;
  }
  // A negative mod-sequence (written wrapped by an older version) is no known state.
  const sqlite3_int64 modseq = sqlite3_column_int64(s.st, 2);
  return CachedFolder{static_cast<std::uint32_t>(sqlite3_column_int64(s.st, 0)),
                      static_cast<std::uint32_t>(sqlite3_column_int64(s.st, 1)),
                      modseq < 0 ? 0 : static_cast<std::uint64_t>(modseq)};
}

Result<std::vector<CachedEntry>> MailCache::entries(std::string_view mailbox) {
  std::lock_guard lock(impl_->mutex);
  Statement s;
  std::vector<CachedEntry> out;
  int rc = SQLITE_ERROR;
  if (impl_->prepare(s, "SELECT uid, id, seen, flagged FROM messages WHERE mailbox = ? ORDER BY uid")) {
    bind_text(s.st, 1, mailbox);
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      CachedEntry e;
      e.uid = static_cast<std::uint32_t>(sqlite3_column_int64(s.st, 0));
      std::string_view id = column_blob(s.st, 1);
      // Rows whose id is not 16 bytes are skipped rather than failing the whole list.
      if (id.size() != 16) continue;
      std::memcpy(e.id.bytes.data(), id.data(), 16);
      e.read = sqlite3_column_int(s.st, 2) != 0;
      e.starred = sqlite3_column_int(s.st, 3) != 0;
      out.push_back(e);
    }
  }
  if (rc == SQLITE_DONE) return out;
  if (impl_->damaged()) {
    recover();
    // After recovery the mailbox is reported as empty, as the fresh cache holds it.
    return std::vector<CachedEntry>{};
  }
  return fail("the mail cache could not be read: " + impl_->error());
}

std::optional<MailMessage> MailCache::message(std::string_view mailbox, std::uint32_t uid) {
  std::lock_guard lock(impl_->mutex);
  Statement s;
  int rc = SQLITE_ERROR;
  if (impl_->prepare(s, "SELECT record, seen, flagged FROM messages WHERE mailbox = ? AND uid = ?")) {
    bind_text(s.st, 1, mailbox);
    sqlite3_bind_int64(s.st, 2, uid);
    rc = sqlite3_step(s.st);
  }
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE && impl_->damaged()) recover();
    return std::nullopt;
  }
  auto m = decode_cached_message(column_blob(s.st, 0));
  if (!m) return std::nullopt;
  // The record's own flags are overridden by these columns, because flag changes in update rewrite
  // only the seen and flagged columns and never the record.
  m->read = sqlite3_column_int(s.st, 1) != 0;
  m->starred = sqlite3_column_int(s.st, 2) != 0;
  return m;
}

Result<void> MailCache::update(std::string_view mailbox, const CachedFolder& state, std::span<const MailMessage> added,
                               std::span<const FlagUpdate> flags, std::span<const std::uint32_t> removed) {
  std::lock_guard lock(impl_->mutex);
  bool damaged = false;
  auto write = [&]() -> Result<void> {
    auto failed = [&]() -> Result<void> {
      // The error is captured before ROLLBACK, which would replace the connection's message.
      std::string why = impl_->error();
      damaged = impl_->damaged();
      impl_->exec("ROLLBACK");
      return fail("the mail cache could not be written: " + why);
    };
    // IMMEDIATE takes the write lock at the start, so contention is met (and waited out by the
    // busy timeout) before any row is written.
    if (!impl_->exec("BEGIN IMMEDIATE")) return failed();
    {
      Statement folder, insert, flag, remove;
      // The four statements are finalized when this block ends, before COMMIT runs.
      if (!impl_->prepare(folder, "INSERT OR REPLACE INTO folders VALUES (?, ?, ?, ?)") ||
          !impl_->prepare(insert, "INSERT OR REPLACE INTO messages VALUES (?, ?, ?, ?, ?, ?, ?)") ||
          !impl_->prepare(flag, "UPDATE messages SET seen = ?, flagged = ? WHERE mailbox = ? AND uid = ?") ||
          !impl_->prepare(remove, "DELETE FROM messages WHERE mailbox = ? AND uid = ?"))
        return failed();
      bind_text(folder.st, 1, mailbox);
      sqlite3_bind_int64(folder.st, 2, state.uid_validity);
      sqlite3_bind_int64(folder.st, 3, state.uid_next);
      // Mod-sequences are 63-bit (RFC 7162); anything larger is kept as unknown, never wrapped.
      const bool fits = state.highest_modseq <= static_cast<std::uint64_t>(INT64_MAX);
      sqlite3_bind_int64(folder.st, 4, fits ? static_cast<sqlite3_int64>(state.highest_modseq) : 0);
      if (sqlite3_step(folder.st) != SQLITE_DONE) return failed();
      for (const MailMessage& m : added) {
        // The statement is reset on each pass before rebinding, and every parameter is bound
        // again.
        sqlite3_reset(insert.st);
        bind_text(insert.st, 1, mailbox);
        // INSERT OR REPLACE on (mailbox, uid) makes a UID that is added again overwrite its row.
        sqlite3_bind_int64(insert.st, 2, m.uid);
        bind_blob(insert.st, 3, std::string_view(reinterpret_cast<const char*>(m.id.bytes.data()), 16));
        // The recency key is date * 60 + second, so date 100 with second 30 sorts as 6030 for the
        // newest-first index.
        sqlite3_bind_int64(insert.st, 4, m.date * 60 + m.second);
        sqlite3_bind_int(insert.st, 5, m.read ? 1 : 0);
        sqlite3_bind_int(insert.st, 6, m.starred ? 1 : 0);
        bind_blob(insert.st, 7, encode_cached_message(m, impl_->attachment_limit));
        if (sqlite3_step(insert.st) != SQLITE_DONE) return failed();
      }
      // Flag changes run after the inserts and removals run last. A UID that is both added and
      // removed in one call therefore ends up removed.
      for (const FlagUpdate& f : flags) {
        sqlite3_reset(flag.st);
        sqlite3_bind_int(flag.st, 1, f.read ? 1 : 0);
        sqlite3_bind_int(flag.st, 2, f.starred ? 1 : 0);
        bind_text(flag.st, 3, mailbox);
        sqlite3_bind_int64(flag.st, 4, f.uid);
        if (sqlite3_step(flag.st) != SQLITE_DONE) return failed();
      }
      for (std::uint32_t uid : removed) {
        sqlite3_reset(remove.st);
        bind_text(remove.st, 1, mailbox);
        sqlite3_bind_int64(remove.st, 2, uid);
        if (sqlite3_step(remove.st) != SQLITE_DONE) return failed();
      }
    }
    if (!impl_->exec("COMMIT")) return failed();
    return {};
  };
  auto written = write();
  // Recovery happens only when the failure came from a damaged file; any other error is returned
  // as it is.
  if (written || !damaged) return written;
  // The new messages and the folder's state go into the fresh cache: what it lacks of the
  // folder's older mail comes back as older mail does.
  recover();
  // damaged is cleared so the single retry's result is returned, with no second recovery.
  damaged = false;
  return write();
}

Result<void> MailCache::reset_folder(std::string_view mailbox) {
  std::lock_guard lock(impl_->mutex);
  bool damaged = false;
  auto reset = [&]() -> Result<void> {
    if (!impl_->exec("BEGIN IMMEDIATE")) {
      damaged = impl_->damaged();
      return fail("the mail cache could not be written: " + impl_->error());
    }
    Statement a, b;
    bool done = impl_->prepare(a, "DELETE FROM messages WHERE mailbox = ?") &&
                impl_->prepare(b, "DELETE FROM folders WHERE mailbox = ?");
    if (done) {
      bind_text(a.st, 1, mailbox);
      bind_text(b.st, 1, mailbox);
      // Messages are deleted before the folder row, both within the same transaction.
      done = sqlite3_step(a.st) == SQLITE_DONE && sqlite3_step(b.st) == SQLITE_DONE;
    }
    if (!done || !impl_->exec("COMMIT")) {
      std::string why = impl_->error();
      damaged = impl_->damaged();
      impl_->exec("ROLLBACK");
      return fail("the mail cache could not be written: " + why);
    }
    return {};
  };
  auto r = reset();
  if (r || !damaged) return r;
  // Reports success because the fresh cache already holds nothing for the mailbox.
  recover();  // a fresh cache holds nothing of the folder either
  return {};
}

// sink runs while the mutex is held, so calling back into this cache from it would block on the
// same non-recursive lock.
Result<std::size_t> MailCache::for_each(const std::function<void(MailMessage&&)>& sink) {
  std::lock_guard lock(impl_->mutex);
  Statement s;
  std::size_t n = 0;
  int rc = SQLITE_ERROR;
  if (impl_->prepare(s, "SELECT record, seen, flagged FROM messages ORDER BY recency DESC")) {
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      auto m = decode_cached_message(column_blob(s.st, 0));
      // Rows that fail to decode are neither handed over nor counted.
      if (!m) continue;
      m->read = sqlite3_column_int(s.st, 1) != 0;
      m->starred = sqlite3_column_int(s.st, 2) != 0;
      sink(std::move(*m));
      ++n;
    }
  }
  if (rc == SQLITE_DONE) return n;
  if (impl_->damaged()) {
    // What was read stays shown; the rest comes back from the server.
    recover();
    return n;
  }
  return fail("the mail cache could not be read: " + impl_->error());
}

}  // namespace vemo::mail
