// Message catalogues in a subset of the Fluent syntax, and the embedded "en-US" catalogue.
//
// Supported: messages `key = value`, values continued on indented lines, terms `-brand = …`
// referenced as `{ -brand }`, placeables `{ $var }`, message references `{ other-key }`, string
// literals `{ "{" }`, attributes `.name = …` (looked up as "key.name"), and comments (#, ##,
// ###). Anything else is junk: it is reported with its line and skipped up to the next entry, as
// Fluent does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::ui {

using CatalogArgs = std::vector<std::pair<std::string, std::string>>;

struct CatalogIssue {
  int line = 0;  // 1-based
  std::string message;
};

class FluentCatalog {
 public:
  // Never fails as a whole: malformed entries become issues and are left out.
  static FluentCatalog parse(std::string_view source);

  bool contains(std::string_view key) const;
  // The formatted text, or nothing for a missing key. A placeable whose argument is missing is
  // shown as "{$name}".
  std::optional<std::string> format(std::string_view key, const CatalogArgs& args = {}) const;
  const std::vector<CatalogIssue>& issues() const { return issues_; }
  std::vector<std::string> keys() const;  // in source order

  // A value: literal text, argument placeables and term references, in order.
  struct Piece {
    enum class Kind { text, variable, term, message } kind;
    std::string value;
  };
  using Pattern = std::vector<Piece>;

 private:
  friend class FluentParser;
  // `active` holds the references being expanded, so a cycle shows the reference instead.
  std::string render(const Pattern& pattern, const CatalogArgs& args, std::vector<std::string>& active) const;

  std::map<std::string, Pattern, std::less<>> messages_;  // keys and "key.attribute"
  std::map<std::string, Pattern, std::less<>> terms_;     // without the leading "-"
  std::vector<std::string> order_;
  std::vector<CatalogIssue> issues_;
};

struct CatalogSource {
  std::string_view locale;
  std::string_view text;
};

// The catalogue compiled into the program: one "en-US" source.
class EmbeddedCatalog {
 public:
  static const std::vector<CatalogSource>& sources();
  // The "en-US" text of a key; a missing key gives the key itself, so the gap is visible.
  static std::string t(std::string_view key);
  static std::string t_args(std::string_view key, const CatalogArgs& args);
};

}  // namespace vemo::ui
