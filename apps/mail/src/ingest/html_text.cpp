// One forward pass over the markup: a small tokenizer (tags, comments, raw-text elements) feeding
// a text builder that knows only pending line breaks, list nesting, <pre> and the open link.
#include "ingest/html_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "doc/detail/unicode_text.hpp"
#include "ingest/charset.hpp"

namespace vemo::mail::detail {
namespace {

// These helpers test and fold only ASCII letters, digits and white space. Bytes from 0x80 up pass
// through unchanged, so UTF-8 sequences are never split or altered. A vertical tab does not count
// as white space here.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The Latin-1 entities, U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Entities = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// One named character reference beyond the Latin-1 block, paired with its code point.
struct NamedEntity {
  std::string_view name;
  char32_t code;
};

// Names are matched case-sensitively, so "Dagger" and "dagger" give different characters.
constexpr std::array<NamedEntity, 34> kOtherEntities = {{
    {"amp", '&'},        {"lt", '<'},          {"gt", '>'},          {"quot", '"'},       {"apos", '\''},
    {"hellip", 0x2026},  {"mdash", 0x2014},    {"ndash", 0x2013},    {"lsquo", 0x2018},   {"rsquo", 0x2019},
    {"sbquo", 0x201A},   {"ldquo", 0x201C},    {"rdquo", 0x201D},    {"bdquo", 0x201E},   {"bull", 0x2022},
    {"trade", 0x2122},   {"euro", 0x20AC},     {"dagger", 0x2020},   {"Dagger", 0x2021},  {"permil", 0x2030},
    {"lsaquo", 0x2039},  {"rsaquo", 0x203A},   {"OElig", 0x0152},    {"oelig", 0x0153},   {"Scaron", 0x0160},
    {"scaron", 0x0161},  {"Yuml", 0x0178},     {"fnof", 0x0192},     {"circ", 0x02C6},    {"tilde", 0x02DC},
    {"ensp", 0x2002},    {"emsp", 0x2003},     {"thinsp", 0x2009},   {"zwnj", 0x200C},
}};

// Runs a linear, case-sensitive search. A Latin-1 name's position is its offset from U+00A0:
// "copy" is at index 9, so it decodes to U+00A9. A name in neither table gives nullopt.
std::optional<char32_t> named_entity(std::string_view name) {
  for (std::size_t i = 0; i < kLatin1Entities.size(); ++i) {
    if (kLatin1Entities[i] == name) return static_cast<char32_t>(0xA0 + i);
  }
  for (const auto& e : kOtherEntities) {
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

// A numeric character reference's value as browsers read it: 0x80–0x9F as Windows-1252, what
// is no character as U+FFFD.
char32_t numeric_character(std::uint32_t value) {
  // C1 values are read through windows1252_character rather than taken as code points.
  if (value >= 0x80 && value <= 0x9F) return windows1252_character(static_cast<unsigned char>(value));
  // Zero, values above U+10FFFF and surrogate halves all become U+FFFD.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  return value;
}

// Decodes the character reference at `pos` (which holds "&") into `out` and moves past it; a
// lone "&" is copied.
void decode_reference(std::string_view s, std::size_t& pos, std::string& out) {
  std::size_t p = pos + 1;
  if (p < s.size() && s[p] == '#') {
    ++p;
    bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    std::size_t digits_start = p;
    std::uint32_t value = 0;
    while (p < s.size()) {
      char c = ascii_lower(s[p]);
      int digit = (c >= '0' && c <= '9') ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      // Clamping at 0x110000 stops long digit runs from overflowing. The loop still consumes every
      // digit, and the clamped value falls past U+10FFFF, so "&#99999999999;" gives U+FFFD.
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
      ++p;
    }
    // "&#;" and "&#x;" have no digits. Only the "&" is copied here; the rest is then copied as
    // plain text by decode_references.
    if (p == digits_start) {
      out += '&';
      ++pos;
      return;
    }
    // The ";" after a numeric reference is optional and consumed when present.
    if (p < s.size() && s[p] == ';') ++p;
    append_utf8(out, numeric_character(value));
    pos = p;
    return;
  }
  // The name is the longest alphanumeric run of up to 10 bytes, so a longer run never matches an
  // entity.
  std::size_t name_end = p;
  while (name_end < s.size() && name_end - p < 10 && is_alnum(s[name_end])) ++name_end;
  std::string_view name = s.substr(p, name_end - p);
  bool semicolon = name_end < s.size() && s[name_end] == ';';
  // Without a ";" only the few references old mailers wrote that way count.
  bool legacy = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "nbsp";
  // Without a ";", "&amp" decodes but "&copy" stays literal. The name is taken greedily, so
  // "&nbspx" does not decode either.
  if (auto code = named_entity(name); code && (semicolon || legacy)) {
    append_utf8(out, *code);
    pos = name_end + (semicolon ? 1 : 0);
    return;
  }
  // This is an unknown or rejected reference: the "&" is emitted and the scan resumes just after
  // it.
  out += '&';
  ++pos;
}

// Every step advances past at least one byte, so decoding stays linear in the input.
std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    pos = amp;
    decode_reference(s, pos, out);
  }
  return out;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements after which a paragraph (an empty line) separates text, and elements that only end a line.
bool is_paragraph_element(std::string_view n) {
  return is_one_of(n, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "dl", "table", "blockquote", "pre", "hr", "figure",
                       "fieldset"});
}
bool is_line_element(std::string_view n) {
  return is_one_of(n, {"div", "li", "tr", "dt", "dd", "address", "center", "section", "article", "header",
                       "footer", "nav", "aside", "main", "form", "caption", "figcaption", "details", "summary",
                       "body", "html", "option", "legend", "tbody", "thead", "tfoot"});
}
// Elements whose content is not text a reader should see.
bool is_hidden_element(std::string_view n) {
  return is_one_of(n, {"script", "style", "head", "title", "template", "noscript", "xml", "object", "applet"});
}

// href stays empty except for an opening <a> that has an href attribute.
struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // for <a>, entities decoded
};

// Reads the attributes of a start tag at `pos` (after its name) up to and past ">" and returns
// the value of `wanted`, if any.
std::string read_attributes(std::string_view s, std::size_t& pos, std::string_view wanted) {
  // An empty `wanted` never matches, because an empty name is skipped before the comparison. The
  // tag's attributes are then consumed without keeping any value.
  std::string found;
  while (pos < s.size() && s[pos] != '>') {
    // A "/" is skipped so that self-closing tags such as <br/> parse.
    if (is_space(s[pos]) || s[pos] == '/') {
      ++pos;
      continue;
    }
    std::size_t name_start = pos;
    while (pos < s.size() && !is_space(s[pos]) && s[pos] != '=' && s[pos] != '>' && s[pos] != '/') ++pos;
    std::string name = lower(s.substr(name_start, pos - name_start));
    // Only "=" can reach this point with an empty name. It is stepped over so the loop always
    // advances.
    if (pos == name_start) {
      ++pos;
      continue;
    }
    while (pos < s.size() && is_space(s[pos])) ++pos;
    // An attribute with no value gets nothing; the loop moves on to the next attribute.
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::string_view value;
    // A quoted value may contain ">". An unterminated quote runs to the end of the input.
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
      char quote = s[pos++];
      std::size_t end = s.find(quote, pos);
      if (end == std::string_view::npos) end = s.size();
      value = s.substr(pos, end - pos);
      pos = std::min(end + 1, s.size());
    } else {
      std::size_t start = pos;
      while (pos < s.size() && !is_space(s[pos]) && s[pos] != '>') ++pos;
      value = s.substr(start, pos - start);
    }
    // The first occurrence of `wanted` wins, and its entities are decoded.
    if (name == wanted && found.empty()) found = decode_references(value);
  }
  if (pos < s.size()) ++pos;  // ">"
  return found;
}

// Collects visible text. Line breaks, spaces and list markers are only recorded when requested.
// They are written just before the next visible character, so a block that ends the document adds
// nothing.
class TextBuilder {
 public:
  void text(std::string_view raw) {
    // Inside <pre>, white space is kept as written and only carriage returns are dropped.
    if (pre_ > 0) {
      flush_breaks();
      for (char c : decode_references(raw)) {
        if (c != '\r') out_ += c;
      }
      return;
    }
    std::string decoded = decode_references(raw);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      char c = decoded[i];
      // U+00A0 (from &nbsp;) spaces like any other white space in a text view.
      bool nbsp = c == '\xC2' && i + 1 < decoded.size() && decoded[i + 1] == '\xA0';
      if (is_space(c) || nbsp) {
        if (nbsp) ++i;
        space_ = true;
        continue;
      }
      flush_breaks();
      // The collapsed space goes only between words on one line, never at the start of a line or
      // after another space.
      if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
      space_ = false;
      out_ += c;
    }
  }

  // Pending breaks take the maximum, not the sum, so "</p><div>" leaves one empty line rather than
  // two.
  void line_break(int count) {
    breaks_ = std::max(breaks_, count);
    space_ = false;
  }

  // Unlike line_break, this writes immediately, so repeated <br> tags add lines; finish later caps
  // them at one empty line.
  void hard_break() {
    trim_trailing_spaces();
    out_ += '\n';
    space_ = false;
  }

  // The "- " marker waits for the item's first text, where flush_breaks writes it with
  // indentation.
  void list_item() {
    line_break(1);
    marker_ = true;
  }

  void open_list() { ++lists_; }
  // The count is clamped at zero so stray closing tags can't make it negative.
  void close_list() { lists_ = std::max(0, lists_ - 1); }
  // Whether more than `outer` lists are open.
  bool in_list(int outer) const { return lists_ > outer; }
  void open_pre() { ++pre_; }
  void close_pre() { pre_ = std::max(0, pre_ - 1); }
  // Table cells on one row are separated by a single space.
  void cell() { space_ = true; }

  // An <a> opened while another is open closes the first one, so links never nest.
  void open_link(std::string href) {
    close_link();
    link_ = std::move(href);
    link_start_ = out_.size();
  }

  void close_link() {
    if (!link_) return;
    std::string href = std::move(*link_);
    link_.reset();
    // out_ can shrink below link_start_ when trailing spaces are trimmed, so the start is clamped.
    std::size_t start = std::min(link_start_, out_.size());
    std::string_view label = std::string_view(out_).substr(start);
    while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
    // No target is appended when the label is empty (for example an image-only link), when the
    // scheme is not web, mail or FTP, or when the label already names the target.
    if (label.empty() || !worth_showing(href) || same_target(label, href)) return;
    out_ += " (";
    out_ += href;
    out_ += ')';
  }

  // The loop drops leading newlines and every third newline in a row, so "a\n\n\n\nb" becomes
  // "a\n\nb".
  std::string finish() {
    close_link();
    trim_trailing_spaces();
    // At most one empty line in a row, none at the ends.
    std::string result;
    result.reserve(out_.size());
    int newlines = 0;
    for (char c : out_) {
      if (c == '\n') {
        if (result.empty() || ++newlines > 2) continue;
      } else {
        newlines = 0;
      }
      result += c;
    }
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
    return result;
  }

 private:
  void trim_trailing_spaces() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  // Newlines already at the end count toward the request, so a pending 2 after one "\n" adds only
  // one more. Nothing is added while out_ is empty, so text never starts with blank lines.
  void flush_breaks() {
    if (breaks_ > 0 && !out_.empty()) {
      trim_trailing_spaces();
      int have = 0;
      for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n' && have < breaks_; ++it) ++have;
      out_.append(static_cast<std::size_t>(breaks_ - have), '\n');
    }
    breaks_ = 0;
    if (marker_) {
      marker_ = false;
      // Indentation is two spaces per level beyond the first, capped at 8 levels. With three open
      // lists the marker is "    - ".
      out_.append(static_cast<std::size_t>(std::min(std::max(lists_ - 1, 0), 8) * 2), ' ');
      out_ += "- ";
      space_ = false;
    }
  }

  static bool worth_showing(std::string_view href) {
    std::string l = lower(href.substr(0, 8));
    return l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:") || l.starts_with("ftp://");
  }

  // "example.com", "http://example.com/" and "mailto:a@b" shown as "a@b" name their own target.
  static bool same_target(std::string_view label, std::string_view href) {
    auto bare = [](std::string_view s) {
      std::string l = lower(s);
      for (std::string_view prefix : {"mailto:", "http://", "https://", "ftp://"}) {
        if (l.starts_with(prefix)) l.erase(0, prefix.size());
      }
      if (l.starts_with("www.")) l.erase(0, 4);
      while (!l.empty() && l.back() == '/') l.pop_back();
      return l;
    };
    return bare(label) == bare(href);
  }

  // out_ is the text so far; breaks_, space_ and marker_ are output waiting for the next visible
  // character. lists_ and pre_ are nesting depths, and link_ with link_start_ holds the open
  // link's target and where its label begins.
  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
  bool marker_ = false;
  int lists_ = 0;
  int pre_ = 0;
  std::optional<std::string> link_;
  std::size_t link_start_ = 0;
};

// Where the element `name` that hides its content ends: after its end tag, or at the end of the
// input when it is never closed. <head> ends early at <body>, which broken mail often has without
// a </head>.
std::size_t end_of_hidden(std::string_view s, std::size_t pos, std::string_view name) {
  // "<" + name at `at`, not followed by more of a name.
  auto tag_at = [&](std::size_t at, std::string_view tag) {
    // `tag` must be lower case. A following letter or digit rejects the match, so "</scripts" does
    // not end a script.
    if (at + tag.size() > s.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
      if (ascii_lower(s[at + i]) != tag[i]) return false;
    }
    return at + tag.size() == s.size() || !is_alnum(s[at + tag.size()]);
  };
  const std::string closing = "</" + std::string(name);
  std::size_t p = pos;
  while (p < s.size()) {
    std::size_t lt = s.find('<', p);
    if (lt == std::string_view::npos) return s.size();
    if (tag_at(lt, closing)) {
      std::size_t gt = s.find('>', lt);
      return gt == std::string_view::npos ? s.size() : gt + 1;
    }
    // The index of "<body" is returned, not one past it, so the main loop still handles the body
    // tag.
    if (name == "head" && tag_at(lt, "<body")) return lt;
    p = lt + 1;
  }
  return s.size();
}

}  // namespace

// The main loop alternates text runs and markup. Each branch moves `pos` forward, and a hidden
// element resumes after its end, so the whole input is scanned in linear time.
std::string html_to_text(std::string_view html) {
  TextBuilder b;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) lt = html.size();
    if (lt > pos) b.text(html.substr(pos, lt - pos));
    pos = lt;
    if (pos >= html.size()) break;
    std::string_view rest = html.substr(pos);
    // An unterminated comment hides the rest of the input.
    if (rest.starts_with("<!--")) {
      std::size_t end = html.find("-->", pos + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // Doctype, CDATA and processing instructions are skipped up to the next ">".
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
      std::size_t end = html.find('>', pos);
      pos = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    bool closing = rest.size() > 1 && rest[1] == '/';
    std::size_t name_start = pos + (closing ? 2 : 1);
    // A "<" not followed by a letter, as in "a < b", is text.
    if (name_start >= html.size() || !is_alpha(html[name_start])) {
      b.text("<");
      ++pos;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < html.size() && (is_alnum(html[name_end]) || html[name_end] == '-' || html[name_end] == ':')) ++name_end;
    Tag tag{lower(html.substr(name_start, name_end - name_start)), closing, {}};
    pos = name_end;
    // Attributes are read for every tag so their values never leak into the text.
    tag.href = read_attributes(html, pos, !closing && tag.name == "a" ? "href" : "");
    // Closing tags of hidden elements fall through and do nothing.
    if (!closing && is_hidden_element(tag.name)) {
      pos = end_of_hidden(html, pos, tag.name);
      continue;
    }
    const std::string& n = tag.name;
    if (n == "br") {
      b.hard_break();
    } else if (n == "a") {
      if (closing) {
        b.close_link();
      } else {
        b.open_link(std::move(tag.href));
      }
    } else if (n == "li") {
      // A closing </li> is ignored; the next item's own break ends the line.
      if (!closing) b.list_item();
    } else if (n == "td" || n == "th") {
      b.cell();
    } else if (n == "ul" || n == "ol" || n == "menu") {
      // A list inside a list item continues that list: no empty line around it.
      closing ? b.close_list() : b.open_list();
      // After opening, depth above 1 means a nested list. After closing, depth above 0 means the
      // list is still inside another. So "<ul><li>a<ul>" breaks once, and only the outermost
      // "</ul>" leaves an empty line.
      b.line_break(b.in_list(closing ? 0 : 1) ? 1 : 2);
    } else if (is_paragraph_element(n) || is_line_element(n)) {
      b.line_break(is_paragraph_element(n) ? 2 : 1);
      // <pre> also counts as a paragraph element, so it gets its empty line from the call above.
      if (n == "pre") closing ? b.close_pre() : b.open_pre();
    }
  }
  return b.finish();
}

}  // namespace vemo::mail::detail
