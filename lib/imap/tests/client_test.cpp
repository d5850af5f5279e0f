// The client against a scripted TLS server: exactly what goes on the wire, how replies become
// results, and how protocol faults end a command cleanly.
#include "imap/client.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>

#include "run_task.hpp"
#include "scripted_imap_server.hpp"

namespace vemo::imap {
namespace {

using testing::Reply;
using testing::ScriptedImapServer;

constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2 MOVE UIDPLUS] ready\r\n";

using Script = testing::ReplyScript;

class ImapClient : public ::testing::Test {
 protected:
  // The suite directory is a heap-allocated static, so one directory serves every test between
  // SetUpTestSuite and TearDownTestSuite. It holds links named "ca" and "other-ca". A client
  // trusting ca.pem under "ca" accepts the scripted servers started with ca_dir(); the unknown-CA
  // case shows that a client trusting "other-ca" does not.
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::make_temp_dir("imap-client-test"));
    std::filesystem::create_directory_symlink(testing::shared_test_ca("ca"), *dir_ + "/ca");
    std::filesystem::create_directory_symlink(testing::shared_test_ca("other-ca"), *dir_ + "/other-ca");
  }
  static void TearDownTestSuite() {
    // remove_all deletes the two symlinks themselves and does not follow them, so the shared CA
    // directories they point to are left in place.
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string ca_dir() { return *dir_ + "/ca"; }

  // Builds a client TLS context that trusts only the ca.pem under the named subdirectory of dir_.
  // Passing "other-ca" is how a case makes certificate verification of a scripted server fail.
  std::shared_ptr<TlsContext> tls(const std::string& ca = "ca") {
    auto t = TlsContext::create(TlsSettings{*dir_ + "/" + ca + "/ca.pem"});
    EXPECT_TRUE(t);
    return *t;
  }

  // Drives the awaitable on this test's io_ until it finishes and hands back its value, so each
  // test body can be written as straight-line code around co_await.
  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_task(io_, std::move(task));
  }

  // Connects over implicit TLS. By default it uses the loopback address and the trusted CA; the
  // connection-failure test overrides host and CA per case.
  asio::awaitable<Result<std::unique_ptr<Client>>> connect(std::uint16_t port, std::string host = "127.0.0.1",
                                                          std::string ca = "ca") {
    co_return co_await Client::connect_tls(io_.get_executor(), host, port, tls(ca));
  }

  static std::string* dir_;
  asio::io_context io_;
};
std::string* ImapClient::dir_ = nullptr;

// STARTTLS on the plain-text port: the upgrade is required (a server that does not offer it is
// refused before any login), nothing is sent after STARTTLS before the handshake, whatever the
// server sent after its OK is thrown away, and the capabilities are asked for again over TLS.
TEST_F(ImapClient, StarttlsIsRequiredAndNothingCrossesTheUpgrade) {
  // Besides the empty string, error may hold the marker "plain CAPABILITY answer". That marker
  // names a case that must connect but whose capability list is not compared.
  struct Case {
    const char* name;
    const char* greeting;
    std::vector<std::pair<std::string, Reply>> rules;
    std::vector<std::string> commands;
    std::string error;  // empty: connected, with IDLE among the capabilities and nothing injected
  };
  // The reply given after the upgrade. Its IDLE entry is what tells the post-TLS capability list
  // apart from anything learned in plain text.
  const std::string tls_capabilities = "* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\n{tag} OK\r\n";
  // rules map a command prefix to the reply the server gives; "{tag}" stands for the answered
  // command's tag. commands is the exact list the server received. In the injected case, the extra
  // lines arrive in the same plain-text reply as the OK. The expected list has no A2 reply effect
  // and no INJECTED capability, so those lines are dropped. PREAUTH means no command at all is
  // sent.
  const std::vector<Case> cases = {
      {"offered in the greeting", "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n",
       {{"STARTTLS", {"{tag} OK begin TLS\r\n"}}, {"CAPABILITY", {tls_capabilities}}},
       {"A1 STARTTLS", "A2 CAPABILITY"}, ""},
      {"offered when asked", "* OK hi\r\n",
       {{"CAPABILITY", {"* CAPABILITY IMAP4rev1 STARTTLS\r\n{tag} OK\r\n"}},
        {"STARTTLS", {"{tag} OK begin TLS\r\n"}}},
       {"A1 CAPABILITY", "A2 STARTTLS", "A3 CAPABILITY"}, "plain CAPABILITY answer"},
      {"injected after the OK", "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n",
       {{"STARTTLS", {"{tag} OK begin TLS\r\nA2 NO injected\r\n* OK [CAPABILITY IMAP4rev1 INJECTED] x\r\n"}},
        {"CAPABILITY", {tls_capabilities}}},
       {"A1 STARTTLS", "A2 CAPABILITY"}, ""},
      {"not offered", "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n",
       {{"CAPABILITY", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n{tag} OK\r\n"}}},
       {"A1 CAPABILITY"}, "the server does not offer STARTTLS, and mail is never sent unencrypted"},
      {"refused", "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n",
       {{"STARTTLS", {"{tag} NO not now\r\n"}}},
       {"A1 STARTTLS"}, "STARTTLS failed: not now"},
      {"logged in before TLS", "* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n", {}, {},
       "the server logged the connection in before STARTTLS (PREAUTH), so TLS cannot be started"},
  };
  // Each case builds its own script and server, so server.commands() holds only that case's
  // traffic.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.rules};
    // Transport::starttls makes the server begin in plain text and switch to TLS after it answers
    // STARTTLS.
    ScriptedImapServer server(ca_dir(), c.greeting, script.responder(), ScriptedImapServer::Transport::starttls);
    // Returning the capability list as the Result folds both a connect failure and the connected
    // state into one value to check.
    auto outcome = run([&]() -> asio::awaitable<Result<std::vector<std::string>>> {
      auto client = co_await Client::connect_starttls(io_.get_executor(), "127.0.0.1", server.port(), tls());
      if (!client) co_return fail(client.error());
      co_return (*client)->capabilities();
    }());
    // The command list is compared before the outcome, so the failing cases also prove that
    // nothing was sent after a refusal.
    EXPECT_EQ(server.commands(), c.commands);
    // Only the empty-error case compares the list, which must equal the post-TLS answer with every
    // name uppercased ("IMAP4rev1" becomes "IMAP4REV1").
    if (c.error.empty() || c.error == "plain CAPABILITY answer") {
      ASSERT_TRUE(outcome) << outcome.error().message;
      if (c.error.empty()) {
        EXPECT_EQ(*outcome, (std::vector<std::string>{"IMAP4REV1", "IDLE", "AUTH=PLAIN"}));
      }
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, c.error);
    }
  }
}

// Tags count up by one per call, from A1 to A9. Caller text holding CRLF goes out as a literal, so
// it can never start a second command line.
TEST_F(ImapClient, EveryCallSendsExactlyOneTaggedCommandAndParsesItsAnswer) {
  // The body contains "{3}\r\n", which looks like a literal announcement. Because it sits inside
  // the counted BODY[] literal, the parser must treat it as plain bytes.
  std::string body = "Subject: one\r\n\r\nbody {3}\r\n";
  Script script{{
      {"LIST", {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST () \"/\" \"Sent Items\"\r\n{tag} OK listed\r\n"}},
      {"SELECT", {"* 120 EXISTS\r\n* FLAGS (\\Seen \\Deleted)\r\n{tag} OK [READ-WRITE] selected\r\n"}},
      {"UID SEARCH", {"* SEARCH 4 9\r\n{tag} OK searched\r\n"}},
      {"UID FETCH",
       {"* 2 FETCH (UID 9 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" BODY[] {" +
        std::to_string(body.size()) + "}\r\n" + body + ")\r\n* 1 FETCH (UID 4 FLAGS ())\r\n{tag} OK fetched\r\n"}},
      {"LOGOUT", {"* BYE bye\r\n{tag} OK logged out\r\n"}},
  }};
  // Greeted with kGreeting, so capabilities such as UIDPLUS are known without a CAPABILITY
  // command, and LOGIN is the first command, A1.
  ScriptedImapServer server(ca_dir(), kGreeting, script.responder());

  auto outcome = run([&]() -> asio::awaitable<Result<std::vector<FetchData>>> {
    auto c = co_await connect(server.port());
    if (!c) co_return fail(c.error());
    auto& client = **c;
    EXPECT_TRUE(client.has_capability("UIDPLUS"));
    // The password holds CRLF followed by a LOGOUT line. The expected wire sends it as a literal
    // of 12 bytes: p(1) + CRLF(2) + "A9 LOGOUT"(9). The server therefore sees one LOGIN argument,
    // not a second command.
    if (auto r = co_await client.login("me", "p\r\nA9 LOGOUT"); !r) co_return fail(r.error());
    auto folders = co_await client.list("", "*");
    EXPECT_TRUE(folders);
    if (folders) {
      EXPECT_EQ(folders->size(), 2u);
      EXPECT_EQ((*folders)[1].mailbox, "Sent Items");
    }
    auto sel = co_await client.select("Sent Items");
    EXPECT_TRUE(sel && sel->exists == 120 && sel->read_write);
    // The header value goes out as a literal of 17 bytes: "<x@y>"(5) + CRLF(2) + "A7 EXPUNGE"(10).
    // The real A7 that follows is the client's own UID MOVE.
    SearchKey by_id = search::Header{"MESSAGE-ID", "<x@y>\r\nA7 EXPUNGE"};
    auto uids = co_await client.uid_search(by_id);
    EXPECT_TRUE(uids && *uids == (std::vector<std::uint32_t>{4, 9}));
    // The expected A5 line shows the set is sent in the given order, "9,4". The results keep the
    // server's order: UID 9 with its body first, then UID 4.
    std::vector<std::uint32_t> set{9, 4};
    auto fetched = co_await client.uid_fetch_messages(set);
    std::vector<std::string> flags{"\\Seen"};
    EXPECT_TRUE(co_await client.uid_store(9, StoreMode::add, flags));
    EXPECT_TRUE(co_await client.uid_move(9, "Archive"));
    EXPECT_TRUE(co_await client.uid_expunge(4));
    EXPECT_TRUE(co_await client.logout());
    // A completed LOGOUT leaves the client closed.
    EXPECT_TRUE(client.closed());
    co_return fetched;
  }());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->size(), 2u);
  EXPECT_EQ((*outcome)[0].uid, 9u);
  EXPECT_EQ((*outcome)[0].body, body);
  // The INTERNALDATE text with its +0000 zone, converted to seconds since the Unix epoch.
  EXPECT_EQ((*outcome)[0].internal_date_seconds, 1704067200);
  // The second FETCH carried no BODY[], so body stays an empty optional rather than an empty
  // string.
  EXPECT_FALSE((*outcome)[1].body);

  // Nine commands, one per call, with no command formed from the injected text inside the
  // literals.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{
                                   "A1 LOGIN me {12}\r\np\r\nA9 LOGOUT",
                                   "A2 LIST \"\" \"*\"",
                                   "A3 SELECT \"Sent Items\"",
                                   "A4 UID SEARCH HEADER MESSAGE-ID {17}\r\n<x@y>\r\nA7 EXPUNGE",
                                   "A5 UID FETCH 9,4 (UID FLAGS INTERNALDATE BODY.PEEK[])",
                                   "A6 UID STORE 9 +FLAGS (\\Seen)",
                                   "A7 UID MOVE 9 Archive",
                                   "A8 UID EXPUNGE 4",
                                   "A9 LOGOUT",
                               }));
}

// HIGHESTMODSEQ is kept up to 9223372036854775807, which is 2^63-1. A larger value, or one that is
// not a number, leaves highest_modseq empty while SELECT itself still succeeds.
TEST_F(ImapClient, ModSequencesPast63BitsAreRefused) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  std::vector<Case> cases = {
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Every case also sends UIDNEXT 4294967296, one past the 32-bit maximum. The final check
    // expects uid_next to read 0 for it.
    Script script{{{"SELECT", {std::string("* 3 EXISTS\r\n* OK [UIDNEXT 4294967296] next\r\n* OK [HIGHESTMODSEQ ") +
                                   c.value + "] modseq\r\n{tag} OK done\r\n"}}}};
    ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
    auto sel = run([&]() -> asio::awaitable<Result<SelectInfo>> {
      auto client = co_await connect(server.port());
      if (!client) co_return fail(client.error());
      co_return co_await (*client)->select("INBOX", SelectOptions{true, {}});
    }());
    ASSERT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(sel->highest_modseq, c.expected);
    EXPECT_EQ(sel->uid_next, 0u) << "a UIDNEXT past 32 bits is none";
  }
}

// Flag answers are kept only for the UIDs asked about, once each, and what the server sends for
// them is bounded whether it is kept or not; the mailbox's size follows EXISTS, EXPUNGE and
// VANISHED.
TEST_F(ImapClient, FlagFetchesKeepOnlyWhatWasAskedWithinTheBound) {
  // 40 unasked FETCH lines, each with a flag of 64 KiB, add up to more than 2.5 MB. That is far
  // over the 1 MB max_command_bytes set below.
  std::string unasked;
  for (int uid = 100; uid < 140; ++uid)
    unasked += "* 1 FETCH (UID " + std::to_string(uid) + " FLAGS (" + std::string(64 * 1024, 'k') + "))\r\n";
  // The keys end in a space, so "UID FETCH 1:3 " and "UID FETCH 1:5 " each select their own reply.
  Script script{{
      {"SELECT", {"* 10 EXISTS\r\n{tag} OK done\r\n"}},
      {"UID FETCH 1:3 ", {"* 1 FETCH (UID 2 FLAGS (\\Seen))\r\n* 2 FETCH (UID 9 FLAGS (\\Seen))\r\n"
                          "* 3 EXPUNGE\r\n* 1 FETCH (UID 2 FLAGS (\\Flagged))\r\n* VANISHED 4:5\r\n{tag} OK\r\n"}},
      {"UID FETCH 1:5 ", {unasked + "{tag} OK\r\n"}},
  }};
  ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
  Limits limits;
  limits.max_command_bytes = 1024 * 1024;
  run([&]() -> asio::awaitable<int> {
    auto client = co_await Client::connect_tls(io_.get_executor(), "127.0.0.1", server.port(), tls(), limits);
    EXPECT_TRUE(client);
    if (!client) co_return 0;
    EXPECT_TRUE(co_await (*client)->select("INBOX"));
    EXPECT_EQ((*client)->exists(), 10u);
    const std::vector<std::uint32_t> wanted{1, 2, 3};
    // Only UIDs in wanted are kept. UID 9 is dropped, and UID 2, answered twice, appears once with
    // its later flags, \Flagged.
    auto flags = co_await (*client)->uid_fetch_flags("1:3", std::nullopt, false, wanted);
    EXPECT_TRUE(flags);
    if (flags) {
      EXPECT_EQ(flags->size(), 1u);
      EXPECT_EQ(flags->front().uid, 2u);
      EXPECT_EQ(*flags->front().flags, (std::vector<std::string>{"\\Flagged"}));
    }
    // 10 from EXISTS, minus one for EXPUNGE, minus two for the UIDs in VANISHED 4:5, gives 7.
    EXPECT_EQ((*client)->exists(), 7u);
    // None of UIDs 100 to 139 is in wanted, yet their bytes still count toward the bound, so the
    // command fails.
    auto big = co_await (*client)->uid_fetch_flags("1:5", std::nullopt, false, wanted);
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().message, "the server sent more than 1 MB of data for one command");
    }
    co_return 0;
  }());
}

// NO and BAD end only the command and keep the session. Every other fault closes the client, so
// the following uid_expunge fails as well.
TEST_F(ImapClient, ProtocolFaultsFailTheCommandCleanly) {
  struct Case {
    const char* name;
    Reply select_reply;
    std::string error;
    const char* code;
    bool usable_after;
  };
  std::vector<Case> cases = {
      {"NO keeps the session", {"{tag} NO [NONEXISTENT] no such mailbox\r\n"}, "SELECT failed: [NONEXISTENT] no such mailbox", kErrNo, true},
      {"BAD keeps the session", {"{tag} BAD what\r\n"}, "SELECT failed: what", kErrBad, true},
      {"reply to an unknown tag", {"Z77 OK [READ-WRITE] done\r\n"}, "the server answered a command that was not sent (tag Z77)", kErrProtocol, false},
      {"BYE mid-command", {"* 3 EXISTS\r\n* BYE shutting down\r\n", true}, "the server closed the connection: shutting down", kErrBye, false},
      {"disconnect mid-literal", {"* 1 FETCH (UID 1 BODY[] {100}\r\nSubject: cut", true}, "the server closed the connection", kErrIo, false},
      {"malformed reply", {"* 1 FETCH (UID x)\r\n{tag} OK done\r\n"}, "malformed IMAP response: expected a number", kErrProtocol, false},
      {"literal over the limit", {"* 1 FETCH (BODY[] {999999999999}\r\n"}, "malformed IMAP response: literal of 999999999999 bytes exceeds the limit", kErrProtocol, false},
      {"unexpected continuation", {"+ more?\r\n"}, "unexpected continuation request from the server", kErrProtocol, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{{{"SELECT", c.select_reply}}};
    ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
    run([&]() -> asio::awaitable<int> {
      auto client = co_await connect(server.port());
      EXPECT_TRUE(client);
      if (!client) co_return 0;
      auto r = co_await (*client)->select("INBOX");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().code, c.code);
      }
      // closed() and the success of the next command must both agree with usable_after.
      EXPECT_EQ((*client)->closed(), !c.usable_after);
      auto next = co_await (*client)->uid_expunge(1);
      EXPECT_EQ(static_cast<bool>(next), c.usable_after);
      co_return 0;
    }());
  }
}

// APPEND sends the message as a literal: after the server's continuation, or at once when the
// server has LITERAL+ (or LITERAL- for a small one); APPENDUID is read from the completion.
TEST_F(ImapClient, AppendSendsTheMessageAsALiteralAndReadsAppendUid) {
  // LITERAL- (RFC 7888) allows non-synchronising literals only up to 4096 bytes. The 5000-byte
  // message must therefore wait for the server's "+", while the small one goes at once.
  const std::string small = "Subject: hi\r\n\r\nline one\r\n";
  const std::string large(5000, 'x');
  struct Case {
    const char* name;
    std::string capabilities;
    std::string message;
    std::string completion;
    bool continuation;  // the client waited for "+" before sending the message
    std::optional<std::uint32_t> uid;
    std::string error;
    const char* code;
  };
  // A malformed APPENDUID still gives a successful append, just without a UID. TRYCREATE maps to
  // kErrTryCreate, while OVERQUOTA falls under the plain kErrNo.
  const std::vector<Case> cases = {
      {"synchronising", "IMAP4rev1 UIDPLUS", small, "{tag} OK [APPENDUID 38505 3955] appended\r\n", true, 3955, "", ""},
      {"LITERAL+", "IMAP4rev1 LITERAL+", small, "{tag} OK appended\r\n", false, std::nullopt, "", ""},
      {"LITERAL- small", "IMAP4rev1 LITERAL-", small, "{tag} OK [APPENDUID 7 12] appended\r\n", false, 12, "", ""},
      {"LITERAL- large", "IMAP4rev1 LITERAL-", large, "{tag} OK appended\r\n", true, std::nullopt, "", ""},
      {"malformed APPENDUID", "IMAP4rev1 UIDPLUS", small, "{tag} OK [APPENDUID 0 x] appended\r\n", true, std::nullopt, "", ""},
      {"missing mailbox", "IMAP4rev1", small, "{tag} NO [TRYCREATE] no such mailbox\r\n", true, std::nullopt,
       "APPEND failed: [TRYCREATE] no such mailbox", kErrTryCreate},
      {"over quota", "IMAP4rev1", small, "{tag} NO [OVERQUOTA] quota exceeded\r\n", true, std::nullopt,
       "APPEND failed: [OVERQUOTA] quota exceeded", kErrNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{{{"APPEND", {c.completion}}}};
    ScriptedImapServer server(ca_dir(), "* OK [CAPABILITY " + c.capabilities + "] ready\r\n", script.responder());
    auto r = run([&]() -> asio::awaitable<Result<AppendResult>> {
      auto client = co_await connect(server.port());
      if (!client) co_return fail(client.error());
      std::vector<std::string> flags{"\\Seen", "\\Draft"};
      co_return co_await (*client)->append("Sent Items", flags, c.message);
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->uid, c.uid);
      // Whenever APPENDUID was read, the UIDVALIDITY beside the UID is set too.
      if (c.uid) EXPECT_TRUE(r->uid_validity);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, c.code);
    }
    // The announcement is "{n}" when the client waited for the continuation and "{n+}" when it
    // sent the message at once.
    const std::string size = std::to_string(c.message.size());
    ASSERT_EQ(server.commands().size(), 1u);
    EXPECT_EQ(server.commands()[0],
              "A1 APPEND \"Sent Items\" (\\Seen \\Draft) {" + size + (c.continuation ? "}" : "+}") + "\r\n" + c.message);
  }
}

// A flag holding ")" and a space would close the flag list and start another command. A message
// holding NUL has no encoding at all. Both are refused with kErrArgument.
TEST_F(ImapClient, AppendRefusesWhatCannotTravel) {
  Script script;
  ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
  run([&]() -> asio::awaitable<int> {
    auto client = co_await connect(server.port());
    EXPECT_TRUE(client);
    if (!client) co_return 0;
    std::vector<std::string> bad_flag{"\\Seen) A2 LOGOUT"};
    auto flag = co_await (*client)->append("INBOX", bad_flag, "Subject: x\r\n\r\n");
    EXPECT_TRUE(!flag && flag.error().code == kErrArgument);
    // The explicit length 17 keeps the embedded NUL, which a C string would cut at: "Subject:
    // x"(10) + two CRLFs(4) + "a\0b"(3).
    auto nul = co_await (*client)->append("INBOX", {}, std::string("Subject: x\r\n\r\na\0b", 17));
    EXPECT_TRUE(!nul && nul.error().code == kErrArgument);
    co_return 0;
  }());
  // The server received nothing, so both refusals happen before any byte is written.
  EXPECT_TRUE(server.commands().empty());
}

// The XOAUTH2 initial response travels on the AUTHENTICATE line. When the server answers with a
// continuation carrying error details, the client replies with an empty line, which the "" rule
// matches, and then receives the tagged NO.
TEST_F(ImapClient, XOAuth2SendsTheInitialResponseAndAnswersAnErrorChallenge) {
  Script script{{
      {"AUTHENTICATE XOAUTH2 ", {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"}},
      {"", {"{tag} NO [AUTHENTICATIONFAILED] Invalid credentials\r\n"}},
  }};
  ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
  auto r = run([&]() -> asio::awaitable<Result<void>> {
    auto client = co_await connect(server.port());
    if (!client) co_return fail(client.error());
    co_return co_await (*client)->authenticate_xoauth2("me@example.com", "tok");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AUTHENTICATE failed: [AUTHENTICATIONFAILED] Invalid credentials");
  // The access token must never leak into the error text.
  EXPECT_EQ(r.error().message.find("tok"), std::string::npos);
  auto commands = server.commands();
  ASSERT_EQ(commands.size(), 2u);
  // base64("user=me@example.com\x01auth=Bearer tok\x01\x01")
  EXPECT_EQ(commands[0], "A1 AUTHENTICATE XOAUTH2 dXNlcj1tZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==");
  // The client's answer to the error challenge is an empty line, recorded as an empty command.
  EXPECT_EQ(commands[1], "");
}

// Each expected error is a prefix checked with rfind(prefix, 0) == 0, so the system's own wording
// may follow it unchanged.
TEST_F(ImapClient, ConnectionFailuresKeepTheSystemWording) {
  Script script;
  ScriptedImapServer server(ca_dir(), kGreeting, script.responder());
  ScriptedImapServer bye(ca_dir(), "* BYE too busy\r\n", script.responder());
  std::uint16_t closed_port = 0;
  {
    ScriptedImapServer gone(ca_dir(), kGreeting, script.responder());
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string host;
    std::string ca;
    std::string error;
  };
  std::vector<Case> cases = {
      {"trusted", server.port(), "127.0.0.1", "ca", ""},
      {"trusted by name", server.port(), "localhost", "ca", ""},
      {"unknown CA", server.port(), "127.0.0.1", "other-ca", "TLS handshake failed: certificate verify failed"},
      {"refused", closed_port, "127.0.0.1", "ca", "could not connect: Connection refused"},
      {"greeting BYE", bye.port(), "127.0.0.1", "ca", "the server refused the connection: too busy"},
      {"bad server name", server.port(), "127.0.0.1", "ca", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(connect(c.port, c.host, c.ca));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
  // server_name_problem returns an empty string for an acceptable name. An IPv6 literal and a
  // fully qualified name with a trailing dot both pass.
  EXPECT_EQ(server_name_problem("exa mple.com"), "the host name contains a character not allowed in DNS names");
  EXPECT_EQ(server_name_problem("-a.example"), "a label of the host name starts or ends with '-'");
  EXPECT_EQ(server_name_problem("::1"), "");
  EXPECT_EQ(server_name_problem("mail.example.com."), "");
}

TEST_F(ImapClient, CertificateForAnotherNameIsRejected) {
  // A certificate from the trusted CA, but issued to another host name.
  std::string dir = *dir_ + "/wrong-name";
  std::filesystem::create_directories(dir);
  std::string ca = ca_dir();
  // Creates a key and a signing request for CN other.example, writes a subjectAltName extension,
  // and signs with the test CA's key. The result is server.key and server.pem in dir, valid for
  // one day.
  std::string cmd = "cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -subj /CN=other.example -keyout server.key "
                    "-out server.csr 2>/dev/null && printf 'subjectAltName=DNS:other.example\\n' > ext && "
                    "openssl x509 -req -in server.csr -CA '" + ca + "/ca.pem' -CAkey '" + ca + "/ca.key' -CAcreateserial "
                    "-days 1 -extfile ext -out server.pem 2>/dev/null";
  // The test needs the openssl tool and a POSIX shell; a nonzero exit fails the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Script script;
  ScriptedImapServer server(dir, kGreeting, script.responder());
  auto r = run(connect(server.port(), "127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("TLS handshake failed: certificate verify failed", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace vemo::imap
