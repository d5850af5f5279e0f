// Test support: temporary directories, the throw-away CA, and loopback server processes (the Python
// HTTP and SMTP servers in apps/mail/tests/e2e/servers) started and stopped by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vemo::nettest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path servers_dir();  // apps/mail/tests/e2e/servers in the source tree

// Makes (once per directory) ca.pem, server.pem, server.key for 127.0.0.1 and localhost.
void make_test_ca(const std::filesystem::path& dir);

// The CA (ca.pem, server.pem, server.key) shared by every server of this test process.
const std::filesystem::path& shared_test_ca();

// A server certificate for the key in `ca_dir` (server.key), signed by its CA (ca.pem, ca.key), for
// the subject alternative names `names` (OpenSSL's form, "DNS:other.test,IP:10.0.0.1"), either
// valid now or expired since yesterday. Writes server.pem and server.key into `dir`; returns `dir`.
std::filesystem::path make_server_certificate(const std::filesystem::path& ca_dir, const std::filesystem::path& dir,
                                              const std::string& names, bool expired);

// Runs a command without a shell and waits; the exit status.
int run_command(const std::vector<std::string>& argv);

// A server process that writes its port to `port_file` once it listens. Killed on destruction.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::filesystem::path& port_file);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// The loopback HTTP(S) server with routes read from a JSON file on every request.
class HttpServer {
 public:
  explicit HttpServer(bool tls = true);
  // Replaces the route table: JSON object path → {"status","body","content_type","delay"}.
  void set_routes(const std::string& json);
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  // One JSON object per received request, in order.
  std::vector<std::string> requests() const;
  const std::filesystem::path& ca_file() const { return ca_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_;
  bool tls_;
  std::unique_ptr<ServerProcess> process_;
};

// The aiosmtpd submission server. Mode "implicit" (TLS from the first byte), "starttls" (required
// before AUTH) or "plain" (no TLS offered). Each delivered message is kept in maildir().
struct SmtpServerOptions {
  std::string mode = "starttls";
  std::string user = "alice";
  std::string password = "correct horse";
  std::string token = "ya29.token";
  std::string mechanisms = "LOGIN,PLAIN,XOAUTH2";
  std::filesystem::path cert_dir;  // server.pem and server.key; empty: the shared CA's
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {});
  int port() const { return process_->port(); }
  const std::filesystem::path& ca_file() const { return ca_; }
  struct Delivery {
    std::string bytes;
    std::string envelope_json;  // {"mail_from", "rcpt_tos", "login"}
  };
  std::vector<Delivery> deliveries() const;  // in arrival order

 private:
  TempDir dir_;
  std::filesystem::path ca_;
  std::unique_ptr<ServerProcess> process_;
};

// A port on 127.0.0.1 where nothing listens (bound and released).
int unused_port();

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the handshake, and then
// nothing is ever said (a server stuck before its greeting).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace vemo::nettest
