// The file side of attachments: the name suggested when saving a received attachment, and the
// checked write of its bytes to the destination the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::mail {

inline constexpr std::size_t kMaxSuggestedNameBytes = 240;

// The last path component, control characters dropped, at most 240 bytes of UTF-8 (whole
// characters); "attachment" when nothing usable remains.
std::string suggested_file_name(std::string_view filename);

// Writes `content` to `destination` as a whole replacement. Refused, with the reason, when the
// content passes the save limit, the destination is a symbolic link (to anything) or not a regular
// file, or its folder is not a real directory (a symbolic link to one included). A refused or
// failed write leaves the destination as it was. Nothing on success.
std::optional<std::string> write_attachment_file(const std::filesystem::path& destination, std::string_view content);

}  // namespace vemo::mail
