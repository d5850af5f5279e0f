// The replicated map/list document and its SQLite change log.
//
// Storage schema, version 1 (one SQLite file, WAL mode, synchronous=NORMAL, locked exclusively by
// the one program that has it open):
//
//   meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)
//       'format' = 'vemo-qdoc-document'   marks the file as ours; anything else is refused
//       'schema' = '1'                     this layout; a newer number is refused
//       'actor'  = <uuid text>             this replica's actor id, fixed when the file is made
//   changes(id INTEGER PRIMARY KEY, actor TEXT NOT NULL, seq INTEGER NOT NULL, data BLOB NOT NULL,
//           UNIQUE(actor, seq))
//       the append-only change log, in the order this replica applied the changes; rows are never
//       updated or deleted. `seq` counts one actor's changes from 1; `data` is one encoded change.
//   snapshot(id INTEGER PRIMARY KEY CHECK (id = 1), upto INTEGER NOT NULL, data BLOB NOT NULL)
//       the materialised state after the change with id `upto` — a cache that spares replaying
//       the whole log at open; the log alone rebuilds everything.
//
// Each change is written in its own transaction (a Batch makes many writes one change; a merge
// stores the changes it applies in one transaction), so a crash of the program loses at most the
// change in flight. synchronous=NORMAL: in WAL mode a commit survives the process being killed at
// any point; only a power failure can undo the last few commits (never corrupt earlier ones). FULL
// would cost an fsync (several milliseconds) for every flag the user changes on the UI thread.
//
// Encoded change: u8 version (1), varint actor-table size, the actor ids (the change's author
// first), varint seq, varint op count, then per op: u8 kind, varint counter, the target object id,
// then a key (map ops) or an element id (list ops), then a value or an object type. An id is a
// varint counter followed, when the counter is not 0, by a varint index into the actor table;
// counter 0 names the root map (as a target) or the list head (as an insertion point).
// Values: u8 type, then nothing (null), u8 (boolean), zigzag varint (integer), 8 bytes LE
// (double) or a length-prefixed string (text).
//
// CRDT rules: a map key is a last-writer-wins register (a put, an object put or a delete with the
// highest op id wins; ids compare by counter, then actor text). A list is an RGA: an element is
// inserted after a reference element and placed before every concurrent sibling with a smaller id;
// deleted elements stay as tombstones; an element's value is itself a last-writer-wins register.
// A change is applied once every object and element it refers to is known and the author's
// previous change has been applied; until then it waits in memory.
#include "qdoc/document.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "qdoc/change_codec.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::qdoc {

// ---- Value ---------------------------------------------------------------------------------------

Value Value::object(ObjType type, ObjId id) {
  Value v;
  v.type_ = type == ObjType::map ? ValueType::map : ValueType::list;
  v.i_ = id.index;
  return v;
}
std::optional<bool> Value::as_bool() const {
  if (type_ != ValueType::boolean) return std::nullopt;
  return i_ != 0;
}
std::optional<std::int64_t> Value::as_int() const {
  if (type_ != ValueType::integer) return std::nullopt;
  return i_;
}
std::optional<double> Value::as_double() const {
  if (type_ != ValueType::real) return std::nullopt;
  return d_;
}
std::optional<std::string_view> Value::as_text() const {
  if (type_ != ValueType::text) return std::nullopt;
  return std::string_view(s_);
}
std::optional<ObjId> Value::as_map() const {
  if (type_ != ValueType::map) return std::nullopt;
  return ObjId{static_cast<std::uint32_t>(i_)};
}
std::optional<ObjId> Value::as_list() const {
  if (type_ != ValueType::list) return std::nullopt;
  return ObjId{static_cast<std::uint32_t>(i_)};
}

namespace {

constexpr std::string_view kFormat = "vemo-qdoc-document";
constexpr int kSchemaVersion = 1;
constexpr std::size_t kSnapshotAfterChanges = 1000;
constexpr std::string_view kChangesMagic = "QDC1";
constexpr std::string_view kSnapshotMagic = "QDS1";

struct OpId {
  std::uint64_t counter = 0;  // 0: the root map / the list head
  std::uint32_t actor = 0;    // index into the document's actor table
  bool operator==(const OpId&) const = default;
};
struct OpIdHash {
  std::size_t operator()(const OpId& id) const noexcept {
    return std::hash<std::uint64_t>()(id.counter * 0x9e3779b97f4a7c15ull ^ id.actor);
  }
};

enum class OpKind : std::uint8_t { put = 1, put_object, remove, insert, insert_object, set, list_remove };
bool is_map_op(OpKind k) { return k == OpKind::put || k == OpKind::put_object || k == OpKind::remove; }
bool creates_object(OpKind k) { return k == OpKind::put_object || k == OpKind::insert_object; }

struct Op {
  OpKind kind = OpKind::put;
  std::uint64_t counter = 0;
  OpId obj;
  std::string key;  // map ops
  OpId ref;         // list ops: insertion point, or the element set/removed
  Value value;      // put, insert, set
  ObjType type = ObjType::map;  // put_object, insert_object
};

struct Change {
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::vector<Op> ops;
};

struct Reg {
  OpId id;
  bool deleted = false;
  Value value;
  std::uint64_t touched = 0;  // edit stamp of the entry's last change (0: none since the state was built)
};
using MapEntry = std::pair<const std::string, Reg>;
struct Elem {
  OpId id;
  OpId set_id;
  bool deleted = false;
  Value value;
};
constexpr std::uint32_t kNoParent = static_cast<std::uint32_t>(-1);

struct Obj {
  ObjType type = ObjType::map;
  OpId id;
  std::map<std::string, Reg, std::less<>> map;
  std::vector<Elem> list;
  // Where the object was put: the map entry or the list element of `parent` (none for the root).
  // It hangs there only while that entry or element still holds it.
  std::uint32_t parent = kNoParent;
  MapEntry* parent_entry = nullptr;  // a map parent
  OpId parent_elem;                  // a list parent
};
// Map entries are referred to by address (parent_entry, the touch log): growing `objects` must
// move the maps, whose nodes then stay where they are, and never copy them.
static_assert(std::is_nothrow_move_constructible_v<Obj>);

// One change of a map entry, in the order of the edit stamps.
struct Touch {
  std::uint64_t stamp;
  std::uint32_t obj;
  MapEntry* entry;
};

bool holds_object(const Value& v, std::uint32_t obj) {
  if (auto m = v.as_map()) return m->index == obj;
  if (auto l = v.as_list()) return l->index == obj;
  return false;
}

// Each rebuild of a document's state (opening, reloading, a new in-memory document) takes a fresh
// epoch from here, so edit marks never match across documents or rebuilds.
std::atomic<std::uint64_t> g_epochs{0};

enum class Outcome { applied, duplicate, pending, rejected };

std::string quoted(const std::filesystem::path& p) { return "“" + p.string() + "”"; }

}  // namespace

struct Document::Impl {
  // replica state
  std::vector<std::string> actors;
  std::unordered_map<std::string, std::uint32_t> actor_index;
  std::vector<std::uint64_t> applied_seq;  // per actor index
  std::uint64_t max_counter = 0;
  std::uint32_t local = 0;
  std::vector<Obj> objects;
  std::unordered_map<OpId, std::uint32_t, OpIdHash> object_index;
  std::vector<Change> pending;
  std::vector<Op> unsaved;  // local ops not yet stored as a change
  int batch_depth = 0;

  // change feed: every state change takes the next stamp; each map entry it alters (and each entry
  // above it that holds the changed object) is stamped and logged. Superseded log rows are dropped
  // once the log has doubled, so it stays within about twice the number of changed entries.
  std::uint64_t epoch = 0;
  std::uint64_t edit_stamp = 0;
  std::vector<Touch> touches;
  std::size_t touches_kept = 0;
  bool loading = false;  // replaying storage: no mark of the new epoch exists yet, nothing to record

  // storage
  sqlite3* db = nullptr;
  std::filesystem::path path;
  std::size_t changes_since_snapshot = 0;
  // The file's identity when it was opened: a file removed (its folder deleted) or replaced while
  // the document is open is noticed before the next write instead of writing into a file that no
  // longer exists anywhere.
  bool file_backed = false;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::optional<std::string> notice;  // what the user should be told about the file
  std::optional<Document::ReadOnly> read_only;  // opened read-only, and why
  struct LogRow {
    std::uint32_t actor;
    std::uint64_t seq;
    std::string data;
  };
  std::vector<LogRow> memory_log;  // in-memory documents only

  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }

  void reset_state() {
    actors.clear();
    actor_index.clear();
    applied_seq.clear();
    max_counter = 0;
    objects.clear();
    object_index.clear();
    pending.clear();
    epoch = g_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
    touches.clear();
    touches_kept = 0;
    Obj root;
    root.type = ObjType::map;
    objects.push_back(std::move(root));
    object_index[OpId{}] = 0;
  }

  std::uint32_t intern(std::string_view actor) {
    auto it = actor_index.find(std::string(actor));
    if (it != actor_index.end()) return it->second;
    auto idx = static_cast<std::uint32_t>(actors.size());
    actors.emplace_back(actor);
    actor_index.emplace(std::string(actor), idx);
    applied_seq.push_back(0);
    return idx;
  }

  bool less(OpId a, OpId b) const {
    if (a.counter != b.counter) return a.counter < b.counter;
    if (a.counter == 0) return false;
    return actors[a.actor] < actors[b.actor];
  }

  const Obj* obj(ObjId id, ObjType type) const {
    if (id.index >= objects.size() || objects[id.index].type != type) return nullptr;
    return &objects[id.index];
  }

  // Position in `list` of the index-th visible element; list.size() when index == visible count;
  // npos beyond.
  static std::size_t visible_pos(const std::vector<Elem>& list, std::size_t index, bool allow_end) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].deleted) continue;
      if (seen == index) return i;
      ++seen;
    }
    if (allow_end && seen == index) return list.size();
    return std::string::npos;
  }
  static std::size_t find_elem(const std::vector<Elem>& list, OpId id) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) return i;
    return std::string::npos;
  }

  std::uint32_t create_object(OpId id, ObjType type) {
    auto it = object_index.find(id);
    if (it != object_index.end()) return it->second;
    Obj o;
    o.type = type;
    o.id = id;
    objects.push_back(std::move(o));
    auto idx = static_cast<std::uint32_t>(objects.size() - 1);
    object_index.emplace(id, idx);
    return idx;
  }

  void record_touch(std::uint32_t obj, MapEntry* entry, std::uint64_t stamp) {
    if (entry->second.touched == stamp) return;
    entry->second.touched = stamp;
    touches.push_back(Touch{stamp, obj, entry});
    if (touches.size() > 2 * touches_kept + 4096) {
      std::erase_if(touches, [](const Touch& t) { return t.entry->second.touched != t.stamp; });
      touches_kept = touches.size();
    }
  }

  // Stamps a change of object `obj` (of its entry `entry` for a map), then every entry above that
  // still holds the changed object, up to the root.
  void touch(std::uint32_t obj, MapEntry* entry) {
    if (loading) return;
    const std::uint64_t stamp = ++edit_stamp;
    if (entry) record_touch(obj, entry, stamp);
    for (std::size_t depth = 0; depth < objects.size(); ++depth) {  // bounded even for a damaged tree
      const Obj& o = objects[obj];
      if (o.parent == kNoParent || o.parent >= objects.size()) return;
      Obj& p = objects[o.parent];
      if (p.type == ObjType::map) {
        if (o.parent_entry->second.deleted || !holds_object(o.parent_entry->second.value, obj)) return;
        record_touch(o.parent, o.parent_entry, stamp);
      } else {
        auto pos = find_elem(p.list, o.parent_elem);
        if (pos == std::string::npos || p.list[pos].deleted || !holds_object(p.list[pos].value, obj)) return;
      }
      obj = o.parent;
    }
  }

  // After a snapshot was read: every visible object learns where it hangs.
  void link_parents() {
    for (std::uint32_t i = 0; i < objects.size(); ++i) {
      for (auto& entry : objects[i].map) {
        if (entry.second.deleted || !entry.second.value.is_object()) continue;
        auto child = entry.second.value.as_map() ? entry.second.value.as_map()->index : entry.second.value.as_list()->index;
        if (child == 0 || child >= objects.size()) continue;
        objects[child].parent = i;
        objects[child].parent_entry = &entry;
      }
      for (const Elem& e : objects[i].list) {
        if (e.deleted || !e.value.is_object()) continue;
        auto child = e.value.as_map() ? e.value.as_map()->index : e.value.as_list()->index;
        if (child == 0 || child >= objects.size()) continue;
        objects[child].parent = i;
        objects[child].parent_elem = e.id;
      }
    }
  }

  // Applies one op whose references were checked.
  void apply_op(const Op& op, std::uint32_t actor) {
    OpId id{op.counter, actor};
    max_counter = std::max(max_counter, op.counter);
    std::uint32_t target = object_index.at(op.obj);
    Value value = op.value;
    if (creates_object(op.kind)) value = Value::object(op.type, ObjId{create_object(id, op.type)});
    Obj& o = objects[target];
    switch (op.kind) {
      case OpKind::put:
      case OpKind::put_object:
      case OpKind::remove: {
        auto it = o.map.find(op.key);
        if (it == o.map.end()) it = o.map.emplace(op.key, Reg{OpId{}, true, Value()}).first;
        Reg& reg = it->second;
        if (reg.id.counter != 0 && !less(reg.id, id)) return;
        if (op.kind == OpKind::put_object) {
          Obj& child = objects[value.as_map() ? value.as_map()->index : value.as_list()->index];
          child.parent = target;
          child.parent_entry = &*it;
        }
        reg.id = id;
        reg.deleted = op.kind == OpKind::remove;
        reg.value = op.kind == OpKind::remove ? Value() : std::move(value);
        touch(target, &*it);
        return;
      }
      case OpKind::insert:
      case OpKind::insert_object: {
        if (find_elem(o.list, id) != std::string::npos) return;
        std::size_t pos = 0;
        if (op.ref.counter != 0) pos = find_elem(o.list, op.ref) + 1;
        while (pos < o.list.size() && less(id, o.list[pos].id)) ++pos;
        if (op.kind == OpKind::insert_object) {
          Obj& child = objects[value.as_map() ? value.as_map()->index : value.as_list()->index];
          child.parent = target;
          child.parent_elem = id;
        }
        objects[target].list.insert(objects[target].list.begin() + static_cast<std::ptrdiff_t>(pos),
                                    Elem{id, id, false, std::move(value)});
        touch(target, nullptr);
        return;
      }
      case OpKind::set: {
        Elem& e = o.list[find_elem(o.list, op.ref)];
        if (less(e.set_id, id)) {
          e.set_id = id;
          e.value = std::move(value);
          touch(target, nullptr);
        }
        return;
      }
      case OpKind::list_remove: {
        Elem& e = o.list[find_elem(o.list, op.ref)];
        if (e.deleted) return;
        e.deleted = true;
        touch(target, nullptr);
        return;
      }
    }
  }

  // Checks that every reference of a change is known (or made earlier in the same change).
  Outcome check(const Change& c) const {
    if (c.actor < applied_seq.size()) {
      if (c.seq <= applied_seq[c.actor]) return Outcome::duplicate;
      if (c.seq != applied_seq[c.actor] + 1) return Outcome::pending;
    } else if (c.seq != 1) {
      return Outcome::pending;
    }
    std::vector<std::pair<OpId, ObjType>> made_objects;
    std::vector<std::pair<OpId, OpId>> made_elems;  // (list, element)
    for (const Op& op : c.ops) {
      if (op.counter == 0) return Outcome::rejected;
      std::optional<ObjType> type;
      if (auto it = object_index.find(op.obj); it != object_index.end()) {
        type = objects[it->second].type;
      } else {
        for (auto& [id, t] : made_objects)
          if (id == op.obj) type = t;
      }
      if (!type) return Outcome::pending;
      if ((*type == ObjType::map) != is_map_op(op.kind)) return Outcome::rejected;
      OpId self{op.counter, c.actor};
      if (creates_object(op.kind)) made_objects.emplace_back(self, op.type);
      if (is_map_op(op.kind)) continue;
      bool ref_needed = op.kind != OpKind::insert && op.kind != OpKind::insert_object ? true : op.ref.counter != 0;
      if (ref_needed) {
        bool known = false;
        if (auto it = object_index.find(op.obj); it != object_index.end())
          known = find_elem(objects[it->second].list, op.ref) != std::string::npos;
        for (auto& [list, elem] : made_elems)
          if (list == op.obj && elem == op.ref) known = true;
        if (!known) return Outcome::pending;
      }
      if (op.kind == OpKind::insert || op.kind == OpKind::insert_object) made_elems.emplace_back(op.obj, self);
    }
    return Outcome::applied;
  }

  void apply_change(const Change& c) {
    for (const Op& op : c.ops) apply_op(op, c.actor);
    applied_seq[c.actor] = c.seq;
  }

  // ---- encoding ----------------------------------------------------------------------------------

  static void write_value(detail::ByteWriter& w, const Value& v) {
    w.u8(static_cast<std::uint8_t>(v.type()));
    switch (v.type()) {
      case ValueType::null: break;
      case ValueType::boolean: w.u8(*v.as_bool() ? 1 : 0); break;
      case ValueType::integer: w.svarint(*v.as_int()); break;
      case ValueType::real: w.f64(*v.as_double()); break;
      case ValueType::text: w.str(*v.as_text()); break;
      case ValueType::map: w.varint(v.as_map()->index); break;
      case ValueType::list: w.varint(v.as_list()->index); break;
    }
  }
  // Objects are allowed only inside snapshots (as indexes below `objects`).
  static std::optional<Value> read_value(detail::ByteReader& r, std::size_t objects) {
    auto t = r.u8();
    switch (static_cast<ValueType>(t)) {
      case ValueType::null: return Value();
      case ValueType::boolean: {
        auto b = r.u8();
        if (b > 1) return std::nullopt;
        return Value(b == 1);
      }
      case ValueType::integer: return Value(static_cast<long long>(r.svarint()));
      case ValueType::real: return Value(r.f64());
      case ValueType::text: return Value(r.str());
      case ValueType::map:
      case ValueType::list: {
        auto idx = r.varint();
        if (idx >= objects) return std::nullopt;
        return Value::object(static_cast<ValueType>(t) == ValueType::map ? ObjType::map : ObjType::list,
                             ObjId{static_cast<std::uint32_t>(idx)});
      }
    }
    return std::nullopt;
  }

  std::string encode(const Change& c) const {
    std::vector<std::uint32_t> table{c.actor};
    auto slot = [&](std::uint32_t actor) {
      for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] == actor) return i;
      table.push_back(actor);
      return table.size() - 1;
    };
    detail::ByteWriter body;
    body.varint(c.seq);
    body.varint(c.ops.size());
    auto write_id = [&](OpId id) {
      body.varint(id.counter);
      if (id.counter != 0) body.varint(slot(id.actor));
    };
    for (const Op& op : c.ops) {
      body.u8(static_cast<std::uint8_t>(op.kind));
      body.varint(op.counter);
      write_id(op.obj);
      if (is_map_op(op.kind)) body.str(op.key);
      else write_id(op.ref);
      if (creates_object(op.kind)) body.u8(static_cast<std::uint8_t>(op.type));
      else if (op.kind == OpKind::put || op.kind == OpKind::insert || op.kind == OpKind::set) write_value(body, op.value);
    }
    detail::ByteWriter out;
    out.u8(1);
    out.varint(table.size());
    for (auto a : table) out.str(actors[a]);
    out.raw(body.bytes());
    return std::move(out.bytes());
  }

  std::optional<Change> decode(std::string_view data) {
    detail::ByteReader r(data);
    if (r.u8() != 1) return std::nullopt;
    auto n = r.count();
    if (!r.ok || n == 0) return std::nullopt;
    std::vector<std::string_view> names;
    for (std::uint64_t i = 0; i < n && r.ok; ++i) names.push_back(r.str());
    for (auto nm : names)
      if (nm.empty()) return std::nullopt;
    if (!r.ok) return std::nullopt;
    std::vector<std::uint32_t> table;
    for (auto nm : names) table.push_back(intern(nm));
    Change c;
    c.actor = table[0];
    c.seq = r.varint();
    auto nops = r.count();
    auto read_id = [&](OpId& id) {
      id.counter = r.varint();
      if (id.counter == 0) return true;
      auto slot = r.varint();
      if (slot >= table.size()) return false;
      id.actor = table[slot];
      return true;
    };
    for (std::uint64_t i = 0; i < nops && r.ok; ++i) {
      Op op;
      auto kind = r.u8();
      if (kind < 1 || kind > 7) return std::nullopt;
      op.kind = static_cast<OpKind>(kind);
      op.counter = r.varint();
      if (!read_id(op.obj)) return std::nullopt;
      if (is_map_op(op.kind)) op.key = std::string(r.str());
      else if (!read_id(op.ref)) return std::nullopt;
      if (creates_object(op.kind)) {
        auto t = r.u8();
        if (t > 1) return std::nullopt;
        op.type = static_cast<ObjType>(t);
      } else if (op.kind == OpKind::put || op.kind == OpKind::insert || op.kind == OpKind::set) {
        auto v = read_value(r, 0);
        if (!v) return std::nullopt;
        op.value = std::move(*v);
      }
      c.ops.push_back(std::move(op));
    }
    if (!r.ok || !r.at_end() || c.seq == 0) return std::nullopt;
    return c;
  }

  std::string encode_snapshot() const {
    detail::ByteWriter w;
    w.raw(kSnapshotMagic);
    w.varint(actors.size());
    for (std::size_t i = 0; i < actors.size(); ++i) {
      w.str(actors[i]);
      w.varint(applied_seq[i]);
    }
    w.varint(max_counter);
    w.varint(objects.size());
    auto write_id = [&](OpId id) {
      w.varint(id.counter);
      w.varint(id.actor);
    };
    for (const Obj& o : objects) {
      w.u8(static_cast<std::uint8_t>(o.type));
      write_id(o.id);
      if (o.type == ObjType::map) {
        w.varint(o.map.size());
        for (auto& [k, reg] : o.map) {
          w.str(k);
          write_id(reg.id);
          w.u8(reg.deleted ? 1 : 0);
          write_value(w, reg.value);
        }
      } else {
        w.varint(o.list.size());
        for (const Elem& e : o.list) {
          write_id(e.id);
          write_id(e.set_id);
          w.u8(e.deleted ? 1 : 0);
          write_value(w, e.value);
        }
      }
    }
    return std::move(w.bytes());
  }

  bool decode_snapshot(std::string_view data) {
    reset_state();
    objects.clear();
    object_index.clear();
    if (data.substr(0, 4) != kSnapshotMagic) return false;
    detail::ByteReader r(data.substr(4));
    auto nactors = r.count();
    for (std::uint64_t i = 0; i < nactors && r.ok; ++i) {
      auto name = r.str();
      if (name.empty() || actor_index.count(std::string(name))) return false;
      intern(name);
      applied_seq.back() = r.varint();
    }
    max_counter = r.varint();
    auto nobjects = r.count();
    if (!r.ok || nobjects == 0) return false;
    auto read_id = [&](OpId& id) {
      id.counter = r.varint();
      id.actor = static_cast<std::uint32_t>(r.varint());
      return r.ok && (id.counter == 0 || id.actor < actors.size());
    };
    objects.reserve(nobjects);
    object_index.reserve(nobjects);
    for (std::uint64_t i = 0; i < nobjects && r.ok; ++i) {
      Obj o;
      auto t = r.u8();
      if (t > 1) return false;
      o.type = static_cast<ObjType>(t);
      if (!read_id(o.id)) return false;
      auto n = r.count();
      for (std::uint64_t j = 0; j < n && r.ok; ++j) {
        if (o.type == ObjType::map) {
          std::string key(r.str());
          Reg reg;
          if (!read_id(reg.id)) return false;
          reg.deleted = r.u8() != 0;
          auto v = read_value(r, nobjects);
          if (!v) return false;
          reg.value = std::move(*v);
          o.map.emplace_hint(o.map.end(), std::move(key), std::move(reg));
        } else {
          Elem e;
          if (!read_id(e.id) || !read_id(e.set_id)) return false;
          e.deleted = r.u8() != 0;
          auto v = read_value(r, nobjects);
          if (!v) return false;
          e.value = std::move(*v);
          o.list.push_back(std::move(e));
        }
      }
      if (!object_index.emplace(o.id, static_cast<std::uint32_t>(objects.size())).second) return false;
      objects.push_back(std::move(o));
    }
    if (!r.ok || !r.at_end() || objects[0].type != ObjType::map || objects[0].id.counter != 0) return false;
    link_parents();
    return true;
  }

  // ---- storage -----------------------------------------------------------------------------------

  std::string db_error() const { return db ? sqlite3_errmsg(db) : "no database"; }

  Result<void> exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : db_error();
      sqlite3_free(err);
      return fail("The document " + quoted(path) + " couldn’t be written: " + msg + ".");
    }
    return {};
  }

  // Appends one encoded change to the log (inside the caller's transaction, if any).
  Result<void> store(std::uint32_t actor, std::uint64_t seq, const std::string& data) {
    if (!db && file_backed)
      return fail("qdoc.lost", "The document " + quoted(path) + " no longer exists, and it couldn’t be made again.");
    if (!db) {
      memory_log.push_back(LogRow{actor, seq, data});
      return {};
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO changes(actor, seq, data) VALUES (?, ?, ?)", -1, &st, nullptr) != SQLITE_OK)
      return fail("The document " + quoted(path) + " couldn’t be written: " + db_error() + ".");
    sqlite3_bind_text(st, 1, actors[actor].data(), static_cast<int>(actors[actor].size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(seq));
    sqlite3_bind_blob(st, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail("The document " + quoted(path) + " couldn’t be written: " + db_error() + ".");
    ++changes_since_snapshot;
    return {};
  }

  Result<void> flush() {
    if (read_only) {
      if (unsaved.empty()) return {};
      return fail("qdoc.read_only", "The document " + quoted(path) + " can’t be written (" + read_only->detail +
                                        "), so this change isn’t saved.");
    }
    bool recreated = false;
    if (file_backed) {
      auto checked = ensure_file();
      if (!checked) return fail(checked.error());
      recreated = *checked;
    }
    if (!unsaved.empty()) {
      Change c{local, applied_seq[local] + 1, {}};
      c.ops = unsaved;
      auto r = store(c.actor, c.seq, encode(c));
      if (!r) return r;
      applied_seq[local] = c.seq;
      unsaved.clear();
    }
    // The new file gets the whole state at once: what the lost file held is in memory.
    if (recreated) return write_snapshot();
    return {};
  }

  void note_identity() {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      file_dev = st.st_dev;
      file_ino = st.st_ino;
    }
  }

  // Whether the file had to be made again (true) because it was gone; fails when it was replaced
  // by another file or can't be made.
  Result<bool> ensure_file() {
    if (db) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        if (st.st_dev == file_dev && st.st_ino == file_ino) return false;
        return fail("qdoc.replaced", "The document " + quoted(path) +
                                         " was replaced by another file while Vemo was running, so changes can’t be saved.");
      }
      if (errno != ENOENT) return false;  // can't tell; SQLite reports what fails
      sqlite3_close_v2(db);
      db = nullptr;
      vemo::log::warn("qdoc: the document file was deleted; making it again", {{"path", path.string()}});
    }
    if (auto r = private_files::ensure_folder(path.parent_path()); !r)
      return fail("qdoc.lost", "The document " + quoted(path) + " was deleted, and it couldn’t be made again: " +
                                   r.error().message);
    if (auto r = private_files::prepare_file(path); !r)
      return fail("qdoc.lost", "The document " + quoted(path) + " was deleted, and it couldn’t be made again: " +
                                   r.error().message);
    if (auto r = attach_file(actors[local]); !r) {
      if (db) sqlite3_close_v2(db);
      db = nullptr;
      return fail("qdoc.lost", r.error().message);
    }
    note_identity();
    notice = "The mail document " + quoted(path) +
             " was deleted while Vemo was running; it was made again from what this window holds.";
    return true;
  }

  Result<void> write_local(Op op) {
    op.counter = ++max_counter;
    apply_op(op, local);
    unsaved.push_back(std::move(op));
    if (batch_depth > 0) return {};
    return flush();
  }

  Result<void> load(const std::string& forced_actor);
  Result<void> write_snapshot();
  Result<void> attach_file(const std::string& actor);
  Result<void> attach_read_only();
  // A failure of the open file that means it can't be written (not that it is damaged): noted in
  // read_only, and given as a "qdoc.unwritable" error.
  std::optional<Error> unwritable();
};

namespace {

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// Reads the format marker of an existing file without writing anything to it.
Result<void> check_format(sqlite3* db, const std::filesystem::path& path) {
  Stmt s;
  int rc = sqlite3_prepare_v2(db, "SELECT key, value FROM meta WHERE key IN ('format', 'schema')", -1, &s.st, nullptr);
  auto busy = [&] {
    return fail("qdoc.busy", "The document " + quoted(path) + " is already open in another program, so it can’t be opened.");
  };
  if (rc != SQLITE_OK) {
    int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return busy();
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      return fail("qdoc.damaged", "The document " + quoted(path) + " is damaged or not a database, so it can’t be opened.");
    return fail("qdoc.foreign", "The file " + quoted(path) + " is not a Vemo document, so it can’t be opened.");
  }
  std::string format, schema;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0));
    auto text = sqlite3_column_text(s.st, 1);
    (key == "format" ? format : schema) = text ? reinterpret_cast<const char*>(text) : "";
  }
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return busy();
  if (rc != SQLITE_DONE)
    return fail("qdoc.damaged", "The document " + quoted(path) + " is damaged, so it can’t be opened: " + sqlite3_errmsg(db) + ".");
  if (format != kFormat)
    return fail("qdoc.foreign", "The file " + quoted(path) + " is not a Vemo document, so it can’t be opened.");
  if (schema != std::to_string(kSchemaVersion))
    return fail("qdoc.newer", "The document " + quoted(path) + " was written by a newer version of Vemo (layout " + schema +
                                  "), so it can’t be opened.");
  return {};
}

// The number of tables in the file; none when it can't be read (busy, damaged, not a database).
std::optional<std::int64_t> count_tables(sqlite3* db) {
  Stmt s;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s.st, nullptr) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(s.st) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(s.st, 0);
}

}  // namespace

Result<void> Document::Impl::load(const std::string& forced_actor) {
  auto damaged = [&](const std::string& why) {
    return fail("qdoc.damaged", "The document " + quoted(path) + " is damaged, so it can’t be opened: " + why + ".");
  };
  reset_state();
  loading = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{loading};
  std::string actor_text;
  {
    Stmt s;
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'actor'", -1, &s.st, nullptr);
    if (s.st && sqlite3_step(s.st) == SQLITE_ROW && sqlite3_column_text(s.st, 0))
      actor_text = reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0));
  }
  if (actor_text.empty()) return damaged("its replica id is missing");
  (void)forced_actor;
  std::int64_t upto = 0;
  {
    Stmt s;
    if (sqlite3_prepare_v2(db, "SELECT upto, data FROM snapshot WHERE id = 1", -1, &s.st, nullptr) != SQLITE_OK)
      return damaged(db_error());
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_ROW) {
      upto = sqlite3_column_int64(s.st, 0);
      auto data = static_cast<const char*>(sqlite3_column_blob(s.st, 1));
      std::string_view bytes(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s.st, 1)));
      if (!decode_snapshot(bytes)) return damaged("its snapshot can’t be read");
    } else if (rc != SQLITE_DONE) {
      return damaged(db_error());
    }
  }
  local = intern(actor_text);
  Stmt s;
  if (sqlite3_prepare_v2(db, "SELECT data FROM changes WHERE id > ? ORDER BY id", -1, &s.st, nullptr) != SQLITE_OK)
    return damaged(db_error());
  sqlite3_bind_int64(s.st, 1, upto);
  int rc;
  changes_since_snapshot = 0;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    auto data = static_cast<const char*>(sqlite3_column_blob(s.st, 0));
    std::string_view bytes(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0)));
    auto change = decode(bytes);
    if (!change) return damaged("a stored change can’t be read");
    if (check(*change) != Outcome::applied) return damaged("a stored change doesn’t fit the ones before it");
    apply_change(*change);
    ++changes_since_snapshot;
  }
  if (rc != SQLITE_DONE) return damaged(db_error());
  return {};
}

Result<void> Document::Impl::write_snapshot() {
  if (!db || read_only) return {};
  if (auto r = flush(); !r) return r;
  std::string data = encode_snapshot();
  if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
  Stmt s;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO snapshot(id, upto, data) "
                     "VALUES (1, (SELECT COALESCE(MAX(id), 0) FROM changes), ?)",
                     -1, &s.st, nullptr);
  bool ok = s.st != nullptr;
  if (ok) {
    sqlite3_bind_blob(s.st, 1, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    ok = sqlite3_step(s.st) == SQLITE_DONE;
  }
  if (!ok) {
    std::string msg = db_error();
    exec("ROLLBACK");
    return fail("The document " + quoted(path) + " couldn’t be written: " + msg + ".");
  }
  if (auto r = exec("COMMIT"); !r) {
    exec("ROLLBACK");
    return r;
  }
  changes_since_snapshot = 0;
  return {};
}

namespace {

// What a system error means for writing, when it means the file or the disk can't take writes.
std::optional<Document::ReadOnly> write_block(int sqlite_code, int system_errno, std::string detail) {
  using Cause = Document::ReadOnly::Cause;
  const int code = sqlite_code & 0xff;
  if (system_errno == ENOSPC || system_errno == EDQUOT || system_errno == EFBIG || code == SQLITE_FULL)
    return Document::ReadOnly{Cause::no_space, std::move(detail)};
  if (system_errno == EACCES || system_errno == EPERM || system_errno == EROFS || code == SQLITE_READONLY ||
      code == SQLITE_PERM || code == SQLITE_CANTOPEN)
    return Document::ReadOnly{Cause::not_writable, std::move(detail)};
  if (code == SQLITE_IOERR) return Document::ReadOnly{Cause::failing, std::move(detail)};
  return std::nullopt;
}

}  // namespace

std::optional<Error> Document::Impl::unwritable() {
  if (!db) return std::nullopt;
  const int sys = sqlite3_system_errno(db);
  std::string detail = sys != 0 ? std::string(std::strerror(sys)) : std::string(sqlite3_errmsg(db));
  read_only = write_block(sqlite3_extended_errcode(db), sys, std::move(detail));
  if (!read_only) return std::nullopt;
  return Error{"qdoc.unwritable", "The document " + quoted(path) + " can’t be written: " + read_only->detail + "."};
}

// Opens the file for reading only: everything it holds, nothing written, not even its journal's
// shared memory (the exclusive lock mode keeps that in this process), so a read-only folder or a
// full disk still lets it be read.
Result<void> Document::Impl::attach_read_only() {
  auto open_as = [&](const std::string& name, int flags) -> std::optional<std::int64_t> {
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | flags,
                        nullptr) != SQLITE_OK)
      return std::nullopt;
    sqlite3_busy_timeout(db, 200);
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    return count_tables(db);
  };
  auto tables = open_as(path.string(), 0);
  if (!tables && (sqlite3_errcode(db) & 0xff) != SQLITE_NOTADB && (sqlite3_errcode(db) & 0xff) != SQLITE_CORRUPT) {
    // SQLite can't read the journal without making files next to it: the file is read as it is,
    // without what its journal holds beyond it (a clean close leaves none).
    std::error_code ec;
    if (std::filesystem::file_size(path.string() + "-wal", ec) > 0 && !ec)
      vemo::log::warn("qdoc: the document's journal can't be read; its latest changes are not shown");
    char* uri = sqlite3_mprintf("file:%s?immutable=1", path.c_str());
    tables = open_as(uri ? uri : "", SQLITE_OPEN_URI);
    sqlite3_free(uri);
  }
  if (!tables) {
    const int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
      return fail("qdoc.busy", "The document " + quoted(path) + " is already open in another program, so it can’t be opened.");
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      return fail("qdoc.damaged", "The document " + quoted(path) + " is damaged or not a database, so it can’t be opened.");
    return fail("qdoc.open", "The document " + quoted(path) + " couldn’t be opened: " + db_error() + ".");
  }
  if (*tables == 0) {
    // Never given its schema: it holds nothing.
    sqlite3_close_v2(db);
    db = nullptr;
    return {};
  }
  return check_format(db, path);
}

// Opens the file at `path` (checked and made private by the caller), locks it, and gives a new one
// the schema with `actor` as its replica id.
Result<void> Document::Impl::attach_file(const std::string& actor) {
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK)
    return fail("qdoc.open", "The document " + quoted(path) + " couldn’t be opened: " + db_error() + ".");
  sqlite3_busy_timeout(db, 200);

  // A file without any table is one whose creation never finished (the program was stopped before
  // its first commit): it holds nothing, so it is made anew rather than refused.
  auto tables = count_tables(db);
  if (!tables) {
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY || (sqlite3_errcode(db) & 0xff) == SQLITE_LOCKED)
      return fail("qdoc.busy", "The document " + quoted(path) + " is already open in another program, so it can’t be opened.");
    // A journal that can't be made (a read-only folder, a full disk) is not damage.
    if (auto why = unwritable()) return fail(*why);
    return fail("qdoc.damaged", "The document " + quoted(path) + " is damaged or not a database, so it can’t be opened.");
  }
  bool fresh = *tables == 0;
  if (!fresh) {
    if (auto r = check_format(db, path); !r) return r;
  }
  auto step = [&](const char* sql) -> Result<void> {
    if (auto r = exec(sql); !r) {
      if (auto why = unwritable()) return fail(*why);
      return r;
    }
    return {};
  };
  if (auto r = step("PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = step("PRAGMA synchronous=NORMAL"); !r) return r;
  // One writer per file: the replica's actor id and change numbers live in memory, so a second
  // program writing the same file would collide. The lock is taken now and held until close.
  if (auto r = step("PRAGMA locking_mode=EXCLUSIVE"); !r) return r;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_BUSY)
      return fail("qdoc.busy", "The document " + quoted(path) + " is already open in another program, so it can’t be opened.");
    if (auto why = unwritable()) return fail(*why);
    return fail("qdoc.open", "The document " + quoted(path) + " couldn’t be opened: " + db_error() + ".");
  }
  sqlite3_busy_timeout(db, 5000);
  if (fresh) {
    std::string actor_text = actor.empty() ? Uuid::v4().to_string() : actor;
    std::string sql =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE changes(id INTEGER PRIMARY KEY, actor TEXT NOT NULL, seq INTEGER NOT NULL, data BLOB NOT NULL,"
        " UNIQUE(actor, seq));"
        "CREATE TABLE snapshot(id INTEGER PRIMARY KEY CHECK (id = 1), upto INTEGER NOT NULL, data BLOB NOT NULL);"
        "INSERT INTO meta VALUES ('format', '" + std::string(kFormat) + "'), ('schema', '" + std::to_string(kSchemaVersion) +
        "');";
    if (auto r = exec(sql.c_str()); !r) {
      auto why = unwritable();
      exec("ROLLBACK");
      if (why) return fail(*why);
      return r;
    }
    Stmt s;
    sqlite3_prepare_v2(db, "INSERT INTO meta VALUES ('actor', ?)", -1, &s.st, nullptr);
    sqlite3_bind_text(s.st, 1, actor_text.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.st) != SQLITE_DONE) {
      exec("ROLLBACK");
      return fail("The document " + quoted(path) + " couldn’t be created: " + db_error() + ".");
    }
    if (auto r = exec("COMMIT"); !r) return r;
  }
  return {};
}

// ---- Document ------------------------------------------------------------------------------------

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Document::~Document() { close(); }

void Document::close() {
  if (!impl_) return;
  if (auto r = impl_->flush(); !r && r.error().code != "qdoc.read_only")
    vemo::log::warn("qdoc: could not store the last change", {{"error", r.error().message}});
  if (impl_->db && impl_->changes_since_snapshot >= kSnapshotAfterChanges) {
    if (auto r = impl_->write_snapshot(); !r) vemo::log::warn("qdoc: could not write a snapshot", {{"error", r.error().message}});
  }
}

Document Document::in_memory(std::string actor) {
  auto impl = std::make_unique<Impl>();
  impl->reset_state();
  impl->local = impl->intern(actor.empty() ? Uuid::v4().to_string() : actor);
  return Document(std::move(impl));
}

Result<Document> Document::open(const std::filesystem::path& path, std::string actor) {
  // SQLite would follow a link, and create the file for everyone to read: the file is checked and
  // made here, private, before SQLite sees it (its journal files take the same permissions).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
    return fail("qdoc.foreign", "The file " + quoted(path) + " is not a Vemo document, so it can’t be opened.");
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (auto r = private_files::prepare_file(path); !r) {
    const int error = errno;
    if (r.error().code == "io.symlink")
      return fail("qdoc.symlink", "The document " + quoted(path) +
                                      " is a symbolic link, and Vemo doesn’t follow links where its own files belong.");
    impl->read_only = write_block(0, error, std::strerror(error));
    if (!impl->read_only) return fail("qdoc.open", "The document " + quoted(path) + " couldn’t be opened: " + r.error().message);
  } else if (auto r = impl->attach_file(actor); !r) {
    if (r.error().code != "qdoc.unwritable") return fail(r.error());
    sqlite3_close_v2(impl->db);
    impl->db = nullptr;
  }
  if (impl->read_only) {
    vemo::log::warn("qdoc: the document can't be written; opened read-only", {{"reason", impl->read_only->detail}});
    if (std::filesystem::exists(path))
      if (auto r = impl->attach_read_only(); !r) return fail(r.error());
    if (!impl->db) {
      impl->reset_state();
      impl->local = impl->intern(actor.empty() ? Uuid::v4().to_string() : actor);
      return Document(std::move(impl));
    }
  } else {
    impl->file_backed = true;
    impl->note_identity();
  }
  if (auto r = impl->load(actor); !r) return fail(r.error());
  // A long replay means the log grew a lot since the last snapshot: spare the next open.
  if (impl->changes_since_snapshot >= 20 * kSnapshotAfterChanges) {
    if (auto r = impl->write_snapshot(); !r) vemo::log::warn("qdoc: could not write a snapshot", {{"error", r.error().message}});
  }
  return Document(std::move(impl));
}

const std::string& Document::actor() const { return impl_->actors[impl_->local]; }
std::optional<std::string> Document::take_storage_notice() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->notice, std::nullopt);
}
bool Document::is_persistent() const { return impl_->db != nullptr; }
const std::optional<Document::ReadOnly>& Document::read_only() const { return impl_->read_only; }

std::optional<ObjType> Document::object_type(ObjId obj) const {
  if (obj.index >= impl_->objects.size()) return std::nullopt;
  return impl_->objects[obj.index].type;
}

// ---- maps ----------------------------------------------------------------------------------------

std::optional<Value> Document::map_get(ObjId map, std::string_view key) const {
  const Obj* o = impl_->obj(map, ObjType::map);
  if (!o) return std::nullopt;
  auto it = o->map.find(key);
  if (it == o->map.end() || it->second.deleted) return std::nullopt;
  return it->second.value;
}

bool Document::map_contains(ObjId map, std::string_view key) const {
  const Obj* o = impl_->obj(map, ObjType::map);
  if (!o) return false;
  auto it = o->map.find(key);
  return it != o->map.end() && !it->second.deleted;
}

std::vector<std::string> Document::map_keys(ObjId map) const {
  std::vector<std::string> keys;
  const Obj* o = impl_->obj(map, ObjType::map);
  if (!o) return keys;
  for (auto& [k, reg] : o->map)
    if (!reg.deleted) keys.push_back(k);
  return keys;
}

std::size_t Document::map_size(ObjId map) const {
  const Obj* o = impl_->obj(map, ObjType::map);
  if (!o) return 0;
  return static_cast<std::size_t>(std::count_if(o->map.begin(), o->map.end(), [](auto& e) { return !e.second.deleted; }));
}

namespace {
Error not_a(const char* what) { return Error("qdoc.invalid", std::string("The document has no such ") + what + "."); }
Error out_of_range() { return Error("qdoc.range", "The list has no such position."); }
Error object_copy() { return Error("qdoc.invalid", "Maps and lists are created with the *_object calls, not copied."); }
}  // namespace

// Builds a map op after checking the handle.
static Result<Op> map_op(const Document::Impl& impl, ObjId map, OpKind kind, std::string_view key) {
  const Obj* o = impl.obj(map, ObjType::map);
  if (!o) return fail(not_a("map"));
  Op op;
  op.kind = kind;
  op.obj = o->id;
  op.key = std::string(key);
  return op;
}

// Builds a list op after checking the handle and the position: inserts refer to the element before
// `index` (none: the head), sets and removals to the element at `index`.
static Result<Op> list_op(const Document::Impl& impl, ObjId list, OpKind kind, std::size_t index) {
  const Obj* o = impl.obj(list, ObjType::list);
  if (!o) return fail(not_a("list"));
  Op op;
  op.kind = kind;
  op.obj = o->id;
  bool inserting = kind == OpKind::insert || kind == OpKind::insert_object;
  if (inserting && index == 0) return op;
  auto pos = Document::Impl::visible_pos(o->list, inserting ? index - 1 : index, false);
  if (pos == std::string::npos) return fail(out_of_range());
  op.ref = o->list[pos].id;
  return op;
}

// Writes an op that creates an object and gives the new object's handle.
static Result<ObjId> write_object(Document::Impl& impl, Op op, ObjType type) {
  op.type = type;
  auto r = impl.write_local(std::move(op));
  ObjId made{impl.object_index.at(OpId{impl.max_counter, impl.local})};
  if (!r) return fail(r.error());
  return made;
}

Result<void> Document::map_put(ObjId map, std::string_view key, const Value& value) {
  if (value.is_object()) return fail(object_copy());
  auto op = map_op(*impl_, map, OpKind::put, key);
  if (!op) return fail(op.error());
  op->value = value;
  return impl_->write_local(std::move(*op));
}

Result<ObjId> Document::map_put_object(ObjId map, std::string_view key, ObjType type) {
  auto op = map_op(*impl_, map, OpKind::put_object, key);
  if (!op) return fail(op.error());
  return write_object(*impl_, std::move(*op), type);
}

Result<void> Document::map_remove(ObjId map, std::string_view key) {
  auto op = map_op(*impl_, map, OpKind::remove, key);
  if (!op) return fail(op.error());
  if (!map_contains(map, key)) return {};
  return impl_->write_local(std::move(*op));
}

// ---- lists ---------------------------------------------------------------------------------------

std::size_t Document::list_length(ObjId list) const {
  const Obj* o = impl_->obj(list, ObjType::list);
  if (!o) return 0;
  return static_cast<std::size_t>(std::count_if(o->list.begin(), o->list.end(), [](auto& e) { return !e.deleted; }));
}

std::optional<Value> Document::list_get(ObjId list, std::size_t index) const {
  const Obj* o = impl_->obj(list, ObjType::list);
  if (!o) return std::nullopt;
  auto pos = Impl::visible_pos(o->list, index, false);
  if (pos == std::string::npos) return std::nullopt;
  return o->list[pos].value;
}

std::vector<Value> Document::list_values(ObjId list) const {
  std::vector<Value> out;
  const Obj* o = impl_->obj(list, ObjType::list);
  if (!o) return out;
  for (auto& e : o->list)
    if (!e.deleted) out.push_back(e.value);
  return out;
}

Result<void> Document::list_insert(ObjId list, std::size_t index, const Value& value) {
  if (value.is_object()) return fail(object_copy());
  auto op = list_op(*impl_, list, OpKind::insert, index);
  if (!op) return fail(op.error());
  op->value = value;
  return impl_->write_local(std::move(*op));
}

Result<ObjId> Document::list_insert_object(ObjId list, std::size_t index, ObjType type) {
  auto op = list_op(*impl_, list, OpKind::insert_object, index);
  if (!op) return fail(op.error());
  return write_object(*impl_, std::move(*op), type);
}

Result<void> Document::list_set(ObjId list, std::size_t index, const Value& value) {
  if (value.is_object()) return fail(object_copy());
  auto op = list_op(*impl_, list, OpKind::set, index);
  if (!op) return fail(op.error());
  op->value = value;
  return impl_->write_local(std::move(*op));
}

Result<void> Document::list_remove(ObjId list, std::size_t index) {
  auto op = list_op(*impl_, list, OpKind::list_remove, index);
  if (!op) return fail(op.error());
  return impl_->write_local(std::move(*op));
}

// ---- batches -------------------------------------------------------------------------------------

Document::Batch::Batch(Document& doc) : doc_(&doc) { ++doc_->impl_->batch_depth; }
Document::Batch::~Batch() {
  if (done_) return;
  // A read-only document was said to be so when it opened; each refused batch is not news.
  if (auto r = commit(); !r && r.error().code != "qdoc.read_only")
    vemo::log::warn("qdoc: could not store a batch of changes", {{"error", r.error().message}});
}
Result<void> Document::Batch::commit() {
  if (done_) return {};
  done_ = true;
  auto& impl = *doc_->impl_;
  if (--impl.batch_depth > 0) return {};
  return impl.flush();
}

// ---- replication ---------------------------------------------------------------------------------

VersionVector Document::version() const {
  VersionVector v;
  for (std::size_t i = 0; i < impl_->actors.size(); ++i)
    if (impl_->applied_seq[i] > 0) v[impl_->actors[i]] = impl_->applied_seq[i];
  return v;
}

std::string Document::changes_since(const VersionVector& since) const {
  if (auto r = impl_->flush(); !r && r.error().code != "qdoc.read_only")
    vemo::log::warn("qdoc: could not store the last change", {{"error", r.error().message}});
  detail::ByteWriter body;
  std::size_t count = 0;
  auto covered = [&](std::string_view actor, std::uint64_t seq) {
    auto it = since.find(std::string(actor));
    return it != since.end() && seq <= it->second;
  };
  if (!impl_->db) {
    for (auto& row : impl_->memory_log) {
      if (covered(impl_->actors[row.actor], row.seq)) continue;
      body.str(row.data);
      ++count;
    }
  } else {
    Stmt s;
    sqlite3_prepare_v2(impl_->db, "SELECT actor, seq, data FROM changes ORDER BY id", -1, &s.st, nullptr);
    while (s.st && sqlite3_step(s.st) == SQLITE_ROW) {
      std::string_view actor(reinterpret_cast<const char*>(sqlite3_column_text(s.st, 0)),
                             static_cast<std::size_t>(sqlite3_column_bytes(s.st, 0)));
      if (covered(actor, static_cast<std::uint64_t>(sqlite3_column_int64(s.st, 1)))) continue;
      auto data = static_cast<const char*>(sqlite3_column_blob(s.st, 2));
      body.str(std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s.st, 2))));
      ++count;
    }
  }
  detail::ByteWriter out;
  out.raw(kChangesMagic);
  out.varint(count);
  out.raw(body.bytes());
  return std::move(out.bytes());
}

Result<MergeResult> Document::merge(std::string_view changes) {
  auto& impl = *impl_;
  auto malformed = [] { return fail("qdoc.malformed", "The changes to merge are damaged, so nothing was merged."); };
  if (changes.substr(0, 4) != kChangesMagic) return malformed();
  if (auto r = impl.flush(); !r) return fail(r.error());
  detail::ByteReader r(changes.substr(4));
  auto n = r.count();
  std::vector<Change> incoming;
  std::vector<std::string> raw;
  for (std::uint64_t i = 0; i < n && r.ok; ++i) {
    auto bytes = r.str();
    if (!r.ok) break;
    auto c = impl.decode(bytes);
    if (!c) return malformed();
    incoming.push_back(std::move(*c));
  }
  if (!r.ok || !r.at_end()) return malformed();

  MergeResult result;
  std::vector<Change> queue = std::move(impl.pending);
  impl.pending.clear();
  for (auto& c : incoming) queue.push_back(std::move(c));
  if (impl.db) {
    if (auto t = impl.exec("BEGIN IMMEDIATE"); !t) return fail(t.error());
  }
  std::size_t memory_log_size = impl.memory_log.size();
  bool progress = true;
  while (progress) {
    progress = false;
    std::vector<Change> waiting;
    for (auto& c : queue) {
      switch (impl.check(c)) {
        case Outcome::applied: {
          if (auto s = impl.store(c.actor, c.seq, impl.encode(c)); !s) {
            impl.exec("ROLLBACK");
            impl.memory_log.resize(memory_log_size);
            // The in-memory state may hold changes the file does not: read it back.
            auto reload = impl.load({});
            if (!reload) vemo::log::warn("qdoc: could not reload after a failed merge", {{"error", reload.error().message}});
            return fail(s.error());
          }
          impl.apply_change(c);
          ++result.applied;
          progress = true;
          break;
        }
        case Outcome::duplicate: ++result.duplicates; break;
        case Outcome::rejected: ++result.rejected; break;
        case Outcome::pending: waiting.push_back(std::move(c)); break;
      }
    }
    queue = std::move(waiting);
  }
  if (impl.db) {
    if (auto t = impl.exec("COMMIT"); !t) {
      impl.exec("ROLLBACK");
      auto reload = impl.load({});
      if (!reload) vemo::log::warn("qdoc: could not reload after a failed merge", {{"error", reload.error().message}});
      return fail(t.error());
    }
  }
  result.pending = queue.size();
  impl.pending = std::move(queue);
  return result;
}

// ---- change feed ---------------------------------------------------------------------------------

Document::EditMark Document::edit_mark() const { return EditMark{impl_->epoch, impl_->edit_stamp}; }

std::optional<std::vector<std::string>> Document::map_keys_changed_since(ObjId map, const EditMark& since) const {
  const Impl& impl = *impl_;
  if (since.epoch == 0 || since.epoch != impl.epoch || since.stamp > impl.edit_stamp) return std::nullopt;
  if (!impl.obj(map, ObjType::map)) return std::nullopt;
  std::vector<std::string> keys;
  auto it = std::upper_bound(impl.touches.begin(), impl.touches.end(), since.stamp,
                             [](std::uint64_t stamp, const Touch& t) { return stamp < t.stamp; });
  for (; it != impl.touches.end(); ++it) {
    // Only an entry's last change is listed: earlier rows of the same entry are superseded.
    if (it->obj == map.index && it->entry->second.touched == it->stamp) keys.push_back(it->entry->first);
  }
  return keys;
}

// ---- dump and snapshot ---------------------------------------------------------------------------

namespace {
void dump_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}
}  // namespace

std::string Document::dump() const {
  std::string out;
  std::function<void(const Value&)> value;
  std::function<void(ObjId)> object = [&](ObjId id) {
    const Obj& o = impl_->objects[id.index];
    if (o.type == ObjType::map) {
      out.push_back('{');
      bool first = true;
      for (auto& [k, reg] : o.map) {
        if (reg.deleted) continue;
        if (!first) out.push_back(',');
        first = false;
        dump_text(out, k);
        out.push_back(':');
        value(reg.value);
      }
      out.push_back('}');
    } else {
      out.push_back('[');
      bool first = true;
      for (auto& e : o.list) {
        if (e.deleted) continue;
        if (!first) out.push_back(',');
        first = false;
        value(e.value);
      }
      out.push_back(']');
    }
  };
  value = [&](const Value& v) {
    switch (v.type()) {
      case ValueType::null: out += "null"; break;
      case ValueType::boolean: out += *v.as_bool() ? "true" : "false"; break;
      case ValueType::integer: out += std::to_string(*v.as_int()); break;
      case ValueType::real: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", *v.as_double());
        out += buf;
        break;
      }
      case ValueType::text: dump_text(out, *v.as_text()); break;
      case ValueType::map: object(*v.as_map()); break;
      case ValueType::list: object(*v.as_list()); break;
    }
  };
  object(ObjId::root());
  return out;
}

Result<void> Document::snapshot() { return impl_->write_snapshot(); }

}  // namespace vemo::qdoc
