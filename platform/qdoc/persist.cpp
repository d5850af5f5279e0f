// The persistence opener: the mail document at its XDG place.
#include "qdoc/persist.hpp"

#include <system_error>

#include "qdoc/data_home.hpp"

namespace vemo::ui::persist {

std::optional<std::filesystem::path> default_document_path() {
  auto home = qdoc::vemo_data_home();
  if (!home) return std::nullopt;
  return *home / "mail" / "document.sqlite";
}

Result<qdoc::Document> open_at(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return fail("persist.io", "Couldn’t create the folder for the mail document " + path.parent_path().string() + ": " +
                                  ec.message() + ".");
  return qdoc::Document::open(path);
}

Result<qdoc::Document> open() {
  auto path = default_document_path();
  if (!path) return fail("persist.no_home", "The mail document has no place: neither XDG_DATA_HOME nor HOME is set.");
  return open_at(*path);
}

qdoc::Document open_in_memory() { return qdoc::Document::in_memory(); }

}  // namespace vemo::ui::persist
