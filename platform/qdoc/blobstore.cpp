// Content-addressed blob store: <root>/<first two hex digits>/<all 64 hex digits>.
#include "qdoc/blobstore.hpp"

#include <blake3.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "qdoc/atomic_file.hpp"
#include "qdoc/data_home.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::qdoc {

namespace {

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

namespace {

// Produces the default 32-byte BLAKE3 output as 64 digits, high half of each byte first, so the
// byte 0x3a becomes "3a".
std::string finish_hex(blake3_hasher& hasher) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * BLAKE3_OUT_LEN);
  for (auto b : out) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

}  // namespace

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

std::optional<std::string> blake3_hex_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<char> piece(1 << 16);
  // Reads 64 KiB pieces. The last, partial read still hashes its gcount() bytes, and an empty file
  // hashes zero bytes.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    blake3_hasher_update(&hasher, piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop also stops on a read error. Only reaching end of file counts as a whole read.
  if (!in.eof()) return std::nullopt;
  return finish_hex(hasher);
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return blake3_hex(as_chars(bytes)); }

// Upper-case digits are refused as well, so a key never carries a separator or dots into path_of.
bool is_blob_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

BlobStore::BlobStore(std::filesystem::path root) : root_(std::move(root)) {}

Result<BlobStore> BlobStore::open_default() {
  auto home = vemo_data_home();
  if (!home) return fail("blob.no_home", "The blob store has no place: neither XDG_DATA_HOME nor HOME is set.");
  return BlobStore(*home / "blobs");
}

// The key "ab" followed by 62 more digits maps to root/ab/<whole key>. Callers check the key shape
// first.
std::filesystem::path BlobStore::path_of(std::string_view key) const {
  return root_ / std::string(key.substr(0, 2)) / std::string(key);
}

Result<std::string> BlobStore::put(std::span<const std::uint8_t> bytes) const { return put(as_chars(bytes)); }

Result<std::string> BlobStore::put(std::string_view bytes) const {
  std::string key = blake3_hex(bytes);
  // contains() rehashes the stored file, so only bytes that verify count as already present.
  if (contains(key)) return key;
  auto path = path_of(key);
  // The root is made before its two-digit subfolder, because each call creates only one level.
  for (const auto& dir : {root_, path.parent_path()})
    if (auto r = private_files::ensure_folder(dir); !r) return fail("blob.io", "Couldn’t store the blob: " + r.error().message);
  // A damaged file under this key (it failed verification above) is replaced whole.
  if (auto r = atomic_file::write(path, bytes, {0600}); !r) return fail("blob.io", r.error().message);
  return key;
}

std::optional<std::vector<std::uint8_t>> BlobStore::get(std::string_view key) const {
  if (!is_blob_key(key)) return std::nullopt;
  // Files up to 2^32 bytes are read. A read error and an absent file both leave `text` without
  // bytes, and either one yields nothing.
  auto text = private_files::read(path_of(key), std::size_t{1} << 32);
  if (!text || !*text || blake3_hex(std::string_view(**text)) != key) return std::nullopt;
  return std::vector<std::uint8_t>((*text)->begin(), (*text)->end());
}

// Keeping this folder under the root keeps it on the store's file system, so adopt() can rename
// instead of copy.
Result<std::filesystem::path> BlobStore::incoming_folder() const {
  const std::filesystem::path folder = root_ / "incoming";
  for (const auto& dir : {root_, folder})
    if (auto r = private_files::ensure_folder(dir); !r) return fail("blob.io", "Couldn’t store the blob: " + r.error().message);
  return folder;
}

Result<std::string> BlobStore::adopt(const std::filesystem::path& file) const {
  std::error_code ec;
  auto key = blake3_hex_of_file(file);
  if (!key) {
    std::filesystem::remove(file, ec);
    return fail("blob.io", "Couldn’t read the file to store as a blob.");
  }
  const auto path = path_of(*key);
  // A missing or unreadable stored file yields none, which never equals the key, so that case
  // moves the new file in.
  if (blake3_hex_of_file(path) == key) {
    std::filesystem::remove(file, ec);
    return *key;
  }
  if (auto r = private_files::ensure_folder(path.parent_path()); !r) {
    std::filesystem::remove(file, ec);
    return fail("blob.io", "Couldn’t store the blob: " + r.error().message);
  }
  // The stored file is limited to owner read and write, matching the 0600 that put() uses. The
  // rename also replaces a damaged file under the key.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (!ec) std::filesystem::rename(file, path, ec);
  if (ec) {
    // Reusing `ec` here discards any removal error, so the error reported comes from the
    // permissions or rename call.
    std::filesystem::remove(file, ec);
    return fail("blob.io", "Couldn’t store the blob: " + ec.message() + ".");
  }
  return *key;
}

// Reads and hashes the whole blob to answer.
bool BlobStore::contains(std::string_view key) const { return get(key).has_value(); }

Result<void> BlobStore::remove(std::string_view key) const {
  if (!is_blob_key(key)) return fail("blob.key", "That is not a blob key.");
  std::error_code ec;
  // Removing a key that is not stored sets no error, so it succeeds.
  std::filesystem::remove(path_of(key), ec);
  if (ec) return fail("blob.io", "Couldn’t remove the blob: " + ec.message() + ".");
  return {};
}

namespace blobstore {

// The default root is looked up from the environment on each call, so a change to XDG_DATA_HOME or
// HOME between calls changes which store is used.
Result<std::string> put(std::span<const std::uint8_t> bytes) {
  auto store = BlobStore::open_default();
  if (!store) return fail(store.error());
  return store->put(bytes);
}
Result<std::string> put(std::string_view bytes) {
  auto store = BlobStore::open_default();
  if (!store) return fail(store.error());
  return store->put(bytes);
}
std::optional<std::vector<std::uint8_t>> get(std::string_view key) {
  auto store = BlobStore::open_default();
  if (!store) return std::nullopt;
  return store->get(key);
}
// The key's shape is checked first, so a key with upper-case digits never verifies, even for
// matching bytes.
bool verify(std::string_view key, std::string_view bytes) { return is_blob_key(key) && blake3_hex(bytes) == key; }
bool verify(std::string_view key, std::span<const std::uint8_t> bytes) { return verify(key, as_chars(bytes)); }

}  // namespace blobstore

}  // namespace vemo::qdoc
