// The offline cache: messages come back as they were stored, flag changes and removals land in one
// transaction, a folder is forgotten as a whole, and a file that is not a cache of this version is
// set aside for a new one, never opened as it is.
#include "cache/mail_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;

class MailCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vemo-mail-cache-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "cache" / "account.sqlite";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path file_;
};

// Builds the same message for the same uid and date, so a message read back can be compared with a
// fresh sample.
MailMessage sample(std::uint32_t uid, std::int64_t date) {
  MailMessage m;
  m.id = message_id_from_header("<m" + std::to_string(uid) + "@cache.test>");
  m.message_id = "<m" + std::to_string(uid) + "@cache.test>";
  m.sender = {"bob@example.com", "Bob"};
  m.to = {{"alice@example.com", std::nullopt}, {"carol@example.com", "Carol"}};
  m.cc = {{"dave@example.com", std::nullopt}};
  m.subject = "Subject " + std::to_string(uid);
  m.text_body = "Body with\0a NUL and ünïcode";
  m.html_body = "<p>Hi</p>";
  m.in_reply_to = "<parent@cache.test>";
  m.references = "<root@cache.test> <parent@cache.test>";
  // Kept apart from date, so the two fields cannot be swapped unnoticed.
  m.header_date = date - 3;
  // Two bytes of content in the attachment and three in the inline picture, so a limit of 2 keeps
  // the first and drops the second.
  AttachmentMeta small{"notes.txt", "text/plain", {'h', 'i'}, std::nullopt, 2, true, std::nullopt};
  AttachmentMeta picture{"logo.png", "image/png", {1, 2, 3}, std::nullopt, 3, true, std::string("logo")};
  m.attachments = {small};
  m.inline_parts = {picture};
  m.date = date;
  m.second = 42;
  m.uid = uid;
  // Flags follow the uid: even uids are read and multiples of 3 are starred, so uid 6 has both and
  // uid 1 has neither.
  m.read = uid % 2 == 0;
  m.starred = uid % 3 == 0;
  m.folder = FolderRole::Archive;
  return m;
}

// Collects every message in the order for_each yields them. EXPECT rather than ASSERT returns
// whatever was read before a failure.
std::vector<MailMessage> stream(MailCache& cache) {
  std::vector<MailMessage> out;
  auto n = cache.for_each([&](MailMessage&& m) { out.push_back(std::move(m)); });
  EXPECT_TRUE(n) << n.error().message;
  return out;
}

TEST_F(MailCacheTest, MessagesComeBackAsStoredNewestFirstAcrossReopening) {
  {
    auto cache = MailCache::open(file_);
    ASSERT_TRUE(cache) << cache.error().message;
    std::vector<MailMessage> added = {sample(1, 100), sample(2, 300), sample(3, 200)};
    ASSERT_TRUE((*cache)->update("Archive", {7, 4, 99}, added, {}, {}));
  }
  auto cache = MailCache::open(file_);
  ASSERT_TRUE(cache) << cache.error().message;
  EXPECT_FALSE((*cache)->set_aside_reason().has_value());
  EXPECT_EQ((*cache)->folder("Archive"), (CachedFolder{7, 4, 99}));
  EXPECT_FALSE((*cache)->folder("INBOX").has_value());
  auto all = stream(**cache);
  ASSERT_EQ(all.size(), 3u);
  // Newest first by date: 300, then 200, then 100, whatever order they were added in.
  EXPECT_EQ(all[0], sample(2, 300));
  EXPECT_EQ(all[1], sample(3, 200));
  EXPECT_EQ(all[2], sample(1, 100));
  // Private: the folder 0700, the file 0600.
  struct stat st {};
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MailCacheTest, FlagChangesRemovalsAndAResetFolderLandAsOneUpdate) {
  auto cache = MailCache::open(file_);
  ASSERT_TRUE(cache);
  std::vector<MailMessage> inbox = {sample(1, 10), sample(2, 20), sample(3, 30)};
  // INBOX and Archive both hold a uid 1, so the later steps can show that changes stay within one
  // folder.
  ASSERT_TRUE((*cache)->update("INBOX", {1, 4, 5}, inbox, {}, {}));
  ASSERT_TRUE((*cache)->update("Archive", {1, 2, 1}, std::vector<MailMessage>{sample(1, 10)}, {}, {}));
  // uid 1 goes from neither flag to read and starred; uid 3 loses its star. Together with removing
  // uid 2 and the new folder state, this is one update.
  const std::vector<FlagUpdate> flags = {{1, true, true}, {3, false, false}};
  const std::vector<std::uint32_t> removed = {2};
  ASSERT_TRUE((*cache)->update("INBOX", {1, 4, 9}, {}, flags, removed));

  auto entries = (*cache)->entries("INBOX");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].uid, 1u);
  EXPECT_TRUE((*entries)[0].read && (*entries)[0].starred);
  EXPECT_EQ((*entries)[1].uid, 3u);
  EXPECT_FALSE((*entries)[1].read || (*entries)[1].starred);
  EXPECT_EQ((*entries)[1].id, sample(3, 30).id);
  auto one = (*cache)->message("INBOX", 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->read && one->starred);
  EXPECT_FALSE((*cache)->message("INBOX", 2).has_value());
  // The highest_modseq of the last update, 9, replaces the earlier 5.
  EXPECT_EQ((*cache)->folder("INBOX")->highest_modseq, 9u);

  // Another mailbox's messages with the same UIDs are untouched by either change or the reset.
  ASSERT_TRUE((*cache)->reset_folder("INBOX"));
  EXPECT_FALSE((*cache)->folder("INBOX").has_value());
  EXPECT_TRUE((*cache)->entries("INBOX")->empty());
  EXPECT_EQ((*cache)->entries("Archive")->size(), 1u);
  EXPECT_FALSE((*cache)->message("Archive", 1)->read);
}

TEST_F(MailCacheTest, AttachmentsOverTheLimitAreKeptWithoutTheirContents) {
  // The limit is 2 bytes: content of up to that size is stored, anything larger keeps only its
  // metadata.
  auto cache = MailCache::open(file_, /*attachment_limit=*/2);
  ASSERT_TRUE(cache);
  ASSERT_TRUE((*cache)->update("INBOX", {}, std::vector<MailMessage>{sample(1, 1)}, {}, {}));
  auto m = (*cache)->message("INBOX", 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->attachments[0].content, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_TRUE(m->inline_parts[0].content.empty());  // 3 bytes, over the limit
  EXPECT_EQ(m->inline_parts[0].size, 3u);           // still says what it was
}

// Files a cache must not open as they are: each is set aside and a working cache made instead.
TEST_F(MailCacheTest, AFileOfAnotherKindOrVersionIsSetAsideAndRebuilt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each case writes a file that must not be used: bytes that are no database, a foreign database,
  // a newer schema, and a cache whose header was overwritten.
  const std::vector<Case> cases = {
      {"garbage bytes",
       [](const fs::path& f) {
         std::ofstream out(f, std::ios::binary);
         out << std::string(8192, '\x5a');
       }},
      {"another program's database",
       [](const fs::path& f) {
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a newer schema",
       [](const fs::path& f) {
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         // Has the format marker but schema 99, which open must treat as newer than it can read.
         sqlite3_exec(db, "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "INSERT INTO meta VALUES ('format', 'vemo-mail-cache'), ('schema', '99');",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a damaged page of our own cache",
       [](const fs::path& f) {
         {
           auto cache = MailCache::open(f);
           ASSERT_TRUE(cache);
           std::vector<MailMessage> many;
           for (std::uint32_t uid = 1; uid <= 40; ++uid) many.push_back(sample(uid, uid));
           ASSERT_TRUE((*cache)->update("INBOX", {}, many, {}, {}));
         }
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(0);
         // SQLite's database header fills the first 100 bytes, so these bytes destroy it.
         io << std::string(100, '\xff');  // the header page
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory with only the cache folder in place.
    fs::remove_all(dir_);
    fs::create_directories(file_.parent_path());
    c.make(file_);
    auto cache = MailCache::open(file_);
    ASSERT_TRUE(cache) << cache.error().message;
    EXPECT_TRUE((*cache)->set_aside_reason().has_value());
    // The old file is kept beside the new one under the .set-aside suffix, not deleted.
    EXPECT_TRUE(fs::exists(file_.string() + ".set-aside"));
    // The replacement starts empty and must accept writes at once.
    EXPECT_TRUE(stream(**cache).empty());
    ASSERT_TRUE((*cache)->update("INBOX", {1, 2, 3}, std::vector<MailMessage>{sample(1, 1)}, {}, {}));
    EXPECT_EQ(stream(**cache).size(), 1u);
  }
}

// A cache whose header is sound but whose pages are damaged opens; the first read or write that
// meets the damage sets it aside, and an empty cache takes its place at once.
TEST_F(MailCacheTest, DamageFoundByAReadOrWriteSetsTheCacheAside) {
  struct Case {
    const char* name;
    std::function<void(MailCache&)> meet_the_damage;
  };
  // The same damage is met by a full stream, by a folder listing and by a large removal.
  std::vector<Case> cases = {
      {"streaming", [](MailCache& c) { EXPECT_TRUE(c.for_each([](MailMessage&&) {})); }},
      {"listing a folder", [](MailCache& c) { EXPECT_TRUE(c.entries("INBOX")); }},
      {"removing messages",
       [](MailCache& c) {
         std::vector<std::uint32_t> gone;
         // Every third uid from 1 to 400, 134 in all, so the removals reach the damaged pages.
         for (std::uint32_t uid = 1; uid <= 400; uid += 3) gone.push_back(uid);
         EXPECT_TRUE(c.update("INBOX", {1, 500, 9}, {}, {}, gone)) << "written to the new cache";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    {
      auto cache = MailCache::open(file_);
      ASSERT_TRUE(cache);
      std::vector<MailMessage> many;
      // 400 bodies of 3000 bytes make the file many pages long, so its middle third holds message
      // data and not the header.
      for (std::uint32_t uid = 1; uid <= 400; ++uid) {
        many.push_back(sample(uid, uid));
        many.back().text_body = std::string(3000, static_cast<char>('a' + uid % 26));
      }
      ASSERT_TRUE((*cache)->update("INBOX", {1, 401, 9}, many, {}, {}));
    }
    const auto size = fs::file_size(file_);
    {
      std::fstream io(file_, std::ios::in | std::ios::out | std::ios::binary);
      // Writes 2048 bytes at every 4096-byte step from one third to two thirds of the file. For a
      // 1.2 MB file that is roughly 400 KB to 800 KB, leaving the header at offset 0 intact so
      // open still succeeds.
      for (auto at = size / 3; at < 2 * size / 3; at += 4096) {
        io.seekp(static_cast<std::streamoff>(at));
        io << std::string(2048, '\x5a');
      }
    }
    auto cache = MailCache::open(file_);
    ASSERT_TRUE(cache) << cache.error().message;
    ASSERT_FALSE((*cache)->set_aside_reason()) << "the header is sound";
    // Each case expects its call to succeed, because once the damage is found the work continues
    // on the new empty cache.
    c.meet_the_damage(**cache);
    ASSERT_TRUE((*cache)->set_aside_reason().has_value());
    EXPECT_TRUE(fs::exists(file_.string() + ".set-aside"));
    // Nothing of the 400 damaged entries survives; at most one entry may exist in the replacement.
    EXPECT_TRUE((*cache)->entries("INBOX")->size() <= 1u);
    ASSERT_TRUE((*cache)->update("INBOX", {1, 2, 3}, std::vector<MailMessage>{sample(1, 1)}, {}, {}));
    EXPECT_EQ((*cache)->entries("INBOX")->size(), 1u);
  }
}

// A cache file of another account (copied over this one's) is never read: it is set aside.
TEST_F(MailCacheTest, AnotherAccountsCacheIsSetAside) {
  // carol differs only in the email and other_server only in the IMAP host, so both parts must
  // change the account identity.
  StoredConfig alice;
  alice.email = "alice@example.com";
  alice.imap_host = "imap.example.com";
  StoredConfig carol = alice;
  carol.email = "carol@example.com";
  StoredConfig other_server = alice;
  other_server.imap_host = "imap.elsewhere.test";
  for (const StoredConfig* owner : {&carol, &other_server}) {
    fs::remove_all(dir_);
    {
      // Written under the other owner's identity, then opened under alice's identity below.
      auto cache = MailCache::open(file_, kDefaultCacheAttachmentLimit, MailCache::account_identity(*owner));
      ASSERT_TRUE(cache);
      ASSERT_TRUE((*cache)->update("INBOX", {1, 2, 3}, std::vector<MailMessage>{sample(1, 1)}, {}, {}));
    }
    auto cache = MailCache::open(file_, kDefaultCacheAttachmentLimit, MailCache::account_identity(alice));
    ASSERT_TRUE(cache) << cache.error().message;
    // The reason is an exact message, which callers may show as it is.
    EXPECT_EQ((*cache)->set_aside_reason(), "the cache of another account");
    EXPECT_TRUE(stream(**cache).empty());
    EXPECT_TRUE(fs::exists(file_.string() + ".set-aside"));
  }
  // Its own cache opens as it was.
  auto again = MailCache::open(file_, kDefaultCacheAttachmentLimit, MailCache::account_identity(alice));
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->set_aside_reason());
}

TEST_F(MailCacheTest, ALinkAboveTheCacheFolderIsRefused) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The link sits above the cache folder, so open would have to create vemo/mail through it.
  fs::create_directory_symlink(elsewhere, dir_ / "vemo");
  auto cache = MailCache::open(dir_ / "vemo" / "mail" / "account.sqlite");
  ASSERT_FALSE(cache);
  EXPECT_NE(cache.error().message.find("symbolic link"), std::string::npos) << cache.error().message;
  // Nothing may be created through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MailCacheTest, ALinkWhereTheFileShouldBeIsRefused) {
  fs::create_directories(file_.parent_path());
  fs::path elsewhere = dir_ / "elsewhere.sqlite";
  std::ofstream(elsewhere).put('x');
  // The cache path itself is a link to a one-byte file.
  fs::create_symlink(elsewhere, file_);
  auto cache = MailCache::open(file_);
  EXPECT_FALSE(cache);
  // The target keeps its single byte, so it was neither written nor replaced.
  EXPECT_EQ(fs::file_size(elsewhere), 1u);
}

TEST(CachedMessageForm, TruncatedOrForeignBytesDoNotDecode) {
  // Decoding must use exactly all the bytes: cuts at 0, 1, half and one short fail, and so does
  // one extra byte.
  const std::string whole = encode_cached_message(sample(5, 5), kDefaultCacheAttachmentLimit);
  ASSERT_TRUE(decode_cached_message(whole).has_value());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1})
    EXPECT_FALSE(decode_cached_message(std::string_view(whole).substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(decode_cached_message(whole + "x").has_value());
  std::string huge_count = whole;
  // Eight 0xff bytes make this length far larger than the record, and decoding must fail instead
  // of reading past the end.
  huge_count.replace(1 + 8 + 3 + 8 + 1 + 8 + 3, 8, std::string(8, '\xff'));  // sender's name length
  EXPECT_FALSE(decode_cached_message(huge_count).has_value());

  // A record written before the References and Date header fields (10 bytes when both are absent)
  // still reads, without them; one cut inside them does not.
  MailMessage older = sample(6, 6);
  older.references.reset();
  older.header_date.reset();
  const std::string current = encode_cached_message(older, kDefaultCacheAttachmentLimit);
  // Dropping the last 10 bytes gives the older form and decodes equal to the message; dropping
  // only 5 leaves a partial field and fails.
  EXPECT_EQ(decode_cached_message(std::string_view(current).substr(0, current.size() - 10)), older);
  EXPECT_FALSE(decode_cached_message(std::string_view(current).substr(0, current.size() - 5)).has_value());
}

TEST(CachedMessageForm, EachAccountHasItsOwnFileNamedWithoutItsText) {
  StoredConfig a;
  a.email = "alice@example.com";
  a.imap_host = "imap.example.com";
  StoredConfig b = a;
  b.email = "../../etc/passwd";
  // The name must differ per account and stay directly under the base folder, so a path in the
  // email cannot move it.
  const fs::path fa = MailCache::file_for("/c", a);
  const fs::path fb = MailCache::file_for("/c", b);
  EXPECT_NE(fa, fb);
  EXPECT_EQ(fb.parent_path(), fs::path("/c"));
  EXPECT_EQ(fb.filename().string().find(".."), std::string::npos);
  StoredConfig upper = a;
  upper.email = "Alice@Example.com";
  // Emails differing only in case give the same file.
  EXPECT_EQ(MailCache::file_for("/c", upper), fa);
}

}  // namespace
}  // namespace vemo::mail
