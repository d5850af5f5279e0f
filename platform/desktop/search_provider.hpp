// A system-wide search provider: answers the desktop shell's search (the
// org.gnome.Shell.SearchProvider2 interface) on an existing bus connection, with the application's
// own search behind it. Calls are served on the thread that owns the connection's main context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vemo::ui {

struct SearchResultMeta {
  std::string name;         // the result's title
  std::string description;  // one line under it
  std::string icon;         // a themed icon name; empty: the application's own
};

struct SearchProviderHandlers {
  // The result identifiers for the words the user typed, best first.
  std::function<std::vector<std::string>(const std::vector<std::string>& terms)> search;
  // What the shell shows for one result; nothing for one that is gone.
  std::function<std::optional<SearchResultMeta>(const std::string& id)> describe;
  // The user chose a result; or asked to see every result in the application.
  std::function<void(const std::string& id, const std::vector<std::string>& terms)> activate;
  std::function<void(const std::vector<std::string>& terms)> launch_search;
};

inline constexpr const char* kSearchProviderInterface = "org.gnome.Shell.SearchProvider2";

// The words of a search as the handlers get them from a string array: at most 16, each cut to
// 256 bytes and all of them to 1 KB (never inside a character); empty ones left out. A call
// whose arguments take more than 64 KB is refused before it is read.
std::vector<std::string> search_terms(GVariant* array);

class SearchProvider {
 public:
  // Exports the provider at `object_path` on `connection` (which must outlive it).
  static Result<std::unique_ptr<SearchProvider>> export_on(GDBusConnection* connection, const std::string& object_path,
                                                           SearchProviderHandlers handlers);
  ~SearchProvider();
  SearchProvider(const SearchProvider&) = delete;
  SearchProvider& operator=(const SearchProvider&) = delete;

  struct Impl;

 private:
  explicit SearchProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::ui
