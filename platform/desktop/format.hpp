// Human-readable sizes for attachment labels and cards.
#pragma once

#include <cstdint>
#include <string>

namespace vemo::ui::format {

// 1024-based: "0 B", "999 B", "1.0 KB", "9.9 KB", "10 KB", "1023 KB", "1.0 MB", … up to "EB".
// Below 10 of a unit one decimal is shown, from 10 on whole units (rounded half up).
std::string bytes(std::uint64_t count);

}  // namespace vemo::ui::format
