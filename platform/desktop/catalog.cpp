// The Fluent-subset reader and the lookups of the embedded catalogue.
//
// Reading works line by line: an entry starts in column 0 (a message `key = …`, a term
// `-key = …`, or a comment); indented lines that follow continue its value or add an attribute
// (`.name = …`). A value's lines are joined with "\n" after removing their common indentation,
// then split into text and placeables. An entry that does not read is reported and dropped whole,
// and reading resumes at the next line that can start an entry.
#include "desktop/catalog.hpp"

#include <algorithm>
#include <set>

namespace vemo::ui {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Returns the position just past an identifier that starts at pos, or pos itself when no letter is
// there. Callers test end == pos. For example, "a-b = x" read from 0 gives 3.
std::size_t read_identifier(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_ident_start(text[pos])) return pos;
  ++pos;
  while (pos < text.size() && is_ident_char(text[pos])) ++pos;
  return pos;
}

// An empty line counts as blank, because all_of over no characters is true.
bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), is_blank_char);
}

// Writes a code point as one to four UTF-8 bytes; U+00E9, for example, becomes 0xC3 0xA9. The only
// caller has already rejected surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One value as written: the text after "=" on the entry's line and its continuation lines.
struct RawValue {
  std::string name;  // attribute name; empty for the entry's own value
  // The 1-based source line where this value or attribute starts; issues for the value report this
  // line.
  int line = 0;
  // Text after "=" on the first line, with the blanks before it removed.
  std::string inline_text;
  // Continuation lines, kept with their indentation; join_value removes the common part.
  std::vector<std::string> more_lines;
};

struct RawEntry {
  bool term = false;
  std::string id;
  int line = 0;
  std::vector<RawValue> values;  // [0] is the entry's own value
  std::string error;             // set when the entry is junk
};

// Joins the value's lines without their common indentation; trailing blank lines are dropped.
std::string join_value(const RawValue& value) {
  // indent stays npos when every continuation line is blank. substr below is never called with it,
  // because blank lines are skipped there.
  std::size_t indent = std::string::npos;
  for (const auto& line : value.more_lines) {
    if (is_blank_line(line)) continue;
    std::size_t n = 0;
    while (n < line.size() && is_blank_char(line[n])) ++n;
    indent = std::min(indent, n);
  }
  std::vector<std::string> lines;
  // The inline text does not count toward the indentation and is used only if something remains
  // after trimming. For example, "key =" followed by "  a" and "    b" joins to "a\n  b".
  std::string first = value.inline_text;
  while (!first.empty() && is_blank_char(first.back())) first.pop_back();
  if (!first.empty()) lines.push_back(first);
  for (const auto& line : value.more_lines) {
    if (is_blank_line(line)) {
      // Blank lines inside a value are kept as empty lines. Leading blank lines are dropped
      // because lines is still empty, and trailing ones are removed after the loop.
      if (!lines.empty()) lines.emplace_back();
      continue;
    }
    std::string text = line.substr(indent);
    while (!text.empty() && is_blank_char(text.back())) text.pop_back();
    lines.push_back(std::move(text));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

}  // namespace

// Writes straight into a FluentCatalog's messages_, terms_, order_ and issues_. One instance reads
// one source, and its seen_ set makes the first of two definitions win.
class FluentParser {
 public:
  explicit FluentParser(FluentCatalog& catalog) : catalog_(catalog) {}

  void parse(std::string_view source) {
    // Removing a trailing '\r' accepts both kinds of line end. A final newline adds no empty last
    // line, because the loop stops at source.size().
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < source.size()) {
      auto end = source.find('\n', start);
      if (end == std::string_view::npos) end = source.size();
      auto line = source.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }

    std::optional<RawEntry> entry;
    // After an error, indented lines are ignored until the next column-0 line. This keeps the rest
    // of a broken entry from being reported again or attached to the next entry.
    bool skipping_junk = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      int number = static_cast<int>(i) + 1;
      bool indented = !line.empty() && is_blank_char(line[0]);
      // An empty line does not end the open entry. It is passed on and becomes a blank line inside
      // the value.
      if (indented || line.empty()) {
        if (skipping_junk) continue;
        if (entry) {
          continue_entry(*entry, line, number);
        } else if (!is_blank_line(line)) {
          issue(number, "indented text outside of a message");
          skipping_junk = true;
        }
        continue;
      }
      // Column 0: whatever was open ends here.
      if (entry) finish(std::move(*entry));
      entry.reset();
      skipping_junk = false;
      // One to three # signs followed by a space, or by the end of the line, make a comment, which
      // is ignored. "#text" and "####" are reported.
      if (line[0] == '#') {
        std::size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') ++hashes;
        if (hashes > 3 || (hashes < line.size() && line[hashes] != ' ')) {
          issue(number, "a comment needs a space after its # signs");
          skipping_junk = true;
        }
        continue;
      }
      entry = start_entry(line, number);
      // An entry whose first line fails is reported and dropped here; skipping_junk then swallows
      // its indented lines.
      if (!entry->error.empty()) {
        issue(number, entry->error);
        entry.reset();
        skipping_junk = true;
      }
    }
    if (entry) finish(std::move(*entry));
  }

 private:
  void issue(int line, std::string message) { catalog_.issues_.push_back({line, std::move(message)}); }

  RawEntry start_entry(std::string_view line, int number) {
    RawEntry entry;
    entry.line = number;
    std::size_t pos = 0;
    // A leading '-' marks a term and is not stored in the id. "-brand = X" goes into terms_ under
    // "brand".
    if (line[0] == '-') {
      entry.term = true;
      pos = 1;
    }
    auto end = read_identifier(line, pos);
    if (end == pos) {
      entry.error = "expected a message identifier";
      return entry;
    }
    entry.id = std::string(line.substr(pos, end - pos));
    pos = end;
    while (pos < line.size() && is_blank_char(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') {
      entry.error = "expected “=” after “" + entry.id + "”";
      return entry;
    }
    ++pos;
    while (pos < line.size() && is_blank_char(line[pos])) ++pos;
    // The entry's own value always goes first, so values.back() exists whenever continue_entry
    // appends to it.
    entry.values.push_back(RawValue{"", number, std::string(line.substr(pos)), {}});
    return entry;
  }

  // Once an entry holds an error, its later lines are ignored. The error was issued when it was
  // set, and finish drops the entry without reporting again.
  void continue_entry(RawEntry& entry, std::string_view line, int number) {
    if (!entry.error.empty()) return;
    std::size_t pos = 0;
    while (pos < line.size() && is_blank_char(line[pos])) ++pos;
    // A '.' opens an attribute. Plain lines after it are added to values.back(), so they continue
    // that attribute, not the entry's own value.
    if (pos < line.size() && line[pos] == '.') {
      auto end = read_identifier(line, pos + 1);
      std::size_t eq = end;
      while (eq < line.size() && is_blank_char(line[eq])) ++eq;
      if (end == pos + 1 || eq >= line.size() || line[eq] != '=') {
        entry.error = "malformed attribute";
        issue(number, entry.error);
        return;
      }
      std::size_t value = eq + 1;
      while (value < line.size() && is_blank_char(line[value])) ++value;
      entry.values.push_back(
          RawValue{std::string(line.substr(pos + 1, end - pos - 1)), number, std::string(line.substr(value)), {}});
      return;
    }
    // A line starting with '[', '*' or '}' would begin select syntax. This reader rejects such
    // lines, and the whole entry with them.
    if (pos < line.size() && (line[pos] == '[' || line[pos] == '*' || line[pos] == '}')) {
      entry.error = "variants and selectors are not supported";
      issue(number, entry.error);
      return;
    }
    entry.values.back().more_lines.emplace_back(line);
  }

  // Every value is built before anything is stored, so one bad pattern drops the whole entry and
  // no stray attributes are left behind.
  void finish(RawEntry entry) {
    if (!entry.error.empty()) return;  // already reported
    std::vector<std::pair<std::string, FluentCatalog::Pattern>> built;
    for (const auto& value : entry.values) {
      auto text = join_value(value);
      if (text.empty()) {
        // An empty own value is an error for a term, or for a message with no attributes. A
        // message that has attributes may leave its own value empty and is stored with attributes
        // only.
        if (value.name.empty() && (entry.term || entry.values.size() == 1)) {
          issue(entry.line, "“" + entry.id + "” has no value");
          return;
        }
        if (!value.name.empty()) {
          issue(value.line, "attribute “" + value.name + "” has no value");
          return;
        }
        continue;  // a message with attributes only
      }
      auto pattern = parse_pattern(text, value.line);
      if (!pattern) return;
      built.emplace_back(value.name, std::move(*pattern));
    }
    auto& table = entry.term ? catalog_.terms_ : catalog_.messages_;
    // The duplicate check runs after building, so an entry that fails to parse never claims its
    // id. The "-" prefix keeps a term and a message with the same id apart.
    if (!seen_.insert((entry.term ? "-" : "") + entry.id).second) {
      issue(entry.line, "“" + entry.id + "” is defined twice; the first definition is kept");
      return;
    }
    for (auto& [name, pattern] : built) {
      // An attribute is stored under "id.name", for example "button.title", in the same table as
      // the entry's own value.
      auto key = name.empty() ? entry.id : entry.id + "." + name;
      table.emplace(key, std::move(pattern));
    }
    // order_ lists message ids in source order. It leaves out terms and attribute keys, and it is
    // exactly what keys() returns.
    if (!entry.term) catalog_.order_.push_back(entry.id);
  }

  // Splits a joined value into text, variable, term and message pieces. Literal text next to
  // string literals merges into one text piece. Every issue reports the value's first line, even
  // when the problem is on a continuation line.
  std::optional<FluentCatalog::Pattern> parse_pattern(const std::string& text, int line) {
    using Piece = FluentCatalog::Piece;
    FluentCatalog::Pattern pattern;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) pattern.push_back({Piece::Kind::text, std::move(literal)});
      literal.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
      char c = text[pos];
      // A bare '}' outside a placeable is rejected. A closing brace meant as text has to be
      // written { "}" }.
      if (c == '}') {
        issue(line, "unbalanced “}” in a value");
        return std::nullopt;
      }
      if (c != '{') {
        literal.push_back(c);
        ++pos;
        continue;
      }
      ++pos;
      // Inside braces, line breaks count as blanks, so a placeable may span lines of the value.
      auto skip_blank = [&] {
        while (pos < text.size() && (is_blank_char(text[pos]) || text[pos] == '\n')) ++pos;
      };
      skip_blank();
      if (pos >= text.size()) {
        issue(line, "unclosed placeable");
        return std::nullopt;
      }
      if (text[pos] == '"') {
        // A string literal: its text is literal output ({ "{" } writes a brace).
        ++pos;
        bool closed = false;
        while (pos < text.size()) {
          char s = text[pos++];
          if (s == '"') {
            closed = true;
            break;
          }
          // A line break before the closing quote leaves closed false, so it is reported as an
          // unclosed string literal.
          if (s == '\n') break;
          if (s != '\\') {
            literal.push_back(s);
            continue;
          }
          if (pos >= text.size()) break;
          char e = text[pos++];
          if (e == '"' || e == '\\') {
            literal.push_back(e);
          } else if (e == 'u' || e == 'U') {
            std::size_t digits = e == 'u' ? 4 : 6;
            if (pos + digits > text.size()) break;
            std::uint32_t cp = 0;
            bool ok = true;
            for (std::size_t k = 0; k < digits; ++k) {
              char h = text[pos + k];
              int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
              if (v < 0) ok = false;
              cp = cp * 16 + static_cast<std::uint32_t>(v < 0 ? 0 : v);
            }
            if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
              issue(line, "invalid escape in a string literal");
              return std::nullopt;
            }
            pos += digits;
            append_utf8(literal, cp);
          } else {
            issue(line, "unknown escape in a string literal");
            return std::nullopt;
          }
        }
        if (!closed) {
          issue(line, "unclosed string literal");
          return std::nullopt;
        }
      } else {
        // The first character picks the kind: '$' for a variable, '-' for a term, anything else
        // for a message. read_identifier then requires a letter after it.
        Piece::Kind kind = Piece::Kind::text;
        std::size_t name_start = pos;
        if (text[pos] == '$') {
          kind = Piece::Kind::variable;
          name_start = pos + 1;
        } else if (text[pos] == '-') {
          kind = Piece::Kind::term;
          name_start = pos + 1;
        } else {
          kind = Piece::Kind::message;
        }
        auto end = read_identifier(text, name_start);
        if (end == name_start) {
          issue(line, "expected a variable, term or message reference in a placeable");
          return std::nullopt;
        }
        // flush runs before the reference is added, so the text before it and the text after it
        // stay separate pieces, in order.
        flush();
        pattern.push_back({kind, text.substr(name_start, end - name_start)});
        pos = end;
      }
      skip_blank();
      // Anything between the reference and '}', such as arguments or "->", fails here.
      if (pos >= text.size() || text[pos] != '}') {
        issue(line, "placeable not closed by “}” (selectors and functions are not supported)");
        return std::nullopt;
      }
      ++pos;
    }
    flush();
    return pattern;
  }

  FluentCatalog& catalog_;
  std::set<std::string> seen_;  // ids defined so far, terms with their "-"
};

// Parsing never fails as a whole: problems go to issues_, and only the entries that read are kept.
FluentCatalog FluentCatalog::parse(std::string_view source) {
  FluentCatalog catalog;
  FluentParser(catalog).parse(source);
  return catalog;
}

// Only messages_ is searched, so an attribute key like "id.name" is found here but a term never
// is.
bool FluentCatalog::contains(std::string_view key) const { return messages_.find(key) != messages_.end(); }

std::vector<std::string> FluentCatalog::keys() const { return order_; }

std::optional<std::string> FluentCatalog::format(std::string_view key, const CatalogArgs& args) const {
  auto it = messages_.find(key);
  if (it == messages_.end()) return std::nullopt;
  // active starts with the requested key. A message that refers back to itself, directly or
  // through others, then prints "{key}" instead of recursing.
  std::vector<std::string> active{std::string(key)};
  return render(it->second, args, active);
}

std::string FluentCatalog::render(const Pattern& pattern, const CatalogArgs& args,
                                  std::vector<std::string>& active) const {
  // Nesting beyond this is certainly a mistake; it shows the reference like a cycle does.
  static constexpr std::size_t kMaxDepth = 16;
  // Renders the referenced entry with pass as its arguments. If the entry is missing, already on
  // the active path, or 16 levels deep, the reference comes back in braces instead. Example: if a
  // refers to b and b refers to a, format("a") renders b, which finds "a" active and writes "{a}".
  auto expand = [&](const std::map<std::string, Pattern, std::less<>>& table, const std::string& name,
                    const std::string& shown, const CatalogArgs& pass) {
    auto it = table.find(name);
    if (it == table.end() || active.size() >= kMaxDepth ||
        std::find(active.begin(), active.end(), shown) != active.end()) {
      return "{" + shown + "}";
    }
    active.push_back(shown);
    auto text = render(it->second, pass, active);
    active.pop_back();
    return text;
  };
  std::string out;
  for (const auto& piece : pattern) {
    switch (piece.kind) {
      case Piece::Kind::text:
        out += piece.value;
        break;
      case Piece::Kind::variable: {
        // The first argument with a matching name wins. A variable with no argument appears as
        // "{$name}".
        auto arg = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == piece.value; });
        out += arg != args.end() ? arg->second : "{$" + piece.value + "}";
        break;
      }
      case Piece::Kind::term:
        out += expand(terms_, piece.value, "-" + piece.value, {});  // terms see no outside arguments
        break;
      case Piece::Kind::message:
        // A nested message receives the caller's arguments unchanged, so it sees the same
        // variables.
        out += expand(messages_, piece.value, piece.value, args);
        break;
    }
  }
  return out;
}

namespace {

const FluentCatalog& en_us() {
  // A function-local static, so the catalogue is parsed once, on first use, even with concurrent
  // callers. Only the first embedded source is read.
  static const FluentCatalog catalog = FluentCatalog::parse(EmbeddedCatalog::sources().front().text);
  return catalog;
}

}  // namespace

std::string EmbeddedCatalog::t(std::string_view key) { return t_args(key, {}); }

std::string EmbeddedCatalog::t_args(std::string_view key, const CatalogArgs& args) {
  auto text = en_us().format(key, args);
  // A missing key falls back to the key text itself, so an untranslated string shows up visibly
  // instead of as an empty string.
  return text ? std::move(*text) : std::string(key);
}

}  // namespace vemo::ui
