// Attachment bytes in the blob store: staging a picked file, storing and verifying bytes, and
// loading them back for sending or saving.
#include "content/attachment_store.hpp"

#include "doc/detail/unicode_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vemo::mail {
namespace {

constexpr std::size_t kMaxFileNameChars = 180;

const std::string kTooLarge = "attachments are limited to 32 MiB";

std::string encode(const std::vector<char32_t>& chars, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) detail::append_utf8(out, chars[i]);
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_space(char32_t c) {
  return c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The name a stored file gets: the last path component, control and bidi characters removed, white space
// trimmed; "attachment" when nothing usable is left. A name longer than a draft accepts is cut,
// keeping its extension, so the attachment is not silently dropped from the draft later.
std::string stored_file_name(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < last.size();) {
    char32_t c = detail::decode_utf8(last, pos);
    if (!is_control(c) && !detail::is_bidi_control(c)) chars.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && is_space(chars[begin])) ++begin;
  while (end > begin && is_space(chars[end - 1])) --end;
  std::string name = encode(chars, begin, end);
  if (name.empty() || name == "." || name == "..") return "attachment";
  if (end - begin <= kMaxFileNameChars) return name;
  std::size_t dot = end;
  for (std::size_t i = end; i-- > begin;) {
    if (chars[i] == '.') {
      dot = i;
      break;
    }
  }
  std::size_t ext_len = end - dot;
  if (ext_len > 16) ext_len = 0;  // no real extension: cut plainly
  std::size_t keep = kMaxFileNameChars - ext_len;
  return encode(chars, begin, begin + keep) + encode(chars, end - ext_len, end);
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

std::string_view blob_key_of(std::string_view content_key) {
  if (!is_content_key(content_key)) return {};
  return content_key.substr(kContentKeyPrefix.size());
}

AttachmentStore::AttachmentStore(qdoc::BlobStore blobs) : blobs_(std::move(blobs)) {}

Result<AttachmentStore> AttachmentStore::open_default() {
  auto blobs = qdoc::BlobStore::open_default();
  if (!blobs) return fail(blobs.error());
  return AttachmentStore(std::move(*blobs));
}

Result<DraftAttachment> AttachmentStore::stage_file(const std::filesystem::path& path) const {
  // O_NONBLOCK: opening a FIFO or device the user picked must not hang; the regular-file check
  // follows on the open descriptor, so what is checked is what is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("could not inspect selected file: " + error_text(errno));
  auto staged = stage_descriptor(fd, path.filename().string());
  ::close(fd);
  return staged;
}

Result<DraftAttachment> AttachmentStore::stage_descriptor(int fd, std::string_view display_name) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("could not inspect selected file: " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string("the selected item is not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) return fail(std::string(kTooLarge));
  // Read one byte past the limit to notice a file that grew since it was inspected.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxAttachmentBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxAttachmentBytes + 1));
    }
    ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not read selected file: " + error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxAttachmentBytes) return fail(std::string(kTooLarge));
  bytes.resize(filled);
  return store_bytes(bytes, display_name);
}

Result<DraftAttachment> AttachmentStore::store_bytes(std::span<const std::uint8_t> bytes,
                                                     std::string_view file_name) const {
  if (bytes.size() > kMaxAttachmentBytes) return fail(std::string(kTooLarge));
  auto key = blobs_.put(bytes);
  if (!key) return fail(std::string("could not retain attachment content for this draft"));
  auto stored = blobs_.get(*key);
  if (!stored || !std::equal(stored->begin(), stored->end(), bytes.begin(), bytes.end()) ||
      !qdoc::blobstore::verify(*key, std::span<const std::uint8_t>(*stored))) {
    return fail(std::string("attachment content failed integrity verification"));
  }
  DraftAttachment attachment;
  attachment.content_id = std::string(kContentKeyPrefix) + *key;
  attachment.filename = stored_file_name(file_name);
  attachment.mime = std::string(media_type_for(attachment.filename));
  attachment.size = bytes.size();
  return attachment;
}

Result<std::vector<std::uint8_t>> AttachmentStore::load_bytes(const DraftAttachment& attachment) const {
  const std::string prefix = "attachment " + attachment.filename;
  if (!is_valid_draft_attachment(attachment)) return fail(prefix + " has invalid metadata");
  std::string_view key = blob_key_of(attachment.content_id);
  if (key.empty()) return fail(prefix + " has invalid content identity");
  auto bytes = blobs_.get(key);
  if (!bytes) return fail(prefix + " is not available on this device yet");
  if (bytes->size() > kMaxAttachmentBytes || bytes->size() != attachment.size ||
      !qdoc::blobstore::verify(key, std::span<const std::uint8_t>(*bytes))) {
    return fail(prefix + " failed integrity validation");
  }
  return std::move(*bytes);
}

}  // namespace vemo::mail
