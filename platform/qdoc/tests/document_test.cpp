// The replicated document: map and list operations, persistence, refusing foreign files, and the
// convergence of replicas that merge each other's changes in any order.
#include "qdoc/document.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <fstream>
#include <random>
#include <sstream>

#include "qdoc/persist.hpp"
#include "qdoc/tests/test_files.hpp"

namespace fs = std::filesystem;
using vemo::testing::TempDir;
using vemo::qdoc::Document;
using vemo::qdoc::ObjId;
using vemo::qdoc::ObjType;
using vemo::qdoc::Value;

namespace {

// Runs the given SQL straight on a file, outside Document, to build or damage stores for the
// tests. sqlite3_exec runs semicolon-separated statements in turn. An ASSERT failure here returns
// only from this helper, not from the calling test.
void sql(const fs::path& db_path, const char* statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

}  // namespace

// Covers each scalar kind, a nested map, accessors that come back empty on a kind mismatch, and
// the rules for overwrite, removal and handle kinds.
TEST(Document, MapsHoldScalarsAndNestedObjects) {
  Document doc = Document::in_memory("a");
  ObjId root = doc.root();
  ASSERT_TRUE(doc.map_put(root, "null", nullptr));
  ASSERT_TRUE(doc.map_put(root, "bool", true));
  ASSERT_TRUE(doc.map_put(root, "int", std::int64_t{-9007199254740993}));
  ASSERT_TRUE(doc.map_put(root, "real", 2.5));
  ASSERT_TRUE(doc.map_put(root, "text", "héllo"));
  auto flags = doc.map_put_object(root, "flags", ObjType::map);
  ASSERT_TRUE(flags);
  ASSERT_TRUE(doc.map_put(*flags, "read", false));

  EXPECT_TRUE(doc.map_get(root, "null")->is_null());
  EXPECT_EQ(doc.map_get(root, "bool")->as_bool(), true);
  EXPECT_EQ(doc.map_get(root, "int")->as_int(), -9007199254740993);
  EXPECT_EQ(doc.map_get(root, "real")->as_double(), 2.5);
  EXPECT_EQ(doc.map_get(root, "text")->as_text(), "héllo");
  EXPECT_FALSE(doc.map_get(root, "text")->as_bool());  // no conversions
  EXPECT_EQ(doc.map_get(root, "flags")->as_map(), flags.value());
  EXPECT_FALSE(doc.map_get(root, "flags")->as_list());
  EXPECT_EQ(doc.map_get(*flags, "read")->as_bool(), false);
  // Keys come back sorted, not in insertion order: "bool" and "flags" come first although "null"
  // was put first and "flags" last.
  EXPECT_EQ(doc.map_keys(root), (std::vector<std::string>{"bool", "flags", "int", "null", "real", "text"}));

  // Overwrite, delete, and replace an object by a scalar.
  ASSERT_TRUE(doc.map_put(root, "text", 7));
  EXPECT_EQ(doc.map_get(root, "text")->as_int(), 7);
  ASSERT_TRUE(doc.map_remove(root, "int"));
  // Removing a key that was never there still succeeds, so removal can be repeated safely.
  ASSERT_TRUE(doc.map_remove(root, "never-there"));
  EXPECT_FALSE(doc.map_get(root, "int"));
  EXPECT_FALSE(doc.map_contains(root, "int"));
  // A scalar may replace an object under the same key. Count: the six keys minus "int" leave bool,
  // flags, null, real and text, so the size is 5.
  ASSERT_TRUE(doc.map_put(root, "flags", "gone"));
  EXPECT_EQ(doc.map_size(root), 5u);

  // Reads through wrong handles are absent; writes through them fail.
  EXPECT_FALSE(doc.map_get(ObjId{999}, "x"));
  // ObjId{999} was never handed out by this document, so the write reports failure instead of
  // creating anything.
  EXPECT_FALSE(doc.map_put(ObjId{999}, "x", 1));
  auto list = doc.map_put_object(root, "list", ObjType::list);
  ASSERT_TRUE(list);
  // A list handle is not a map handle, so map writes through it fail.
  EXPECT_FALSE(doc.map_put(*list, "x", 1));
  // A value that names an existing object cannot be put under a second key. New objects only come
  // from map_put_object or list_insert_object.
  EXPECT_FALSE(doc.map_put(root, "copy", Value::object(ObjType::map, *flags)));
}

TEST(Document, ListsInsertSetAndRemoveByPosition) {
  Document doc = Document::in_memory("a");
  auto labels = doc.map_put_object(doc.root(), "labels", ObjType::list);
  ASSERT_TRUE(labels);
  // Trace: "b" at 0 gives [b]. "a" at 0 gives [a,b]. "d" at 2, equal to the length, appends to
  // give [a,b,d]. "c" at 2 gives [a,b,c,d]. Index 9 is past the length and fails.
  ASSERT_TRUE(doc.list_insert(*labels, 0, "b"));
  ASSERT_TRUE(doc.list_insert(*labels, 0, "a"));
  ASSERT_TRUE(doc.list_insert(*labels, 2, "d"));
  ASSERT_TRUE(doc.list_insert(*labels, 2, "c"));
  EXPECT_FALSE(doc.list_insert(*labels, 9, "z"));
  EXPECT_EQ(doc.dump(), R"({"labels":["a","b","c","d"]})");
  // Removing index 1 gives [a,c,d]. Setting index 0 to 1 gives [1,c,d]. Index 3 equals the length,
  // and remove and set refuse it, while insert accepts it.
  ASSERT_TRUE(doc.list_remove(*labels, 1));
  ASSERT_TRUE(doc.list_set(*labels, 0, 1));
  EXPECT_FALSE(doc.list_remove(*labels, 3));
  EXPECT_FALSE(doc.list_set(*labels, 3, 1));
  EXPECT_EQ(doc.list_length(*labels), 3u);
  EXPECT_EQ(doc.list_get(*labels, 0)->as_int(), 1);
  EXPECT_EQ(doc.list_get(*labels, 2)->as_text(), "d");
  EXPECT_FALSE(doc.list_get(*labels, 3));
  // Index 3 equals the length here, so the new map is appended at the end.
  auto nested = doc.list_insert_object(*labels, 3, ObjType::map);
  ASSERT_TRUE(nested);
  ASSERT_TRUE(doc.map_put(*nested, "k", true));
  EXPECT_EQ(doc.dump(), R"({"labels":[1,"c","d",{"k":true}]})");
  // Asking a map for its list length gives 0 rather than an error.
  EXPECT_EQ(doc.list_length(doc.root()), 0u);
}

TEST(Document, ReopeningGivesTheLastCommittedState) {
  TempDir dir;
  auto path = dir.path / "doc.sqlite";
  std::string expected;
  std::string actor;
  {
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    actor = doc->actor();
    auto flags = doc->map_put_object(doc->root(), "flags", ObjType::map);
    // 1500 writes cycle through 300 keys, m0 to m299, so each key is written five times. m0 ends
    // as 1200 and m299 as 1499.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(doc->map_put(*flags, "m" + std::to_string(i % 300), i));
    auto list = doc->map_put_object(doc->root(), "list", ObjType::list);
    ASSERT_TRUE(doc->list_insert(*list, 0, "x"));
    ASSERT_TRUE(doc->list_insert(*list, 1, 1.25));
    ASSERT_TRUE(doc->list_remove(*list, 0));
    expected = doc->dump();
  }  // closing after many changes writes a snapshot
  {
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->dump(), expected);
    EXPECT_EQ(doc->actor(), actor);
    // More changes after the snapshot are replayed from the log.
    auto flags = doc->map_get(doc->root(), "flags")->as_map();
    ASSERT_TRUE(doc->map_put(*flags, "late", "after snapshot"));
    {
      // The Batch groups the 50 puts into a single change, and the version count checked at the
      // end depends on that.
      Document::Batch batch(*doc);
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(doc->map_put(*flags, "b" + std::to_string(i), i));
    }
    expected = doc->dump();
  }
  auto doc = Document::open(path);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), expected);
  // Breakdown: 1500 flag puts. Then 5 more: the flags map, the list, two inserts and one removal.
  // Then 2 more: "late" plus the batch.
  EXPECT_EQ(doc->version().at(actor), 1500u + 5u + 2u);  // one change per write, one for the batch
}

// The data folder deleted while the document is open: the next write makes the file again with
// everything the document holds, says so once, and nothing is reported saved that isn't on disk.
TEST(Document, AFileDeletedWhileOpenIsMadeAgainWithTheWholeState) {
  TempDir dir;
  const auto folder = dir.path / "vemo" / "mail";
  const auto path = folder / "document.sqlite";
  std::string expected;
  std::string actor;
  {
    std::filesystem::create_directories(folder);
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    actor = doc->actor();
    auto flags = doc->map_put_object(doc->root(), "flags", ObjType::map);
    ASSERT_TRUE(doc->map_put(*flags, "before", true));
    // This removes the whole data folder tree, including parents the document did not make, while
    // the document still holds it open.
    std::filesystem::remove_all(dir.path / "vemo");
    {
      Document::Batch batch(*doc);
      ASSERT_TRUE(doc->map_put(*flags, "starred", true));
      // The commit reports success only after the file has been made again and written.
      ASSERT_TRUE(batch.commit());
    }
    EXPECT_TRUE(std::filesystem::exists(path)) << "the file is made again before the write";
    // take_storage_notice hands the notice over and clears it, so a second call finds nothing.
    auto notice = doc->take_storage_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("was deleted while Vemo was running"), std::string::npos) << *notice;
    EXPECT_FALSE(doc->take_storage_notice().has_value()) << "told once";
    ASSERT_TRUE(doc->map_put(*flags, "after", 3));
    expected = doc->dump();
  }
  // After reopening, "before", "starred" and "after" are all present with the same actor. So the
  // state that lived only in memory before the deletion was written out again.
  auto doc = Document::open(path);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), expected);
  EXPECT_EQ(doc->actor(), actor);

  // A file replaced by another one is never written: the write fails.
  const auto elsewhere = dir.path / "other.sqlite";
  {
    auto other = Document::open(elsewhere);
    ASSERT_TRUE(other);
  }
  // A different valid document now sits at the open document's path. The next write must notice
  // the file is no longer its own and fail with qdoc.replaced.
  std::filesystem::rename(elsewhere, path);
  auto flags = doc->map_get(doc->root(), "flags")->as_map();
  auto written = doc->map_put(*flags, "lost", true);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "qdoc.replaced");
}

// Each case is a file Document::open must refuse with a specific code, a message naming the path
// and ending with a full stop, and no change to the file's bytes.
TEST(Document, ForeignOrDamagedFilesAreRefusedAndLeftUntouched) {
  TempDir dir;
  auto garbage = dir.path / "garbage.sqlite";
  { std::ofstream(garbage, std::ios::binary) << std::string(5000, '\x42') << "not a database"; }
  auto foreign = dir.path / "foreign.sqlite";
  // A readable SQLite file, but without the document's tables.
  sql(foreign, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  auto newer = dir.path / "newer.sqlite";
  { ASSERT_TRUE(Document::open(newer)); }
  // Overwrites the stored schema marker with a value that open reports as qdoc.newer.
  sql(newer, "UPDATE meta SET value = '99' WHERE key = 'schema';");
  auto broken_log = dir.path / "broken.sqlite";
  {
    auto doc = Document::open(broken_log);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->map_put(doc->root(), "k", 1));
  }
  // Every logged change is overwritten with bytes that don't decode, so replay fails.
  sql(broken_log, "UPDATE changes SET data = x'01ff';");
  auto truncated = dir.path / "truncated.sqlite";
  {
    auto doc = Document::open(truncated);
    ASSERT_TRUE(doc);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(doc->map_put(doc->root(), "k" + std::to_string(i), std::string(100, 'x')));
  }
  // Checkpointing moves the WAL content into the main file and empties the WAL. The truncation
  // below then cuts the database file itself.
  sql(truncated, "PRAGMA wal_checkpoint(TRUNCATE);");
  fs::resize_file(truncated, fs::file_size(truncated) / 2 + 100);

  const struct {
    fs::path path;
    const char* code;
  } cases[] = {{garbage, "qdoc.damaged"}, {foreign, "qdoc.foreign"}, {newer, "qdoc.newer"},
               {broken_log, "qdoc.damaged"}, {truncated, "qdoc.damaged"}, {dir.path, "qdoc.foreign"}};
  for (auto& c : cases) {
    // A folder has no bytes to compare, so it gets an empty baseline and the comparison below is
    // skipped.
    std::string before = fs::is_regular_file(c.path) ? vemo::testing::read_file(c.path) : "";
    auto doc = Document::open(c.path);
    ASSERT_FALSE(doc) << c.path;
    EXPECT_EQ(doc.error().code, c.code) << c.path << ": " << doc.error().message;
    EXPECT_NE(doc.error().message.find(c.path.string()), std::string::npos) << doc.error().message;
    EXPECT_EQ(doc.error().message.back(), '.');
    if (fs::is_regular_file(c.path)) {
      EXPECT_EQ(vemo::testing::read_file(c.path), before) << c.path;
    }
  }
}

// What a program stopped during the very first creation leaves behind: the file holds nothing
// yet, and the next start must not take it for someone else's file.
TEST(Document, AFileWhoseCreationNeverFinishedIsMadeAnew) {
  // Four files that hold no document tables: zero-length, WAL mode only, a table created then
  // rolled back, and a table created then dropped. Each must open as a new empty document and keep
  // a write across reopening.
  TempDir dir;
  auto empty = dir.path / "empty.sqlite";
  { std::ofstream(empty, std::ios::binary).flush(); }
  auto wal_only = dir.path / "wal-only.sqlite";
  sql(wal_only, "PRAGMA journal_mode=WAL;");
  auto rolled_back = dir.path / "rolled-back.sqlite";
  sql(rolled_back, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE meta(key TEXT); ROLLBACK;");
  auto dropped = dir.path / "dropped.sqlite";
  sql(dropped, "CREATE TABLE t(x); DROP TABLE t;");
  for (const auto& path : {empty, wal_only, rolled_back, dropped}) {
    {
      auto doc = Document::open(path);
      ASSERT_TRUE(doc) << path << ": " << doc.error().message;
      EXPECT_TRUE(doc->map_keys(doc->root()).empty());
      ASSERT_TRUE(doc->map_put(doc->root(), "k", 1));
    }
    auto again = Document::open(path);
    ASSERT_TRUE(again) << path << ": " << again.error().message;
    EXPECT_EQ(again->map_get(again->root(), "k")->as_int(), 1) << path;
  }
}

TEST(Document, IsPrivateAndNeverOpenedThroughALink) {
  TempDir dir;
  auto path = dir.path / "doc.sqlite";
  {
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_TRUE(doc->map_put(doc->root(), "k", 1));
    // Checks the main file and SQLite's -wal and -shm companions. Any file that stat cannot find
    // is skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      fs::path file = path.string() + suffix;
      if (::stat(file.c_str(), &st) == 0) { EXPECT_EQ(st.st_mode & 0777, 0600u) << file; }
    }
  }
  // A document made readable by others (as earlier versions made it) is narrowed.
  fs::permissions(path, fs::perms(0644));
  { ASSERT_TRUE(Document::open(path)); }
  // Opening a document with mode 0644 narrows it back to 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

  auto elsewhere = dir.path / "elsewhere.sqlite";
  { ASSERT_TRUE(Document::open(elsewhere)); }
  const std::string kept = vemo::testing::read_file(elsewhere);
  auto link = dir.path / "link.sqlite";
  fs::create_symlink(elsewhere, link);
  auto dangling = dir.path / "dangling.sqlite";
  fs::create_symlink(dir.path / "nowhere.sqlite", dangling);
  // Both a link to a valid document and a dangling link are refused.
  for (const auto& l : {link, dangling}) {
    auto doc = Document::open(l);
    ASSERT_FALSE(doc) << l;
    EXPECT_EQ(doc.error().code, "qdoc.symlink");
    EXPECT_NE(doc.error().message.find(l.string()), std::string::npos) << doc.error().message;
    EXPECT_NE(doc.error().message.find("symbolic link"), std::string::npos) << doc.error().message;
  }
  // The link's target is left byte for byte as it was.
  EXPECT_EQ(vemo::testing::read_file(elsewhere), kept);
  // The dangling link's target is never created.
  EXPECT_FALSE(fs::exists(dir.path / "nowhere.sqlite"));
}

namespace {

// Random edits on one replica: puts, deletes, nested objects, list inserts, sets and removals.
void random_edit(Document& doc, std::mt19937& rng) {
  // Returns a value from 0 to n-1 by taking rng modulo n. n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Only the root and its direct children become targets. Objects nested deeper are never edited
  // here.
  std::vector<ObjId> maps{doc.root()}, lists;
  for (auto& key : doc.map_keys(doc.root())) {
    auto v = doc.map_get(doc.root(), key);
    if (v->as_map()) maps.push_back(*v->as_map());
    if (v->as_list()) lists.push_back(*v->as_list());
  }
  // Keys are drawn from just five letters so that edits from different replicas often collide.
  std::string key = std::string(1, static_cast<char>('a' + pick(5)));
  // Cases 0 to 3 each have a 1 in 8 chance. The default branch, list edits, takes the other 4 in
  // 8.
  switch (pick(8)) {
    case 0: ASSERT_TRUE(doc.map_put(maps[pick(static_cast<int>(maps.size()))], key, pick(100))); break;
    case 1: ASSERT_TRUE(doc.map_put(maps[pick(static_cast<int>(maps.size()))], key, "t" + std::to_string(pick(9)))); break;
    case 2: ASSERT_TRUE(doc.map_remove(maps[pick(static_cast<int>(maps.size()))], key)); break;
    // Putting an object under an existing "obj" key replaces whatever that key held with a fresh
    // object.
    case 3: ASSERT_TRUE(doc.map_put_object(doc.root(), "obj" + key, pick(2) ? ObjType::map : ObjType::list)); break;
    default: {
      if (lists.empty()) {
        ASSERT_TRUE(doc.map_put_object(doc.root(), "list", ObjType::list));
        break;
      }
      ObjId list = lists[pick(static_cast<int>(lists.size()))];
      auto len = doc.list_length(list);
      int what = pick(4);
      // An empty list always gets an insert. Otherwise the chances are half insert, a quarter set,
      // and a quarter remove. Inserts may land anywhere from 0 to len.
      if (len == 0 || what < 2) {
        ASSERT_TRUE(doc.list_insert(list, pick(static_cast<int>(len) + 1), pick(1000)));
      } else if (what == 2) {
        ASSERT_TRUE(doc.list_set(list, pick(static_cast<int>(len)), "s"));
      } else {
        ASSERT_TRUE(doc.list_remove(list, pick(static_cast<int>(len))));
      }
    }
  }
}

// Sends only the changes that `to`'s version vector has not yet seen, and expects none of them to
// be rejected.
void sync(Document& from, Document& to) {
  auto merged = to.merge(from.changes_since(to.version()));
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->rejected, 0u);
}

}  // namespace

TEST(Document, ReplicasConvergeWhateverTheOrderOfMerges) {
  // For each of the 40 seeds, three replicas take 120 steps. About a quarter of the steps are
  // merges from another replica, and the rest are random edits.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Document> docs;
    for (const char* actor : {"alpha", "bravo", "charlie"}) docs.push_back(Document::in_memory(actor));
    for (int step = 0; step < 120; ++step) {
      auto& d = docs[rng() % 3];
      if (rng() % 4 == 0) {
        // Partial and repeated exchanges, sometimes sending everything again.
        auto& other = docs[rng() % 3];
        // A replica drawn as its own partner skips the step, which still counts toward the 120.
        if (&other == &d) continue;
        // Half the merges send the full history (an empty version vector), so duplicate delivery
        // is exercised too.
        auto changes = other.changes_since(rng() % 2 ? d.version() : vemo::qdoc::VersionVector{});
        auto merged = d.merge(changes);
        ASSERT_TRUE(merged) << merged.error().message;
      } else {
        random_edit(d, rng);
      }
    }
    // Two rounds over every ordered pair. Afterward all replicas must agree, and merges between
    // already-synced replicas must still reject nothing.
    for (int round = 0; round < 2; ++round)
      for (auto& a : docs)
        for (auto& b : docs)
          if (&a != &b) sync(a, b);
    EXPECT_EQ(docs[0].dump(), docs[1].dump()) << "seed " << seed;
    EXPECT_EQ(docs[1].dump(), docs[2].dump()) << "seed " << seed;
    EXPECT_EQ(docs[0].version(), docs[2].version());
    // Merging everything again changes nothing.
    std::string before = docs[0].dump();
    // Replaying another replica's full history applies nothing and leaves the state unchanged.
    auto again = docs[0].merge(docs[1].changes_since({}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->applied, 0u);
    EXPECT_EQ(docs[0].dump(), before);
  }
}

TEST(Document, ConcurrentWritesResolveTheSameWayEverywhere) {
  Document a = Document::in_memory("a"), b = Document::in_memory("b");
  auto list = a.map_put_object(a.root(), "labels", ObjType::list);
  ASSERT_TRUE(a.list_insert(*list, 0, "shared"));
  sync(a, b);
  // b reads the list's handle from its own copy rather than reusing a's handle.
  ObjId blist = *b.map_get(b.root(), "labels")->as_list();
  // Same Lamport counter on both sides: the larger actor id wins the register; both inserts stay.
  ASSERT_TRUE(a.map_put(a.root(), "read", true));
  ASSERT_TRUE(b.map_put(b.root(), "read", false));
  ASSERT_TRUE(a.list_insert(*list, 1, "from a"));
  ASSERT_TRUE(b.list_insert(blist, 1, "from b"));
  sync(a, b);
  sync(b, a);
  EXPECT_EQ(a.dump(), b.dump());
  // a wrote true and b wrote false at the same counter. "b" is the larger actor, so false wins on
  // both sides.
  EXPECT_EQ(a.map_get(a.root(), "read")->as_bool(), false);
  // The list holds "shared" plus both concurrent inserts.
  EXPECT_EQ(a.list_length(*list), 3u);
  // A later write wins over an earlier one from a larger actor.
  ASSERT_TRUE(a.map_put(a.root(), "read", true));
  sync(a, b);
  EXPECT_EQ(b.map_get(b.root(), "read")->as_bool(), true);
}

TEST(Document, ChangesWaitForWhatTheyDependOn) {
  Document a = Document::in_memory("a"), b = Document::in_memory("b");
  auto flags = a.map_put_object(a.root(), "flags", ObjType::map);
  // `first` holds only the change that made the flags map, a:1.
  auto first = a.changes_since({});
  ASSERT_TRUE(a.map_put(*flags, "read", true));
  // Changes after a:1 are just the put into flags, which depends on the map made in `first`.
  auto second = a.changes_since({{"a", 1}});
  auto r = b.merge(second);
  ASSERT_TRUE(r);
  // b cannot apply a put into a map it doesn't have yet, so it holds the change as pending and
  // shows nothing.
  EXPECT_EQ(r->pending, 1u);
  EXPECT_EQ(b.dump(), "{}");
  r = b.merge(first);
  ASSERT_TRUE(r);
  // Applying `first` releases the held change, so both are applied and nothing stays pending.
  EXPECT_EQ(r->applied, 2u);
  EXPECT_EQ(r->pending, 0u);
  EXPECT_EQ(b.dump(), a.dump());
}

TEST(Document, MalformedChangesAreRefusedWithoutEffect) {
  Document a = Document::in_memory("a"), b = Document::in_memory("b");
  ASSERT_TRUE(a.map_put(a.root(), "k", "v"));
  std::string good = a.changes_since({});
  ASSERT_TRUE(b.map_put(b.root(), "mine", 1));
  std::string before = b.dump();
  // The bad inputs are: empty, plain text, the valid stream missing its last byte, the valid
  // stream with a trailing byte, and a short literal. Each is refused as a whole, and b keeps its
  // state.
  for (std::string bad : {std::string(), std::string("junk"), good.substr(0, good.size() - 1), good + "x",
                          std::string("QDC1\x05")}) {
    auto r = b.merge(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "qdoc.malformed");
    EXPECT_EQ(b.dump(), before);
  }
  // Every truncation of a valid stream is refused, never crashes.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(b.merge(good.substr(0, n)));
  EXPECT_EQ(b.dump(), before);
}

TEST(Document, OneProgramAtATimeWritesAFile) {
  TempDir dir;
  auto path = dir.path / "doc.sqlite";
  {
    auto first = Document::open(path);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->map_put(first->root(), "k", 1));
    // The first document is still open, so a second open of the same path fails with qdoc.busy and
    // the exact message below.
    auto second = Document::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "qdoc.busy");
    EXPECT_EQ(second.error().message, "The document “" + path.string() + "” is already open in another program, so it can’t be opened.");
  }
  // Once the first document is closed, the path opens again with its data.
  auto reopened = Document::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->map_get(reopened->root(), "k")->as_int(), 1);
}

// Runs `check` in a child process after `limit` took away its right to write (the exit status says
// whether every check held); the failures are printed by the child.
bool holds_in_child(const std::function<void()>& limit, const std::function<bool()>& check) {
  // Forking confines setuid and setrlimit, which cannot be undone, to the child.
  const pid_t child = fork();
  if (child == 0) {
    limit();
    // _exit skips atexit handlers and the test framework's teardown in the child.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  // True only when the fork succeeded, the child was reaped, and it exited normally with status 0.
  // A crash or signal counts as failure.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A document that can be read but not written opens read-only, saying why: a folder the user
// can't write (the store's journal can't be made there) and a disk without space (no file may
// grow). It reads as before, every write fails, and the file keeps what it held.
TEST(Document, AFileThatCantBeWrittenOpensReadOnlySayingWhy) {
  using Cause = Document::ReadOnly::Cause;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> limit;
    Cause cause;
  };
  const std::vector<Case> cases = {
      {"read-only folder",
       [](const std::filesystem::path& dir) {
         // Root writes anywhere: it becomes a user without rights to the folder instead.
         if (geteuid() == 0) {
           // If the identity switch fails, the child exits with 2, which the parent counts as
           // failure.
           if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
         } else {
           // Without root, the folder is made 0555 so the journal can't be created, and the file
           // is made 0444.
           chmod(dir.c_str(), 0555);
           chmod((dir / "doc.sqlite").c_str(), 0444);
         }
       },
       Cause::not_writable},
      {"full disk",
       [](const std::filesystem::path&) {
         // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending
         // the process.
         std::signal(SIGXFSZ, SIG_IGN);
         // A file-size limit of zero means no file may grow.
         rlimit none{0, 0};
         setrlimit(RLIMIT_FSIZE, &none);
       },
       Cause::no_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    const auto path = dir.path / "doc.sqlite";
    {
      auto doc = Document::open(path);
      ASSERT_TRUE(doc) << doc.error().message;
      ASSERT_TRUE(doc->map_put(doc->root(), "subject", "kept"));
    }
    // Mode 0644 lets the child still read the file after it switches to another user.
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(holds_in_child([&] { c.limit(dir.path); },
                               [&] {
                                 auto doc = Document::open(path);
                                 if (!doc) {
                                   ADD_FAILURE() << doc.error().message;
                                   return false;
                                 }
                                 // read_only() is empty for a writable document. Otherwise it
                                 // carries a cause and a detail string.
                                 EXPECT_TRUE(doc->read_only());
                                 if (doc->read_only()) {
                                   EXPECT_EQ(doc->read_only()->cause, c.cause) << doc->read_only()->detail;
                                 }
                                 auto subject = doc->map_get(doc->root(), "subject");
                                 EXPECT_TRUE(subject && subject->as_text() == "kept");
                                 auto put = doc->map_put(doc->root(), "subject", "lost");
                                 EXPECT_FALSE(put);
                                 if (!put) {
                                   EXPECT_EQ(put.error().code, "qdoc.read_only");
                                 }
                                 // The child's test results never reach the parent, so the outcome
                                 // travels back through the exit status.
                                 return !::testing::Test::HasFailure();
                               }));
    // The limits applied only to the child. With permissions restored, the parent reopens the file
    // writable with its data intact.
    chmod(dir.path.c_str(), 0755);
    chmod(path.c_str(), 0600);
    auto reopened = Document::open(path);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_FALSE(reopened->read_only());
    EXPECT_EQ(reopened->map_get(reopened->root(), "subject")->as_text(), "kept");
  }
}

TEST(Document, MergedChangesArePersistedAndExportedAgain) {
  TempDir dir;
  Document a = Document::in_memory("a");
  ASSERT_TRUE(a.map_put(a.root(), "from-a", 1));
  std::string expected;
  {
    // b is given the actor "b" explicitly. The later reopen without an actor keeps working with
    // the same file.
    auto b = Document::open(dir.path / "b.sqlite", "b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->map_put(b->root(), "from-b", 2));
    sync(a, *b);
    expected = b->dump();
  }
  auto b = Document::open(dir.path / "b.sqlite");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->dump(), expected);
  Document c = Document::in_memory("c");
  // After the reopen, b's export includes the change merged from a, so c receives both keys.
  sync(*b, c);
  EXPECT_EQ(c.dump(), R"({"from-a":1,"from-b":2})");
}

TEST(Persist, OpensTheDocumentUnderTheDataHome) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  // Points the data home at the temporary folder. The previous value is put back at the end of the
  // test.
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  EXPECT_EQ(vemo::ui::persist::default_document_path(), dir.path / "vemo" / "mail" / "document.sqlite");
  {
    auto doc = vemo::ui::persist::open();
    ASSERT_TRUE(doc) << doc.error().message;
    ASSERT_TRUE(doc->map_put(doc->root(), "k", true));
  }
  EXPECT_TRUE(fs::exists(dir.path / "vemo" / "mail" / "document.sqlite"));
  auto doc = vemo::ui::persist::open();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->map_get(doc->root(), "k")->as_bool(), true);
  auto mem = vemo::ui::persist::open_in_memory();
  EXPECT_FALSE(mem.is_persistent());
  for (const auto& folder : {dir.path / "vemo", dir.path / "vemo" / "mail"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700)) << folder;
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST(Persist, RefusesALinkWhereItsFolderShouldBe) {
  TempDir home, elsewhere;
  vemo::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", home.path.c_str());
  for (const auto& link : {home.path / "vemo", home.path / "vemo" / "mail"}) {
    // remove_all on a link removes the link, not the folder it points to.
    fs::remove_all(home.path / "vemo");
    fs::create_directories(link.parent_path());
    fs::create_symlink(elsewhere.path, link);
    auto doc = vemo::ui::persist::open();
    ASSERT_FALSE(doc) << link;
    EXPECT_NE(doc.error().message.find(link.string() + ": it is a symbolic link"), std::string::npos)
        << doc.error().message;
    // Nothing is created inside the folder the link points to.
    EXPECT_TRUE(fs::is_empty(elsewhere.path)) << link;
  }
}
