// The blob store: BLAKE3 against the published test vectors, storage by key, verification on read.
#include "qdoc/blobstore.hpp"
#include "qdoc/tests/test_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using vemo::testing::TempDir;
using vemo::qdoc::BlobStore;

namespace {

// Byte i is i mod 251, so 253 bytes run 0 to 250 and then 0, 1.
std::string vector_input(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace

// BLAKE3's official test vectors: the input is the bytes 0, 1, …, 250, 0, 1, … of the given
// length; the first 32 bytes of output.
TEST(Blake3, MatchesPublishedTestVectors) {
  // The lengths sit at and just past multiples of 1024, BLAKE3's chunk size, so both single-chunk
  // inputs and the tree over several chunks are checked.
  const std::pair<std::size_t, const char*> vectors[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
      {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  // Each mismatch reports its length, so a failing vector is told apart from the others.
  for (auto& [len, hex] : vectors) EXPECT_EQ(vemo::qdoc::blake3_hex(vector_input(len)), hex) << "length " << len;
}

TEST(BlobStore, StoresByHashAndReadsBack) {
  TempDir dir;
  BlobStore store(dir.path / "blobs");
  std::string bytes = "%PDF-1.4 hello\0world";
  // The key is the BLAKE3 hex of the bytes themselves, as the next lines check.
  auto key = store.put(bytes);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, vemo::qdoc::blake3_hex(bytes));
  EXPECT_TRUE(vemo::qdoc::is_blob_key(*key));
  // Putting the same bytes twice succeeds and returns the same key instead of failing on the
  // existing entry.
  auto again = store.put(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  auto got = store.get(*key);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), bytes);

  // Zero bytes are a valid blob: put succeeds and get returns an empty buffer, not a miss.
  auto empty = store.put(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  ASSERT_TRUE(store.get(*empty));
  EXPECT_TRUE(store.get(*empty)->empty());
}

// A file written in the incoming folder becomes the blob of its bytes (hashed in pieces, so a
// file over one piece is covered); adopting equal bytes again keeps one copy and removes the file.
TEST(BlobStore, AdoptsAWrittenFileUnderItsHash) {
  TempDir dir;
  BlobStore store(dir.path / "blobs");
  const std::string bytes = vector_input(200000);
  for (int round = 0; round < 2; ++round) {
    // The incoming folder is asked for in each round, after the previous adopt has taken its file
    // away.
    auto incoming = store.incoming_folder();
    ASSERT_TRUE(incoming) << incoming.error().message;
    const auto file = *incoming / ("part-" + std::to_string(round));
    std::ofstream(file, std::ios::binary) << bytes;
    auto key = store.adopt(file);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, vemo::qdoc::blake3_hex(bytes));
    // Adopting removes the written file, in the second round too, when the blob already exists.
    EXPECT_FALSE(std::filesystem::exists(file));
    auto got = store.get(*key);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), bytes);
  }
  // Adopting a path that does not exist fails instead of storing anything.
  EXPECT_FALSE(store.adopt(dir.path / "missing"));
}

TEST(BlobStore, TamperedOrMissingBlobsReadAsNothing) {
  TempDir dir;
  BlobStore store(dir.path);
  auto key = store.put(std::string("original bytes"));
  ASSERT_TRUE(key);
  // A blob lives in a folder named by the first two hex characters of its key, with the full key
  // as file name.
  fs::path file = dir.path / key->substr(0, 2) / *key;
  ASSERT_TRUE(fs::exists(file));
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "tampered bytes"; }
  // get and contains both treat bytes that no longer hash to their key as absent.
  EXPECT_FALSE(store.get(*key));
  EXPECT_FALSE(store.contains(*key));
  // Putting the right bytes again repairs the entry.
  ASSERT_TRUE(store.put(std::string("original bytes")));
  EXPECT_TRUE(store.get(*key));

  // Malformed keys of each kind (empty, a path, uppercase hex, one character short, a non-hex
  // letter) and a well-formed key never stored all read as nothing.
  for (const std::string& bad : std::vector<std::string>{"", "../etc/passwd", std::string(64, 'A'), std::string(63, 'a'), std::string(64, 'g'),
                          "0000000000000000000000000000000000000000000000000000000000000000"})
    EXPECT_FALSE(store.get(bad)) << bad;
}

TEST(BlobStore, VerifyTellsWhetherBytesHashToTheKey) {
  std::string key = vemo::qdoc::blake3_hex(std::string_view("abc"));
  // verify hashes the bytes and compares the result with the key.
  EXPECT_TRUE(vemo::qdoc::blobstore::verify(key, std::string_view("abc")));
  EXPECT_FALSE(vemo::qdoc::blobstore::verify(key, std::string_view("abd")));
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is on the exact text, so the same hash in uppercase hex is rejected.
  EXPECT_FALSE(vemo::qdoc::blobstore::verify(upper, std::string_view("abc")));
  // An empty key never verifies, not even against empty bytes.
  EXPECT_FALSE(vemo::qdoc::blobstore::verify("", std::string_view("")));
}

TEST(BlobStore, FreeFunctionsUseTheDataHome) {
  TempDir dir;
  // The earlier value is kept so the variable can be restored, or removed, at the end.
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  auto key = vemo::qdoc::blobstore::put(std::string_view("in the data home"));
  ASSERT_TRUE(key);
  // Without a store object, put files blobs under $XDG_DATA_HOME/vemo/blobs in the same
  // two-character layout.
  EXPECT_TRUE(fs::exists(dir.path / "vemo" / "blobs" / key->substr(0, 2) / *key));
  EXPECT_TRUE(vemo::qdoc::blobstore::get(*key));
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}
