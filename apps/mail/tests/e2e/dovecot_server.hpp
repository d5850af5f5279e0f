// A real Dovecot IMAP server for end-to-end tests and benchmarks: implicit TLS (or STARTTLS) on 127.0.0.1 at a
// free port, a certificate from the shared throw-away test CA, one password user, maildir storage
// in a temporary directory. Started by start(), stopped and removed by the destructor.
//
// Messages can be put straight into the maildir (fast, and in UID order: Dovecot numbers new files
// by the time in their names) and read back from it, so tests see the server's state without
// going through the client under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vemo::mail::testing {

struct StoredMessage {
  std::string message_id;  // the Message-ID header as stored
  std::string flags;       // maildir flag letters: F flagged, R answered, S seen, T deleted
};

class DovecotServer {
 public:
  // Throws std::runtime_error (with Dovecot's log) when the server does not come up.
  // `separator` is the hierarchy delimiter the server lists mailbox names with.
  // `modseq` false: the server announces neither CONDSTORE nor QRESYNC.
  // `features`, comma-separated: "starttls" (plain text on the port, STARTTLS required before
  // login), "no-uidplus" (no UIDPLUS announced), "max-userip=N" (N connections per user at once).
  static std::unique_ptr<DovecotServer> start(std::string user = "alice", std::string password = "s3cret pass",
                                              char separator = '/', bool modseq = true, std::string features = {});
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }  // the CA that signed the server certificate
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& directory() const { return dir_; }

  // Appends a message to a mailbox ("INBOX", "Archive", …) with maildir flag letters; each call
  // gets a higher UID than the ones before in that mailbox. The mailbox is named as it is kept on
  // disk: levels joined by ".", in modified UTF-7 ("Projets.&AMk-t&AOk- 2003"); a missing mailbox is
  // created (but not its parents).
  void add_message(const std::string& mailbox, const std::string& raw, const std::string& flags = "");
  // The messages the server holds in a mailbox now, read from the maildir (unordered).
  std::vector<StoredMessage> messages(const std::string& mailbox) const;
  // The bytes of the message with this Message-ID in a mailbox, with CRLF line ends as IMAP serves
  // them; empty when there is none.
  std::string raw_message(const std::string& mailbox, const std::string& message_id) const;

  // Stops the server, keeping its mail, and ends the sessions still open (they would outlive
  // the server otherwise); start_again() brings it back on the same port.
  void stop();
  void start_again();
  // Runs doveadm against this server's configuration ("mailbox update --uid-validity 9 Archive",
  // "save -m INBOX" …, with " -u <user>" added after the first word); its exit status. `input`
  // goes to its standard input.
  int doveadm(const std::string& command, const std::string& input = {}) const;

  // A port on 127.0.0.1 where nothing listens.
  static std::uint16_t closed_port();
  static std::uint16_t free_port();

 private:
  DovecotServer() = default;
  std::string maildir(const std::string& mailbox) const;

  std::string dir_;
  std::string ca_file_;
  std::string user_;
  std::string password_;
  std::uint16_t port_ = 0;
  std::uint64_t sequence_ = 0;
  std::string start_command_;
};

// A raw RFC 5322 message with the given Message-ID, subject and body (CRLF line ends).
std::string make_test_message(const std::string& message_id, const std::string& subject,
                              const std::string& body = "Hello.\r\n");

}  // namespace vemo::mail::testing
