// RFC 2047 decoding (and the parameter lookup that filename decoding needs), written for the mail
// that is out there: encoded words inside other words, B text with padding in the middle of a
// run, Q text with spaces, unknown charsets.
#include "ingest/encoded_words.hpp"

#include <cstdint>

#include "ingest/charset.hpp"

namespace vemo::mail::detail {
namespace {

// Limits how far encoded_word_at looks for the '?' that ends a charset, so a stray "=?" does not
// scan the rest of the header.
constexpr std::size_t kMaxCharsetLength = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Bits gather in acc six at a time and leave as a byte whenever eight are available; characters
// outside the alphabet are skipped, and '=' ends the word. For "QQ==", 16 and 16 make 12 bits, one
// byte (1040 >> 4) & 0xFF = 65 ('A'), and the 4 bits left over are dropped.
void decode_b(std::string_view text, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // acc keeps older high bits, but the mask discards them.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
}

// RFC 2047 §4.2: "_" is a space, "=XX" a byte.
void decode_q(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
}

struct EncodedWord {
  std::string_view charset;
  std::string bytes;
  // Index just past the closing "?=", where scanning resumes.
  std::size_t end = 0;
};

// "=?charset?B|Q?text?=" at `pos`. `last_end` is where the last "?=" of `s` starts: no word can
// end after it, so hostile text full of "=?" openings is not searched again and again.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t pos, std::size_t last_end) {
  if (pos + 1 >= s.size() || s[pos] != '=' || s[pos + 1] != '?') return std::nullopt;
  // At most kMaxCharsetLength + 1 characters are searched, so a charset over 64 characters is
  // rejected; charset_end == 0 rejects an empty one.
  std::size_t charset_end = s.substr(pos + 2, kMaxCharsetLength + 1).find('?');
  if (charset_end == std::string_view::npos || charset_end == 0) return std::nullopt;
  charset_end += pos + 2;
  std::string_view charset = s.substr(pos + 2, charset_end - pos - 2);
  for (char c : charset) {
    if (is_space(c)) return std::nullopt;
  }
  // charset_end + 1 holds the encoding letter, and charset_end + 2 must be the second '?'.
  if (charset_end + 2 >= s.size() || s[charset_end + 2] != '?') return std::nullopt;
  char encoding = ascii_lower(s[charset_end + 1]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  std::size_t text_start = charset_end + 3;
  // last_end is npos when the header has no "?=" at all; text that starts past it can never be
  // closed.
  if (last_end == std::string_view::npos || text_start > last_end) return std::nullopt;
  // The text ends at the first "?=", so Q text cannot carry that pair.
  std::size_t text_end = s.find("?=", text_start);
  if (text_end == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(text_start, text_end - text_start);
  EncodedWord word{charset, {}, text_end + 2};
  if (encoding == 'b') {
    decode_b(text, word.bytes);
  } else {
    decode_q(text, word.bytes);
  }
  return word;
}

// Decodes the run of encoded words that starts at `pos` (words separated only by white space)
// and moves `pos` past its last word. Empty when no encoded word starts at `pos`. `last_end` is
// s.rfind("?=").
std::optional<std::string> decode_run(std::string_view s, std::size_t& pos, std::size_t last_end) {
  auto word = encoded_word_at(s, pos, last_end);
  if (!word) return std::nullopt;
  std::string out;
  std::string_view charset = word->charset;
  // Bytes of adjacent words in the same charset are joined before conversion, so a multibyte
  // character split across two words decodes whole.
  std::string bytes = std::move(word->bytes);
  pos = word->end;
  while (true) {
    std::size_t next = pos;
    while (next < s.size() && is_space(s[next])) ++next;
    auto following = encoded_word_at(s, next, last_end);
    if (!following) break;
    // A change of charset converts the bytes gathered so far before the new charset begins.
    if (!equal_ignoring_case(following->charset, charset)) {
      out += to_utf8(bytes, charset);
      bytes.clear();
      charset = following->charset;
    }
    bytes += following->bytes;
    pos = following->end;
  }
  out += to_utf8(bytes, charset);
  // Decoded text is one line of header text.
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

// Line breaks are removed without adding spaces because a folded line keeps its leading white
// space; raw 8-bit bytes are then made UTF-8 so they match decoded text.
std::string unfolded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out += c;
  }
  return utf8_or_windows1252(out);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void append_escaped(std::string& out, std::string_view text, std::string_view specials) {
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
}

}  // namespace

std::string decode_header_text(std::string_view raw) {
  std::string line = unfolded(raw);
  const std::size_t last_end = line.rfind("?=");
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (auto text = decode_run(line, pos, last_end)) {
      out += *text;
      continue;
    }
    // Other characters are copied one at a time, so an encoded word may start in the middle of a
    // word.
    out += line[pos++];
  }
  return std::string(trimmed(out));
}

std::string decode_address_header(std::string_view raw) {
  std::string line = unfolded(raw);
  std::string out;
  out.reserve(line.size());
  bool quoted = false;
  bool angle = false;
  int comment = 0;
  const std::size_t last_end = line.rfind("?=");
  std::size_t pos = 0;
  while (pos < line.size()) {
    char c = line[pos];
    // Nothing inside angle brackets is decoded, so the address itself stays as sent.
    if (!angle) {
      if (auto text = decode_run(line, pos, last_end)) {
        if (quoted) {
          append_escaped(out, *text, "\"\\");
        } else if (comment > 0) {
          append_escaped(out, *text, "()\\");
        } else {
          // Bare decoded text is wrapped as a quoted string so a decoded comma or angle bracket is
          // not read as address syntax: =?utf-8?Q?a,_b?= becomes "a, b".
          out += '"';
          append_escaped(out, *text, "\"\\");
          out += '"';
        }
        continue;
      }
    }
    out += c;
    ++pos;
    // Inside a quoted string or comment, a backslash copies the next character unchanged, so an
    // escaped quote or parenthesis does not change state.
    if (c == '\\' && (quoted || comment > 0) && pos < line.size()) {
      out += line[pos++];
      continue;
    }
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (comment > 0) {
      // Comments nest; the counter returns to 0 at the matching ')'.
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (angle) {
      if (c == '>') angle = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (c == '<') {
      angle = true;
    }
  }
  return out;
}

std::optional<std::string> header_parameter(std::string_view raw, std::string_view name) {
  std::string line = unfolded(raw);
  std::string_view s = line;
  std::size_t pos = 0;
  // Skip the value before the first parameter.
  bool quoted = false;
  // A ';' inside quotes belongs to the value and does not start a parameter.
  while (pos < s.size() && (quoted || s[pos] != ';')) {
    if (s[pos] == '"') quoted = !quoted;
    ++pos;
  }
  while (pos < s.size()) {
    ++pos;  // the ";"
    std::size_t name_start = pos;
    while (pos < s.size() && s[pos] != '=' && s[pos] != ';') ++pos;
    std::string_view key = trimmed(s.substr(name_start, pos - name_start));
    // A parameter without '=' is skipped.
    if (pos >= s.size() || s[pos] == ';') continue;
    ++pos;  // the "="
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        // Backslash escapes are removed from quoted values, and anything between the closing quote
        // and the next ';' is ignored.
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value += s[pos++];
      }
      if (pos < s.size()) ++pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
    } else {
      std::size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
      value = std::string(trimmed(s.substr(value_start, pos - value_start)));
    }
    // The first parameter whose name matches, ignoring ASCII case, wins, and its value is returned
    // with no further decoding: filename="a\"b.txt" gives a"b.txt.
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace vemo::mail::detail
