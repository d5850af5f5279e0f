// A writer killed with SIGKILL at random moments loses at most the change in flight: every write
// it confirmed is there after reopening, and the SQLite file passes its integrity check. This holds
// from the very first creation of the file on. `make test` runs a few rounds; `make stress` runs
// hundreds (VEMO_STRESS_ROUNDS) with a fresh seed, and VEMO_STRESS_SEED replays a reported one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>

#include "qdoc/document.hpp"

namespace fs = std::filesystem;
using vemo::qdoc::Document;
using vemo::qdoc::ObjType;

namespace {

int stress_rounds(int default_rounds) {
  const char* text = std::getenv("VEMO_STRESS_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : default_rounds;
}

unsigned stress_seed() {
  const char* text = std::getenv("VEMO_STRESS_SEED");
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

// The child: appends numbered entries forever, reporting each confirmed write through the pipe.
// With `announce`, it first reports -1 as soon as it runs, before the document is opened.
[[noreturn]] void writer(const fs::path& path, int report_fd, bool announce = false) {
  std::int64_t started = -1;
  if (announce && write(report_fd, &started, sizeof started) != sizeof started) _exit(9);
  auto doc = Document::open(path);
  if (!doc) _exit(2);
  auto entries = doc->map_get(doc->root(), "entries");
  auto map = entries ? entries->as_map() : std::nullopt;
  if (!map) {
    auto made = doc->map_put_object(doc->root(), "entries", ObjType::map);
    if (!made) _exit(3);
    map = *made;
  }
  auto log = doc->map_get(doc->root(), "log");
  auto list = log ? log->as_list() : std::nullopt;
  if (!list) list = *doc->map_put_object(doc->root(), "log", ObjType::list);
  std::int64_t next = static_cast<std::int64_t>(doc->map_size(*map));
  for (;; ++next) {
    {
      // Both writes form one change: they are stored together or not at all.
      Document::Batch batch(*doc);
      if (!doc->map_put(*map, std::to_string(next), next)) _exit(4);
      if (!doc->list_insert(*list, doc->list_length(*list), next)) _exit(5);
      if (!batch.commit()) _exit(8);
    }
    if (write(report_fd, &next, sizeof next) != sizeof next) _exit(6);
    if (next % 97 == 0 && !doc->snapshot()) _exit(7);
  }
}

std::string integrity(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string result;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

}  // namespace

// Everything confirmed is there, and at most the write in flight beyond it; the size stored.
std::int64_t check_reopened(const fs::path& path, std::int64_t confirmed) {
  EXPECT_EQ(integrity(path), "ok");
  auto doc = Document::open(path);
  EXPECT_TRUE(doc) << doc.error().message;
  if (!doc) return -1;
  auto entries = doc->map_get(doc->root(), "entries");
  if (!entries) {
    EXPECT_EQ(confirmed, -1) << "confirmed writes are missing";
    return 0;
  }
  auto map = entries->as_map();
  EXPECT_TRUE(map);
  if (!map) return -1;
  auto size = static_cast<std::int64_t>(doc->map_size(*map));
  EXPECT_GE(size, confirmed + 1);
  EXPECT_LE(size, confirmed + 2);
  for (std::int64_t i = 0; i < size; ++i) EXPECT_EQ(doc->map_get(*map, std::to_string(i))->as_int(), i);
  auto log = doc->map_get(doc->root(), "log");
  EXPECT_EQ(log ? static_cast<std::int64_t>(doc->list_length(*log->as_list())) : 0, size);
  return size;
}

// Starts a writer, waits for its first report, lets it run `delay_us` longer and kills it without
// warning. The last value it reported; none when it stopped by itself (a failure is recorded).
std::optional<std::int64_t> kill_writer_after(const fs::path& path, bool announce, unsigned delay_us) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    writer(path, fds[1], announce);
  }
  close(fds[1]);
  std::int64_t value = 0;
  std::optional<std::int64_t> last;
  if (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) last = value;
  usleep(static_cast<useconds_t>(delay_us));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  while (read(fds[0], &value, sizeof value) == sizeof value) last = value;
  close(fds[0]);
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "writer stopped by itself with " << WEXITSTATUS(status);
    return std::nullopt;
  }
  return last;
}

TEST(DocumentCrash, KilledDuringTheFirstCreationTheDocumentStillOpens) {
  const unsigned seed = stress_seed();
  SCOPED_TRACE("VEMO_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  char tmpl[] = "/tmp/qdoc-crash-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // How long the first creation takes here (sanitizers, a busy machine): the kills are spread over
  // that span, so that most land while the file is being made and a few after the first write.
  unsigned creation_us = 0;
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(dir / "calibration.sqlite", fds[1], true);
    }
    close(fds[1]);
    std::int64_t value = 0;
    ASSERT_EQ(read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    creation_us = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
  }
  const int rounds = stress_rounds(6);
  for (int round = 0; round < rounds; ++round) {
    fs::path path = dir / ("doc-" + std::to_string(round) + ".sqlite");
    auto confirmed = kill_writer_after(path, true, rng() % (creation_us + creation_us / 4 + 1));
    ASSERT_TRUE(confirmed);
    SCOPED_TRACE("round " + std::to_string(round) + ", confirmed " + std::to_string(*confirmed));
    check_reopened(path, *confirmed);
    if (::testing::Test::HasFailure()) break;
  }
  fs::remove_all(dir);
}

TEST(DocumentCrash, KilledWriterLosesAtMostTheChangeInFlight) {
  char tmpl[] = "/tmp/qdoc-crash-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path path = dir / "doc.sqlite";
  const unsigned seed = stress_seed();
  SCOPED_TRACE("VEMO_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::int64_t confirmed = -1;
  const int rounds = stress_rounds(8);
  for (int round = 0; round < rounds; ++round) {
    // Once it is writing, let it go on for a random while, then kill it.
    auto last = kill_writer_after(path, false, rng() % 40000);
    ASSERT_TRUE(last);
    confirmed = *last;
    auto size = check_reopened(path, confirmed);
    ASSERT_GE(size, 1);
    confirmed = size - 1;  // the next writer continues from what is stored
  }
  EXPECT_GT(confirmed, 10);
  fs::remove_all(dir);
}
