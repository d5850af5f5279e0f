// The search catalogue: replacing as a whole with incremental writes, substring and prefix
// queries, paging, and refusing foreign files.
#include "search/search_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace vemo::ui;

namespace {

// The subject is also the first line of the search text. The payload is a JSON object holding the
// id.
SearchEntry message(const std::string& id, const std::string& subject, const std::string& text) {
  return SearchEntry{"mail.message:" + id, "open", subject, "", "", "", R"({"id":")" + id + "\"}", subject + "\n" + text};
}

// Two folders with empty search text (found only by their titles) and three messages; message 3
// carries accents for the normalisation cases.
std::vector<SearchEntry> sample() {
  return {
      SearchEntry{"mail.folder:inbox", "open", "Inbox", "Mail folders", "Mail folder", "inbox", "", ""},
      SearchEntry{"mail.folder:junk", "open", "Junk", "Mail folders", "Mail folder", "junk", "", ""},
      message("1", "Launch plan for the spatial shell", "Ada\nada@example.test\nProposed rollout order\nwork"),
      message("2", "Coffee before the standup?", "Bob\nbob@example.test\nQuick one\n"),
      message("3", "Café notes", "Zoë\nzoe@example.test\nCrème brûlée at the launch party\npersonal"),
  };
}

// Sorted so comparisons ignore ranking. A failed query records a test failure and yields an empty
// list.
std::vector<std::string> find(const SearchCatalog& c, std::string_view q) {
  auto r = c.query_all(q);
  EXPECT_TRUE(r) << r.error().message;
  auto out = r ? *r : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SearchCatalog, FindsEntriesBySubstringsAndPrefixes) {
  auto catalog = SearchCatalog::in_memory();
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto entries = sample();
  auto stats = catalog->replace(entries);
  ASSERT_TRUE(stats) << stats.error().message;
  // The first fill writes every entry.
  EXPECT_EQ(stats->written, 5u);

  using V = std::vector<std::string>;
  // "aunc" has four characters, so it goes through trigrams. "ju" and "co" are shorter, so they
  // use word prefixes. In "sp launch" both words must match. The injection-like queries must still
  // succeed (find expects no error) and match nothing.
  const std::pair<std::string, V> cases[] = {
      {"launch", {"mail.message:1", "mail.message:3"}},
      {"LAUNCH plan", {"mail.message:1"}},
      {"aunc", {"mail.message:1", "mail.message:3"}},  // inside a word
      {"creme brulee", {"mail.message:3"}},              // accents ignored both ways
      {"Crème", {"mail.message:3"}},
      {"bob@example", {"mail.message:2"}},
      {"inbox", {"mail.folder:inbox"}},
      {"ju", {"mail.folder:junk"}},  // short: word prefix
      {"co", {"mail.message:2"}},
      {"sp launch", {"mail.message:1"}},  // short and long words together
      {"work", {"mail.message:1"}},
      {"nothing-like-this", {}},
      {"   ", {}},
      {"\"; DROP TABLE entries; --", {}},
      {"NEAR(a b) OR *", {}},
  };
  for (auto& [q, expected] : cases) EXPECT_EQ(find(*catalog, q), expected) << q;
  EXPECT_EQ(catalog->size(), 5u);
  auto e = catalog->entry("mail.folder:junk");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, "Junk");
  EXPECT_EQ(e->group, "Mail folders");
  EXPECT_EQ(e->kind, "Mail folder");
  // Newest entries first.
  auto ranked = catalog->query("launch");
  ASSERT_TRUE(ranked);
  EXPECT_EQ(ranked->addresses, (std::vector<std::string>{"mail.message:3", "mail.message:1"}));
}

TEST(SearchCatalog, ReplacingRewritesOnlyWhatChanged) {
  auto catalog = SearchCatalog::in_memory();
  ASSERT_TRUE(catalog);
  auto entries = sample();
  ASSERT_TRUE(catalog->replace(entries));
  // Identical entries are all kept and nothing is written.
  auto same = catalog->replace(entries);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->written, 0u);
  EXPECT_EQ(same->kept, 5u);

  entries[2].search_text += "\nurgent";  // a label added
  entries.erase(entries.begin() + 3);    // a message moved to Trash
  std::swap(entries[0], entries[1]);     // order does not matter
  entries.push_back(message("4", "New arrival", "Eve\neve@example.test\nhello"));
  auto stats = catalog->replace(entries);
  ASSERT_TRUE(stats) << stats.error().message;
  // Written counts the changed message 1 plus the new message 4. Removed is message 2. Kept covers
  // both folders and message 3; the swap changes nothing.
  EXPECT_EQ(stats->written, 2u);
  EXPECT_EQ(stats->removed, 1u);
  EXPECT_EQ(stats->kept, 3u);
  EXPECT_EQ(find(*catalog, "urgent"), std::vector<std::string>{"mail.message:1"});
  EXPECT_TRUE(find(*catalog, "coffee").empty());
  EXPECT_EQ(find(*catalog, "arrival"), std::vector<std::string>{"mail.message:4"});

  // The fingerprint form: make() is asked only for changed entries.
  std::vector<SearchEntryKey> keys;
  // Keys carry the same fingerprints replace() stored, so only the key whose bit is flipped counts
  // as changed.
  for (auto& e : entries) keys.push_back({e.address, SearchCatalog::fingerprint(e)});
  keys[1].fingerprint ^= 1;
  std::vector<std::size_t> asked;
  auto r = catalog->replace_with(keys, [&](std::size_t i) {
    asked.push_back(i);
    return entries[i];
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, std::vector<std::size_t>{1});

  // Without the promise that fingerprints cover addresses, a changed address with an unchanged
  // fingerprint is still noticed.
  std::vector<SearchEntryKey> same_prints;
  std::vector<SearchEntry> renamed = entries;
  renamed.back().address = "mail.message:renamed";
  // The last entry gets a new address but its old fingerprint. Without the cover-address promise,
  // the address is compared, so one entry is written and one removed.
  for (std::size_t i = 0; i < entries.size(); ++i) same_prints.push_back({renamed[i].address, keys[i].fingerprint});
  auto moved = catalog->replace_with(same_prints, [&](std::size_t i) { return renamed[i]; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->written, 1u);
  EXPECT_EQ(moved->removed, 1u);
  EXPECT_EQ(find(*catalog, "arrival"), std::vector<std::string>{"mail.message:renamed"});
  entries = renamed;

  // Duplicate addresses are refused and change nothing.
  auto dup = entries;
  // The copy of dup[0] makes the list invalid. The title change on dup[1] proves nothing from the
  // rejected list was applied.
  dup.push_back(dup[0]);
  dup[1].title = "Changed";
  auto refused = catalog->replace(dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "two entries share the address " + entries[0].address);
  EXPECT_NE(catalog->entry(entries[1].address)->title, "Changed");

  // An empty list empties the catalogue.
  ASSERT_TRUE(catalog->replace(std::vector<SearchEntry>{}));
  EXPECT_EQ(catalog->size(), 0u);
  EXPECT_TRUE(find(*catalog, "launch").empty());
}

TEST(SearchCatalog, AnEntryChangedOutsideItsTextStaysFoundAndLaterTextChangesApply) {
  auto catalog = SearchCatalog::in_memory();
  ASSERT_TRUE(catalog);
  auto entries = sample();
  ASSERT_TRUE(catalog->replace(entries));
  // Only the payload differs, so the fingerprint changes and the entry is rewritten, while its
  // text stays searchable.
  entries[2].payload = R"({"id":"1","read":true})";  // a flag changed: same title and text
  auto stats = catalog->replace(entries);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->written, 1u);
  EXPECT_EQ(catalog->entry("mail.message:1")->payload, entries[2].payload);
  EXPECT_EQ(find(*catalog, "rollout"), std::vector<std::string>{"mail.message:1"});
  // "ad" is shorter than three characters, so it matches the word "ada" by prefix.
  EXPECT_EQ(find(*catalog, "ad"), std::vector<std::string>{"mail.message:1"});  // the short-word index

  // New text must drop the old words from both the trigram and the word index.
  entries[2].search_text = "Launch plan for the spatial shell\nGrace\ngrace@example.test";
  ASSERT_TRUE(catalog->replace(entries));
  EXPECT_TRUE(find(*catalog, "rollout").empty());
  EXPECT_TRUE(find(*catalog, "ad").empty());
  EXPECT_EQ(find(*catalog, "grace"), std::vector<std::string>{"mail.message:1"});
  EXPECT_EQ(find(*catalog, "gr"), std::vector<std::string>{"mail.message:1"});
}

TEST(SearchCatalog, IndexesTheStartAndEndOfLongTexts) {
  auto catalog = SearchCatalog::in_memory();
  ASSERT_TRUE(catalog);
  std::string filler;
  while (filler.size() < 40000) filler += "lorem ipsum dolor ";
  // Each filler run is about 40 000 bytes, so the middle falls outside the indexed first 4 KiB and
  // last 1 KiB.
  auto long_one = message("long", "Minutes", "opening words\n" + filler + " buried treasure " + filler + "\nfinal-label");
  ASSERT_TRUE(catalog->replace(std::vector<SearchEntry>{long_one}));
  EXPECT_EQ(find(*catalog, "opening"), std::vector<std::string>{"mail.message:long"});
  EXPECT_EQ(find(*catalog, "final-label"), std::vector<std::string>{"mail.message:long"});
  EXPECT_TRUE(find(*catalog, "treasure").empty());
}

// 600 entries over pages of 256: page 0 and page 1 are full, and page 2 holds 600 − 512 = 88 with
// no page after it.
TEST(SearchCatalog, PagesHold256Addresses) {
  auto catalog = SearchCatalog::in_memory();
  ASSERT_TRUE(catalog);
  std::vector<SearchEntry> entries;
  for (int i = 0; i < 600; ++i) entries.push_back(message(std::to_string(i), "Weekly report " + std::to_string(i), "body"));
  ASSERT_TRUE(catalog->replace(entries));
  auto first = catalog->query("weekly", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addresses.size(), 256u);
  EXPECT_TRUE(first->more);
  auto third = catalog->query("weekly", 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->addresses.size(), 600u - 512u);
  EXPECT_FALSE(third->more);
  auto all = catalog->query_all("weekly");
  ASSERT_TRUE(all);
  std::sort(all->begin(), all->end());
  // query_all must not repeat an address across pages.
  EXPECT_EQ(std::unique(all->begin(), all->end()), all->end());
  EXPECT_EQ(all->size(), 600u);
}

TEST(SearchCatalog, PersistsAndRefusesForeignFiles) {
  char tmpl[] = "/tmp/search-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  {
    auto catalog = SearchCatalog::open(dir / "catalog.sqlite");
    ASSERT_TRUE(catalog) << catalog.error().message;
    ASSERT_TRUE(catalog->replace(sample()));
  }
  {
    auto catalog = SearchCatalog::open(dir / "catalog.sqlite");
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ(catalog->size(), 5u);
    EXPECT_EQ(find(*catalog, "spatial"), std::vector<std::string>{"mail.message:1"});
    auto again = catalog->replace(sample());
    ASSERT_TRUE(again);
    // Fingerprints are read back from the file, so an identical catalogue writes nothing.
    EXPECT_EQ(again->written, 0u);  // fingerprints survive a restart
  }
  { std::ofstream(dir / "garbage") << std::string(4096, 'x'); }
  // 4096 bytes of 'x' are refused with code "search.foreign". The file must be left byte for byte
  // as it was.
  auto garbage = SearchCatalog::open(dir / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, "search.foreign");
  std::stringstream content;
  content << std::ifstream(dir / "garbage").rdbuf();
  EXPECT_EQ(content.str(), std::string(4096, 'x'));
  // A directory is refused as well.
  EXPECT_FALSE(SearchCatalog::open(dir));
  fs::remove_all(dir);
}
