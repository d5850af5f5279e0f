// Content-addressed blob store: bytes are kept under the 64 lower-case hexadecimal digits of their
// BLAKE3 hash. Files are written atomically and every read is verified, so `get` never hands out
// bytes that do not hash to their key (a damaged or tampered blob reads as nothing).
//   default root: $XDG_DATA_HOME/vemo/blobs/   (XDG_DATA_HOME defaults to ~/.local/share)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::qdoc {

// The BLAKE3 hash of the bytes as 64 lower-case hexadecimal digits.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);
// True for exactly 64 lower-case hexadecimal digits.
bool is_blob_key(std::string_view key);
// The BLAKE3 hash of a file's bytes, read in pieces; none when it cannot be read.
std::optional<std::string> blake3_hex_of_file(const std::filesystem::path& file);

class BlobStore {
 public:
  explicit BlobStore(std::filesystem::path root);
  // The store at its default place; an error when neither XDG_DATA_HOME nor HOME is set.
  static Result<BlobStore> open_default();

  const std::filesystem::path& root() const { return root_; }

  // Stores the bytes (creating the folders) and gives their key. Equal bytes give equal keys;
  // storing bytes that are already present rewrites nothing.
  Result<std::string> put(std::span<const std::uint8_t> bytes) const;
  Result<std::string> put(std::string_view bytes) const;
  // The bytes for a key, only when they are present and hash to it.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // A private folder inside the store for files that are being written (made when missing); a
  // file made there can be adopted without copying it.
  Result<std::filesystem::path> incoming_folder() const;
  // Moves `file` (on the store's file system, as in incoming_folder) into the store under the hash
  // of its bytes, which are read in pieces, never whole; the file is gone afterwards, also when
  // equal bytes were already present.
  Result<std::string> adopt(const std::filesystem::path& file) const;
  bool contains(std::string_view key) const;  // present and verified
  Result<void> remove(std::string_view key) const;

 private:
  std::filesystem::path path_of(std::string_view key) const;
  std::filesystem::path root_;
};

}  // namespace vemo::qdoc

// The blob store at its default place, as free functions.
namespace vemo::qdoc::blobstore {

Result<std::string> put(std::span<const std::uint8_t> bytes);
Result<std::string> put(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> get(std::string_view key);
// Whether the bytes hash to the key (no storage involved).
bool verify(std::string_view key, std::span<const std::uint8_t> bytes);
bool verify(std::string_view key, std::string_view bytes);

}  // namespace vemo::qdoc::blobstore
