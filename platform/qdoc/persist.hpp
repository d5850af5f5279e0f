// The toolkit's persistence opener: where the mail client's local replicated document lives.
//   $XDG_DATA_HOME/vemo/mail/document.sqlite   (XDG_DATA_HOME defaults to ~/.local/share)
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "qdoc/document.hpp"

namespace vemo::ui::persist {

// The document file's default place, or none when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> default_document_path();

// Opens the document at its default place, creating the folders it needs.
Result<qdoc::Document> open();
// Opens the document at an explicit path, creating the parent folders.
Result<qdoc::Document> open_at(const std::filesystem::path& path);
// A document kept only in memory (previews and tests).
qdoc::Document open_in_memory();

}  // namespace vemo::ui::persist
