// The desktop search catalogue: applications publish entries (an address, an action, a title and
// a search text) that system-wide search finds. Backed by SQLite FTS5: the normalised search text
// is indexed by trigrams (substring search for queries of three characters or more) and by word
// tokens (prefix search for shorter ones).
//
// The catalogue is replaced as a whole through the API, but inside only the entries whose content
// changed are rewritten: each entry's fingerprint is kept beside it. Of a very long search text
// (over 5 KiB) the first 4 KiB and the last 1 KiB are indexed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::ui {

// Lower case (Unicode case folding), compatibility-decomposed with combining marks removed
// ("Café" → "cafe"), every run of white space or control characters collapsed to one space,
// trimmed. Invalid UTF-8 becomes U+FFFD.
std::string normalize_search_text(std::string_view text);
// The words of a normalised text: maximal runs of letters and digits, in order, duplicates kept.
std::vector<std::string> index_tokens(std::string_view normalized);
// The distinct three-character grams (in characters, not bytes) of every token, in first-seen
// order; a token shorter than three characters contributes itself.
std::vector<std::string> index_grams(std::string_view normalized);

struct SearchEntry {
  std::string address;      // unique, e.g. "mail.message:<id>"
  std::string action;       // e.g. "open"
  std::string title;
  std::string group;        // e.g. "Mail folders"
  std::string kind;         // e.g. "Mail folder"
  std::string icon;
  std::string payload;      // free text (JSON) handed back with the entry
  std::string search_text;  // what is searched, besides the title
};

// A cheap description of one entry for replace_with(): its address and a fingerprint of the rest
// of the entry chosen by the caller: it must change whenever any field changes (equal address and
// fingerprint = unchanged entry). SearchCatalog::fingerprint() is one such function.
struct SearchEntryKey {
  std::string_view address;
  std::uint64_t fingerprint = 0;
};

struct ReplaceOptions {
  // The caller promises that every fingerprint also covers the entry's address (as
  // SearchCatalog::fingerprint() does). Then an entry whose fingerprint is unchanged at the same
  // position is known to be unchanged without reading its address, which makes replacing a large
  // catalogue after one change several times faster.
  bool fingerprints_cover_addresses = false;
};

struct ReplaceStats {
  std::size_t written = 0;  // new or changed entries written
  std::size_t removed = 0;  // entries no longer present
  std::size_t kept = 0;     // unchanged entries
};

struct SearchPage {
  std::vector<std::string> addresses;  // newest entry first
  bool more = false;                   // another page follows
};

class SearchCatalog {
 public:
  static constexpr std::size_t kPageSize = 256;

  // A catalogue kept in a database file (created when missing). A file that is not a catalogue
  // is refused with a sentence and left untouched.
  static Result<SearchCatalog> open(const std::filesystem::path& path);
  static Result<SearchCatalog> in_memory();

  SearchCatalog(SearchCatalog&&) noexcept;
  SearchCatalog& operator=(SearchCatalog&&) noexcept;
  ~SearchCatalog();

  // Replaces the whole catalogue with these entries (addresses must be unique, else an error and
  // nothing changes). All or nothing: on failure the previous catalogue stays.
  Result<ReplaceStats> replace(std::span<const SearchEntry> entries);
  // The same, for callers that can fingerprint entries cheaply: `make(i)` is called only for keys
  // that are new or whose fingerprint changed, and must return the entry for keys[i].
  Result<ReplaceStats> replace_with(std::span<const SearchEntryKey> keys,
                                    const std::function<SearchEntry(std::size_t)>& make,
                                    ReplaceOptions options = {});

  // The entries matching every word of the query (normalised first), page by page of kPageSize.
  // An empty query matches nothing.
  Result<SearchPage> query(std::string_view text, std::size_t page = 0) const;
  // All the matching addresses (every page).
  Result<std::vector<std::string>> query_all(std::string_view text) const;

  std::size_t size() const;
  // The stored entry without its search text (only its normalised form is kept, in the index).
  std::optional<SearchEntry> entry(std::string_view address) const;

  // The fingerprint replace() uses for a whole entry.
  static std::uint64_t fingerprint(const SearchEntry& entry);

  struct Impl;

 private:
  explicit SearchCatalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::ui
