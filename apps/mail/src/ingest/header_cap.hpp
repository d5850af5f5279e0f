// Internal to ingestion: a bound on the message's own header block before the MIME parser sees it.
// The parser's time and memory grow with every header line (11 MB of header lines took seconds and
// hundreds of megabytes), while real mail carries a few kilobytes. An oversized block keeps its
// first fields up to the bound, plus the fields that make the message readable wherever they stand
// (From, To, Cc, Subject, Date, the identifiers, the MIME fields), each bounded too; the body after
// the block is kept as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::mail::detail {

inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 4096;
// A part's header block (checked by the bounds scan of mime_bounds.hpp) may hold one very long
// name; its cost is in its lines.
inline constexpr std::size_t kMaxPartHeaderBytes = 4 * 1024 * 1024;

// The message with its header block cut to the bounds; none when the block is within them.
std::optional<std::string> cap_header_block(std::string_view raw, std::size_t max_bytes = kMaxHeaderBytes,
                                            std::size_t max_lines = kMaxHeaderLines);

}  // namespace vemo::mail::detail
