// The attachment content store against a real blob store in a temporary folder.
#include "content/attachment_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;

// Copies the text into a byte vector, one char per byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct ContentStore : ::testing::Test {
  // The folder name joins the process id and the running test's name, so separate runs and tests
  // never share a blob store.
  fs::path dir = fs::temp_directory_path() / ("mail-content-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Built during member initialisation, before SetUp creates the folder.
  AttachmentStore store{qdoc::BlobStore(dir / "blobs")};

  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // Writes size copies of fill as the file's only contents and returns its path.
  fs::path write_file(const std::string& name, std::size_t size, char fill = 'x') {
    fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    std::string data(size, fill);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
};

TEST(MediaType, ByExtensionInLowerCase) {
  // The lower-cased last extension decides the type. A name without a dot is matched whole, while
  // a trailing dot or an unknown name gives application/octet-stream. The newer Office extensions
  // map to the older Office types.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REPORT.PDF", "application/pdf"},      {"photo.jpeg", "image/jpeg"},
      {"backup.tar.gz", "application/gzip"},  {"Makefile", "application/octet-stream"},
      {"notes.docx", "application/msword"},   {"sheet.XLSX", "application/vnd.ms-excel"},
      {"invite.ics", "text/calendar"},        {"trailing.", "application/octet-stream"},
      {"pdf", "application/pdf"},             {"data.json", "application/json"},
      {"slides.pptx", "application/vnd.ms-powerpoint"}, {"run.log", "text/plain"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
}

TEST(MediaType, KindsFirstMatchWins) {
  // text/calendar counts as a Document while application/calendar+json is a Calendar, so a
  // Document rule matches first. Letter case in the type does not matter.
  const std::vector<std::pair<std::string, AttachmentKind>> cases = {
      {"image/svg+xml", AttachmentKind::Image},     {"IMAGE/PNG", AttachmentKind::Image},
      {"application/pdf", AttachmentKind::Document}, {"text/calendar", AttachmentKind::Document},
      {"application/gzip", AttachmentKind::Archive}, {"application/x-tar", AttachmentKind::Archive},
      {"application/x-7z-compressed", AttachmentKind::Archive},
      {"application/calendar+json", AttachmentKind::Calendar},
      {"application/octet-stream", AttachmentKind::File},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(attachment_kind(type), kind) << type;
}

TEST_F(ContentStore, StoresVerifiesAndLoadsBytes) {
  auto first = store.store_bytes(bytes_of("%PDF-1.4 chart"), "/home/u/Rollout Chart.PDF");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(is_content_key(first->content_id));
  // Only the last path component becomes the name, with its case kept, and the type comes from its
  // extension. 14 is the byte length of the stored text.
  EXPECT_EQ(first->filename, "Rollout Chart.PDF");
  EXPECT_EQ(first->mime, "application/pdf");
  EXPECT_EQ(first->size, 14u);
  EXPECT_TRUE(is_valid_draft_attachment(*first));

  auto again = store.store_bytes(bytes_of("%PDF-1.4 chart"), "copy.pdf");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content_id, first->content_id);  // equal bytes, equal key

  auto loaded = store.load_bytes(*first);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(*loaded, bytes_of("%PDF-1.4 chart"));
}

TEST_F(ContentStore, FileNamesAreCleaned) {
  // The long name is cut to 180 bytes with its extension kept: 176 n, then .pdf. Separators of
  // either kind, surrounding spaces and control bytes are removed. The three bytes inside the last
  // name are dropped, so it ends in .exe.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/..", "attachment"},
      {"  \t ", "attachment"},
      {".", "attachment"},
      {"a\x01" "b\x7f" "c.txt", "abc.txt"},
      {"  spaced name.md  ", "spaced name.md"},
      {"C:\\Users\\me\\plan.csv", "plan.csv"},
      {std::string(300, 'n') + ".pdf", std::string(176, 'n') + ".pdf"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},  // shown with its real extension
  };
  for (const auto& [given, expected] : cases) {
    auto stored = store.store_bytes(bytes_of("x"), given);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->filename, expected) << given;
    EXPECT_TRUE(is_valid_draft_attachment(*stored)) << given;
  }
}

TEST_F(ContentStore, StagingChecksTheFileFirst) {
  // (Accepting exactly 32 MiB is left out here: hashing it three times takes most of a minute in
  // the sanitizer build. The limit itself is one comparison, checked one byte past it.)
  auto small = store.stage_file(write_file("notes.txt", 1000));
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(small->size, 1000u);
  EXPECT_EQ(small->filename, "notes.txt");
  EXPECT_EQ(small->mime, "text/plain");

  // The limit is checked one byte past it, both for a staged file and for bytes stored directly.
  auto over = store.stage_file(write_file("over.bin", kMaxAttachmentBytes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "attachments are limited to 32 MiB");
  EXPECT_FALSE(store.store_bytes(std::vector<std::uint8_t>(kMaxAttachmentBytes + 1), "big").has_value());

  auto folder = store.stage_file(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "the selected item is not a regular file");

  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = store.stage_file(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message, "the selected item is not a regular file");

  auto missing = store.stage_file(dir / "missing.txt");
  ASSERT_FALSE(missing.has_value());
  // The system's error text follows the fixed prefix.
  EXPECT_EQ(missing.error().message, "could not inspect selected file: No such file or directory");
}

TEST_F(ContentStore, LoadingRefusesWhatCannotBeTrusted) {
  auto stored = store.store_bytes(bytes_of("hello"), "hello.txt");
  ASSERT_TRUE(stored.has_value());
  const std::string key = stored->content_id;
  // The part of the key after the prefix. The first cases change the key's length, letter case or
  // prefix, or put a slash in the name, and each gives a metadata error.
  const std::string digits = key.substr(kContentKeyPrefix.size());

  struct Case {
    std::string name;
    DraftAttachment attachment;
    std::string error;
  };
  auto with = [&](auto change) {
    DraftAttachment a = *stored;
    change(a);
    return a;
  };
  // A well-formed key that nothing was stored under reports the content as not available yet. A
  // size that disagrees with the stored bytes fails integrity validation.
  const std::vector<Case> cases = {
      {"63 digits", with([&](auto& a) { a.content_id.pop_back(); }), "attachment hello.txt has invalid metadata"},
      {"upper-case digits", with([&](auto& a) { a.content_id = std::string(kContentKeyPrefix) + std::string(64, 'A'); }),
       "attachment hello.txt has invalid metadata"},
      {"other prefix", with([&](auto& a) { a.content_id = "mail-attachment:sha256:" + digits; }),
       "attachment hello.txt has invalid metadata"},
      {"slash in name", with([&](auto& a) { a.filename = "a/b"; }), "attachment a/b has invalid metadata"},
      {"not stored", with([&](auto& a) { a.content_id = std::string(kContentKeyPrefix) + std::string(64, 'a'); }),
       "attachment hello.txt is not available on this device yet"},
      {"wrong size", with([&](auto& a) { a.size = 4; }), "attachment hello.txt failed integrity validation"},
  };
  for (const Case& c : cases) {
    auto loaded = store.load_bytes(c.attachment);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message, c.error) << c.name;
  }

  // Bytes damaged on disk never come back.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "blobs")) {
    // "HELLO" has the same five-byte length as "hello", so the refusal below cannot rest on a size
    // mismatch alone.
    if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::binary) << "HELLO";
  }
  auto damaged = store.load_bytes(*stored);
  ASSERT_FALSE(damaged.has_value());
}

}  // namespace
}  // namespace vemo::mail
