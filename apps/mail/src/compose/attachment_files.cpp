// Suggested names and the destination checks of a saved attachment.
#include "compose/attachment_files.hpp"

#include <system_error>

#include "doc/stored_config.hpp"
#include "qdoc/atomic_file.hpp"

namespace vemo::mail {

namespace fs = std::filesystem;

// Keeps only the part after the last '/' or '\', drops control characters, and stops at whole
// characters within kMaxSuggestedNameBytes.
std::string suggested_file_name(std::string_view filename) {
  const std::size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string out;
  std::size_t i = 0;
  while (i < filename.size()) {
    const auto c = static_cast<unsigned char>(filename[i]);
    // The sequence length is read from the lead byte: "é" (C3 A9) gives 2. Continuation bytes and
    // invalid lead bytes are taken one at a time.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off at the end of the string is clipped to the bytes that remain.
    if (i + len > filename.size()) len = filename.size() - i;
    const std::string_view ch = filename.substr(i, len);
    i += len;
    // U+0000–U+001F and U+007F–U+009F (the C1 controls are C2 80 … C2 9F in UTF-8).
    if (c < 0x20 || c == 0x7f) continue;
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) <= 0x9f) continue;
    // Stops before a character that would cross the limit, so a multi-byte character is never
    // split.
    if (out.size() + ch.size() > kMaxSuggestedNameBytes) break;
    out.append(ch);
  }
  // A name that ends up empty, "." or ".." would not name a file of its own, so "attachment" is
  // used instead.
  if (out.empty() || out == "." || out == "..") return "attachment";
  return out;
}

// Returns nothing on success, or a message explaining why the save was refused or failed.
std::optional<std::string> write_attachment_file(const fs::path& destination, std::string_view content) {
  if (content.size() > kMaxAttachmentBytes)
    return "attachment exceeds the " + std::to_string(kMaxAttachmentBytes) + "-byte save limit";
  std::error_code ec;
  // symlink_status does not follow links, so a link at the destination is seen as one and refused.
  const fs::file_status status = fs::symlink_status(destination, ec);
  if (ec && status.type() != fs::file_type::not_found) return "couldn\u2019t inspect selected destination: " + ec.message();
  if (status.type() == fs::file_type::symlink) return std::string("refusing to overwrite a symbolic-link destination");
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular)
    return std::string("selected destination is not a regular file");
  const fs::path parent = destination.parent_path();
  // A bare name such as "report.pdf" has no parent and is refused, so a full path is required.
  if (parent.empty() || !destination.has_filename()) return std::string("selected destination has no parent folder");
  const fs::file_status folder = fs::symlink_status(parent, ec);
  if (ec && folder.type() != fs::file_type::not_found) return "couldn\u2019t inspect selected folder: " + ec.message();
  if (ec) return "couldn\u2019t inspect selected folder: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
  // The parent must itself be a directory, not a link to one.
  if (folder.type() != fs::file_type::directory) return std::string("selected destination is outside a regular folder");
  auto written = atomic_file::write(destination, content);
  if (!written) return written.error().message;
  return std::nullopt;
}

}  // namespace vemo::mail
