// Suggested names of saved attachments and the destination checks of the write.
#include "compose/attachment_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "doc/stored_config.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;

// Each pair maps a proposed name to its expected suggestion. The last component after either a
// forward slash or a backslash is kept. Names that leave nothing usable ("folder/", "..", ".", "")
// fall back to "attachment". The tab, the \x01 byte and U+0085 are dropped from the middle of the
// name.
TEST(SuggestedFileName, Table) {
  const std::string two_byte(300, '\0');
  std::string accents;
  // 130 two-byte é characters make 260 bytes. The expected cut at 240 bytes keeps exactly 120
  // whole characters, so at this even boundary no character is split.
  for (int i = 0; i < 130; ++i) accents += "\u00e9";
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"folder/", "attachment"},
      {"..", "attachment"},
      {".", "attachment"},
      {"", "attachment"},
      {"a\tb\x01" "c\u0085d.txt", "abcd.txt"},
      {std::string(300, 'x'), std::string(240, 'x')},
      {accents, accents.substr(0, 240)},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(suggested_file_name(name), expected) << name;
}

// Each test gets its own folder from mkdtemp, which fills in the XXXXXX of the pattern in place,
// so dir holds the real name. TearDown deletes the folder with everything inside.
class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vemo-attach-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  fs::path dir;
};

TEST_F(DestinationTest, CreatesAndReplacesRegularFiles) {
  EXPECT_EQ(write_attachment_file(dir / "new.bin", "abc"), std::nullopt);
  EXPECT_EQ(read(dir / "new.bin"), "abc");
  // The second, shorter write must leave "xy", not "xyc", so an existing file is replaced whole
  // rather than written over from its start.
  EXPECT_EQ(write_attachment_file(dir / "new.bin", "xy"), std::nullopt);
  EXPECT_EQ(read(dir / "new.bin"), "xy");
}

TEST_F(DestinationTest, RefusalsLeaveEverythingAsItWas) {
  write(dir / "target.txt", "original");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  fs::create_symlink(dir / "missing.txt", dir / "dangling.txt");
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked-folder");
  fs::create_directory(dir / "a-folder");
  struct Case {
    fs::path destination;
    std::string reason;
  };
  // Five refusals, each with its exact reason: a link to an existing file, a link whose target is
  // missing, a folder, a path whose parent is a symlinked folder, and a bare relative name.
  const Case cases[] = {
      {dir / "link.txt", "refusing to overwrite a symbolic-link destination"},
      {dir / "dangling.txt", "refusing to overwrite a symbolic-link destination"},
      {dir / "a-folder", "selected destination is not a regular file"},
      {dir / "linked-folder" / "x.txt", "selected destination is outside a regular folder"},
      {"x.txt", "selected destination has no parent folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_attachment_file(c.destination, "new"), c.reason) << c.destination;
  // Nothing was written through any link. The target keeps its bytes, the dangling link's target
  // was not created, the real folder holds no x.txt, and link.txt is still a link.
  EXPECT_EQ(read(dir / "target.txt"), "original");
  EXPECT_FALSE(fs::exists(dir / "missing.txt"));
  EXPECT_FALSE(fs::exists(dir / "real" / "x.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
}

TEST_F(DestinationTest, SizeLimitAndFailedWrite) {
  const std::string exact(kMaxAttachmentBytes, 'a');
  EXPECT_EQ(write_attachment_file(dir / "exact.bin", exact), std::nullopt);
  EXPECT_EQ(fs::file_size(dir / "exact.bin"), kMaxAttachmentBytes);
  // One byte over the limit is refused with the limit named in bytes. The file written just before
  // keeps its size.
  EXPECT_EQ(write_attachment_file(dir / "exact.bin", exact + "b"),
            "attachment exceeds the 33554432-byte save limit");
  EXPECT_EQ(fs::file_size(dir / "exact.bin"), kMaxAttachmentBytes);

  // A name of the longest length a folder allows leaves no room for the writer's temporary file:
  // the write fails and the old file stays as it was.
  const fs::path longest = dir / std::string(255, 'l');
  write(longest, "kept");
  const auto reason = write_attachment_file(longest, "new");
  // Only the presence of a reason is checked, not its text.
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(read(longest), "kept");
}

}  // namespace
}  // namespace vemo::mail
