/*
 * Runs a real Dovecot IMAP server for end-to-end tests by driving a helper shell script, and works
 * directly on its Maildir++ store to seed and inspect mail. start picks a loopback port, builds
 * the script's start command and stores it, so start_again restarts with the same port and
 * settings. stop and the destructor both stop the server, and the destructor also deletes the
 * temporary directory. doveadm, add_message, raw_message and messages all work on one user's
 * mailboxes under dir_, with maildir creating a mailbox's directories on first use.
 */
#include "dovecot_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "scripted_imap_server.hpp"

namespace vemo::mail::testing {
namespace fs = std::filesystem;

namespace {

// VEMO_SOURCE_DIR is a preprocessor macro, so the script is found from the source tree whatever
// the working directory is.
std::string script() { return std::string(VEMO_SOURCE_DIR) + "/apps/mail/tests/e2e/servers/dovecot-test-server"; }

// Wraps s in single quotes for the shell. Each embedded quote becomes '\'' (close the quote, add
// an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void give_to_mail_user(const fs::path& p) {
  // Changing ownership needs root, so other users skip this step; a failing chown is ignored.
  if (::geteuid() != 0) return;
  if (const passwd* pw = ::getpwnam("nobody")) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

std::uint16_t DovecotServer::free_port() {
  // With sin_port zero, bind lets the kernel pick a free loopback port, which getsockname reads
  // back. The socket is closed at once, so the port is only known to be free at that moment.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The returned port has no listener once free_port closes its socket, though another process may
// take it later.
std::uint16_t DovecotServer::closed_port() { return free_port(); }

std::unique_ptr<DovecotServer> DovecotServer::start(std::string user, std::string password, char separator,
                                                    bool modseq, std::string features) {
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  server->dir_ = imap::testing::make_temp_dir("vemo-dovecot");
  std::string certs = imap::testing::shared_test_ca("ca");
  server->ca_file_ = certs + "/ca.pem";
  server->user_ = std::move(user);
  server->password_ = std::move(password);
  // A free port can be taken by someone else before Dovecot binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = free_port();
    // Every argument is shell-quoted, and modseq selects the script's mode word. The full command
    // is kept for start_again.
    server->start_command_ = shell_quote(script()) + " start " + shell_quote(server->dir_) + " " +
                             std::to_string(server->port_) + " " + shell_quote(certs) + " " +
                             shell_quote(server->user_) + " " + shell_quote(server->password_) + " " +
                             shell_quote(std::string(1, separator)) + " " + (modseq ? "standard" : "no-modseq") + " " +
                             shell_quote(features);
    if (std::system(server->start_command_.c_str()) == 0) return server;
  }
  // After five failed attempts the server log is copied into the exception, so the cause shows in
  // the test output.
  std::ifstream log(server->dir_ + "/dovecot.log");
  std::stringstream text;
  text << log.rdbuf();
  throw std::runtime_error("dovecot did not start: " + text.str());
}

// Kicks the user's open sessions before stopping the server; neither command's result is checked.
void DovecotServer::stop() {
  (void)std::system(("doveadm -c " + shell_quote(dir_ + "/dovecot.conf") + " kick " + shell_quote(user_) + " >/dev/null").c_str());
  std::string cmd = shell_quote(script()) + " stop " + shell_quote(dir_);
  (void)std::system(cmd.c_str());
}

void DovecotServer::start_again() {
  // Reuses the stored command, so the server comes back on the same port and directory; throws if
  // the script fails.
  if (std::system(start_command_.c_str()) != 0) throw std::runtime_error("dovecot did not start again");
}

// Puts -u and the quoted user after the verb, before the remaining arguments. For example,
// "mailbox create Work" becomes "doveadm -c <conf> mailbox create -u 'user' Work". A non-empty
// input is written to a file in dir_ and fed on stdin. Returns the exit code, or -1 if the command
// did not exit normally.
int DovecotServer::doveadm(const std::string& command, const std::string& input) const {
  auto space = command.find(' ');
  std::string verb = command.substr(0, space);
  std::string rest = space == std::string::npos ? "" : command.substr(space);
  // Two-word commands ("mailbox update", "flags add") take the user after both words.
  if (verb == "mailbox" || verb == "flags") {
    auto second = rest.find(' ', 1);
    verb += rest.substr(0, second);
    rest = second == std::string::npos ? "" : rest.substr(second);
  }
  std::string cmd = "doveadm -c " + shell_quote(dir_ + "/dovecot.conf") + " " + verb + " -u " + shell_quote(user_) + rest;
  if (!input.empty()) {
    std::string file = dir_ + "/doveadm-input";
    {
      std::ofstream out(file, std::ios::binary);
      out << input;
    }
    cmd += " < " + shell_quote(file);
  }
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DovecotServer::~DovecotServer() {
  std::string cmd = shell_quote(script()) + " stop " + shell_quote(dir_);
  (void)std::system(cmd.c_str());
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string DovecotServer::maildir(const std::string& mailbox) const {
  fs::path root = fs::path(dir_) / "mail" / user_;
  // Maildir++: INBOX is the root, every other mailbox a dot-directory.
  fs::path box = mailbox == "INBOX" ? root : root / ("." + mailbox);
  for (const char* sub : {"cur", "new", "tmp"}) {
    // Directories are created only when missing. Ownership is then reset on the user root, the
    // mailbox and the subdirectory, so a root-run test leaves them usable by nobody.
    if (!fs::exists(box / sub)) {
      fs::create_directories(box / sub);
      give_to_mail_user(root);
      give_to_mail_user(box);
      give_to_mail_user(box / sub);
    }
  }
  return box.string();
}

void DovecotServer::add_message(const std::string& mailbox, const std::string& raw, const std::string& flags) {
  ++sequence_;
  // Maildir keeps the flag letters after ":2," in ASCII order, so "SF" is sorted to "FS" first.
  std::string sorted = flags;
  std::sort(sorted.begin(), sorted.end());
  // Dovecot gives new files UIDs in the order of the time in their names.
  std::string name = std::to_string(1000000000 + sequence_) + ".M" + std::to_string(sequence_) + "P1.vemo-test:2," + sorted;
  // The file is written in tmp and then renamed into cur, so the server never sees a partly
  // written message.
  fs::path tmp = fs::path(maildir(mailbox)) / "tmp" / name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out << raw;
  }
  give_to_mail_user(tmp);
  fs::rename(tmp, fs::path(maildir(mailbox)) / "cur" / name);
}

// Scans cur and new for the file whose header block has a Message-ID or Message-Id line equal to
// message_id. Returns its content with CRLF line ends, or an empty string if no file matches.
std::string DovecotServer::raw_message(const std::string& mailbox, const std::string& message_id) const {
  for (const char* sub : {"cur", "new"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(maildir(mailbox)) / sub)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Dovecot keeps maildir files with LF line ends and serves them with CRLF.
      if (raw.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : raw) {
          if (c == '\n') crlf += '\r';
          crlf += c;
        }
        raw = std::move(crlf);
      }
      const std::string headers = raw.substr(0, raw.find("\r\n\r\n"));
      for (const char* name : {"\r\nMessage-ID: ", "\r\nMessage-Id: "}) {
        // Padding the headers with CRLF on both sides lets the first and last header lines match
        // too.
        if (("\r\n" + headers + "\r\n").find(name + message_id + "\r\n") != std::string::npos) return raw;
      }
    }
  }
  return {};
}

// Lists each file in cur and new, taking the flags from after ":2," and the Message-ID from the
// header lines before the first empty line. Both fields stay empty when absent.
std::vector<StoredMessage> DovecotServer::messages(const std::string& mailbox) const {
  std::vector<StoredMessage> out;
  for (const char* sub : {"cur", "new"}) {
    fs::path dir = fs::path(maildir(mailbox)) / sub;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      StoredMessage m;
      if (auto at = name.find(":2,"); at != std::string::npos) m.flags = name.substr(at + 3);
      std::ifstream in(entry.path(), std::ios::binary);
      std::string line;
      // getline strips only \n, so a CRLF blank line arrives as "\r"; either form ends the header
      // scan.
      while (std::getline(in, line) && line != "\r" && !line.empty()) {
        if (line.rfind("Message-ID:", 0) == 0 || line.rfind("Message-Id:", 0) == 0) {
          // 11 is the length of "Message-ID:", which matches the length of "Message-Id:" as well.
          m.message_id = line.substr(11);
          m.message_id.erase(0, m.message_id.find_first_not_of(' '));
          if (!m.message_id.empty() && m.message_id.back() == '\r') m.message_id.pop_back();
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Builds a minimal plain-text message with CRLF header lines and a fixed sender, recipient and
// date.
std::string make_test_message(const std::string& message_id, const std::string& subject, const std::string& body) {
  return "From: Bob Sender <bob@example.com>\r\n"
         "To: alice@example.com\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: " + message_id + "\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" + body;
}

}  // namespace vemo::mail::testing
