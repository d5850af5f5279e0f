// The replicated map/list document (a CRDT document store).
//
// A document is a tree of objects: the root is a map; maps hold last-writer-wins registers keyed
// by text, lists are RGA sequences. Every change is identified by operation ids (Lamport counter,
// actor id) so that the changes of several replicas merge to the same document in any order, any
// number of times. Values are null, booleans, 64-bit integers, doubles, text, or nested maps and
// lists created with map_put_object / list_insert_object.
//
// Storage: an append-only change log in SQLite (WAL, one transaction per change; see the schema
// at the top of document.cpp). The materialised state lives in memory and is loaded once at open
// (from the newest snapshot plus the log after it), so reads never touch the disk. A write is
// durable when the call returns; a Batch groups many writes into one change and one transaction.
//
// Handles (ObjId) are cheap local numbers valid for the Document that returned them. The document
// is not thread-safe: one owner thread (the UI thread) uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::qdoc {

enum class ObjType : std::uint8_t { map, list };

// A map or list object inside one Document. The root map is ObjId::root().
struct ObjId {
  std::uint32_t index = 0;
  static constexpr ObjId root() { return ObjId{0}; }
  bool operator==(const ObjId&) const = default;
};

enum class ValueType : std::uint8_t { null, boolean, integer, real, text, map, list };

// A value read from or written to the document. Scalars are built implicitly from bool, integers,
// doubles and text; object values (map/list) come only from reads and from map_put_object.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}                                    // NOLINT
  Value(bool b) : type_(ValueType::boolean), i_(b ? 1 : 0) {}  // NOLINT
  Value(int v) : type_(ValueType::integer), i_(v) {}           // NOLINT
  Value(long v) : type_(ValueType::integer), i_(v) {}          // NOLINT
  Value(long long v) : type_(ValueType::integer), i_(v) {}     // NOLINT
  Value(double d) : type_(ValueType::real), d_(d) {}           // NOLINT
  Value(std::string s) : type_(ValueType::text), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : type_(ValueType::text), s_(s) {}        // NOLINT
  Value(const char* s) : type_(ValueType::text), s_(s) {}             // NOLINT
  static Value object(ObjType type, ObjId id);

  ValueType type() const { return type_; }
  bool is_null() const { return type_ == ValueType::null; }
  bool is_object() const { return type_ == ValueType::map || type_ == ValueType::list; }

  // Each accessor gives the value only when it has that type (no conversions).
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;
  std::optional<double> as_double() const;
  std::optional<std::string_view> as_text() const;  // points into this Value
  std::optional<ObjId> as_map() const;
  std::optional<ObjId> as_list() const;

  bool operator==(const Value&) const = default;

 private:
  ValueType type_ = ValueType::null;
  std::int64_t i_ = 0;  // boolean, integer, object index
  double d_ = 0;
  std::string s_;
};

// What a replica has seen: for each actor id, the highest change sequence number applied.
using VersionVector = std::map<std::string, std::uint64_t>;

struct MergeResult {
  std::size_t applied = 0;     // changes new to this replica, now applied and stored
  std::size_t duplicates = 0;  // changes this replica already had (ignored)
  std::size_t pending = 0;     // changes waiting for ones they depend on (kept in memory)
  std::size_t rejected = 0;    // well-formed changes that contradict the document (ignored)
};

class Document {
 public:
  // Opens (or creates) the document file. A file that is not a document of this store (another
  // SQLite database, a damaged file, a newer schema) is refused with a sentence and left untouched;
  // one that can be read but not written is opened read-only (see read_only()).
  // One Document at a time may have a file open (error code "qdoc.busy" otherwise); the file stays
  // locked until the Document is destroyed.
  // The actor id of a new file is a random UUID kept in the file; `actor` chooses it instead (tests;
  // it is ignored for an existing file, whose stored actor id stays).
  static Result<Document> open(const std::filesystem::path& path, std::string actor = {});
  // A document kept only in memory (previews, tests). An empty actor picks a random one.
  static Document in_memory(std::string actor = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();  // writes a snapshot when many changes were logged since the last one

  const std::string& actor() const;
  bool is_persistent() const;
  // Why a document can't store changes: its file or folder can't be written (a read-only disk or
  // folder, no permission), there is no space left, or writing fails otherwise. open() then gives
  // the document read-only: it reads as usual, and every write fails (what was written stays in
  // memory only, never reported stored). A missing file that can't be made gives an empty one.
  struct ReadOnly {
    enum class Cause { no_space, not_writable, failing } cause = Cause::failing;
    std::string detail;  // the system's words
  };
  const std::optional<ReadOnly>& read_only() const;
  // A file deleted while the document is open (its folder removed by another program) is noticed
  // before the next write, made again and given the whole state the document holds; a file
  // replaced by another one is never written (the writes fail). What the user should be told of
  // it, once.
  std::optional<std::string> take_storage_notice();
  ObjId root() const { return ObjId::root(); }
  // The type of an object handle, or none for an invalid handle.
  std::optional<ObjType> object_type(ObjId obj) const;

  // --- maps ---------------------------------------------------------------------------------
  // Reads never fail: a missing key, a wrong handle or a deleted entry read as none.
  std::optional<Value> map_get(ObjId map, std::string_view key) const;
  bool map_contains(ObjId map, std::string_view key) const;
  std::vector<std::string> map_keys(ObjId map) const;  // ascending byte order
  std::size_t map_size(ObjId map) const;
  // Writes fail only for a handle that is not a map or when storage fails. After a storage
  // failure the write stays in memory and is stored again with the next write.
  Result<void> map_put(ObjId map, std::string_view key, const Value& value);
  // Puts a new empty map or list under the key (replacing what was there) and gives its handle.
  Result<ObjId> map_put_object(ObjId map, std::string_view key, ObjType type);
  // Deletes the entry; deleting a missing key succeeds and records nothing.
  Result<void> map_remove(ObjId map, std::string_view key);

  // --- lists --------------------------------------------------------------------------------
  std::size_t list_length(ObjId list) const;  // 0 for a handle that is not a list
  std::optional<Value> list_get(ObjId list, std::size_t index) const;
  std::vector<Value> list_values(ObjId list) const;
  // Inserts before position `index` (index == length appends). Fails beyond the end.
  Result<void> list_insert(ObjId list, std::size_t index, const Value& value);
  Result<ObjId> list_insert_object(ObjId list, std::size_t index, ObjType type);
  Result<void> list_set(ObjId list, std::size_t index, const Value& value);
  Result<void> list_remove(ObjId list, std::size_t index);

  // --- batching -----------------------------------------------------------------------------
  // While a Batch is alive, writes are collected into one change that is stored (one transaction)
  // when the Batch ends or commit() is called. Reads see the writes at once. Nested batches join
  // the outer one.
  class Batch {
   public:
    explicit Batch(Document& doc);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();
    Result<void> commit();  // stores the change now; the Batch is then finished

   private:
    Document* doc_;
    bool done_ = false;
  };

  // --- replication --------------------------------------------------------------------------
  VersionVector version() const;
  // Every stored change that `since` does not cover, encoded for merge(); empty `since` = all.
  std::string changes_since(const VersionVector& since) const;
  // Applies another replica's changes (from changes_since). Merging is commutative, associative
  // and idempotent. Malformed input is refused with an error and changes nothing.
  Result<MergeResult> merge(std::string_view changes);

  // --- change feed --------------------------------------------------------------------------
  // A point in this Document's history of state changes: every local write and every merged
  // change that alters the state advances it. Marks are meaningful only to the Document that gave
  // them, and only until its state is next rebuilt from storage (after a failed merge).
  struct EditMark {
    std::uint64_t epoch = 0;  // 0: no mark
    std::uint64_t stamp = 0;
    bool operator==(const EditMark&) const = default;
  };
  EditMark edit_mark() const;
  // The keys of `map` whose entry changed after `since`: put, replaced, removed, or anything
  // inside the map or list under the key changed (at any depth), in the order of their last
  // change. Cost proportional to the changes made since the mark, not to the map's size.
  // nullopt when this Document can't tell: a mark of another Document, a mark from before the
  // state was rebuilt, an empty mark, or a handle that is not a map.
  std::optional<std::vector<std::string>> map_keys_changed_since(ObjId map, const EditMark& since) const;

  // A canonical text rendering of the visible tree (JSON-like; for tests and debugging).
  std::string dump() const;
  // Writes a snapshot of the current state so the next open skips replaying the log.
  Result<void> snapshot();

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  void close();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::qdoc
