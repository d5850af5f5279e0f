// Mailbox model benchmarks on a deterministic synthetic mailbox of 100,000 messages: threads of a
// 20,000-message folder (after a change that alters them, and after one that can't), search with
// the message list's limits (4096 examined, 200 matches), and applying the local document after
// one change (a full pass, and the applier's incremental one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qdoc/document.hpp"
#include "state/apply_document.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {
namespace {

constexpr std::size_t kMessages = 100000;

// Folder sizes: Inbox 20k, Archive 40k, Sent 15k, Drafts 5k, Trash 10k, Junk 10k.
FolderRole folder_for(std::size_t i) {
  const std::size_t slot = i % 20;
  if (slot < 4) return FolderRole::Inbox;
  if (slot < 12) return FolderRole::Archive;
  if (slot < 15) return FolderRole::Sent;
  if (slot < 16) return FolderRole::Drafts;
  if (slot < 18) return FolderRole::Trash;
  return FolderRole::Junk;
}

const char* const kWords[] = {"budget", "review", "meeting", "launch", "quarter", "design", "release", "notes",
                              "travel", "invoice", "team",   "update", "draft",   "report", "summary", "plan"};

// Deterministic across runs and machines: mt19937_64's sequence is fixed by the standard and only
// its raw output is used.
std::vector<MailMessage> synthetic_mailbox(std::size_t count) {
  std::mt19937_64 rng(20240601);
  std::vector<MailMessage> out;
  out.reserve(count);
  std::vector<std::vector<std::size_t>> by_folder(7);
  for (std::size_t i = 0; i < count; ++i) {
    MailMessage m;
    const FolderRole folder = folder_for(i);
    m.message_id = "<msg" + std::to_string(i) + "@bench.example>";
    m.id = message_id_from_header(*m.message_id);
    m.folder = folder;
    m.date = 28000000 + static_cast<std::int64_t>(i) * 3 + static_cast<std::int64_t>(rng() % 5);
    m.read = rng() % 3 != 0;
    m.starred = rng() % 20 == 0;
    m.sender = {"person" + std::to_string(rng() % 500) + "@example.org",
                rng() % 2 ? std::optional<std::string>("Person " + std::to_string(rng() % 500)) : std::nullopt};
    auto& same_folder = by_folder[static_cast<std::size_t>(folder)];
    // About a third of the messages reply to a recent message of the same folder.
    if (!same_folder.empty() && rng() % 3 == 0) {
      const std::size_t back = rng() % std::min<std::size_t>(same_folder.size(), 200);
      const MailMessage& parent = out[same_folder[same_folder.size() - 1 - back]];
      m.in_reply_to = parent.message_id;
      m.subject = "Re: " + thread_subject(parent.subject);
    } else {
      m.subject = std::string(kWords[rng() % 16]) + " " + kWords[rng() % 16] + " " + std::to_string(i);
    }
    for (int w = 0; w < 80; ++w) {
      m.text_body += kWords[rng() % 16];
      m.text_body += ' ';
    }
    same_folder.push_back(i);
    out.push_back(std::move(m));
  }
  return out;
}

MailboxModel& shared_model() {
  static MailboxModel model = [] {
    MailboxModel m;
    for (auto& message : synthetic_mailbox(kMessages)) m.upsert(std::move(message));
    return m;
  }();
  return model;
}

// A message moved in and out of the Inbox: the cached threads are stale every time.
void BM_ThreadsOfInboxAfterChange(benchmark::State& state) {
  MailboxModel& model = shared_model();
  const MessageId some = model.order()[0];
  const FolderRole home = model.find(some)->folder;
  bool away = false;
  std::size_t threads = 0;
  for (auto _ : state) {
    away = !away;
    model.set_folder(some, away ? FolderRole::Junk : home);
    threads = model.threads(FolderRole::Inbox).size();
    benchmark::DoNotOptimize(threads);
  }
  model.set_folder(some, home);
  state.counters["listed"] = static_cast<double>(model.list_folder(FolderRole::Inbox).size());
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ThreadsOfInboxAfterChange)->Unit(benchmark::kMillisecond);

// A read change can't alter the threads: they stay cached.
void BM_ThreadsOfInboxAfterReadChange(benchmark::State& state) {
  MailboxModel& model = shared_model();
  const MessageId some = model.order()[0];
  bool read = false;
  for (auto _ : state) {
    model.set_read(some, read = !read);
    benchmark::DoNotOptimize(model.threads(FolderRole::Inbox).data());
  }
}
BENCHMARK(BM_ThreadsOfInboxAfterReadChange)->Unit(benchmark::kMicrosecond);

void BM_ThreadsOfInboxCached(benchmark::State& state) {
  MailboxModel& model = shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(model.threads(FolderRole::Inbox).data());
}
BENCHMARK(BM_ThreadsOfInboxCached)->Unit(benchmark::kMicrosecond);

void BM_ListFolderInbox(benchmark::State& state) {
  MailboxModel& model = shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(model.list_folder(FolderRole::Inbox).size());
}
BENCHMARK(BM_ListFolderInbox)->Unit(benchmark::kMillisecond);

// "zebra" never matches: the walk examines the full 4096. "launch" matches often: 200 matches end it.
void BM_SearchRare(benchmark::State& state) {
  MailboxModel& model = shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(model.search("zebra", std::nullopt, 4096, 200).size());
}
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMillisecond);

void BM_SearchCommon(benchmark::State& state) {
  MailboxModel& model = shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(model.search("Launch", std::nullopt, 4096, 200).size());
}
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMillisecond);

void BM_ApplyToModelAfterOneChange(benchmark::State& state) {
  MailboxModel& model = shared_model();
  qdoc::Document store = qdoc::Document::in_memory("bench");
  MailDocument doc(store);
  {
    qdoc::Document::Batch batch(store);
    for (const auto& id : model.order()) doc.seed_from_message(*model.find(id));
  }
  apply_to_model(doc, model);
  const std::string changed = message_id_text(model.order()[kMessages / 2]);
  bool read = false;
  for (auto _ : state) {
    doc.set_read(changed, read = !read);
    apply_to_model(doc, model);
  }
}
BENCHMARK(BM_ApplyToModelAfterOneChange)->Unit(benchmark::kMillisecond);

// What a frame pays after one local change: the applier visits only the changed message.
void BM_ApplierAfterOneChange(benchmark::State& state) {
  MailboxModel& model = shared_model();
  qdoc::Document store = qdoc::Document::in_memory("bench");
  MailDocument doc(store);
  {
    qdoc::Document::Batch batch(store);
    for (const auto& id : model.order()) doc.seed_from_message(*model.find(id));
  }
  DocumentApplier applier;
  applier.apply(doc, model);
  const std::string changed = message_id_text(model.order()[kMessages / 2]);
  bool starred = false;
  for (auto _ : state) {
    doc.set_starred(changed, starred = !starred);
    benchmark::DoNotOptimize(applier.apply(doc, model));
  }
}
BENCHMARK(BM_ApplierAfterOneChange)->Unit(benchmark::kMicrosecond);

// What every frame pays when nothing changed: the applier compares marks and skips the pass.
void BM_ApplierUnchanged(benchmark::State& state) {
  MailboxModel& model = shared_model();
  qdoc::Document store = qdoc::Document::in_memory("bench");
  MailDocument doc(store);
  {
    qdoc::Document::Batch batch(store);
    for (const auto& id : model.order()) doc.seed_from_message(*model.find(id));
  }
  DocumentApplier applier;
  applier.apply(doc, model);
  for (auto _ : state) benchmark::DoNotOptimize(applier.apply(doc, model));
}
BENCHMARK(BM_ApplierUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemo::mail
BENCHMARK_MAIN();
