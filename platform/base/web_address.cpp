// Classifying addresses in HTML messages.
#include "base/web_address.hpp"

#include "base/hex.hpp"

#include <array>
#include <utility>

namespace vemo::web_address {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Named character references that can spell part of a scheme or its separator.
constexpr std::array<std::pair<std::string_view, char32_t>, 12> kNamed = {{
    {"colon", ':'}, {"sol", '/'}, {"bsol", '\\'}, {"Tab", '\t'}, {"NewLine", '\n'}, {"amp", '&'},
    {"period", '.'}, {"plus", '+'}, {"hyphen", '-'}, {"dash", '-'}, {"nbsp", 0xA0}, {"lowbar", '_'},
}};

// The character at `i` of an address, with an HTML character reference or a CSS escape decoded;
// `i` moves past what was read. A backslash that escapes nothing stays a backslash.
char32_t next_char(std::string_view raw, std::size_t& i) {
  const char c = raw[i];
  if (c == '&' && i + 1 < raw.size()) {
    std::size_t j = i + 1;
    if (raw[j] == '#') {
      ++j;
      const bool hex = j < raw.size() && (raw[j] == 'x' || raw[j] == 'X');
      if (hex) ++j;
      const std::size_t start = j;
      char32_t v = 0;
      while (j < raw.size() && (hex ? hex_value(raw[j]) >= 0 : is_digit(raw[j]))) {
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<char32_t>(hex ? hex_value(raw[j]) : raw[j] - '0');
        ++j;
      }
      if (j > start) {
        if (j < raw.size() && raw[j] == ';') ++j;
        i = j;
        return v > 0x10FFFF ? 0xFFFD : v;
      }
    } else {
      for (const auto& [name, value] : kNamed) {
        if (raw.substr(j, name.size()) != name) continue;
        i = j + name.size();
        if (i < raw.size() && raw[i] == ';') ++i;
        return value;
      }
    }
  }
  if (c == '\\' && i + 1 < raw.size()) {
    std::size_t j = i + 1;
    char32_t v = 0;
    while (j < raw.size() && j - i <= 6 && hex_value(raw[j]) >= 0) v = v * 16 + static_cast<char32_t>(hex_value(raw[j++]));
    if (j > i + 1) {  // CSS: up to six hexadecimal digits and one white space after them
      if (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t' || raw[j] == '\n')) ++j;
      i = j;
      return v > 0x10FFFF ? 0xFFFD : v;
    }
  }
  ++i;
  return static_cast<unsigned char>(c);
}

// What URL parsers drop or trip over in a scheme: white space, control characters, no-break space.
bool ignorable(char32_t c) { return c <= 0x20 || c == 0x7F || c == 0xA0 || c == 0xAD; }
bool slash(char32_t c) { return c == '/' || c == '\\'; }
bool scheme_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The part after "scheme:" as a request uses it: no leading slashes or ignorable characters, and no
// tab or line break anywhere (URL parsers remove them).
std::string authority_and_path(std::string_view raw, std::size_t i) {
  while (i < raw.size()) {
    std::size_t j = i;
    const char32_t c = next_char(raw, j);
    if (!slash(c) && !ignorable(c)) break;
    i = j;
  }
  std::string out;
  out.reserve(raw.size() - i);
  for (; i < raw.size(); ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
  }
  while (!out.empty() && static_cast<unsigned char>(out.back()) <= 0x20) out.pop_back();
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

Address classify(std::string_view raw) {
  Address out;
  out.url = trim(raw);
  std::string scheme;
  int slashes = 0;
  bool colon = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    const char32_t c = next_char(raw, i);
    if (ignorable(c)) continue;
    if (scheme.empty() && slash(c)) {
      if (++slashes < 2) continue;
      out.kind = Kind::Remote;
      out.url = "https://" + authority_and_path(raw, i);
      return out;
    }
    if (slashes > 0 || scheme.size() > 32) return out;  // a path relative to the document
    if (c == ':') {
      colon = true;
      break;
    }
    if (!scheme_char(c)) return out;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (!colon || scheme.empty()) return out;
  if (scheme == "http" || scheme == "https") {
    out.kind = Kind::Remote;
    out.url = scheme + "://" + authority_and_path(raw, i);
  } else if (scheme == "cid") {
    out.kind = Kind::ContentId;
    out.content_id = trim(percent_decode(raw.substr(i)));
    if (out.content_id.size() >= 2 && out.content_id.front() == '<' && out.content_id.back() == '>') {
      out.content_id = trim(std::string_view(out.content_id).substr(1, out.content_id.size() - 2));
    }
    out.url = "cid:" + out.content_id;
  } else if (scheme == "data") {
    out.kind = Kind::Data;
    out.url = "data:" + std::string(raw.substr(i));
  } else {
    out.url = scheme + ":" + std::string(raw.substr(i));
  }
  return out;
}

}  // namespace vemo::web_address
