// Whole-file replacement: the destination ends up holding exactly the given bytes or, on any
// failure, what it held before. A temporary file is written in the destination's folder, flushed to
// disk, renamed over the destination, and the folder is flushed too. A destination that is a
// symbolic link is refused (nothing is written through a link).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace vemo::qdoc::atomic_file {

struct Options {
  unsigned mode = 0644;  // permissions of the new file (e.g. 0600 for secrets)
};

Result<void> write(const std::filesystem::path& destination, std::string_view bytes, Options options = {});
Result<void> write(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes,
                   Options options = {});

}  // namespace vemo::qdoc::atomic_file

// The toolkit reaches the same writer as vemo::atomic_file::write.
namespace vemo::atomic_file {
using qdoc::atomic_file::Options;
using qdoc::atomic_file::write;
}  // namespace vemo::atomic_file
