/*
 * Test helpers that run the Python HTTP and SMTP servers as child processes on loopback, plus
 * temporary directories, file access and certificate making. A child writes its port to a file
 * under the server object's dir_; ServerProcess polls that file. The server objects then exchange
 * data with the child only through files in dir_: routes.json in, requests.jsonl and the mail
 * directory out. One CA per test process is made by a script and shared by every TLS server.
 */
#include "test_servers.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared here because POSIX requires no header to declare environ; children get the test's own
// environment.
extern char** environ;

namespace vemo::nettest {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place and creates the directory, so tmpl holds the real
// path afterwards.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vemo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path servers_dir() { return fs::path(VEMO_SOURCE_DIR) / "apps/mail/tests/e2e/servers"; }

namespace {

// posix_spawnp searches PATH for argv[0]; the result is the child's pid, or an exception when the
// spawn call reports an error.
int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A server outliving a crashed test must not hold what the test run holds open (a build lock).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Leaves only stdin, stdout and stderr open in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

// Blocks until the child ends; a child ended by a signal gives -1 rather than an exit code.
int run_command(const std::vector<std::string>& argv) {
  int pid = spawn(argv);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_test_ca(const fs::path& dir) {
  if (run_command({(servers_dir() / "make-test-ca").string(), dir.string()}) != 0)
    throw std::runtime_error("make-test-ca failed");
}

// Function-local statics are built once and thread-safely. The comma expression runs make_test_ca
// while initialising made, so the CA exists before ca is returned; if make_test_ca throws, made
// stays uninitialised and the next call tries again. The directory lives until the process exits.
const fs::path& shared_test_ca() {
  // Key generation is the slow part of starting a server: one CA per test process.
  static TempDir dir;
  static bool made = (make_test_ca(dir / "ca"), true);
  (void)made;
  static fs::path ca = dir / "ca";
  return ca;
}

// Polls every 20 ms for up to 15 s until the port file yields a number. argv[1], the script path,
// names the server in both error messages.
ServerProcess::ServerProcess(std::vector<std::string> argv, const fs::path& port_file) {
  pid_ = spawn(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(port_file);
    if (in >> port_) return;
    int status = 0;
    // WNOHANG checks without blocking whether the child has already ended, so a server that fails
    // at startup is reported at once instead of after 15 s.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited early: " + argv[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not start: " + argv[1]);
}

// A pid of 0 or less means there is no child to stop. The wait reaps the child so no zombie is
// left.
ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// routes.json is written before the spawn, so the server has routes from its first request. With
// tls, the cert and key come from the shared CA, and ca_ names the CA file a client must trust.
HttpServer::HttpServer(bool tls) : tls_(tls) {
  if (tls_) ca_ = shared_test_ca() / "ca.pem";
  set_routes("{}");
  std::vector<std::string> argv = {"/usr/bin/python3", (servers_dir() / "http_server.py").string(),
                                   "--routes", (dir_ / "routes.json").string(),
                                   "--port-file", (dir_ / "port").string(),
                                   "--log", (dir_ / "requests.jsonl").string()};
  if (tls_) {
    argv.insert(argv.end(), {"--cert", (shared_test_ca() / "server.pem").string(), "--key",
                             (shared_test_ca() / "server.key").string()});
  }
  process_ = std::make_unique<ServerProcess>(argv, dir_ / "port");
}

// Written under a temporary name and renamed over routes.json; the rename swaps the file in one
// step, so the server never reads a half-written file.
void HttpServer::set_routes(const std::string& json) {
  write_file(dir_ / "routes.json.tmp", json);
  fs::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

std::string HttpServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(process_->port());
}

// One entry per non-empty line of the server's log; a missing log gives an empty list.
std::vector<std::string> HttpServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Issues a server certificate for `names`, a subjectAltName value, signed by the CA in ca_dir and
// reusing that directory's server.key; certificate and key are written to dir. With expired it was
// valid from three days ago to one day ago, otherwise from one hour ago to one day ahead.
fs::path make_server_certificate(const fs::path& ca_dir, const fs::path& dir, const std::string& names, bool expired) {
  auto read_file_ptr = [](const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return f;
  };
  FILE* f = read_file_ptr(ca_dir / "ca.pem");
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = read_file_ptr(ca_dir / "ca.key");
  EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = read_file_ptr(ca_dir / "server.key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!ca || !ca_key || !key) throw std::runtime_error("cannot load the test CA");

  X509* cert = X509_new();
  // The value 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert, 2);
  // Masked to 31 bits so the serial fits a positive long; taking it from the clock gives
  // certificates made at different times different serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3 * 86400 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -86400 : 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vemo Mail Test Server"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names ca as issuer and cert as subject, which the extensions are built against.
  X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
  // The SAN carries the names a host check matches; CA:FALSE and serverAuth restrict the
  // certificate to a TLS server. X509_add_ext keeps its own copy, so each extension is freed after
  // adding.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names}, std::pair{NID_basic_constraints, std::string("CA:FALSE")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, ca_key, EVP_sha256());

  fs::create_directories(dir);
  FILE* out = std::fopen((dir / "server.pem").c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen((dir / "server.key").c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return dir;
}

SmtpServer::SmtpServer(SmtpServerOptions options) {
  ca_ = shared_test_ca() / "ca.pem";
  fs::path cert_dir = options.cert_dir.empty() ? shared_test_ca() : options.cert_dir;
  fs::create_directories(dir_ / "mail");
  std::vector<std::string> argv = {"/usr/bin/python3", (servers_dir() / "smtp_server.py").string(),
                                   "--mode", options.mode,
                                   "--port-file", (dir_ / "port").string(),
                                   "--maildir", (dir_ / "mail").string(),
                                   "--cert", (cert_dir / "server.pem").string(),
                                   "--key", (cert_dir / "server.key").string(),
                                   "--user", options.user, "--password", options.password,
                                   "--token", options.token, "--mechanisms", options.mechanisms};
  process_ = std::make_unique<ServerProcess>(argv, dir_ / "port");
}

// Reads the pairs 1.eml/1.json, 2.eml/2.json and so on, stopping at the first missing .eml, so a
// gap in the numbering hides later deliveries.
std::vector<SmtpServer::Delivery> SmtpServer::deliveries() const {
  std::vector<Delivery> out;
  for (int n = 1;; ++n) {
    auto eml = dir_ / "mail" / (std::to_string(n) + ".eml");
    if (!fs::exists(eml)) break;
    out.push_back({read_file(eml), read_file(dir_ / "mail" / (std::to_string(n) + ".json"))});
  }
  return out;
}

// Binding to port 0 makes the system pick a free loopback port. The socket is closed before
// returning, so the port is free at that moment but not held.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Listens with a backlog of 4 and never accepts or sends, so connections complete at the TCP level
// but get no data. The port the system picked is read back with getsockname.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

// Binary mode keeps the bytes unchanged; a missing file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates any existing file before writing.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vemo::nettest
