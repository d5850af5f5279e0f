// A writer killed with SIGKILL at random moments loses at most the change in flight: every write
// it confirmed is there after reopening, and the SQLite file passes its integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "qdoc/document.hpp"

namespace fs = std::filesystem;
using vemo::qdoc::Document;
using vemo::qdoc::ObjType;

namespace {

// The child: appends numbered entries forever, reporting each confirmed write through the pipe.
[[noreturn]] void writer(const fs::path& path, int report_fd) {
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

TEST(DocumentCrash, KilledWriterLosesAtMostTheChangeInFlight) {
  char tmpl[] = "/tmp/qdoc-crash-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path path = dir / "doc.sqlite";
  std::mt19937 rng(12345);
  std::int64_t confirmed = -1;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer(path, fds[1]);
    }
    close(fds[1]);
    // Once it is writing, let it go on for a random while, then kill it without warning.
    std::int64_t value;
    ASSERT_EQ(read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    confirmed = value;
    usleep(static_cast<useconds_t>(rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << WEXITSTATUS(status);
    while (read(fds[0], &value, sizeof value) == sizeof value) confirmed = value;
    close(fds[0]);

    EXPECT_EQ(integrity(path), "ok");
    auto doc = Document::open(path);
    ASSERT_TRUE(doc) << doc.error().message;
    auto map = doc->map_get(doc->root(), "entries")->as_map();
    ASSERT_TRUE(map);
    auto size = static_cast<std::int64_t>(doc->map_size(*map));
    // Everything confirmed is there; at most the write in flight beyond it.
    EXPECT_GE(size, confirmed + 1);
    EXPECT_LE(size, confirmed + 2);
    for (std::int64_t i = 0; i < size; ++i) ASSERT_EQ(doc->map_get(*map, std::to_string(i))->as_int(), i);
    auto list = doc->map_get(doc->root(), "log")->as_list();
    auto len = static_cast<std::int64_t>(doc->list_length(*list));
    EXPECT_EQ(len, size);
    confirmed = size - 1;  // the next writer continues from what is stored
  }
  EXPECT_GT(confirmed, 10);
  fs::remove_all(dir);
}
