// The persistence opener: the mail document at its XDG place.
#include "qdoc/persist.hpp"

#include "qdoc/data_home.hpp"
#include "qdoc/private_files.hpp"

namespace vemo::ui::persist {

std::optional<std::filesystem::path> default_document_path() {
  auto home = qdoc::vemo_data_home();
  if (!home) return std::nullopt;
  return *home / "mail" / "document.sqlite";
}

Result<qdoc::Document> open_at(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = qdoc::private_files::ensure_folder(path.parent_path()); !r)
      return fail("persist.io", "Couldn’t prepare the folder for the mail document: " + r.error().message);
  }
  return qdoc::Document::open(path);
}

Result<qdoc::Document> open() {
  auto path = default_document_path();
  if (!path) return fail("persist.no_home", "The mail document has no place: neither XDG_DATA_HOME nor HOME is set.");
  // Both folders are ours ($XDG_DATA_HOME/vemo and its "mail"): neither may be a link.
  if (auto r = qdoc::private_files::ensure_folder(path->parent_path().parent_path()); !r)
    return fail("persist.io", "Couldn’t prepare the folder for the mail document: " + r.error().message);
  return open_at(*path);
}

qdoc::Document open_in_memory() { return qdoc::Document::in_memory(); }

}  // namespace vemo::ui::persist
