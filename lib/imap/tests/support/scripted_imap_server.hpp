// A tiny scripted IMAP server over TLS on 127.0.0.1 for protocol faults a real server will not
// produce on demand (a refused LOGOUT, malformed replies, a disconnect in the middle of a literal,
// a reply to an unknown tag). It records every command it receives, literals inlined, so tests can
// check exactly what a client sent. Connections are served one at a time on a background thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemo::imap::testing {

struct Reply {
  std::string bytes;   // sent as is (the responder writes CRLFs itself)
  bool close = false;  // close the connection after sending
};

class ScriptedImapServer {
 public:
  // Called with the tag and the rest of every complete command (literals inlined).
  using Responder = std::function<Reply(const std::string& tag, const std::string& command)>;

  // A plain-text server greets without TLS and then only listens: a client expecting TLS fails.
  // A STARTTLS server greets and answers in plain text until its answer to STARTTLS says OK, then
  // starts TLS on the same connection and goes on there.
  enum class Transport { tls, plain_text, starttls };

  // `cert_dir` holds server.pem and server.key (see make_test_ca). Listens at once.
  ScriptedImapServer(const std::string& cert_dir, std::string greeting, Responder responder,
                     Transport transport = Transport::tls);
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> commands() const;  // "TAG COMMAND …" in arrival order

 private:
  void serve();
  void serve_connection(int fd);

  std::string cert_dir_;
  std::string greeting_;
  Responder responder_;
  Transport transport_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> client_fd_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// Replies chosen by how a command (after its tag) starts, first match wins; "{tag}" in a reply is
// replaced by the tag of the last tagged command. Unmatched commands get "{tag} OK done".
class ReplyScript {
 public:
  ReplyScript(std::vector<std::pair<std::string, Reply>> rules = {}) : rules_(std::move(rules)) {}
  // The responder refers to this script, which must outlive the server.
  ScriptedImapServer::Responder responder();

 private:
  std::vector<std::pair<std::string, Reply>> rules_;
  std::string last_tag_;
};

// Runs make-test-ca into `dir` (ca.pem, server.pem, server.key, …) and returns `dir`.
std::string make_test_ca(const std::string& dir);
// A CA made once per build tree and reused by every test process (RSA key generation is slow):
// <build>/test-certs/<name>, remade when older than a day (the certificates last two).
std::string shared_test_ca(const std::string& name);
// A fresh temporary directory (removed by the caller, e.g. with std::filesystem::remove_all).
std::string make_temp_dir(const std::string& prefix);

}  // namespace vemo::imap::testing
