// Internal to ingestion: a quick linear pass over a raw message that finds how much of it can be
// handed to the MIME parser without exceeding the nesting and part limits. The parser's own work
// grows with every part and every level, so hostile structures (ten thousand nested multiparts, a
// million empty parts, a part with megabytes of header lines) are cut before parsing: everything up
// to the first part past a limit is kept, the rest is dropped.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo::mail::detail {

struct MimeBounds {
  std::size_t length = 0;   // bytes to parse; the whole input when nothing exceeds the limits
  int max_depth_seen = 0;   // containers (multiparts and embedded messages) open at once
  int parts_seen = 0;       // entities started, the message itself included
  bool cut = false;
  // Where the message's own header block runs into text that is no header field (the empty line
  // that should separate them is missing): the body starts there. npos when the block is sound.
  std::size_t missing_separator_at = std::string_view::npos;
};

MimeBounds find_mime_bounds(std::string_view raw, int max_depth, int max_parts);

}  // namespace vemo::mail::detail
