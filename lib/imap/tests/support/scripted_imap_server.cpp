#include "scripted_imap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef VEMO_SOURCE_DIR
#error "VEMO_SOURCE_DIR must be defined"
#endif

namespace vemo::imap::testing {

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // passed through data(); on success it names the directory just created.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string make_test_ca(const std::string& dir) {
  // Each path is wrapped in single quotes so a path holding spaces reaches the script as one
  // argument.
  std::string cmd = std::string("'") + VEMO_SOURCE_DIR + "/apps/mail/tests/e2e/servers/make-test-ca' '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-ca failed");
  return dir;
}

std::string shared_test_ca(const std::string& name) {
  std::filesystem::path root = std::filesystem::path(VEMO_BINARY_DIR) / "test-certs";
  std::filesystem::create_directories(root);
  // Test processes run in parallel: one makes the CA, the others wait on the lock.
  int lock = ::open((root / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // flock blocks until the process holding the lock closes its descriptor, so the age check and
  // the generation below run in one process at a time.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test CA directory");
  std::filesystem::path dir = root / name;
  std::error_code ec;
  // A missing server.pem sets ec and skips the age check; an existing one written more than 24
  // hours ago makes the whole directory be removed before make_test_ca runs.
  auto written = std::filesystem::last_write_time(dir / "server.pem", ec);
  if (!ec && std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(24))
    std::filesystem::remove_all(dir);
  try {
    make_test_ca(dir.string());
  } catch (...) {
    ::close(lock);
    // The descriptor is closed before rethrowing so the processes waiting on the lock are
    // released.
    throw;
  }
  ::close(lock);
  return dir.string();
}

ScriptedImapServer::Responder ReplyScript::responder() {
  // The lambda captures this, so last_tag_ and rules_ are read and written from the server thread
  // for as long as the server runs.
  return [this](const std::string& tag, const std::string& command) {
    // An empty tag keeps the previous one, so {tag} still names the last tagged command.
    if (!tag.empty()) last_tag_ = tag;
    for (const auto& [prefix, reply] : rules_) {
      // rfind(prefix, 0) == 0 means the command starts with prefix; rules are tried in order and
      // an empty prefix matches every command.
      if (command.rfind(prefix, 0) != 0) continue;
      Reply r = reply;
      // 5 is the length of "{tag}"; each occurrence is replaced, e.g. "{tag} NO no\r\n" after tag
      // A3 becomes "A3 NO no\r\n".
      for (std::size_t at; (at = r.bytes.find("{tag}")) != std::string::npos;) r.bytes.replace(at, 5, last_tag_);
      return r;
    }
    return Reply{last_tag_ + " OK done\r\n"};
  };
}

ScriptedImapServer::ScriptedImapServer(const std::string& cert_dir, std::string greeting, Responder responder,
                                       Transport transport)
    : cert_dir_(cert_dir), greeting_(std::move(greeting)), responder_(std::move(responder)), transport_(transport) {
  // A client that hangs up must not kill the test process through a write to a closed socket.
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after listen_fd_ and port_ are set, because serve() uses them at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  // stopping_ is set before the shutdowns so the loops see it when their blocked call returns.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // client_fd_ is atomic because serve() writes it on the server thread while this runs on the
  // test thread.
  int fd = client_fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Joined before closing listen_fd_ so the thread no longer uses the descriptor.
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedImapServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ScriptedImapServer::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After the destructor's shutdown accept fails and the thread ends; any other failed accept
      // is retried.
      if (stopping_) return;
      continue;
    }
    client_fd_ = fd;
    serve_connection(fd);
    client_fd_ = -1;
    ::close(fd);
  }
}

void ScriptedImapServer::serve_connection(int fd) {
  // The plain-text server sends the greeting, then reads and drops input until the peer closes or
  // the server stops, never answering.
  if (transport_ == Transport::plain_text) {
    ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    char chunk[4096];
    while (!stopping_ && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, (cert_dir_ + "/server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (cert_dir_ + "/server.key").c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = nullptr;
  // Builds the SSL object on the existing socket; true only when the handshake completes.
  const auto start_tls = [&] {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  };
  auto send = [&](const std::string& bytes) {
    // An empty reply sends nothing and counts as sent, so a responder can stay silent.
    if (bytes.empty()) return true;
    if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    // A plain send counts only if every byte went out in one call.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  auto receive = [&](char* into, std::size_t size) -> long {
    if (ssl) return SSL_read(ssl, into, static_cast<int>(size));
    return ::recv(fd, into, size, 0);
  };
  const bool upgrade_later = transport_ == Transport::starttls;
  // In tls mode a failed handshake skips the greeting and the loop; in starttls mode the greeting
  // goes out in plain text.
  if ((upgrade_later || start_tls()) && send(greeting_)) {
    std::string buffer;
    std::string command;     // the command being assembled, literals inlined
    std::size_t literal = 0;  // literal bytes still expected
    char chunk[4096];
    bool open = true;
    while (open && !stopping_) {
      long n = receive(chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        // Literal bytes are taken raw, CRLFs included; when the buffer runs out first the loop
        // waits for more data.
        if (literal > 0) {
          std::size_t take = std::min(literal, buffer.size());
          command.append(buffer, 0, take);
          buffer.erase(0, take);
          literal -= take;
          if (literal > 0) break;
        }
        auto lf = buffer.find("\r\n");
        if (lf == std::string::npos) break;
        std::string line = buffer.substr(0, lf);
        buffer.erase(0, lf + 2);
        command += line;
        // A literal announcement: ask for the bytes, unless it is non-synchronising ({n+}).
        if (!line.empty() && line.back() == '}') {
          auto open_brace = line.rfind('{');
          if (open_brace != std::string::npos) {
            // strtoul stops at '+' or '}', so both {12} and {12+} give 12; e.g. "A1 LOGIN {3}",
            // then "bob pw" records "A1 LOGIN {3}\r\nbob pw".
            literal = std::strtoul(line.c_str() + open_brace + 1, nullptr, 10);
            // The CRLF is kept so the recorded command shows the literal as it was sent.
            command += "\r\n";
            const bool plus = line.size() >= 2 && line[line.size() - 2] == '+';
            if (!plus && !send("+ go ahead\r\n")) open = false;
            continue;
          }
        }
        // The tag is everything before the first space; a command with no space is all tag, with
        // an empty rest.
        auto sp = command.find(' ');
        std::string tag = command.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : command.substr(sp + 1);
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(command);
        }
        command.clear();
        // The responder runs on the server thread, after the command is already visible through
        // commands().
        Reply reply = responder_(tag, rest);
        // reply.close ends the connection only after the reply was sent.
        if (!send(reply.bytes) || reply.close) {
          open = false;
          break;
        }
        // After an OK to STARTTLS the server reads only the TLS handshake: whatever the client
        // sent after the command in plain text is never taken as a command.
        if (upgrade_later && !ssl && rest == "STARTTLS" && reply.bytes.find(tag + " OK") != std::string::npos) {
          buffer.clear();
          if (!start_tls()) {
            open = false;
            break;
          }
        }
      }
    }
  }
  // SSL is freed before its context; the socket itself is closed by serve().
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace vemo::imap::testing
