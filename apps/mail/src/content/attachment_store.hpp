// Attachment content store: the bytes of files attached to a draft live in the platform's
// content-addressed blob store; the draft keeps only a DraftAttachment whose content_id
// ("mail-attachment:blake3:" + 64 lower-case hex digits) names them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "content/media_type.hpp"
#include "doc/stored_config.hpp"
#include "qdoc/blobstore.hpp"

namespace vemo::mail {

// The content key rules, the limits and is_valid_draft_attachment live with DraftAttachment in
// doc/stored_config.hpp.

// The 64 hex digits after the prefix (the blob store key), or empty when `text` is no content key.
std::string_view blob_key_of(std::string_view content_key);

// Reads and writes attachment bytes in a blob store directory. Every failure is one of the
// sentences users see ("attachments are limited to 32 MiB", "attachment <name> failed integrity
// validation", ...).
class AttachmentStore {
 public:
  explicit AttachmentStore(qdoc::BlobStore blobs);

  // The blob store at its per-user place ($XDG_DATA_HOME/vemo/blobs).
  static Result<AttachmentStore> open_default();

  const qdoc::BlobStore& blobs() const { return blobs_; }

  // A file the user picked: it must be a regular file of at most 32 MiB. The stored name is the
  // path's last component.
  Result<DraftAttachment> stage_file(const std::filesystem::path& path) const;
  // The same from an already open descriptor (the file portal hands one out) and the name to show.
  // The descriptor stays open; the caller closes it.
  Result<DraftAttachment> stage_descriptor(int fd, std::string_view display_name) const;

  // Puts the bytes into the blob store, reads them back and verifies them.
  Result<DraftAttachment> store_bytes(std::span<const std::uint8_t> bytes, std::string_view file_name) const;

  // The verified bytes of a draft attachment.
  Result<std::vector<std::uint8_t>> load_bytes(const DraftAttachment& attachment) const;

 private:
  qdoc::BlobStore blobs_;
};

}  // namespace vemo::mail
