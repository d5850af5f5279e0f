// Search catalogue at 100,000 messages: the update after one change, and queries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "search/search_catalog.hpp"

namespace fs = std::filesystem;
using namespace vemo::ui;

namespace {

// One hundred thousand messages plus the seven folder entries built before them, so message i sits
// at entries[i + 7].
constexpr int kMessages = 100000;

const char* const kWords[] = {"launch", "plan", "spatial", "shell", "build", "failed", "coffee", "standup", "trajectory",
                              "math", "patch", "review", "invitation", "compositor", "sync", "onboarding", "notes",
                              "rollout", "sandbox", "streaming", "tiling", "milestone", "window", "buffer", "gossip",
                              "mesh", "priority", "display", "error", "detection", "weekly", "report", "budget",
                              "release", "meeting", "agenda", "design", "kernel", "driver", "monitor"};

// A deterministic synthetic mailbox: subject, sender, a body of ~60 words, labels.
struct Corpus {
  std::vector<SearchEntry> entries;
  std::vector<SearchEntryKey> keys;
  Corpus() {
    // The fixed seed makes every run build the same texts, hence the same fingerprints, which the
    // catalogue kept in the temporary directory relies on.
    std::mt19937 rng(42);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    entries.reserve(kMessages + 7);
    for (const char* folder : {"inbox", "starred", "sent", "drafts", "archive", "trash", "junk"})
      entries.push_back(SearchEntry{std::string("mail.folder:") + folder, "open", folder, "Mail folders", "Mail folder", folder, "", ""});
    for (int i = 0; i < kMessages; ++i) {
      char id[40];
      // The last field is i itself, so every address is unique; for i = 1 the id is
      // 9e3779b1-0001-4000-8000-000000000001.
      std::snprintf(id, sizeof id, "%08x-%04x-4000-8000-%012x", i * 2654435761u, i & 0xffff, i);
      std::string subject = word() + " " + word() + " " + word() + " #" + std::to_string(i);
      std::string sender = "person" + std::to_string(i % 500);
      std::string body;
      // Word indexes 11, 23, 35, 47 and 59 end a sentence with a line feed, giving each body five
      // lines.
      for (int w = 0; w < 60; ++w) body += word() + (w % 12 == 11 ? ".\n" : " ");
      std::string labels = i % 10 == 0 ? "work" : "";
      std::string payload = R"({"id":")" + std::string(id) + R"(","read":false,"starred":false,"folder":"inbox"})";
      entries.push_back(SearchEntry{std::string("mail.message:") + id, "open", subject, "", "", "", payload,
                                    subject + "\n" + sender + "\n" + sender + "@example.test\n" + body + "\n" + labels});
    }
    // Keys are computed only after all entries exist, so keys[i] pairs with entries[i] in the
    // order replace_with is given them.
    for (auto& e : entries) keys.push_back({e.address, SearchCatalog::fingerprint(e)});
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// One catalogue file, filled once and kept between runs (the corpus is deterministic, so a later
// run finds every fingerprint unchanged).
SearchCatalog& catalog() {
  static SearchCatalog c = [] {
    auto cat = SearchCatalog::open(fs::temp_directory_path() / "vemo-search-bench-100k.sqlite");
    // Without a catalogue no benchmark can run, so the process stops instead of reporting.
    if (!cat) std::abort();
    if (!cat->replace(corpus().entries)) std::abort();
    return std::move(*cat);
  }();
  return c;
}

// state.range(0): 1 when the caller's fingerprints cover the addresses (ReplaceOptions).
void BM_UpdateAfterOneChange(benchmark::State& state) {
  ReplaceOptions options{state.range(0) == 1};
  auto& cat = catalog();
  auto& c = corpus();
  std::size_t target = 4242;
  // Static so the payload never repeats across the two argument runs; each iteration therefore
  // differs from what is stored and must write exactly one entry.
  static int change = 0;
  std::string original = c.entries[target].payload;
  for (auto _ : state) {
    // Only the payload changes, so the indexed text is equal and rewrite_index keeps the entry's
    // full-text rows; this measures the row update and the change detection.
    c.entries[target].payload = original + std::to_string(++change);  // a flag changed
    c.keys[target].fingerprint = SearchCatalog::fingerprint(c.entries[target]);
    auto r = cat.replace_with(c.keys, [&](std::size_t i) { return c.entries[i]; }, options);
    if (!r || r->written != 1) state.SkipWithError("unexpected replacement");
  }
  // Restores the stored entry so later benchmarks find every fingerprint unchanged and expect zero
  // writes.
  c.entries[target].payload = original;
  c.keys[target].fingerprint = SearchCatalog::fingerprint(c.entries[target]);
  (void)cat.replace_with(c.keys, [&](std::size_t i) { return c.entries[i]; });
}
BENCHMARK(BM_UpdateAfterOneChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReplaceWithoutChange(benchmark::State& state) {
  auto& cat = catalog();
  auto& c = corpus();
  // With 1, an equal fingerprint at the same position skips hashing the address; with 0, every one
  // of the 100,007 addresses is hashed and compared.
  ReplaceOptions options{state.range(0) == 1};
  for (auto _ : state) {
    auto r = cat.replace_with(c.keys, [&](std::size_t i) { return c.entries[i]; }, options);
    if (!r || r->written != 0) state.SkipWithError("unexpected replacement");
  }
}
BENCHMARK(BM_ReplaceWithoutChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReplaceWholeEntriesAfterOneChange(benchmark::State& state) {
  auto& cat = catalog();
  auto& c = corpus();
  std::size_t target = 777;
  static int change = 0;
  std::string original = c.entries[target].payload;
  for (auto _ : state) {
    c.entries[target].payload = original + std::to_string(++change);
    // replace() recomputes the fingerprint of every entry, including its whole search text, on
    // each iteration, unlike the key-based variant above.
    auto r = cat.replace(c.entries);
    if (!r) state.SkipWithError(r.error().message.c_str());
    else if (r->written != 1) state.SkipWithError(("wrote " + std::to_string(r->written)).c_str());
  }
  c.entries[target].payload = original;
  c.keys[target].fingerprint = SearchCatalog::fingerprint(c.entries[target]);
  (void)cat.replace(c.entries);
}
BENCHMARK(BM_ReplaceWholeEntriesAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_Query(benchmark::State& state, const char* text) {
  auto& cat = catalog();
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = cat.query(text);
    if (!r) state.SkipWithError("query failed");
    found = r->addresses.size();
  }
  // Reports the size of the last result, which is at most one page because query() reads page 0
  // only.
  state.counters["first_page"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_Query, common_word, "launch")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, two_words, "spatial shell")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, rare_number, "#98765")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Query, sender, "person123@example")->Unit(benchmark::kMillisecond);
// A two-character word is shorter than a trigram, so query() sends it to the words table as a
// prefix match.
BENCHMARK_CAPTURE(BM_Query, short_prefix, "mo")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
