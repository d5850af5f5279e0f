// What a resynchronisation moves over the wire, on a real Dovecot Inbox of 10,000 messages that the
// account's cache already holds: every byte between client and server passes a counting proxy
// (TLS included), and Dovecot's own account of each session says how many message bodies it sent.
// With QRESYNC an unchanged folder costs a few kilobytes and no body; a change elsewhere costs
// about as little, and only a new message brings a body.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "cached_mailbox.hpp"
#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;

// Relays TCP connections from a port of its own on 127.0.0.1 to `target`, one at a time, and
// counts the bytes that pass in both directions.
class CountingProxy {
 public:
  explicit CountingProxy(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("the proxy cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~CountingProxy() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::uint16_t port() const { return port_; }
  std::uint64_t bytes() const { return bytes_; }
  void reset() { bytes_ = 0; }

 private:
  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    for (;;) {
      pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) continue;
      if (waiting[1].revents) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = connect_to(target_);
      if (server >= 0 && !relay(client, server)) {
        ::close(client);
        ::close(server);
        return;
      }
      ::close(client);
      if (server >= 0) ::close(server);
    }
  }

  // Until either side closes; false when the proxy is stopping.
  bool relay(int client, int server) {
    char buffer[16384];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return false;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        bytes_ += static_cast<std::uint64_t>(n);
        const int to = i == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) return true;
          sent += w;
        }
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

// Dovecot's closing line of each IMAP session: what it received and sent after the login, and
// how many message bodies it sent.
struct SessionAccount {
  std::uint64_t in = 0, out = 0, bodies = 0;
};
std::vector<SessionAccount> sessions(const DovecotServer& server) {
  static const std::regex line(R"(Disconnected: Logged out in=(\d+) out=(\d+) .*body_count=(\d+))");
  std::vector<SessionAccount> out;
  std::ifstream log(server.directory() + "/dovecot.log");
  for (std::string text; std::getline(log, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      out.push_back({std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[3].str())});
  }
  return out;
}

// Waits until Dovecot has written the closing line of the `n`-th session: its log is written by a
// process of its own, a moment after the session ends, so the file is watched for changes.
SessionAccount session(const DovecotServer& server, std::size_t n) {
  const std::string path = server.directory() + "/dovecot.log";
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, path.c_str(), IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto all = sessions(server);
    if (all.size() >= n) {
      ::close(watch);
      return all[n - 1];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd changed{watch, POLLIN, 0};
    if (::poll(&changed, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      (void)!::read(watch, events, sizeof events);
    }
  }
  ::close(watch);
  ADD_FAILURE() << "Dovecot did not log the end of session " << n;
  return {};
}

constexpr int kMessages = 10000;
constexpr std::uint64_t kWireLimit = 10 * 1024;

TEST(ResyncWire, WithQresyncAResyncMovesOnlyWhatChangedAndNoBodyOfACachedMessage) {
  auto server = DovecotServer::start("alice", "s3cret pass", '/', /*modseq=*/true);
  testing::fill_mailbox(*server, "INBOX", kMessages);
  const std::string dir = imap::testing::make_temp_dir("vemo-resync-wire");
  auto cache = MailCache::open(std::filesystem::path(dir) / "account.sqlite");
  ASSERT_TRUE(cache) << cache.error().message;
  auto cached = testing::cache_filled_mailbox(*server, **cache, "INBOX");
  ASSERT_TRUE(cached) << cached.error().message;
  ASSERT_EQ(*cached, static_cast<std::size_t>(kMessages));
  ASSERT_EQ(session(*server, 1).bodies, 0u);  // the session that filled the cache

  CountingProxy proxy(server->port());
  asio::io_context io;
  auto config = net::ClientConfig::create({server->ca_file()});
  ASSERT_TRUE(config) << config.error().message;
  auto tls = imap_tls_context(*config);
  ASSERT_TRUE(tls);
  const ImapTaskContext ctx{io.get_executor(), *tls};
  StoredConfig account;
  account.email = "alice@example.com";
  account.imap_host = "127.0.0.1";
  account.imap_port = proxy.port();
  const Credential credential{Credential::Kind::password, server->user(), server->password()};

  const struct {
    const char* name;
    std::function<void()> change;  // made on the server by someone else before the resync
    std::size_t messages, flags, vanished, bodies;
  } steps[] = {
      {"unchanged", [] {}, 0, 0, 0, 0},
      {"unchanged again", [] {}, 0, 0, 0, 0},
      {"a message starred elsewhere",
       [&] { ASSERT_EQ(server->doveadm("flags add '\\Flagged' mailbox INBOX uid 5000"), 0); }, 0, 1, 0, 0},
      {"a message expunged elsewhere", [&] { ASSERT_EQ(server->doveadm("expunge mailbox INBOX uid 42"), 0); }, 0, 0, 1,
       0},
      {"new mail",
       [&] { server->add_message("INBOX", testing::make_test_message("<wire-new@cache.test>", "New")); }, 1, 0, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::size_t before = sessions(*server).size();
    proxy.reset();
    auto synced = imap::testing::run_task(io, sync_folder(ctx, account, credential, FolderRole::Inbox, "", *cache));
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(synced->messages.size(), step.messages);
    EXPECT_EQ(synced->flags.size(), step.flags);
    EXPECT_EQ(synced->vanished.size(), step.vanished);
    const SessionAccount logged_session = session(*server, before + 1);
    EXPECT_EQ(logged_session.bodies, step.bodies);
    EXPECT_LT(proxy.bytes(), kWireLimit) << "IMAP after the login: " << logged_session.in << " bytes in, "
                                         << logged_session.out << " out";
    RecordProperty(std::string("wire_bytes ") + step.name, static_cast<int>(proxy.bytes()));
  }
  auto entries = (*cache)->entries("INBOX");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kMessages));  // one gone, one new
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vemo::mail
