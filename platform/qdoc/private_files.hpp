// The user's own folders and files (configuration, data, state): private to the user, and never
// reached through a symbolic link, so that another account cannot read them and a planted link
// cannot redirect them elsewhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vemo::qdoc::private_files {

// Makes `dir` ready for our files: missing folders on the way are created with mode 0700; `dir`
// itself must be a real folder (a symbolic link there is refused) and is narrowed to 0700 when it
// allows more.
Result<void> ensure_folder(const std::filesystem::path& dir);

// Fails when `path` is a symbolic link; a missing path passes.
Result<void> refuse_link(const std::filesystem::path& path);

// Makes sure `file` is a private regular file of ours before a library that would follow a link
// or create it readable by others (SQLite) opens it: a link is refused, a missing file is created
// empty with mode 0600, an existing one is narrowed to 0600.
Result<void> prepare_file(const std::filesystem::path& file);

// The whole file, read without following a symbolic link; none when it does not exist. A file
// larger than `max_bytes` is refused.
Result<std::optional<std::string>> read(const std::filesystem::path& file, std::size_t max_bytes = 64u << 20);

}  // namespace vemo::qdoc::private_files
