// The five IMAP tasks against a real Dovecot server (implicit TLS, throw-away CA). The server's
// state is read back from its maildir, not through the client under test.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "dovecot_server.hpp"
#include "engine/imap_tasks.hpp"
#include "validate/error_classification.hpp"
#include "run_task.hpp"
#include "scripted_imap_server.hpp"
#include "send/message_builder.hpp"

namespace vemo::mail {
namespace {

using testing::DovecotServer;
using testing::make_test_message;

// Fixture for the single-server tests: each test gets a fresh Dovecot, one io_context that every
// task runs on, and a config and password credential pointing at that server.
class ImapTasksE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DovecotServer::start();
    auto config = net::ClientConfig::create({server_->ca_file()});
    ASSERT_TRUE(config) << config.error().message;
    auto tls = imap_tls_context(*config);
    ASSERT_TRUE(tls);
    ctx_ = ImapTaskContext{io_.get_executor(), *tls};
    config_.email = "alice@example.com";
    // The host is padded with spaces on purpose: every test that succeeds with this config depends
    // on the tasks accepting a host with surrounding blanks, while the all-blank host in the
    // failure cases must still read as no host.
    config_.imap_host = " 127.0.0.1 ";
    config_.imap_port = server_->port();
    // The credential carries the server's own user and password; the failure cases below copy the
    // config and build their own credential instead of changing this one.
    credential_ = Credential{Credential::Kind::password, server_->user(), server_->password()};
  }

  // Runs one awaitable task to completion on io_, so each test reads as a sequence of blocking
  // calls.
  template <class T>
  T run(asio::awaitable<T> task) {
    return imap::testing::run_task(io_, std::move(task));
  }

  // Reads the server's state from its maildir, not through the client under test, keyed by
  // Message-ID; flags are the maildir letters, e.g. "S" for seen, "F" for flagged, "FS" for both.
  std::map<std::string, std::string> flags_by_id(const std::string& mailbox) {
    std::map<std::string, std::string> out;
    for (auto& m : server_->messages(mailbox)) out[m.message_id] = m.flags;
    return out;
  }

  // Builds the least a message task needs to locate a message: its Message-ID and the folder role
  // it is shown in; every other field keeps its default.
  MailMessage message_with_id(std::string id, FolderRole folder = FolderRole::Inbox) {
    MailMessage m;
    m.message_id = std::move(id);
    m.folder = folder;
    return m;
  }

  std::unique_ptr<DovecotServer> server_;
  asio::io_context io_;
  ImapTaskContext ctx_;
  StoredConfig config_;
  Credential credential_;
};

TEST_F(ImapTasksE2e, ListsEveryFolderWithItsRole) {
  // Expects exactly the six standard folders the test server creates, each recognised with a role;
  // sorting makes the check independent of the server's listing order.
  auto folders = run(list_folders(ctx_, config_, credential_));
  ASSERT_TRUE(folders) << folders.error().message;
  std::vector<std::string> sorted;
  for (const ServerFolder& f : *folders) {
    sorted.push_back(f.mailbox);
    EXPECT_TRUE(f.role) << f.mailbox;  // the test server's six folders are all standard ones
  }
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"}));
}

// The server's own folders, with non-ASCII names and either hierarchy delimiter: listed decoded and
// nested, fetched by their raw names, and targets of moves.
TEST(ImapTasksFoldersE2e, ServerFoldersAreListedFetchedAndMovedInto) {
  // Both hierarchy delimiters are tried, each on its own server, because the raw mailbox names
  // built below join their parts with the delimiter in use.
  for (char separator : {'/', '.'}) {
    SCOPED_TRACE(std::string("separator ") + separator);
    auto server = DovecotServer::start("alice", "s3cret pass", separator);
    // The folder names are given in IMAP's encoded form; the assertions below check the decoded
    // names the listing must show.
    server->add_message("Projets.&AMk-t&AOk- 2003", make_test_message("<p1@test>", "Budget 2003"));
    server->add_message("&ZeVnLIqe-", make_test_message("<j1@test>", "Kanji"));
    server->add_message("INBOX", make_test_message("<i1@test>", "File me"));
    asio::io_context io;
    auto net_config = net::ClientConfig::create({server->ca_file()});
    ASSERT_TRUE(net_config);
    auto tls = imap_tls_context(*net_config);
    ASSERT_TRUE(tls);
    ImapTaskContext ctx{io.get_executor(), *tls};
    StoredConfig config;
    config.email = "alice@example.com";
    config.imap_host = "127.0.0.1";
    config.imap_port = server->port();
    Credential credential{Credential::Kind::password, server->user(), server->password()};
    // Same role as the fixture's run, bound to this loop's io_context.
    const auto run = [&](auto task) { return imap::testing::run_task(io, std::move(task)); };

    auto folders = run(list_folders(ctx, config, credential));
    ASSERT_TRUE(folders) << folders.error().message;
    std::map<std::string, const ServerFolder*> by_name;
    // Indexes the listing by decoded display name; the stored pointers stay valid because the
    // vector is not changed afterwards.
    for (const ServerFolder& f : *folders) by_name[f.name] = &f;
    const std::string projets = std::string("Projets") + separator + "&AMk-t&AOk- 2003";
    ASSERT_TRUE(by_name.count("Été 2003"));
    EXPECT_EQ(by_name["Été 2003"]->mailbox, projets);
    EXPECT_EQ(by_name["Été 2003"]->depth, 1u);
    EXPECT_EQ(by_name["Été 2003"]->path, "Projets / Été 2003");
    // Only the child folder was created, so the parent exists just as an intermediate level: it
    // must be listed, not selectable, and without a role.
    ASSERT_TRUE(by_name.count("Projets"));  // never created itself: listed only as the parent
    EXPECT_FALSE(by_name["Projets"]->selectable);
    EXPECT_FALSE(by_name["Projets"]->role);
    ASSERT_TRUE(by_name.count("日本語"));
    EXPECT_EQ(by_name["日本語"]->mailbox, "&ZeVnLIqe-");
    EXPECT_EQ(by_name["Archive"]->role, FolderRole::Archive);
    // Parents come before their children.
    EXPECT_LT(by_name["Projets"] - folders->data(), by_name["Été 2003"] - folders->data());

    // A custom folder is fetched by its raw, still encoded name, and its messages carry the
    // identifier derived from that raw name.
    auto fetched = run(fetch_folder(ctx, config, credential, FolderRole::Custom, projets));
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ((*fetched)[0].subject, "Budget 2003");
    EXPECT_EQ((*fetched)[0].folder, FolderRole::Custom);
    EXPECT_EQ((*fetched)[0].custom_folder, server_folder_id(projets));

    // From the Inbox into 日本語, then from there into Archive, each by the server's names.
    MailMessage message;
    message.message_id = "<i1@test>";
    message.folder = FolderRole::Inbox;
    // The move names both the source and destination by their raw names; the destination already
    // held one message, hence two afterwards.
    auto moved = run(move_message(ctx, config, credential, message, FolderRole::Custom, "INBOX", "&ZeVnLIqe-"));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(server->messages("INBOX").empty());
    EXPECT_EQ(server->messages("&ZeVnLIqe-").size(), 2u);
    message.folder = FolderRole::Custom;
    message.custom_folder = server_folder_id("&ZeVnLIqe-");
    // The second move starts from a custom folder identified only by custom_folder and ends in a
    // standard role.
    moved = run(move_message(ctx, config, credential, message, FolderRole::Archive));
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(server->messages("&ZeVnLIqe-").size(), 1u);
    EXPECT_EQ(server->messages("Archive").size(), 1u);
  }
}

TEST_F(ImapTasksE2e, FetchTakesTheFiftyHighestUidsWithoutMarkingSeen) {
  // 120 messages with flags derived from their number: multiples of 3 are seen and multiples of 5
  // starred, so 15 gets "SF" and 7 gets none.
  for (int i = 1; i <= 120; ++i) {
    std::string flags = std::string(i % 3 == 0 ? "S" : "") + (i % 5 == 0 ? "F" : "");
    server_->add_message("INBOX", make_test_message("<m" + std::to_string(i) + "@test>", "Message " + std::to_string(i)), flags);
  }
  auto before = flags_by_id("INBOX");
  auto messages = run(fetch_folder(ctx_, config_, credential_, FolderRole::Inbox));
  ASSERT_TRUE(messages) << messages.error().message;
  // The fetch takes 50 of the 120 messages, which must be the highest UIDs, numbers 71 to 120.
  ASSERT_EQ(messages->size(), 50u);
  // The set asked for lists the UIDs highest first (see the scripted-server test); Dovecot answers
  // in mailbox order, and the messages are kept in the order received.
  std::set<int> numbers;
  for (const auto& m : *messages) {
    ASSERT_TRUE(m.message_id);
    // The number is read back from the "<mN@test>" Message-ID by skipping its "<m" prefix; stoi
    // stops at the '@'.
    int i = std::stoi(m.message_id->substr(2));
    SCOPED_TRACE(i);
    numbers.insert(i);
    EXPECT_EQ(m.subject, "Message " + std::to_string(i));
    EXPECT_EQ(m.read, i % 3 == 0);
    EXPECT_EQ(m.starred, i % 5 == 0);
    EXPECT_EQ(m.folder, FolderRole::Inbox);
    EXPECT_GT(m.date, 0);
  }
  ASSERT_EQ(numbers.size(), 50u);
  EXPECT_EQ(*numbers.begin(), 71);
  EXPECT_EQ(*numbers.rbegin(), 120);
  // Comparing the maildir flags before and after proves the fetch read bodies without setting
  // \Seen.
  EXPECT_EQ(flags_by_id("INBOX"), before) << "fetching must not change flags (BODY.PEEK)";

  auto starred = run(fetch_folder(ctx_, config_, credential_, FolderRole::Starred));
  ASSERT_TRUE(starred) << starred.error().message;
  // The Starred view takes every flagged message, not only the newest 50: the multiples of 5 up to
  // 120 are 24 messages.
  ASSERT_EQ(starred->size(), 24u);  // multiples of 5 up to 120
  for (const auto& m : *starred) {
    EXPECT_TRUE(m.starred);
    EXPECT_EQ(m.folder, FolderRole::Starred);
  }

  // The Junk folder exists but holds nothing, so an empty result rather than an error is expected.
  auto empty = run(fetch_folder(ctx_, config_, credential_, FolderRole::Junk));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

// Messages over the large size come in pieces into files of the blob store's incoming folder and
// their large attachments into the store, so the fetch's bound on what it holds (here far below
// the attachments) does not stop them; an attachment reads back byte for byte. A fetch that failed
// leaves its files, and the next one takes a message from its file instead of downloading it again.
TEST_F(ImapTasksE2e, LargeMessagesComeInPiecesAndTheirAttachmentsGoToTheBlobStore) {
  const std::filesystem::path dir = imap::testing::make_temp_dir("vemo-large-fetch");
  auto blobs = std::make_shared<const qdoc::BlobStore>(dir / "blobs");
  std::map<std::string, std::string> contents;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "big" + std::to_string(i);
    // Three attachments of 401000, 402000 and 403000 bytes, each far above large_message_bytes set
    // below; the formula varies with both position and message, so a mixed-up or truncated
    // attachment fails the byte comparison.
    std::string bytes(400000 + 1000 * i, '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + i * 7) % 256);
    contents["plans-" + id + ".pdf"] = bytes;
    DraftData draft;
    draft.to = "alice@example.com";
    draft.subject = "Plans " + std::to_string(i);
    draft.body = "The plans are attached.";
    draft.attachments.push_back({std::string(kContentKeyPrefix) + std::string(64, 'a'), "plans-" + id + ".pdf",
                                 "application/pdf", bytes.size()});
    // The content loader ignores the key and returns this message's bytes, so each built message
    // embeds its own attachment.
    auto raw = build_message({"bob@example.com", "Bob"}, draft, [&](const std::string&) -> Result<std::string> { return bytes; },
                             "<" + id + "@test>");
    ASSERT_TRUE(raw) << raw.error().message;
    // Only the second message is seen, which the read check below ties back to its Message-ID.
    server_->add_message("INBOX", *raw, i == 2 ? "S" : "");
  }
  ctx_.blobs = blobs;
  // Messages over 100 KiB go through the piecewise path, read 64 KiB at a time, with parts over 32
  // KiB spilled to files.
  ctx_.large_message_bytes = 100 * 1024;
  ctx_.piece_bytes = 64 * 1024;
  ctx_.spill_part_bytes = 32 * 1024;
  const auto incoming = dir / "blobs" / "incoming";

  // Only the first message is taken before the bound stops the fetch: its file stays.
  ctx_.max_fetch_bytes = 1;
  EXPECT_FALSE(run(fetch_folder(ctx_, config_, credential_, FolderRole::Inbox)));
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(incoming)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  // The kept file is what the next fetch reads: a changed subject of the same length shows it.
  std::string kept;
  {
    std::ifstream in(left[0], std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t at = kept.find("Subject: Plans ");
  ASSERT_NE(at, std::string::npos);
  // "Subject: Plans " and "Subject: Kept  " are both 15 characters, so the edit keeps the file's
  // length while making a reuse of the file visible in the result.
  kept.replace(at, 15, "Subject: Kept  ");
  std::ofstream(left[0], std::ios::binary | std::ios::trunc) << kept;

  server_->add_message("INBOX", make_test_message("<small@test>", "Small"));
  // The bound is raised to 64 KiB, still far below each attachment, so the fetch only succeeds if
  // large parts go to the blob store instead of staying in memory.
  ctx_.max_fetch_bytes = 64 * 1024;
  auto messages = run(fetch_folder(ctx_, config_, credential_, FolderRole::Inbox));
  ASSERT_TRUE(messages) << messages.error().message;
  // Four messages: the three large ones, one of them read back from the kept file, and the small
  // one added after the failed fetch.
  ASSERT_EQ(messages->size(), 4u);
  int kept_subjects = 0;
  for (const MailMessage& m : *messages) {
    SCOPED_TRACE(m.subject);
    if (m.subject == "Small") continue;
    kept_subjects += m.subject.starts_with("Kept") ? 1 : 0;
    EXPECT_EQ(m.text_body, "The plans are attached.");
    EXPECT_EQ(m.read, m.message_id == "<big2@test>");
    ASSERT_EQ(m.attachments.size(), 1u);
    const AttachmentMeta& a = m.attachments[0];
    // Large attachments arrive with no inline content, only a key; the store is read with the
    // key's prefix stripped off.
    EXPECT_TRUE(a.content.empty());
    ASSERT_TRUE(a.content_key);
    auto bytes = blobs->get(std::string_view(*a.content_key).substr(kContentKeyPrefix.size()));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(a.size, contents[a.filename].size());
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == contents[a.filename]) << a.filename;
  }
  // Exactly one message comes from the edited file; the other two were downloaded anew and keep
  // their real subjects.
  EXPECT_EQ(kept_subjects, 1);
  // The incoming folder is emptied once the whole fetch has succeeded.
  EXPECT_TRUE(std::filesystem::is_empty(incoming)) << "the files go once every message is in";
  std::filesystem::remove_all(dir);
}

TEST_F(ImapTasksE2e, MessageTasksFindTheMessageByIdAndChangeOnlyIt) {
  server_->add_message("INBOX", make_test_message("<plain@test>", "plain"));
  server_->add_message("INBOX", make_test_message("<star@test>", "star"), "F");
  // "T" is the maildir letter for \Deleted; this message shows that purging one message does not
  // expunge others marked deleted.
  server_->add_message("INBOX", make_test_message("<gone@test>", "gone"), "T");
  server_->add_message("INBOX", make_test_message("<purge@test>", "purge"));
  server_->add_message("INBOX", make_test_message("<move@test>", "move"));

  auto read = message_with_id("<plain@test>");
  read.read = true;
  // write_flags sends the message's whole read and starred state, so unset fields act as false,
  // not as unchanged.
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, read)));
  auto unstar = message_with_id("<star@test>");
  unstar.starred = false;
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, unstar)));

  ASSERT_TRUE(run(move_message(ctx_, config_, credential_, message_with_id("<move@test>"), FolderRole::Archive)));
  auto purged = run(purge_message(ctx_, config_, credential_, message_with_id("<purge@test>")));
  ASSERT_TRUE(purged) << purged.error().message;

  // Only plain gained S, star lost F, gone keeps its T, purge is gone and move left the Inbox.
  EXPECT_EQ(flags_by_id("INBOX"),
            (std::map<std::string, std::string>{{"<plain@test>", "S"}, {"<star@test>", ""}, {"<gone@test>", "T"}}))
      << "only the purged message is expunged; the other \\Deleted one stays";
  EXPECT_EQ(flags_by_id("Archive"), (std::map<std::string, std::string>{{"<move@test>", ""}}));

  // Starring from a message in the Starred view works on the INBOX.
  auto star = message_with_id("<plain@test>", FolderRole::Starred);
  star.read = true;
  star.starred = true;
  ASSERT_TRUE(run(write_flags(ctx_, config_, credential_, star)));
  // Maildir letters come sorted, so flagged plus seen reads "FS".
  EXPECT_EQ(flags_by_id("INBOX")["<plain@test>"], "FS");

  struct Case {
    MailMessage message;
    std::string error;
  };
  // Each case must fail with its exact sentence: an unknown ID, an empty or absent Message-ID, and
  // a message already moved out of the Inbox.
  std::vector<Case> cases = {
      {message_with_id("<nowhere@test>"), "message not found on the server"},
      {message_with_id(""), "message has no Message-ID to locate it on the server"},
      {MailMessage{}, "message has no Message-ID to locate it on the server"},
      {message_with_id("<move@test>"), "message not found on the server"},  // it moved away
  };
  for (const auto& c : cases) {
    auto r = run(purge_message(ctx_, config_, credential_, c.message));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A sent copy is stored exactly as given, flagged \Seen; a draft saved again leaves one copy on
// the server, the newest, flagged \Draft, and never touches another draft; a mailbox the server
// lacks is named, not created.
TEST_F(ImapTasksE2e, AppendStoresSentCopiesAndKeepsOneCopyOfEachDraft) {
  const std::string sent = make_test_message("<sent-1@test>", "Sent one", "Exactly these bytes.\r\n");
  // An empty mailbox name with the Sent role lets the task find the Sent folder itself.
  auto stored = run(append_message(ctx_, config_, credential_, FolderRole::Sent, "", sent, "<sent-1@test>"));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(flags_by_id("Sent"), (std::map<std::string, std::string>{{"<sent-1@test>", "S"}}));
  EXPECT_EQ(server_->raw_message("Sent", "<sent-1@test>"), sent);

  // The same draft is saved three times; only the newest copy may remain, flagged \Draft and \Seen
  // as "DS".
  for (const char* version : {"first\r\n", "second\r\n", "third\r\n"}) {
    auto saved = run(append_message(ctx_, config_, credential_, FolderRole::Drafts, "Drafts",
                                    make_test_message("<draft-a@test>", "Draft A", version), "<draft-a@test>"));
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // A second draft with another Message-ID must survive the replacing of the first.
  auto other = run(append_message(ctx_, config_, credential_, FolderRole::Drafts, "Drafts",
                                  make_test_message("<draft-b@test>", "Draft B", "other\r\n"), "<draft-b@test>"));
  ASSERT_TRUE(other) << other.error().message;
  const auto drafts = server_->messages("Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(flags_by_id("Drafts"),
            (std::map<std::string, std::string>{{"<draft-a@test>", "DS"}, {"<draft-b@test>", "DS"}}));
  EXPECT_NE(server_->raw_message("Drafts", "<draft-a@test>").find("third"), std::string::npos);

  // A mailbox the server lacks must be reported by name, and the listing afterwards shows it was
  // not created.
  auto nowhere = run(append_message(ctx_, config_, credential_, FolderRole::Sent, "Nowhere", sent, "<sent-1@test>"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "the server has no folder \u201cNowhere\u201d to keep the message in");
  auto folders = run(list_folders(ctx_, config_, credential_));
  ASSERT_TRUE(folders);
  for (const ServerFolder& f : *folders) EXPECT_NE(f.mailbox, "Nowhere");
}

TEST_F(ImapTasksE2e, ConnectionAndLoginFailuresReadAsTheClassifiedSentences) {
  // A context trusting a different CA, so the server's certificate cannot be verified.
  auto other_ca = net::ClientConfig::create({imap::testing::shared_test_ca("other-ca") + "/ca.pem"});
  ASSERT_TRUE(other_ca);
  auto untrusted = imap_tls_context(*other_ca);
  ASSERT_TRUE(untrusted);

  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string password;
    bool trusted;
    std::string error;
  };
  // Each case changes one thing from a working connection and expects the classified sentence for
  // it.
  std::vector<Case> cases = {
      {"wrong password", "127.0.0.1", server_->port(), "wrong", true, "authentication failed — check the username and password"},
      {"closed port", "127.0.0.1", DovecotServer::closed_port(), server_->password(), true, "connection refused — check the host and port"},
      {"unknown CA", "127.0.0.1", server_->port(), server_->password(), false, "TLS/certificate error — the server's certificate wasn't trusted"},
      {"empty host", "  ", server_->port(), server_->password(), true, "no IMAP host"},
      {"unknown host", "no-such-host.invalid", server_->port(), server_->password(), true, "host not found — check the server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredConfig config = config_;
    config.imap_host = c.host;
    config.imap_port = c.port;
    Credential credential{Credential::Kind::password, server_->user(), c.password};
    // Only the unknown-CA case swaps in the untrusted context; the others reuse the fixture's
    // trusted one.
    ImapTaskContext ctx{io_.get_executor(), c.trusted ? ctx_.tls : *untrusted};
    auto r = run(list_folders(ctx, config, credential));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // No error sentence may contain the password tried, whether wrong or right.
    EXPECT_EQ(r.error().message.find(c.password), std::string::npos);
  }
}

// The account's IMAP TLS switch against Dovecot configured each way: off, STARTTLS on the plain
// port (required: a server only reachable in plain text is never used without it); on, TLS from
// the first byte, which a plain-text port does not offer.
TEST(ImapTasksTlsModesE2e, TheTlsSwitchChoosesStarttlsOrImplicitTls) {
  // One server offers STARTTLS on a plain port, the other TLS from the first byte; both use the
  // same user, password and CA.
  auto plain_port = DovecotServer::start("alice", "s3cret pass", '/', true, "starttls");
  auto implicit = DovecotServer::start();
  asio::io_context io;
  auto net_config = net::ClientConfig::create({implicit->ca_file()});
  ASSERT_TRUE(net_config);
  auto tls = imap_tls_context(*net_config);
  ASSERT_TRUE(tls);
  ImapTaskContext ctx{io.get_executor(), *tls};
  struct Case {
    const char* name;
    DovecotServer* server;
    bool imap_tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"STARTTLS on the plain port", plain_port.get(), false, ""},
      {"implicit TLS on the TLS port", implicit.get(), true, ""},
      {"implicit TLS on the plain port", plain_port.get(), true, std::string(kNoEncryption)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredConfig config;
    config.email = "alice@example.com";
    config.imap_host = "127.0.0.1";
    config.imap_port = c.server->port();
    config.imap_tls = c.imap_tls;
    Credential credential{Credential::Kind::password, c.server->user(), c.server->password()};
    auto folders = imap::testing::run_task(io, list_folders(ctx, config, credential));
    // An empty expected error means the listing must succeed.
    EXPECT_EQ(folders ? std::string() : folders.error().message, c.error);
  }
}

// A server whose connection limit for the user is reached: its own sentence, which asks for no
// password.
TEST(ImapTasksLimitsE2e, AConnectionLimitIsNotAWrongPassword) {
  // The server allows the user two connections from one address, so a third login is refused.
  auto server = DovecotServer::start("alice", "s3cret pass", '/', true, "max-userip=2");
  asio::io_context io;
  auto net_config = net::ClientConfig::create({server->ca_file()});
  ASSERT_TRUE(net_config);
  auto tls = imap_tls_context(*net_config);
  ASSERT_TRUE(tls);
  ImapTaskContext ctx{io.get_executor(), *tls};
  StoredConfig config;
  config.email = "alice@example.com";
  config.imap_host = "127.0.0.1";
  config.imap_port = server->port();
  Credential credential{Credential::Kind::password, server->user(), server->password()};
  const auto run = [&](auto task) { return imap::testing::run_task(io, std::move(task)); };
  // Another client holds the two connections the user may have.
  auto first = run(open_session(ctx, config, credential));
  ASSERT_TRUE(first) << first.error().message;
  auto second = run(open_session(ctx, config, credential));
  ASSERT_TRUE(second) << second.error().message;
  auto third = run(list_folders(ctx, config, credential));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, kTooManyConnections);
  // The sentence must classify as a connection limit, not as an authentication failure that would
  // ask for the password again.
  EXPECT_EQ(failure_kind(third.error().message), FailureKind::too_many_connections);
}

}  // namespace
}  // namespace vemo::mail
