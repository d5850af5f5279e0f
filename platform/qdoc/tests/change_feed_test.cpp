// The document's change feed: which keys of a map changed after an edit mark, at any depth, through
// local writes, merges and reopening, compared with what actually differs over random edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "qdoc/document.hpp"
#include "qdoc/tests/test_files.hpp"

using vemo::qdoc::Document;
using vemo::qdoc::ObjId;
using vemo::qdoc::ObjType;
using vemo::qdoc::Value;

namespace {

// A canonical text of one value and everything under it.
std::string subtree(const Document& doc, const Value& v) {
  // Maps and lists are written out recursively, maps in map_keys order, so equal contents give
  // equal text; a value that is not a map, list, bool, int or text prints as null.
  if (auto m = v.as_map()) {
    std::string out = "{";
    for (const auto& key : doc.map_keys(*m)) out += key + ":" + subtree(doc, *doc.map_get(*m, key)) + ",";
    return out + "}";
  }
  if (auto l = v.as_list()) {
    std::string out = "[";
    for (const auto& e : doc.list_values(*l)) out += subtree(doc, e) + ",";
    return out + "]";
  }
  if (auto b = v.as_bool()) return *b ? "true" : "false";
  if (auto i = v.as_int()) return std::to_string(*i);
  if (auto t = v.as_text()) return "\"" + std::string(*t) + "\"";
  return "null";
}

// A key-to-text picture of one map, used as the before and after views the feed is checked
// against.
std::map<std::string, std::string> entries(const Document& doc, ObjId map) {
  std::map<std::string, std::string> out;
  for (const auto& key : doc.map_keys(map)) out[key] = subtree(doc, *doc.map_get(map, key));
  return out;
}

// Empty both when there is no flags key and when it holds something other than a map.
std::optional<ObjId> flags_of(const Document& doc) {
  auto v = doc.map_get(doc.root(), "flags");
  return v ? v->as_map() : std::nullopt;
}

std::set<std::string> as_set(const std::vector<std::string>& keys) { return {keys.begin(), keys.end()}; }

// Edits shaped like the mail schema: "flags" → per-message maps → scalars and a "labels" list.
void random_edit(Document& doc, std::mt19937& rng) {
  auto pick = [&](unsigned n) { return rng() % n; };
  auto flags = flags_of(doc);
  // When flags is missing, and on one draw in 40 otherwise, it is replaced by a fresh map object.
  if (!flags || pick(40) == 0) {
    ASSERT_TRUE(doc.map_put_object(doc.root(), "flags", ObjType::map));
    return;
  }
  // Only eight ids, m0 to m7, so edits keep landing on the same entries.
  const std::string id = "m" + std::to_string(pick(8));
  auto entry_value = doc.map_get(*flags, id);
  auto entry = entry_value ? entry_value->as_map() : std::nullopt;
  // Cases 0 to 3 (four in ten) act on flags or the root directly; the other six in ten go on to
  // edit inside an entry.
  switch (pick(10)) {
    case 0: ASSERT_TRUE(doc.map_remove(*flags, id)); return;
    case 1: ASSERT_TRUE(doc.map_put(*flags, id, "scalar")); return;
    case 2: ASSERT_TRUE(doc.map_put_object(*flags, id, ObjType::map)); return;
    case 3: ASSERT_TRUE(doc.map_put(doc.root(), "other", static_cast<int>(pick(5)))); return;
    default: break;
  }
  // A missing or scalar entry is first turned into a map, which counts as this call's edit.
  if (!entry) {
    ASSERT_TRUE(doc.map_put_object(*flags, id, ObjType::map));
    return;
  }
  if (pick(2) == 0) {
    // pick is called twice here, so the key and the value are drawn independently.
    ASSERT_TRUE(doc.map_put(*entry, pick(2) ? "read" : "starred", pick(2) == 0));
    return;
  }
  auto labels_value = doc.map_get(*entry, "labels");
  auto labels = labels_value ? labels_value->as_list() : std::nullopt;
  if (!labels) {
    ASSERT_TRUE(doc.map_put_object(*entry, "labels", ObjType::list));
    return;
  }
  const auto length = doc.list_length(*labels);
  if (length == 0 || pick(3) == 0) {
    // The position is drawn from 0 to length inclusive, so appending is possible; an empty list
    // can only be inserted into.
    ASSERT_TRUE(doc.list_insert(*labels, pick(static_cast<unsigned>(length) + 1), "l" + std::to_string(pick(4))));
  } else if (pick(2) == 0) {
    ASSERT_TRUE(doc.list_set(*labels, pick(static_cast<unsigned>(length)), "s"));
  } else {
    ASSERT_TRUE(doc.list_remove(*labels, pick(static_cast<unsigned>(length))));
  }
}

}  // namespace

TEST(ChangeFeed, ListsTheKeysChangedAtAnyDepthAfterTheMark) {
  Document doc = Document::in_memory("a");
  auto flags = doc.map_put_object(doc.root(), "flags", ObjType::map);
  ASSERT_TRUE(flags);
  auto one = doc.map_put_object(*flags, "one", ObjType::map);
  auto two = doc.map_put_object(*flags, "two", ObjType::map);
  ASSERT_TRUE(doc.map_put(*flags, "three", true));
  auto labels = doc.map_put_object(*two, "labels", ObjType::list);

  const auto mark = doc.edit_mark();
  // A mark taken just now has nothing after it.
  EXPECT_EQ(doc.map_keys_changed_since(*flags, mark), std::vector<std::string>{});
  ASSERT_TRUE(doc.list_insert(*labels, 0, "work"));  // two levels below "two"
  ASSERT_TRUE(doc.map_put(*one, "read", true));
  ASSERT_TRUE(doc.map_put(*one, "read", false));  // listed once, at its last change
  ASSERT_TRUE(doc.map_remove(*flags, "three"));
  ASSERT_TRUE(doc.map_remove(*flags, "never-there"));  // records nothing
  // Keys come in the order of their last change: two at the label insert, one at its second write,
  // then three at its removal.
  EXPECT_EQ(doc.map_keys_changed_since(*flags, mark), (std::vector<std::string>{"two", "one", "three"}));
  // Changes deep under flags show at the root only as the key flags.
  EXPECT_EQ(doc.map_keys_changed_since(doc.root(), mark), std::vector<std::string>{"flags"});
  EXPECT_EQ(doc.map_keys_changed_since(*one, mark), std::vector<std::string>{"read"});
  EXPECT_EQ(doc.map_keys_changed_since(*flags, doc.edit_mark()), std::vector<std::string>{});

  // A replaced object no longer hangs under its key: writes into it change nothing visible.
  ASSERT_TRUE(doc.map_put_object(*flags, "two", ObjType::map));
  // The mark is taken after the replacement, so only the write into the orphaned list falls after
  // it.
  const auto after_replace = doc.edit_mark();
  ASSERT_TRUE(doc.list_insert(*labels, 0, "orphan"));
  EXPECT_EQ(doc.map_keys_changed_since(*flags, after_replace), std::vector<std::string>{});

  // Marks of another document, empty marks and handles that are not maps can't be answered.
  Document other = Document::in_memory("a");
  // Each of these answers is empty: a mark of another document, a default mark, a list handle and
  // an arbitrary numeric handle.
  EXPECT_FALSE(doc.map_keys_changed_since(*flags, other.edit_mark()));
  EXPECT_FALSE(doc.map_keys_changed_since(*flags, Document::EditMark{}));
  EXPECT_FALSE(doc.map_keys_changed_since(*labels, mark));
  EXPECT_FALSE(doc.map_keys_changed_since(ObjId{999}, mark));
}

TEST(ChangeFeed, MergedChangesAreListedOnlyWhenTheyWin) {
  Document a = Document::in_memory("a"), b = Document::in_memory("b");
  auto flags = a.map_put_object(a.root(), "flags", ObjType::map);
  ASSERT_TRUE(a.map_put(*flags, "x", 1));
  // An empty version vector asks for every change, so b starts as a full copy of a.
  ASSERT_TRUE(b.merge(a.changes_since({})));
  ObjId bflags = *flags_of(b);

  // b writes "x" and "y"; a overwrites "x" later (a higher counter), so only "y" of b's wins.
  ASSERT_TRUE(b.map_put(bflags, "x", 2));
  ASSERT_TRUE(b.map_put(bflags, "y", 2));
  ASSERT_TRUE(a.map_put(*flags, "z", 0));
  ASSERT_TRUE(a.map_put(*flags, "z", 1));
  ASSERT_TRUE(a.map_put(*flags, "x", 3));
  // The mark follows a's own writes, so z, though written twice, is not listed.
  const auto mark = a.edit_mark();
  // Only the changes a lacks are sent; b's x loses to a's later write and changes nothing visible.
  ASSERT_TRUE(a.merge(b.changes_since(a.version())));
  EXPECT_EQ(a.map_keys_changed_since(*flags, mark), std::vector<std::string>{"y"});
  EXPECT_EQ(a.map_get(*flags, "x")->as_int(), 3);
}

TEST(ChangeFeed, ReportsEverythingThatDiffersOverRandomEditsAndMerges) {
  // Twelve seeds, three replicas and 300 steps each: one step in ten merges, one in ten checks the
  // feed, and the rest edit.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Document> docs;
    for (const char* actor : {"alpha", "bravo", "charlie"}) docs.push_back(Document::in_memory(actor));
    struct Seen {
      Document::EditMark mark;
      std::optional<ObjId> flags;
      std::map<std::string, std::string> root, entries;
    };
    std::vector<std::optional<Seen>> seen(docs.size());
    for (int step = 0; step < 300; ++step) {
      const std::size_t i = rng() % docs.size();
      Document& d = docs[i];
      const unsigned what = rng() % 10;
      if (what == 0) {
        Document& other = docs[rng() % docs.size()];
        if (&other != &d) {
          // Half the merges resend the whole history and half only what d lacks, so merging
          // changes d already holds is exercised too.
          ASSERT_TRUE(d.merge(other.changes_since(rng() % 2 ? d.version() : vemo::qdoc::VersionVector{})));
        }
      } else if (what == 1) {
        // Check what changed since the last look, then look again.
        if (seen[i]) {
          const Seen& s = *seen[i];
          auto root_keys = d.map_keys_changed_since(d.root(), s.mark);
          ASSERT_TRUE(root_keys);
          const auto listed = as_set(*root_keys);
          // The feed must not repeat a key, so the set is as large as the list.
          EXPECT_EQ(listed.size(), root_keys->size()) << "no key twice";
          // Only a lower bound is checked: every key whose text differs or is new must be listed,
          // while a key that changed and changed back may appear as well.
          for (const auto& [key, text] : entries(d, d.root())) {
            if (!s.root.count(key) || s.root.at(key) != text) {
              EXPECT_TRUE(listed.count(key)) << "seed " << seed << " " << key;
            }
          }
          // Keys present at the last look and gone now must be listed too.
          for (const auto& [key, text] : s.root) {
            if (!d.map_contains(d.root(), key)) {
              EXPECT_TRUE(listed.count(key)) << "seed " << seed << " " << key;
            }
          }
          auto flags = flags_of(d);
          // The per-entry comparison only means something while flags is the same object; after a
          // replacement its old entries no longer hang under the root.
          if (flags && flags == s.flags) {
            auto keys = d.map_keys_changed_since(*flags, s.mark);
            ASSERT_TRUE(keys);
            const auto changed = as_set(*keys);
            const auto now = entries(d, *flags);
            for (const auto& [key, text] : now) {
              if (!s.entries.count(key) || s.entries.at(key) != text) {
                EXPECT_TRUE(changed.count(key)) << "seed " << seed << " " << key;
              }
            }
            for (const auto& [key, text] : s.entries) {
              if (!now.count(key)) {
                EXPECT_TRUE(changed.count(key)) << "seed " << seed << " " << key;
              }
            }
          }
        }
        // The new picture is taken after the check, so the next check covers only what happens
        // from here on.
        Seen s{d.edit_mark(), flags_of(d), entries(d, d.root()), {}};
        if (s.flags) s.entries = entries(d, *s.flags);
        seen[i] = std::move(s);
      } else {
        random_edit(d, rng);
      }
    }
  }
}

TEST(ChangeFeed, WorksOnADocumentReadBackFromItsSnapshotAndLog) {
  vemo::testing::TempDir dir;
  const auto path = dir.path / "doc.sqlite";
  {
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    auto flags = doc->map_put_object(doc->root(), "flags", ObjType::map);
    for (int i = 0; i < 1100; ++i) {
      auto entry = doc->map_put_object(*flags, "m" + std::to_string(i % 20), ObjType::map);
      ASSERT_TRUE(doc->map_put_object(*entry, "labels", ObjType::list));
    }
  }  // closing after many changes writes a snapshot
  {
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    auto flags = *flags_of(*doc);
    auto entry = *doc->map_get(flags, "m5")->as_map();
    ASSERT_TRUE(doc->map_put_object(entry, "labels", ObjType::list));  // logged after the snapshot
  }
  auto doc = Document::open(path);
  ASSERT_TRUE(doc) << doc.error().message;
  const auto mark = doc->edit_mark();
  auto flags = *flags_of(*doc);
  // m5's labels list was made by the logged change and m7's comes from the snapshot, so objects
  // rebuilt both ways are covered.
  auto m5_labels = *doc->map_get(*doc->map_get(flags, "m5")->as_map(), "labels")->as_list();
  auto m7_labels = *doc->map_get(*doc->map_get(flags, "m7")->as_map(), "labels")->as_list();
  ASSERT_TRUE(doc->list_insert(m5_labels, 0, "from the log"));
  ASSERT_TRUE(doc->list_insert(m7_labels, 0, "from the snapshot"));
  // Both entries are reported, in the order they were edited, after reading back from snapshot and
  // log.
  EXPECT_EQ(doc->map_keys_changed_since(flags, mark), (std::vector<std::string>{"m5", "m7"}));
  EXPECT_EQ(doc->map_keys_changed_since(doc->root(), mark), std::vector<std::string>{"flags"});
}
