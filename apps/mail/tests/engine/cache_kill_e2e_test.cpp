// The offline cache survives a process killed with SIGKILL in the middle of a sync. A child process
// syncs the Inbox of a real Dovecot into the cache; every write, truncation and flush SQLite makes
// to the cache's files is counted, and at a seeded count the child reports over a pipe and waits,
// and the test kills it there. Afterwards the file passes SQLite's integrity check, opens without
// being set aside, every row decodes, and the folder is either as before the sync or exactly as a
// complete sync of the same server state leaves it (measured on a copy): never half written.
// Between rounds the server changes (new mail, flags, an expunge) and the next sync starts from
// what the killed one left. `make stress` runs many rounds (VEMO_STRESS_ROUNDS) with a fresh seed;
// VEMO_STRESS_SEED replays a reported one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;
using testing::DovecotServer;
using testing::make_test_message;

int stress_rounds(int default_rounds) {
  const char* text = std::getenv("VEMO_STRESS_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : default_rounds;
}

unsigned stress_seed() {
  const char* text = std::getenv("VEMO_STRESS_SEED");
  return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261214u;
}

// ---- the child: a sync whose file operations are counted ------------------------------------------

// What the child tells the parent: it holds before operation `ops` (and waits to be killed), or
// it finished after `ops` operations (`ok` false: the sync failed).
struct Report {
  std::uint8_t holding = 0;
  std::uint8_t ok = 0;
  std::uint64_t ops = 0;
};

// A VFS over the default one that counts the operations changing a file. At the chosen count the
// operation is not made: the child reports, then blocks until it is killed.
struct Counting {
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline std::map<const sqlite3_io_methods*, sqlite3_io_methods> tables;
  static inline std::uint64_t ops = 0;
  static inline std::uint64_t hold_at = 0;
  static inline int report_fd = -1;
  static inline int hold_fd = -1;

  struct File {
    sqlite3_file base;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner(); }

  static void count() {
    if (++ops != hold_at) return;
    Report r{1, 0, ops};
    if (::write(report_fd, &r, sizeof r) != sizeof r) ::_exit(7);
    char never;
    (void)!::read(hold_fd, &never, 1);  // the parent never writes: the kill comes first
    ::_exit(8);
  }

  // The table of a wrapped file: the inner one's, each operation forwarded to the inner file
  // (only those the inner table has), writes, truncations and flushes counted first.
  template <class F, class W>
  static void set_if(F& slot, W wrapper) {
    if (slot) slot = wrapper;
  }
  static void wrap(sqlite3_io_methods& m) {
    set_if(m.xClose, [](sqlite3_file* x) { return inner(x)->pMethods->xClose(inner(x)); });
    set_if(m.xRead, [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
          return inner(x)->pMethods->xRead(inner(x), b, n, o);
        });
    set_if(m.xWrite, [](sqlite3_file* x, const void* b, int n, sqlite3_int64 o) {
          count();
          return inner(x)->pMethods->xWrite(inner(x), b, n, o);
        });
    set_if(m.xTruncate, [](sqlite3_file* x, sqlite3_int64 n) {
          count();
          return inner(x)->pMethods->xTruncate(inner(x), n);
        });
    set_if(m.xSync, [](sqlite3_file* x, int flags) {
          count();
          return inner(x)->pMethods->xSync(inner(x), flags);
        });
    set_if(m.xFileSize, [](sqlite3_file* x, sqlite3_int64* n) { return inner(x)->pMethods->xFileSize(inner(x), n); });
    set_if(m.xLock, [](sqlite3_file* x, int l) { return inner(x)->pMethods->xLock(inner(x), l); });
    set_if(m.xUnlock, [](sqlite3_file* x, int l) { return inner(x)->pMethods->xUnlock(inner(x), l); });
    set_if(m.xCheckReservedLock, [](sqlite3_file* x, int* r) {
          return inner(x)->pMethods->xCheckReservedLock(inner(x), r);
        });
    set_if(m.xFileControl, [](sqlite3_file* x, int op, void* a) {
          return inner(x)->pMethods->xFileControl(inner(x), op, a);
        });
    set_if(m.xSectorSize, [](sqlite3_file* x) { return inner(x)->pMethods->xSectorSize(inner(x)); });
    set_if(m.xDeviceCharacteristics, [](sqlite3_file* x) {
          return inner(x)->pMethods->xDeviceCharacteristics(inner(x));
        });
    set_if(m.xShmMap, [](sqlite3_file* x, int r, int s, int e, void volatile** p) {
          return inner(x)->pMethods->xShmMap(inner(x), r, s, e, p);
        });
    set_if(m.xShmLock, [](sqlite3_file* x, int o, int n, int f) {
          return inner(x)->pMethods->xShmLock(inner(x), o, n, f);
        });
    set_if(m.xShmBarrier, [](sqlite3_file* x) { inner(x)->pMethods->xShmBarrier(inner(x)); });
    set_if(m.xShmUnmap, [](sqlite3_file* x, int d) { return inner(x)->pMethods->xShmUnmap(inner(x), d); });
    set_if(m.xFetch, [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) {
          return inner(x)->pMethods->xFetch(inner(x), o, n, p);
        });
    set_if(m.xUnfetch, [](sqlite3_file* x, sqlite3_int64 o, void* p) {
          return inner(x)->pMethods->xUnfetch(inner(x), o, p);
        });
  }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    int rc = real->xOpen(real, name, f->inner(), flags, out_flags);
    if (const sqlite3_io_methods* real_methods = f->inner()->pMethods) {
      auto [it, made] = tables.try_emplace(real_methods, *real_methods);
      if (made) wrap(it->second);
      f->base.pMethods = &it->second;
    }
    return rc;
  }

  static void install(std::uint64_t at, int report, int hold) {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.zName = "counting";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.xOpen = open;
    hold_at = at;
    report_fd = report;
    hold_fd = hold;
    sqlite3_vfs_register(&vfs, 1);
  }
};

struct Server {
  std::uint16_t port;
  std::string ca, user, password;
};

[[noreturn]] void sync_child(const fs::path& file, const Server& server, std::uint64_t hold_at, int report_fd,
                             int hold_fd) {
  Counting::install(hold_at, report_fd, hold_fd);
  bool ok = false;
  {
    asio::io_context io;
    auto config = net::ClientConfig::create({server.ca});
    if (!config) ::_exit(5);
    auto tls = imap_tls_context(*config);
    auto cache = MailCache::open(file);
    if (tls && cache) {
      StoredConfig account;
      account.email = "alice@example.com";
      account.imap_host = "127.0.0.1";
      account.imap_port = server.port;
      const Credential credential{Credential::Kind::password, server.user, server.password};
      auto synced = imap::testing::run_task(
          io, sync_folder(ImapTaskContext{io.get_executor(), *tls}, account, credential, FolderRole::Inbox, "", *cache));
      ok = synced.has_value();
    }
  }
  Report r{0, static_cast<std::uint8_t>(ok ? 1 : 0), Counting::ops};
  if (::write(report_fd, &r, sizeof r) != sizeof r) ::_exit(6);
  ::_exit(0);
}

// Runs one sync in a child; with `hold_at` it is killed with SIGKILL before that operation.
// The child's last report, and whether it was killed.
struct Outcome {
  Report report;
  bool killed = false;
};
Outcome run_child(const fs::path& file, const Server& server, std::uint64_t hold_at) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("no pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("no fork");
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    sync_child(file, server, hold_at, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  Outcome out;
  const bool reported = ::read(report[0], &out.report, sizeof out.report) == sizeof out.report;
  if (reported && out.report.holding) {
    ::kill(pid, SIGKILL);
    out.killed = true;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(report[0]);
  ::close(hold[1]);
  if (!reported) ADD_FAILURE() << "the child ended without a report, status " << status;
  if (out.killed) EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return out;
}

// ---- the checks -----------------------------------------------------------------------------------

std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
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

// What the cache holds of the Inbox.
struct Folder {
  std::optional<CachedFolder> state;
  std::vector<std::tuple<std::uint32_t, MessageId, bool, bool>> entries;
  bool operator==(const Folder&) const = default;
};

std::string describe(const Folder& f) {
  if (!f.state) return "no folder, " + std::to_string(f.entries.size()) + " messages";
  return "UIDNEXT " + std::to_string(f.state->uid_next) + ", MODSEQ " + std::to_string(f.state->highest_modseq) +
         ", " + std::to_string(f.entries.size()) + " messages";
}

// Opens the cache as the next start does and reads the Inbox; every row must decode and every
// UID lie below the folder's UIDNEXT.
Folder reopen(const fs::path& file) {
  Folder out;
  auto cache = MailCache::open(file);
  EXPECT_TRUE(cache) << cache.error().message;
  if (!cache) return out;
  EXPECT_FALSE((*cache)->set_aside_reason().has_value()) << *(*cache)->set_aside_reason();
  out.state = (*cache)->folder("INBOX");
  auto entries = (*cache)->entries("INBOX");
  EXPECT_TRUE(entries);
  if (!entries) return out;
  for (const CachedEntry& e : *entries) {
    out.entries.emplace_back(e.uid, e.id, e.read, e.starred);
    if (out.state) EXPECT_LT(e.uid, out.state->uid_next);
  }
  if (!out.state) EXPECT_TRUE(out.entries.empty()) << "messages of a folder the cache does not know";
  auto streamed = (*cache)->for_each([](MailMessage&&) {});
  EXPECT_TRUE(streamed && *streamed == out.entries.size()) << "rows that do not decode";
  return out;
}

void copy_cache(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal"}) {
    fs::path source(from.string() + suffix), target(to.string() + suffix);
    fs::remove(target);
    if (fs::exists(source)) fs::copy_file(source, target);
  }
  fs::remove(fs::path(to.string() + "-shm"));
}

TEST(CacheKill, ASyncKilledAtAnyWriteLeavesTheFolderAsBeforeOrAsAfterIt) {
  auto dovecot = DovecotServer::start("alice", "s3cret pass", '/', /*modseq=*/true);
  int next_message = 0;
  auto deliver = [&](int n) {
    for (int i = 0; i < n; ++i, ++next_message)
      dovecot->add_message("INBOX", make_test_message("<kill-" + std::to_string(next_message) + "@cache.test>",
                                                      "Message " + std::to_string(next_message)));
  };
  deliver(40);  // fewer than one fetch window: the first sync takes them all
  const Server server{dovecot->port(), dovecot->ca_file(), dovecot->user(), dovecot->password()};
  const fs::path dir = imap::testing::make_temp_dir("vemo-cache-kill");
  const fs::path file = dir / "cache" / "account.sqlite";
  const fs::path reference = dir / "reference" / "account.sqlite";
  fs::create_directories(reference.parent_path());

  const unsigned seed = stress_seed();
  SCOPED_TRACE("VEMO_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  Folder before;  // the first sync makes the file
  int kills = 0;
  const int rounds = stress_rounds(6);
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      // Someone else changes the Inbox: new mail, a message read or unread, one starred, one
      // expunged.
      deliver(20);
      auto held = dovecot->messages("INBOX");
      std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.message_id < b.message_id; });
      auto pick = [&] { return held[rng() % held.size()]; };
      const auto toggled = pick();
      const bool read = toggled.flags.find('S') != std::string::npos;
      ASSERT_EQ(dovecot->doveadm(std::string("flags ") + (read ? "remove" : "add") +
                                 " '\\Seen' mailbox INBOX header Message-ID '" + toggled.message_id + "'"),
                0);
      ASSERT_EQ(dovecot->doveadm("flags add '\\Flagged' mailbox INBOX header Message-ID '" + pick().message_id + "'"), 0);
      ASSERT_EQ(dovecot->doveadm("expunge mailbox INBOX header Message-ID '" + pick().message_id + "'"), 0);
    }
    // The same sync, not killed, on a copy: what a complete sync leaves, and how many operations
    // it makes.
    copy_cache(file, reference);
    const Outcome whole = run_child(reference, server, 0);
    ASSERT_TRUE(whole.report.ok) << "the sync failed";
    const Folder after = reopen(reference);
    ASSERT_NE(after, before) << "the server's changes did not reach the cache";

    const std::uint64_t hold_at = 1 + rng() % whole.report.ops;
    SCOPED_TRACE("killed before file operation " + std::to_string(hold_at) + " of " + std::to_string(whole.report.ops));
    const Outcome killed = run_child(file, server, hold_at);
    kills += killed.killed ? 1 : 0;
    if (!killed.killed) EXPECT_TRUE(killed.report.ok);
    ASSERT_EQ(integrity(file), "ok");
    const Folder now = reopen(file);
    EXPECT_TRUE(now == before || now == after)
        << "the folder is half written: " << describe(now) << "; before " << describe(before) << ", after "
        << describe(after);
    before = now;
  }
  EXPECT_GE(kills, rounds / 2) << "most syncs were expected to be killed";
  // The next start after the last kill syncs to the server's state: nothing expunged stays, the
  // newest message is there.
  ASSERT_TRUE(run_child(file, server, 0).report.ok);
  const Folder last = reopen(file);
  ASSERT_TRUE(last.state.has_value());
  std::set<MessageId> on_server;
  for (const auto& m : dovecot->messages("INBOX")) on_server.insert(message_id_from_header(m.message_id));
  for (const auto& e : last.entries) EXPECT_TRUE(on_server.contains(std::get<1>(e)));
  const MessageId newest = message_id_from_header("<kill-" + std::to_string(next_message - 1) + "@cache.test>");
  EXPECT_TRUE(std::any_of(last.entries.begin(), last.entries.end(), [&](const auto& e) { return std::get<1>(e) == newest; }));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vemo::mail
