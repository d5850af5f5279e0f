// Data-layer benchmarks: ingestion throughput on typical 5–50 KB messages, and the search
// catalogue at 100,000 messages (the update after one flag change and a query), both through the
// mail client's own refresh path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "ingest/mail_search.hpp"
#include "ingest/message_ingest.hpp"
#include "search/search_catalog.hpp"
#include "state/mailbox_model.hpp"
#include "synthetic_mail.hpp"

namespace vemo::mail {
namespace {

// The corpus of 256 raw messages is built once, on first use, from seed 42. Its generation stays
// out of the timed loop, and every run parses the same bytes.
void BM_IngestTypicalMessage(benchmark::State& state) {
  static const std::vector<std::string> corpus = bench::synthetic_raw_messages(256, 42);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Rounds cycle through the corpus in order, so a long run parses each message many times and
    // the figures average over all 256 shapes and sizes.
    const std::string& raw = corpus[i++ % corpus.size()];
    auto message = parse_message(raw, FolderRole::Inbox, 0);
    benchmark::DoNotOptimize(message);
    bytes += raw.size();
  }
  // Items are rounds and bytes are the summed raw sizes, so the report gives messages and bytes
  // per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_IngestTypicalMessage)->Unit(benchmark::kMicrosecond);

// One mailbox of 100,000 messages with its catalogue in a database file, built once.
struct CatalogueFixture {
  std::filesystem::path dir;
  MailboxModel model;
  std::unique_ptr<ui::SearchCatalog> catalog;
  std::unique_ptr<MailSearchIndex> index;

  explicit CatalogueFixture(std::size_t count) {
    // The directory name carries the process id, so two runs at once never share a database file.
    // The destructor removes the directory and everything in it.
    dir = std::filesystem::temp_directory_path() / ("vemo-ingest-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The records come from seed 7, so every run indexes the same mailbox.
    for (auto& m : bench::synthetic_messages(count, 7)) model.upsert(std::move(m));
    auto opened = ui::SearchCatalog::open(dir / "catalog.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message);
    catalog = std::make_unique<ui::SearchCatalog>(std::move(*opened));
    index = std::make_unique<MailSearchIndex>(*catalog);
    // The first refresh runs in the constructor, before any timing. A failed open or refresh
    // throws.
    if (auto error = index->refresh(model)) throw std::runtime_error(*error);
  }
  ~CatalogueFixture() { std::filesystem::remove_all(dir); }
};

// This is a function-local static: the first catalogue benchmark to run builds it and the rest
// share it, so the 100,000 messages are generated and indexed once per process.
CatalogueFixture& catalogue_fixture() {
  static CatalogueFixture fixture(100000);
  return fixture;
}

void BM_CatalogueUpdateAfterFlagChange(benchmark::State& state) {
  CatalogueFixture& f = catalogue_fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // Successive rounds step 7919 places through the message order, modulo its size, so
    // consecutive rounds pick messages far apart. Flipping the read flag changes exactly one
    // record before each refresh.
    const MessageId& id = f.model.order()[(i++ * 7919) % f.model.order().size()];
    f.model.set_read(id, !f.model.find(id)->read);
    auto error = f.index->refresh(f.model);
    if (error) state.SkipWithError(error->c_str());
  }
  state.counters["messages"] = static_cast<double>(f.model.size());
}
BENCHMARK(BM_CatalogueUpdateAfterFlagChange)->Unit(benchmark::kMillisecond);

// `text` comes from BENCHMARK_CAPTURE. `hits` keeps the result size of the last round.
void BM_CatalogueQuery(benchmark::State& state, const char* text) {
  CatalogueFixture& f = catalogue_fixture();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto result = f.index->query(text);
    hits = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["messages"] = static_cast<double>(f.model.size());
}
// The three queries are two common words of the generator's vocabulary, a sender's display name in
// lower case, and a fragment from inside a word.
BENCHMARK_CAPTURE(BM_CatalogueQuery, common_words, "compositor damage")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogueQuery, sender_name, "zoe marchetti")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogueQuery, substring, "ositor")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
