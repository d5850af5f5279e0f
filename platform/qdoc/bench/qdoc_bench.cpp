// Document store at mail-client scale: a document with 100,000 message entries (flags and
// presence as the mail layer keeps them). Measures opening it (from a snapshot and by replaying
// the whole log) and one flag write.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "qdoc/document.hpp"

namespace fs = std::filesystem;
using vemo::qdoc::Document;
using vemo::qdoc::ObjType;

namespace {

constexpr int kMessages = 100000;

std::string message_key(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
  return buf;
}

// Builds the document once per process: flags (read, starred, folder, and labels for one message
// in ten) and messages (present) for every message, seeded in batches as a fetch would.
const fs::path& large_document(bool with_snapshot) {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/qdoc-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  static fs::path snap = dir / "snapshot.sqlite";
  static fs::path log_only = dir / "log.sqlite";
  static bool built = [&] {
    auto doc = Document::open(snap, "bench-actor");
    auto flags = *doc->map_put_object(doc->root(), "flags", ObjType::map);
    auto messages = *doc->map_put_object(doc->root(), "messages", ObjType::map);
    for (int start = 0; start < kMessages; start += 50) {
      Document::Batch batch(*doc);
      for (int i = start; i < start + 50; ++i) {
        auto key = message_key(i);
        auto entry = *doc->map_put_object(flags, key, ObjType::map);
        (void)doc->map_put(entry, "read", i % 3 == 0);
        (void)doc->map_put(entry, "starred", i % 17 == 0);
        (void)doc->map_put(entry, "folder", i % 5 == 0 ? "archive" : "inbox");
        if (i % 10 == 0) {
          auto labels = *doc->map_put_object(entry, "labels", ObjType::list);
          (void)doc->list_insert(labels, 0, "work");
        }
        auto present = *doc->map_put_object(messages, key, ObjType::map);
        (void)doc->map_put(present, "present", true);
      }
    }
    (void)doc->snapshot();
    doc = Document::open(snap);  // closes the first handle
    fs::copy_file(snap, log_only);
    sqlite3* db = nullptr;
    sqlite3_open(log_only.c_str(), &db);
    sqlite3_exec(db, "DELETE FROM snapshot", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
  }();
  (void)built;
  return with_snapshot ? snap : log_only;
}

void BM_OpenFromSnapshot(benchmark::State& state) {
  const auto& path = large_document(true);
  for (auto _ : state) {
    auto doc = Document::open(path);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc->map_size(doc->root()));
  }
}
BENCHMARK(BM_OpenFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenReplayingWholeLog(benchmark::State& state) {
  const auto& path = large_document(false);
  for (auto _ : state) {
    // Read-only copy each time so the open does not leave a snapshot behind.
    state.PauseTiming();
    auto copy = path.parent_path() / "replay.sqlite";
    fs::remove(copy);
    fs::copy_file(path, copy);
    state.ResumeTiming();
    auto doc = Document::open(copy);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc->map_size(doc->root()));
    state.PauseTiming();
    doc = Document::in_memory();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenReplayingWholeLog)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PutOneFlag(benchmark::State& state) {
  auto doc = Document::open(large_document(true));
  auto flags = *doc->map_get(doc->root(), "flags")->as_map();
  auto entry = *doc->map_get(flags, message_key(4242))->as_map();
  bool read = false;
  for (auto _ : state) {
    read = !read;
    if (!doc->map_put(entry, "read", read)) state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutOneFlag)->Unit(benchmark::kMicrosecond);

void BM_ReadOneFlag(benchmark::State& state) {
  auto doc = Document::open(large_document(true));
  auto flags = *doc->map_get(doc->root(), "flags")->as_map();
  auto key = message_key(777);
  for (auto _ : state) {
    auto entry = doc->map_get(flags, key)->as_map();
    benchmark::DoNotOptimize(doc->map_get(*entry, "read"));
  }
}
BENCHMARK(BM_ReadOneFlag)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
