// The IMAP tasks against the scripted server: exactly which commands go out, and behaviour on
// server faults Dovecot does not produce on demand.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <filesystem>

#include "engine/imap_tasks.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using imap::testing::Reply;
using imap::testing::ReplyScript;
using imap::testing::ScriptedImapServer;

// This greeting advertises MOVE and UIDPLUS, so tasks given it take the MOVE and UID EXPUNGE
// paths; tests that need the fallbacks pass a greeting of their own without them.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] ready\r\n";
// The exact sentence a task reports when the server stops answering; the silent-server test
// compares it word for word.
const std::string kTimedOut = "connection timed out — the server didn't respond";

// Builds one untagged FETCH answer whose sequence number equals the UID and whose body travels as
// a literal counted in bytes, e.g. UID 7 with a 10-byte body gives "* 7 FETCH (UID 7 FLAGS ()
// BODY[] {10}\r\n" then the body and ")\r\n"; callers append the tagged OK themselves.
std::string fetch_response(std::uint32_t uid, const std::string& body) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
}

// Concatenates `line` `times` times; the reserve keeps the very large test strings, such as 20,000
// copies of a range, from being reallocated on each append.
std::string repeated(const std::string& line, std::size_t times) {
  std::string out;
  out.reserve(line.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += line;
  return out;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the TCP handshake, and
class ImapTasksFaults : public ::testing::Test {
 protected:
  // Builds a client TLS context that trusts the shared test CA, which also signs the scripted
  // servers' certificates, so their handshakes verify; a failed ASSERT here ends the test before
  // any case runs.
  void SetUp() override {
    certs_ = imap::testing::shared_test_ca("ca");
    auto config = net::ClientConfig::create({certs_ + "/ca.pem"});
    ASSERT_TRUE(config);
    auto tls = imap_tls_context(*config);
    ASSERT_TRUE(tls);
    // Tasks run on io_'s executor, which run() later drives; tests change limits, timeouts and
    // bounds on ctx_ after this point.
    ctx_ = ImapTaskContext{io_.get_executor(), *tls};
    // The password credential is why every recorded session begins with "A1 LOGIN alice pw".
    credential_ = Credential{Credential::Kind::password, "alice", "pw"};
  }

  // The host is always "localhost", which the certificate-name case relies on to see a name
  // mismatch.
  StoredConfig config_for(const ScriptedImapServer& server) { return config_for(server.port()); }
  // The port-only form serves listeners that are not a ScriptedImapServer, such as the silent one.
  StoredConfig config_for(std::uint16_t port) {
    StoredConfig c;
    c.imap_host = "localhost";
    c.imap_port = port;
    return c;
  }

  // Runs one task coroutine on io_ to completion through run_task and hands back its result, so
  // each test reads like synchronous code.
  template <class T>
  T run(asio::awaitable<T> task) {
    return imap::testing::run_task(io_, std::move(task));
  }

  // A minimal message for the write, move and purge tasks: the Message-ID is what they search the
  // server for, and read and starred decide which flags are added or removed.
  static MailMessage message(std::optional<std::string> id, bool read = false, bool starred = false) {
    MailMessage m;
    m.message_id = std::move(id);
    m.read = read;
    m.starred = starred;
    return m;
  }

  // Directory of the shared test CA; it also serves as the certificate directory of the scripted
  // servers.
  std::string certs_;
  asio::io_context io_;
  ImapTaskContext ctx_;
  Credential credential_;
};

// LOGOUT is the last step after the results are in, so a NO to it, or a hang-up, must not turn a
// finished listing or fetch into a failure.
TEST_F(ImapTasksFaults, RefusedLogoutStillYieldsTheResult) {
  std::string body = "Message-ID: <a@b>\r\nSubject: kept\r\n\r\nhi\r\n";
  // Each rule pairs a command with the reply text sent for it, "{tag}" standing for the command's
  // tag; LOGIN and SELECT have no rule here and must still succeed for the test to pass.
  ReplyScript script{{
      {"LIST", {"* LIST () \"/\" INBOX\r\n* LIST (\\Noselect) \"/\" &AOQ-rger\r\n{tag} OK listed\r\n"}},
      {"UID SEARCH", {"* SEARCH 7\r\n{tag} OK\r\n"}},
      {"UID FETCH", {"* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                     ")\r\n{tag} OK\r\n"}},
      {"LOGOUT", {"{tag} NO not today\r\n"}},
  }};
  // One scripted server serves both the listing and the fetch below, each over its own connection.
  ScriptedImapServer server(certs_, kGreeting, script.responder());
  auto folders = run(list_folders(ctx_, config_for(server), credential_));
  ASSERT_TRUE(folders) << folders.error().message;
  ASSERT_EQ(folders->size(), 2u);  // \Noselect kept, its raw name too
  EXPECT_EQ((*folders)[0].mailbox, "INBOX");
  EXPECT_EQ((*folders)[1].mailbox, "&AOQ-rger");
  // The display name is decoded, while the mailbox field keeps the raw form the task would use in
  // commands.
  EXPECT_EQ((*folders)[1].name, "ärger");
  EXPECT_FALSE((*folders)[1].selectable);

  // The FETCH answer carries \Seen, which is why the fetched message comes back marked read.
  auto messages = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
  ASSERT_TRUE(messages) << messages.error().message;
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].subject, "kept");
  EXPECT_TRUE((*messages)[0].read);

  // A server that just hangs up on LOGOUT does not fail the task either.
  ReplyScript hangup{{{"LOGOUT", {"", true}}}};
  // The true in the reply hangs up after sending its empty text, so the LOGOUT gets no answer at
  // all.
  ScriptedImapServer rude(certs_, kGreeting, hangup.responder());
  EXPECT_TRUE(run(list_folders(ctx_, config_for(rude), credential_)));
}

// Sends 120 UIDs, 1000 to 1119, in shuffled order, plus a second SEARCH line repeating 1119; the
// task must sort them, keep one copy of each and request the top 50, 1119 down to 1070, as a comma
// list in descending order rather than a range.
TEST_F(ImapTasksFaults, FetchAsksForTheHighestFiftyUidsAsAnExplicitList) {
  std::vector<std::uint32_t> uids(120);
  std::iota(uids.begin(), uids.end(), 1000);
  // A fixed seed keeps the shuffled order, and so the test, the same on every run.
  std::shuffle(uids.begin(), uids.end(), std::mt19937(7));
  std::string search = "* SEARCH";
  for (auto u : uids) search += " " + std::to_string(u);
  ReplyScript script{{
      {"UID SEARCH", {search + "\r\n* SEARCH 1119\r\n{tag} OK\r\n"}},
      {"UID FETCH", {fetch_response(1119, "Subject: top\r\n\r\nx\r\n") + "{tag} OK\r\n"}},
  }};
  ScriptedImapServer server(certs_, kGreeting, script.responder());
  // The Starred role selects INBOX and searches FLAGGED, as the recorded commands show; BODY.PEEK
  // keeps the fetch from setting \Seen on the server.
  auto starred = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Starred));
  ASSERT_TRUE(starred) << starred.error().message;
  std::string expected_set;
  // 1119 minus 49 is 1070, so the loop yields exactly 50 numbers, comma-separated with no leading
  // comma.
  for (int u = 1119; u >= 1070; --u) expected_set += (expected_set.empty() ? "" : ",") + std::to_string(u);
  EXPECT_EQ(server.commands(), (std::vector<std::string>{
                                   "A1 LOGIN alice pw",
                                   "A2 SELECT INBOX",
                                   "A3 UID SEARCH FLAGGED",
                                   "A4 UID FETCH " + expected_set + " (UID FLAGS INTERNALDATE BODY.PEEK[])",
                                   "A5 LOGOUT",
                               }));
}

// Each Message-ID goes out as a single IMAP string: double quotes are dropped, a backslash is
// doubled inside the quoted form, and a line break forces a literal; "<x@y>" (5) plus CRLF (2)
// plus "A9 EXPUNGE" (10) gives {17}, so the server records that text as part of A3 and no separate
// A9 command.
TEST_F(ImapTasksFaults, MessageIdIsSentAsOneStringWhateverItContains) {
  struct Case {
    const char* name;
    std::string message_id;
    std::string search;  // the recorded SEARCH command
  };
  std::vector<Case> cases = {
      {"plain", "<abc@example.com>", "A3 UID SEARCH HEADER MESSAGE-ID \"<abc@example.com>\""},
      {"double quotes removed", "<\"odd\"@example.com>", "A3 UID SEARCH HEADER MESSAGE-ID \"<odd@example.com>\""},
      {"backslash escaped", "<a\\b@x>", "A3 UID SEARCH HEADER MESSAGE-ID \"<a\\\\b@x>\""},
      {"line break as literal", "<x@y>\r\nA9 EXPUNGE", "A3 UID SEARCH HEADER MESSAGE-ID {17}\r\n<x@y>\r\nA9 EXPUNGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UID 42 is what every case finds, so the STORE commands that follow target it.
    ReplyScript script{{{"UID SEARCH", {"* SEARCH 42\r\n{tag} OK\r\n"}}}};
    ScriptedImapServer server(certs_, kGreeting, script.responder());
    // With read true and starred false, write_flags adds \Seen and removes \Flagged, sending both
    // changes rather than only the one that differs.
    auto r = run(write_flags(ctx_, config_for(server), credential_, message(c.message_id, true, false)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(server.commands(), (std::vector<std::string>{
                                     "A1 LOGIN alice pw",
                                     "A2 SELECT INBOX",
                                     c.search,
                                     "A4 UID STORE 42 +FLAGS (\\Seen)",
                                     "A5 UID STORE 42 -FLAGS (\\Flagged)",
                                     "A6 LOGOUT",
                                 }));
  }

  // An identifier that cannot travel in IMAP at all is never searched for.
  ReplyScript script;
  // No rules at all: the run should stop before any command a rule would answer.
  ScriptedImapServer server(certs_, kGreeting, script.responder());
  // The explicit length keeps the NUL byte in the string; the pointer-only constructor would stop
  // at it and leave "<a".
  auto r = run(move_message(ctx_, config_for(server), credential_, message(std::string("<a\0b>", 5)), FolderRole::Trash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "message has no Message-ID to locate it on the server");
  // Only LOGIN and SELECT are recorded: no SEARCH and not even a LOGOUT follows the refusal.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"A1 LOGIN alice pw", "A2 SELECT INBOX"}));
}

// When UID EXPUNGE is refused, a plain EXPUNGE would remove every \Deleted message of the folder,
// so the task must fail with its own sentence instead of sending one.
TEST_F(ImapTasksFaults, PurgeNeverFallsBackToAPlainExpunge) {
  ReplyScript script{{
      {"UID SEARCH", {"* SEARCH 5\r\n{tag} OK\r\n"}},
      {"UID EXPUNGE", {"{tag} BAD Unknown command\r\n"}},
  }};
  ScriptedImapServer server(certs_, kGreeting, script.responder());
  auto trashed = message("<t@x>");
  // The message's folder decides which mailbox is selected, here Trash.
  trashed.folder = FolderRole::Trash;
  auto r = run(purge_message(ctx_, config_for(server), credential_, trashed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "server cannot safely expunge this message: UID EXPUNGE failed: Unknown command");
  EXPECT_EQ(server.commands(), (std::vector<std::string>{
                                   "A1 LOGIN alice pw",
                                   "A2 SELECT Trash",
                                   "A3 UID SEARCH HEADER MESSAGE-ID \"<t@x>\"",
                                   "A4 UID STORE 5 +FLAGS.SILENT (\\Deleted)",
                                   "A5 UID EXPUNGE 5",
                               }));
}

// UID EXPUNGE only where the server offers UIDPLUS; without it, a plain EXPUNGE only when no other
// message of the folder is marked \Deleted, and otherwise nothing is marked at all.
TEST_F(ImapTasksFaults, PurgeSendsUidExpungeOnlyWithUidplus) {
  // One purge scenario: the server's greeting, its answer to the \Deleted search, and the exact
  // commands and error expected.
  struct Case {
    const char* name;
    const char* greeting;
    const char* deleted;  // the answer to UID SEARCH DELETED
    std::vector<std::string> commands;
    std::string error;
  };
  const std::vector<std::string> opening = {"A1 LOGIN alice pw", "A2 SELECT Trash",
                                            "A3 UID SEARCH HEADER MESSAGE-ID \"<t@x>\""};
  // Prefixes the three commands every purge sends before the paths diverge.
  auto with = [&](std::vector<std::string> rest) {
    auto all = opening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // With UIDPLUS the DELETED answer is never asked for; without it an empty answer allows a plain
  // EXPUNGE, while a deleted UID 9 stops the task before anything is marked and before LOGOUT.
  const std::vector<Case> cases = {
      {"UIDPLUS", kGreeting, "* SEARCH 9\r\n",
       with({"A4 UID STORE 5 +FLAGS.SILENT (\\Deleted)", "A5 UID EXPUNGE 5", "A6 LOGOUT"}), ""},
      {"no UIDPLUS, nothing else deleted", "* OK [CAPABILITY IMAP4rev1 MOVE] ready\r\n", "* SEARCH\r\n",
       with({"A4 UID SEARCH DELETED", "A5 UID STORE 5 +FLAGS.SILENT (\\Deleted)", "A6 EXPUNGE", "A7 LOGOUT"}), ""},
      {"no UIDPLUS, another message deleted", "* OK [CAPABILITY IMAP4rev1 MOVE] ready\r\n", "* SEARCH 9\r\n",
       with({"A4 UID SEARCH DELETED"}),
       "server cannot safely expunge this message: other messages of the folder are marked deleted and the server "
       "cannot expunge one message alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The DELETED rule is listed ahead of the general UID SEARCH rule, since its command also
    // begins with "UID SEARCH".
    ReplyScript script{{
        {"UID SEARCH DELETED", {std::string(c.deleted) + "{tag} OK\r\n"}},
        {"UID SEARCH", {"* SEARCH 5\r\n{tag} OK\r\n"}},
    }};
    ScriptedImapServer server(certs_, c.greeting, script.responder());
    auto trashed = message("<t@x>");
    trashed.folder = FolderRole::Trash;
    auto r = run(purge_message(ctx_, config_for(server), credential_, trashed));
    // Success is mapped to an empty string, so one comparison checks both the failing and the
    // succeeding cases.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
    EXPECT_EQ(server.commands(), c.commands);
  }
}

// Faults at different stages each surface with their own wording: a SELECT NO keeps the server's
// text and code, a hang-up inside a literal announced as 500 bytes, a FETCH whose BODY[] has no
// string, and a BYE whose text is appended.
TEST_F(ImapTasksFaults, OtherServerErrorsKeepTheClientsWording) {
  struct Case {
    const char* name;
    std::pair<std::string, Reply> rule;
    std::string error;
  };
  std::vector<Case> cases = {
      {"select refused", {"SELECT", {"{tag} NO [NONEXISTENT] Mailbox doesn't exist: Junk\r\n"}},
       "SELECT failed: [NONEXISTENT] Mailbox doesn't exist: Junk"},
      {"disconnect in a literal", {"UID FETCH", {"* 1 FETCH (UID 9 BODY[] {500}\r\nFrom: x\r\n", true}},
       "the server closed the connection"},
      {"malformed fetch", {"UID FETCH", {"* 1 FETCH (UID 9 BODY[] )\r\n{tag} OK\r\n"}},
       "malformed IMAP response: expected a string"},
      {"BYE mid-command", {"UID FETCH", {"* BYE maintenance\r\n", true}}, "the server closed the connection: maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search rule returns UID 9, so each run gets as far as UID FETCH, where most of the
    // faults sit.
    ReplyScript script{{c.rule, {"UID SEARCH", {"* SEARCH 9\r\n{tag} OK\r\n"}}}};
    ScriptedImapServer server(certs_, kGreeting, script.responder());
    auto r = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Junk));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Every case searches UIDs whose highest 50 are 11 to 60, so any message kept outside that range
// means the task accepted data it never asked for.
TEST_F(ImapTasksFaults, WhatAHostileServerSendsForOneFetchIsBounded) {
  std::string search = "* SEARCH";
  for (int uid = 1; uid <= 60; ++uid) search += " " + std::to_string(uid);
  search += "\r\n{tag} OK\r\n";
  // The subject "m<uid>" lets the check at the end recover each kept message's UID.
  auto message = [](std::uint32_t uid, std::size_t padding = 0) {
    return "Message-ID: <" + std::to_string(uid) + "@x>\r\nSubject: m" + std::to_string(uid) + "\r\n\r\n" +
           std::string(padding, 'x') + "\r\n";
  };
  std::string large_search = "* SEARCH";  // 200,000 UIDs, the highest 50 being 11-60 again
  for (int uid = 1; uid <= 60; ++uid) large_search += " " + std::to_string(uid);
  // n % 10 + 1 only yields 1 to 10, so 199,940 extra entries add no UID above 60 and the top 50
  // stay 11 to 60.
  for (int n = 0; n < 199'940; ++n) large_search += " " + std::to_string(n % 10 + 1);
  large_search += "\r\n{tag} OK\r\n";
  std::string unasked;  // 500 answers where 50 were asked for (UIDs 11-60)
  // 500 answers from UID 500 down to 1; only the 50 requested, 11 to 60, may survive.
  for (std::uint32_t uid = 500; uid >= 1; --uid) unasked += fetch_response(uid, message(uid));
  std::string big_search;  // 2 MB of search results
  // 40 lines of 8,000 copies of " 99999" is 40 × 48,000 = 1,920,000 bytes, close to 2 MB and well
  // past the 1 MB bound that case sets.
  for (int line = 0; line < 40; ++line) big_search += "* SEARCH" + repeated(" 99999", 8000) + "\r\n";
  std::string big_bodies;  // five 400 KB messages: more than 1 MB in all, streamed one by one
  // UIDs 60 down to 56, each padded by 409,600 bytes, about 2 MB in all; under a 1 MB command
  // bound this succeeds, so message bodies do not count against that bound.
  for (std::uint32_t uid = 60; uid > 55; --uid) big_bodies += fetch_response(uid, message(uid, 400 * 1024));

  struct Case {
    const char* name;
    std::string search;
    std::string fetch;
    std::size_t max_command_bytes;
    std::string error;          // empty: success with `messages` messages
    std::size_t messages = 0;
  };
  // Byte bounds are in binary megabytes, 1,048,576 bytes each.
  const std::size_t mb = 1024 * 1024;
  // 100,001 EXISTS lines are one past this count, which trips the bound on responses per command.
  const std::string too_many_responses = "the server sent more than 100000 responses to one command";
  std::vector<Case> cases = {
      {"only the requested UIDs are kept", search, unasked + "{tag} OK\r\n", 32 * mb, "", 50},
      {"a large mailbox's search answer on one line", large_search, unasked + "{tag} OK\r\n", 32 * mb, "", 50},
      {"a UID answered again and again counts once", search, repeated(fetch_response(60, message(60)), 300) + "{tag} OK\r\n",
       32 * mb, "", 1},
      {"an endless EXISTS stream", search, repeated("* 1 EXISTS\r\n", 100'001) + "{tag} OK\r\n", 32 * mb, too_many_responses},
      {"search results past the byte bound", big_search + "{tag} OK\r\n", "", 1 * mb,
       "the server sent more than 1 MB of data for one command"},
      {"bodies are streamed, not held", search, big_bodies + "{tag} OK\r\n", 1 * mb, "", 5},
      {"a tagged OK before the data", search, "{tag} OK done\r\n", 32 * mb, "the server did not send the requested messages"},
      {"only answers for other messages", search, fetch_response(70, message(70)) + "{tag} OK\r\n", 32 * mb,
       "the server did not send the requested messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyScript script{{{"UID SEARCH", {c.search}}, {"UID FETCH", {c.fetch}}}};
    ScriptedImapServer server(certs_, kGreeting, script.responder());
    // The limits are reset to their defaults each time so a previous case's bound cannot carry
    // over; only the byte bound is changed per case.
    ctx_.limits = imap::Limits{};
    ctx_.limits.max_command_bytes = c.max_command_bytes;
    auto fetched = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
    if (!c.error.empty()) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->size(), c.messages);
    for (const auto& m : *fetched) {
      // The subject is "m" followed by the UID, so skipping the first character leaves the number.
      int uid = std::stoi(m.subject.substr(1));
      EXPECT_TRUE(uid >= 11 && uid <= 60) << m.subject;
    }
  }
}

// A large message comes in pieces to a file; a server whose pieces never end (more than the size
// it announced) is stopped a piece past that size instead of filling the disk.
TEST_F(ImapTasksFaults, ALargeMessageIsFetchedNoFurtherThanItsAnnouncedSize) {
  // Large messages go through a blob store in a fresh directory, so the files the fetch leaves
  // behind can be counted and removed afterwards.
  const std::filesystem::path dir = imap::testing::make_temp_dir("vemo-endless-message");
  ctx_.blobs = std::make_shared<const qdoc::BlobStore>(dir / "blobs");
  // A message over 100 KB is fetched in 64 KB pieces; the 200,000 bytes announced below put this
  // message on that path.
  ctx_.large_message_bytes = 100 * 1024;
  ctx_.piece_bytes = 64 * 1024;
  int pieces = 0;
  // The server announces RFC822.SIZE 200000 but answers each partial fetch with the full length
  // asked for, so its data never runs short and the message never ends on its own.
  ScriptedImapServer::Responder endless = [&](const std::string& tag, const std::string& command) -> imap::testing::Reply {
    const std::string done = tag + " OK done\r\n";
    if (command.starts_with("UID SEARCH")) return {"* SEARCH 1\r\n" + done};
    if (command.find("RFC822.SIZE") != std::string::npos) return {"* 1 FETCH (UID 1 FLAGS () RFC822.SIZE 200000)\r\n" + done};
    unsigned long long offset = 0, length = 0;
    // sscanf returns 2 only for a partial body fetch whose offset and length both parse, and the
    // reply echoes that offset with a literal of exactly that many bytes.
    if (std::sscanf(command.c_str(), "UID FETCH 1 (UID BODY.PEEK[]<%llu.%llu>)", &offset, &length) == 2) {
      ++pieces;
      return {"* 1 FETCH (UID 1 BODY[]<" + std::to_string(offset) + "> {" + std::to_string(length) + "}\r\n" +
              std::string(length, 'x') + ")\r\n" + done};
    }
    // Every other command, LOGIN, SELECT and LOGOUT among them, just completes.
    return {done};
  };
  ScriptedImapServer server(certs_, kGreeting, endless);
  auto fetched = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "the server sent more of a message than its size; the fetch was stopped");
  // The test expects exactly five partial fetches before the task gives up.
  EXPECT_EQ(pieces, 5);
  std::uintmax_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "blobs" / "incoming")) kept += entry.file_size();
  // At most the announced 200,000 bytes plus two pieces, 200,000 + 131,072 = 331,072 bytes, may
  // remain under incoming.
  EXPECT_LE(kept, 200000u + 2 * 64 * 1024);
  std::filesystem::remove_all(dir);
}

TEST_F(ImapTasksFaults, WhatOneFetchIngestsIsBounded) {
  // Ten messages of 300 KB each, as text or as an attachment; the bound is set to 1 MB.
  const std::string text(300 * 1024, 't');
  std::string encoded;
  // 307,200 / 57 rounds down to 5,389 lines of 76 base64 characters, each decoding to 57 bytes, so
  // the attachment decodes to 307,173 bytes, about 300 KB, as the plain text is.
  for (std::size_t i = 0; i < 300 * 1024 / 57; ++i) encoded += std::string(76, 'Q') + "\r\n";
  auto plain = [&](std::uint32_t uid) {
    return "Message-ID: <" + std::to_string(uid) + "@x>\r\nSubject: m" + std::to_string(uid) + "\r\n\r\n" + text + "\r\n";
  };
  // The same size carried as a base64 attachment, so the bound must count decoded attachments as
  // well as text.
  auto attached = [&](std::uint32_t uid) {
    return "Message-ID: <" + std::to_string(uid) + "@x>\r\nSubject: m" + std::to_string(uid) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           encoded + "--b--\r\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t)> message;
    std::uint32_t count;
    std::string error;  // empty: all of them fetched
  };
  const std::string over = "the newest messages of this folder hold more than 1 MB together; the fetch was stopped";
  std::vector<Case> cases = {
      {"text bodies past the bound", plain, 10, over},
      {"attachments past the bound", attached, 10, over},
      {"within the bound", plain, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string search = "* SEARCH";
    std::string fetch;
    // UIDs 1 to count are searched and answered in full, so only the ingest bound can fail the
    // fetch.
    for (std::uint32_t uid = 1; uid <= c.count; ++uid) {
      search += " " + std::to_string(uid);
      fetch += fetch_response(uid, c.message(uid));
    }
    ReplyScript script{{{"UID SEARCH", {search + "\r\n{tag} OK\r\n"}}, {"UID FETCH", {fetch + "{tag} OK\r\n"}}}};
    ScriptedImapServer server(certs_, kGreeting, script.responder());
    // The bound on what one fetch may take in, distinct from the per-command byte bound of the
    // limits.
    ctx_.max_fetch_bytes = 1024 * 1024;
    auto fetched = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
    if (!c.error.empty()) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().message, c.error);
      // A5 LOGOUT being last means the task read the whole FETCH answer to its tagged OK before
      // stopping, so LOGIN, SELECT, SEARCH, FETCH and LOGOUT stay numbered in sequence.
      EXPECT_EQ(server.commands().back(), "A5 LOGOUT") << "the connection stays in step to the end";
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->size(), c.count);
  }
}

TEST_F(ImapTasksFaults, ASilentServerFailsTheCommandWithTheTimeOutSentence) {
  // All three timeouts are 2 seconds so each silent case ends quickly; every case costs about that
  // long in wall time.
  ctx_.timeouts = imap::Timeouts{std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::seconds(2)};
  struct Case {
    const char* name;
    std::string greeting;
    std::pair<std::string, Reply> rule;
  };
  // An empty greeting means nothing is sent, so the NOOP rule only fills the slot; an empty reply
  // without the hang-up flag keeps the connection open and silent; a literal announced as 500
  // bytes but cut short stalls mid-message.
  std::vector<Case> cases = {
      {"never greets", "", {"NOOP", {""}}},
      {"stops answering after the greeting", kGreeting, {"SELECT", {""}}},
      {"stops in the middle of a message", kGreeting, {"UID FETCH", {"* 1 FETCH (UID 9 BODY[] {500}\r\nFrom: x\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyScript script{{c.rule, {"UID SEARCH", {"* SEARCH 9\r\n{tag} OK\r\n"}}}};
    ScriptedImapServer server(certs_, c.greeting, script.responder());
    auto r = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTimedOut);
  }
  nettest::SilentListener silent;  // the TLS handshake is never answered
  // The listener is reached only by port, since it is no scripted server.
  auto r = run(list_folders(ctx_, config_for(silent.port()), credential_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kTimedOut);
}

TEST_F(ImapTasksFaults, EachTlsFailureHasItsOwnSentence) {
  nettest::TempDir dir;
  // The server certificates are issued by the shared test CA; the true marks the expired one, and
  // the other carries only a name the client does not connect to.
  auto expired = nettest::make_server_certificate(certs_, dir / "expired", "DNS:localhost,IP:127.0.0.1", true);
  auto other_name = nettest::make_server_certificate(certs_, dir / "other", "DNS:mail.other.test", false);
  // A second CA the client's context does not trust signs the certificate of the last case.
  std::string unknown_ca = imap::testing::make_test_ca((dir / "unknown").string());
  struct Case {
    const char* name;
    std::string cert_dir;
    ScriptedImapServer::Transport transport;
    std::string error;
  };
  // Each failure maps to its own sentence, including a server that speaks without TLS at all.
  std::vector<Case> cases = {
      {"plain-text server", certs_, ScriptedImapServer::Transport::plain_text,
       "The server doesn't offer an encrypted connection"},
      {"expired certificate", expired.string(), ScriptedImapServer::Transport::tls, "The server's certificate has expired"},
      {"certificate for another name", other_name.string(), ScriptedImapServer::Transport::tls,
       "The certificate is for a different server name"},
      {"unknown CA", unknown_ca, ScriptedImapServer::Transport::tls,
       "TLS/certificate error — the server's certificate wasn't trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyScript script;
    // A greeting without capabilities, which is never reached in any case, since each one fails
    // during the handshake.
    ScriptedImapServer server(c.cert_dir, "* OK IMAP4rev1 ready\r\n", script.responder(), c.transport);
    auto r = run(list_folders(ctx_, config_for(server), credential_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(server.commands().empty());  // no credential was sent
  }
}

// The move falls back on its server's capabilities: MOVE if offered, otherwise COPY, \Deleted and
// UID EXPUNGE with UIDPLUS, and a plain EXPUNGE only when no other message is marked deleted; a
// greeting without capabilities makes the task ask with CAPABILITY first.
TEST_F(ImapTasksFaults, AServerWithoutMoveGetsCopyDeleteAndExpunge) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string deleted;  // the answer to UID SEARCH DELETED
    std::vector<std::string> commands;
    std::string error;
  };
  const std::vector<std::string> opening = {"A1 LOGIN alice pw", "A2 SELECT INBOX", "A3 UID SEARCH HEADER MESSAGE-ID \"<m@x>\""};
  auto with = [&](std::vector<std::string> rest) {
    auto all = opening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // With UIDPLUS the DELETED search is still sent, and its empty answer, with no SEARCH line, does
  // not stop the move.
  std::vector<Case> cases = {
      {"MOVE offered", kGreeting, "", with({"A4 UID MOVE 8 Archive", "A5 LOGOUT"}), ""},
      {"UIDPLUS only", "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", "",
       with({"A4 UID SEARCH DELETED", "A5 UID COPY 8 Archive", "A6 UID STORE 8 +FLAGS.SILENT (\\Deleted)",
             "A7 UID EXPUNGE 8", "A8 LOGOUT"}),
       ""},
      {"neither: EXPUNGE when nothing else is deleted", "* OK [CAPABILITY IMAP4rev1] ready\r\n", "* SEARCH\r\n",
       with({"A4 UID SEARCH DELETED", "A5 UID COPY 8 Archive", "A6 UID STORE 8 +FLAGS.SILENT (\\Deleted)", "A7 EXPUNGE",
             "A8 LOGOUT"}),
       ""},
      {"neither, and another message is deleted", "* OK [CAPABILITY IMAP4rev1] ready\r\n", "* SEARCH 3\r\n",
       with({"A4 UID SEARCH DELETED"}), "server cannot move this message without removing other deleted messages"},
      {"no capabilities in the greeting", "* OK ready\r\n", "",
       with({"A4 CAPABILITY", "A5 UID MOVE 8 Archive", "A6 LOGOUT"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyScript script{{
        {"UID SEARCH DELETED", {c.deleted + "{tag} OK\r\n"}},
        {"UID SEARCH", {"* SEARCH 8\r\n{tag} OK\r\n"}},
        {"CAPABILITY", {"* CAPABILITY IMAP4rev1 MOVE\r\n{tag} OK\r\n"}},
        {"UID MOVE", {c.greeting == kGreeting || c.greeting == "* OK ready\r\n" ? "{tag} OK\r\n" : "{tag} BAD unknown\r\n"}},
    }};
    ScriptedImapServer server(certs_, c.greeting, script.responder());
    auto r = run(move_message(ctx_, config_for(server), credential_, message("<m@x>"), FolderRole::Archive));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(server.commands(), c.commands);
  }
}

// A server without MOVE whose first EXPUNGE fails: the move is tried again, as a replay is, and the
// target ends with the message once. The server keeps the state of one message in INBOX.
TEST_F(ImapTasksFaults, AMoveRetriedAfterAFailedExpungeCopiesOnce) {
  // Shared between the server's responder and the test body, which reads it after the runs, so
  // each access takes the mutex.
  struct ServerState {
    std::mutex mutex;
    std::string selected;
    bool in_inbox = true;
    bool deleted = false;
    int copies = 0;
    // The first EXPUNGE of any form is refused, and later ones succeed.
    int expunge_failures = 1;
  };
  struct Case {
    const char* name;
    std::string greeting;
    bool deleted_before;  // marked \Deleted by someone else before the first attempt
    int attempts;         // tries until the move succeeds
  };
  std::vector<Case> cases = {
      {"UIDPLUS", "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", false, 2},
      {"neither MOVE nor UIDPLUS", "* OK [CAPABILITY IMAP4rev1] ready\r\n", false, 2},
      {"deleted elsewhere, never copied", "* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerState st;
    st.deleted = c.deleted_before;
    // Models one message, UID 8, in INBOX, and its copy, seen as UID 1, in Archive once a COPY has
    // happened.
    auto responder = [&st](const std::string& tag, const std::string& command) -> Reply {
      std::lock_guard lock(st.mutex);
      const auto starts = [&](std::string_view p) { return command.rfind(p, 0) == 0; };
      const std::string ok = tag + " OK done\r\n";
      if (starts("SELECT ")) {
        // "SELECT " is 7 characters, so the rest of the command is the mailbox name.
        st.selected = command.substr(7);
        return {ok};
      }
      const bool inbox = st.selected == "INBOX";
      // UID 8 counts as deleted only in INBOX, while it is still there and flagged.
      if (starts("UID SEARCH DELETED")) return {std::string(inbox && st.in_inbox && st.deleted ? "* SEARCH 8" : "* SEARCH") + "\r\n" + ok};
      if (starts("UID SEARCH")) {
        // In Archive the search finds the message once it has been copied, which lets a retry see
        // the earlier copy instead of copying again.
        const bool found = inbox ? st.in_inbox : st.copies > 0;
        return {std::string(found ? (inbox ? "* SEARCH 8" : "* SEARCH 1") : "* SEARCH") + "\r\n" + ok};
      }
      if (starts("UID COPY 8 Archive")) {
        ++st.copies;
        return {ok};
      }
      if (starts("UID STORE 8 +FLAGS.SILENT (\\Deleted)")) {
        st.deleted = true;
        return {ok};
      }
      // Plain and UID EXPUNGE share the one failure; afterwards the message leaves INBOX only if
      // it was flagged \Deleted.
      if (starts("UID EXPUNGE 8") || starts("EXPUNGE")) {
        if (st.expunge_failures > 0) {
          --st.expunge_failures;
          return {tag + " NO [UNAVAILABLE] try again later\r\n"};
        }
        if (st.deleted) st.in_inbox = false;
        return {ok};
      }
      return {ok};
    };
    ScriptedImapServer server(certs_, c.greeting, responder);
    int attempts = 0;
    // Starts as a failure so the loop runs at least once; at most three attempts are made.
    Result<void> moved = fail(std::string("not tried"));
    while (!moved && attempts < 3) {
      ++attempts;
      moved = run(move_message(ctx_, config_for(server), credential_, message("<m@x>"), FolderRole::Archive));
    }
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(attempts, c.attempts);
    // The server may still be running, so the state is locked again before it is read.
    std::lock_guard lock(st.mutex);
    EXPECT_FALSE(st.in_inbox);
    EXPECT_EQ(st.copies, 1);
  }
}

// A cache holding UIDs 1-5 of INBOX (UIDVALIDITY 7, UIDNEXT 6, HIGHESTMODSEQ 10), all unread,
// and the resynchronisations of it that hostile or broken answers make.
class CachedResyncFaults : public ImapTasksFaults {
 protected:
  // Stores UIDs 1 to 5 with CachedFolder{7, 6, 10} (UIDVALIDITY, UIDNEXT, HIGHESTMODSEQ per the
  // class comment) and no read flags set, the state every resync case starts from.
  void SetUp() override {
    ImapTasksFaults::SetUp();
    dir_ = imap::testing::make_temp_dir("vemo-resync-faults");
    auto cache = MailCache::open(std::filesystem::path(dir_) / "cache" / "account.sqlite");
    ASSERT_TRUE(cache) << cache.error().message;
    cache_ = *cache;
    std::vector<MailMessage> cached;
    for (std::uint32_t uid = 1; uid <= 5; ++uid) {
      MailMessage m;
      m.uid = uid;
      m.id = id(uid);
      m.subject = "cached " + std::to_string(uid);
      cached.push_back(m);
    }
    ASSERT_TRUE(cache_->update("INBOX", CachedFolder{7, 6, 10}, cached, {}, {}));
  }
  // Releasing the cache before removing its directory closes the database first; the error_code
  // overload keeps a failed removal from throwing.
  void TearDown() override {
    cache_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The Message-ID of cached UID n is "<n@cached>", which the expected vanished and flag lists are
  // built from.
  static MessageId id(std::uint32_t uid) { return message_id_from_header("<" + std::to_string(uid) + "@cached>"); }
  std::size_t cached_count() { return cache_->entries("INBOX")->size(); }

  std::string dir_;
  std::shared_ptr<MailCache> cache_;
};

// The UIDVALIDITY 7 and UIDNEXT 6 match the cache, so only EXISTS and the extra lines, such as
// HIGHESTMODSEQ or VANISHED, vary between cases.
std::string select_reply(std::uint32_t exists, std::string extra = "") {
  return "* " + std::to_string(exists) + " EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 6] n\r\n" + extra +
         "{tag} OK [READ-WRITE] selected\r\n";
}

// A resync checks the server's answers against each other: search or flag data that arrives after
// the tagged completion, is missing while messages exist, or names UID 9 outside the 1:5 asked for
// fails the sync; answers that agree, 4 EXISTS and UIDs 1, 2, 4, 5, yield the expunged UID 3.
TEST_F(CachedResyncFaults, AnswersThatContradictEachOtherFailTheResyncAndKeepTheCache) {
  const std::string condstore = "* OK [CAPABILITY IMAP4rev1 CONDSTORE] ready\r\n";
  const std::string plain = "* OK [CAPABILITY IMAP4rev1] ready\r\n";
  const std::string modseq = "* OK [HIGHESTMODSEQ 11] m\r\n";
  const std::string contradiction = "the server's answers about this folder contradict each other; nothing was changed";
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<std::pair<std::string, Reply>> rules;
    std::string error;                       // empty: success
    std::vector<std::uint32_t> vanished;     // on success
  };
  std::vector<Case> cases = {
      {"CONDSTORE: search completed before its data", condstore,
       {{"SELECT", {select_reply(5, modseq)}}, {"UID SEARCH UID 1:5", {"{tag} OK\r\n* SEARCH 1 2 3 4 5\r\n"}}},
       contradiction, {}},
      {"CONDSTORE: search without data", condstore,
       {{"SELECT", {select_reply(5, modseq)}}, {"UID SEARCH UID 1:5", {"{tag} OK\r\n"}}}, contradiction, {}},
      {"CONDSTORE: stale data of another search", condstore,
       {{"SELECT", {select_reply(5, modseq)}}, {"UID SEARCH UID 1:5", {"* SEARCH 1 2 3 4 5 9\r\n{tag} OK\r\n"}}},
       contradiction, {}},
      {"CONDSTORE: one really expunged", condstore,
       {{"SELECT", {select_reply(4, modseq)}}, {"UID SEARCH UID 1:5", {"* SEARCH 1 2 4 5\r\n{tag} OK\r\n"}}}, "", {3}},
      {"CONDSTORE: all expunged, new mail above", condstore,
       {{"SELECT", {"* 1 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 7] n\r\n" + modseq + "{tag} OK\r\n"}},
        {"UID SEARCH UID 1:5", {"{tag} OK\r\n"}},
        {"UID SEARCH UID 6:*", {"* SEARCH 6\r\n{tag} OK\r\n"}},
        {"UID FETCH 6 ", {fetch_response(6, "Message-ID: <6@x>\r\nSubject: six\r\n\r\nx\r\n") + "{tag} OK\r\n"}}},
       "", {1, 2, 3, 4, 5}},
      {"no modseq: flags completed before their data", plain,
       {{"SELECT", {select_reply(5)}},
        {"UID FETCH", {"{tag} OK\r\n"}},
        {"UID SEARCH UID 1:5", {"* SEARCH 1 2 3 4 5\r\n{tag} OK\r\n"}}},
       contradiction, {}},
      {"no modseq: the mailbox was really emptied", plain,
       {{"SELECT", {select_reply(0)}}, {"UID FETCH", {"{tag} OK\r\n"}}}, "", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the fixture gives each case a fresh cache at 7, 6, 10, and also a fresh ctx_.
    TearDown();
    SetUp();
    ReplyScript script{c.rules};
    ScriptedImapServer server(certs_, c.greeting, script.responder());
    auto synced = run(sync_folder(ctx_, config_for(server), credential_, FolderRole::Inbox, "", cache_));
    if (!c.error.empty()) {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().message, c.error);
      EXPECT_EQ(cached_count(), 5u);
      // The folder state is unchanged, so the next sync repeats the full check rather than
      // starting from 11.
      EXPECT_EQ(cache_->folder("INBOX"), (CachedFolder{7, 6, 10})) << "the folder is not taken as up to date";
    } else {
      ASSERT_TRUE(synced) << synced.error().message;
      std::vector<MessageId> expected;
      for (auto uid : c.vanished) expected.push_back(id(uid));
      EXPECT_EQ(synced->vanished, expected);
    }
  }
}

// SELECT announces 3 messages, and each search answer falls short of them: data after the
// completion, no data, or a single UID; the fetch, the older-mail fetch and a first sync into an
// empty cache must all refuse instead of showing an incomplete folder.
TEST_F(ImapTasksFaults, ASearchThatLostItsAnswerFailsEveryFetch) {
  const std::string contradiction = "the server's answers about this folder contradict each other; nothing was changed";
  for (const char* search : {"{tag} OK\r\n* SEARCH 1 2 3\r\n", "{tag} OK\r\n", "* SEARCH 3\r\n{tag} OK\r\n"}) {
    SCOPED_TRACE(search);
    ReplyScript script{{{"SELECT", {select_reply(3)}}, {"UID SEARCH", {search}}}};
    ScriptedImapServer server(certs_, kGreeting, script.responder());
    auto fetched = run(fetch_folder(ctx_, config_for(server), credential_, FolderRole::Inbox));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, contradiction);
    auto older = run(fetch_older(ctx_, config_for(server), credential_, FolderRole::Inbox, "", 0, nullptr));
    ASSERT_FALSE(older) << "older mail would end too soon";
    EXPECT_EQ(older.error().message, contradiction);

    auto dir = imap::testing::make_temp_dir("vemo-first-sync");
    {
      // The cache lives in this block so it is closed before its directory is removed.
      auto cache = MailCache::open(std::filesystem::path(dir) / "account.sqlite");
      ASSERT_TRUE(cache);
      auto synced = run(sync_folder(ctx_, config_for(server), credential_, FolderRole::Inbox, "", *cache));
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().message, contradiction);
      // No folder record is written, so a later sync starts over from nothing.
      EXPECT_FALSE((*cache)->folder("INBOX")) << "the folder is not taken as up to date";
    }
    std::filesystem::remove_all(dir);
  }
}

// Flag answers for UIDs never asked about are dropped, and past the bound the resync fails.
TEST_F(CachedResyncFaults, FlagAnswersAreBoundedByWhatWasAsked) {
  const std::string condstore = "* OK [CAPABILITY IMAP4rev1 CONDSTORE] ready\r\n";
  const std::string modseq = "* OK [HIGHESTMODSEQ 11] m\r\n";
  // 400 FLAGS answers for UIDs 1000 to 1399, none of which is in the 1:5 asked for.
  std::string unasked;
  for (int uid = 1000; uid < 1400; ++uid)
    unasked += "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) MODSEQ (11))\r\n";
  std::string huge;
  // Each line holds 12,000 copies of "\Seen ", 72,000 bytes; 40 lines are about 2.9 MB, past the 1
  // MB bound set below.
  for (int uid = 1000; uid < 1040; ++uid)
    huge += "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (" + repeated("\\Seen ", 12'000) + "\\Seen) MODSEQ (11))\r\n";
  struct Case {
    const char* name;
    std::string flags;
    std::string error;
  };
  std::vector<Case> cases = {
      {"unrequested UIDs dropped", unasked + "* 2 FETCH (UID 2 FLAGS (\\Flagged) MODSEQ (11))\r\n{tag} OK\r\n", ""},
      {"past the bound", huge + "{tag} OK\r\n", "the server sent more than 1 MB of data for one command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ReplyScript script{{{"SELECT", {select_reply(5, modseq)}},
                        {"UID FETCH 1:5", {c.flags}},
                        {"UID SEARCH UID 1:5", {"* SEARCH 1 2 3 4 5\r\n{tag} OK\r\n"}}}};
    ScriptedImapServer server(certs_, condstore, script.responder());
    // Set after SetUp because SetUp rebuilds ctx_.
    ctx_.limits.max_command_bytes = 1024 * 1024;
    auto synced = run(sync_folder(ctx_, config_for(server), credential_, FolderRole::Inbox, "", cache_));
    if (!c.error.empty()) {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().message, c.error);
      EXPECT_EQ(cache_->folder("INBOX"), (CachedFolder{7, 6, 10}));
    } else {
      ASSERT_TRUE(synced) << synced.error().message;
      // Only UID 2 reports a change, \Flagged, seen as starred; the foreign UIDs leave no entries.
      ASSERT_EQ(synced->flags.size(), 1u);
      EXPECT_EQ(synced->flags[0].id, id(2));
      EXPECT_TRUE(synced->flags[0].starred);
      // Success stores the HIGHESTMODSEQ 11 from SELECT, while failure leaves 10.
      EXPECT_EQ(cache_->folder("INBOX"), (CachedFolder{7, 6, 11}));
    }
  }
}

// VANISHED (EARLIER) made of many overlapping, repeated and out-of-order ranges removes exactly the
// cached UIDs they cover.
TEST_F(CachedResyncFaults, VanishedRangesAreAppliedAsOneSet) {
  // QRESYNC is enabled first, so the SELECT answer can carry VANISHED (EARLIER) for the cached
  // UIDs.
  const std::string qresync = "* OK [CAPABILITY IMAP4rev1 CONDSTORE QRESYNC] ready\r\n";
  struct Case {
    const char* name;
    std::string vanished;
    std::vector<std::uint32_t> gone;
  };
  // 20,000 copies of "1:9999," are 140,000 bytes covering the same UIDs; their union with 1:2 is
  // all of 1 to 5, and 4,000,000,000 still fits a 32-bit UID while covering nothing cached.
  std::vector<Case> cases = {
      {"repeated wide ranges", "* VANISHED (EARLIER) " + repeated("1:9999,", 20'000) + "1:2\r\n", {1, 2, 3, 4, 5}},
      {"overlapping, unordered", "* VANISHED (EARLIER) 5,2:3,3:3,100:200,2\r\n", {2, 3, 5}},
      {"touching ranges", "* VANISHED (EARLIER) 4:4,1:1,2:2\r\n", {1, 2, 4}},
      {"outside the cache", "* VANISHED (EARLIER) 6:4000000000\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ReplyScript script{{{"ENABLE", {"* ENABLED QRESYNC\r\n{tag} OK\r\n"}},
                        {"SELECT", {select_reply(5, c.vanished + "* OK [HIGHESTMODSEQ 12] m\r\n")}}}};
    ScriptedImapServer server(certs_, qresync, script.responder());
    auto synced = run(sync_folder(ctx_, config_for(server), credential_, FolderRole::Inbox, "", cache_));
    ASSERT_TRUE(synced) << synced.error().message;
    std::vector<MessageId> expected;
    for (auto uid : c.gone) expected.push_back(id(uid));
    // Gone UIDs come back once each in ascending order, whatever the order and repetition of the
    // ranges.
    EXPECT_EQ(synced->vanished, expected);
    // The cache shrinks by exactly the UIDs covered, e.g. 5 − 3 = 2 entries left in the
    // overlapping case.
    EXPECT_EQ(cached_count(), 5u - c.gone.size());
  }
}

}  // namespace
}  // namespace vemo::mail
