// The atomic file writer and XML escaping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "qdoc/atomic_file.hpp"
#include "qdoc/private_files.hpp"
#include "qdoc/xml_escape.hpp"
#include "qdoc/tests/test_files.hpp"

namespace fs = std::filesystem;
using vemo::testing::TempDir;

// A shorter second write fully replaces the longer first one, with no leftover tail. The {0600}
// mode applies to the written file, and a single folder entry shows no temporary file remains.
TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTemporaries) {
  TempDir dir;
  auto file = dir.path / "out.bin";
  ASSERT_TRUE(vemo::atomic_file::write(file, std::string_view("first version, longer")));
  ASSERT_TRUE(vemo::atomic_file::write(file, std::string_view("second")));
  EXPECT_EQ(vemo::testing::read_file(file), "second");
  ASSERT_TRUE(vemo::atomic_file::write(file, std::string_view("secret"), {0600}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(AtomicFile, RefusesSymbolicLinksAndMissingFolders) {
  TempDir dir;
  auto target = dir.path / "target.txt";
  { std::ofstream(target) << "keep me"; }
  auto link = dir.path / "link.txt";
  fs::create_symlink(target, link);
  // A link is refused. The link and its target's content both stay as they were.
  auto r = vemo::atomic_file::write(link, std::string_view("overwrite"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
  EXPECT_EQ(vemo::testing::read_file(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(link));

  // Missing parent folders are not created. The write fails with a "Couldn’t write" message.
  auto missing = vemo::atomic_file::write(dir.path / "no" / "such" / "folder.txt", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Couldn’t write"), std::string::npos);
  // A folder as the target path fails.
  auto folder = vemo::atomic_file::write(dir.path, std::string_view("x"));
  EXPECT_FALSE(folder);
}

TEST(PrivateFiles, FoldersAreMadePrivateAndLinksRefused) {
  TempDir dir;
  auto target = dir.path / "target";
  fs::create_directory(target);
  auto link = dir.path / "link";
  fs::create_symlink(target, link);
  auto file = dir.path / "file";
  { std::ofstream(file) << "x"; }
  auto loose = dir.path / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms(0755));

  const struct {
    fs::path folder;
    const char* refusal;  // null: accepted, and private afterwards
  } cases[] = {
      {dir.path / "new" / "nested", nullptr},
      {loose, nullptr},
      {link, "is a symbolic link"},
      {link / "inside", nullptr},  // links above our own folder are the user's business
      {file, "is not a folder"},
  };
  for (const auto& c : cases) {
    // Each accepted folder ends up 0700. Refused ones get a message of the form "path: it ...".
    auto r = vemo::qdoc::private_files::ensure_folder(c.folder);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_NE(r.error().message.find(c.folder.string() + ": it " + c.refusal), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.folder << ": " << r.error().message;
    EXPECT_EQ(fs::status(c.folder).permissions() & fs::perms::all, fs::perms(0700)) << c.folder;
  }
  // An intermediate folder made along the way is private too.
  EXPECT_EQ(fs::status(dir.path / "new").permissions() & fs::perms::all, fs::perms(0700));
  // Refusing the link leaves it in place.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(PrivateFiles, ReadsNeverFollowALink) {
  TempDir dir;
  auto real = dir.path / "real.json";
  { std::ofstream(real) << "{}"; }
  auto link = dir.path / "link.json";
  fs::create_symlink(real, link);

  // read gives a result holding an optional. A missing file succeeds with an empty optional, while
  // links and folders are errors.
  auto read = vemo::qdoc::private_files::read(real);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "{}");
  auto missing = vemo::qdoc::private_files::read(dir.path / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto linked = vemo::qdoc::private_files::read(link);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find(link.string() + ": it is a symbolic link"), std::string::npos);
  // With a second argument of 1, the two-byte file is refused.
  auto large = vemo::qdoc::private_files::read(real, 1);
  EXPECT_FALSE(large);
  EXPECT_FALSE(vemo::qdoc::private_files::read(dir.path));

  auto made = dir.path / "made.sqlite";
  // prepare_file makes the file with mode 0600 and refuses a link.
  ASSERT_TRUE(vemo::qdoc::private_files::prepare_file(made));
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(vemo::qdoc::private_files::prepare_file(link));
}

TEST(XmlEscape, EscapesTextAndAttributes) {
  using vemo::codecs::xml_escape::escape_attr;
  using vemo::codecs::xml_escape::escape_text;
  const struct {
    std::string in, text, attr;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d", "a &lt; b &amp;&amp; c &gt; d"},
      {"say \"hi\" it's", "say \"hi\" it's", "say &quot;hi&quot; it&#39;s"},
      {"line\nbreak\ttab", "line\nbreak\ttab", "line&#10;break&#9;tab"},
      {std::string("nul\0bell\x07", 9), "nulbell", "nulbell"},
      {"ünïcødé → ok", "ünïcødé → ok", "ünïcødé → ok"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
  };
  // escape_text escapes <, > and & and keeps quotes, newlines and tabs. escape_attr also encodes
  // quotes, apostrophes, newlines and tabs. Both drop NUL and BEL, and an existing entity is
  // escaped again.
  for (auto& c : cases) {
    EXPECT_EQ(escape_text(c.in), c.text) << c.in;
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
  }
}
