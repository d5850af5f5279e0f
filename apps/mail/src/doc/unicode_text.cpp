/*
 * Decodes and encodes UTF-8 one code point at a time, and builds white-space trimming,
 * control-character removal, bidi-control detection and code-point counting on that. decode_utf8
 * never fails: each malformed byte yields kReplacementCharacter and advances one byte, so every
 * loop over it ends. The other functions therefore treat invalid input as replacement characters.
 */
#include "doc/detail/unicode_text.hpp"

namespace vemo::mail::detail {

// Requires pos < text.size(). The lead ranges reject C0, C1 and F5–FF, `min` rejects overlong
// forms, and surrogates are refused. Example: E2 80 AE gives 2, then 0x80, then 0x202E, and pos
// advances by 3.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  // A sequence cut off by the end of the text advances one byte, so its remaining continuation
  // bytes each decode to a replacement character.
  if (pos + len > text.size()) {
    ++pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementCharacter;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += len;
  return c;
}

// Expects a scalar value, as decode_utf8 returns; values past 0x10FFFF or surrogates are not
// checked.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes into a copy of the position, so pos moves only past white space; an invalid byte decodes
// to a replacement character, which is not white space, and stops the trim.
std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  // From the end: ASCII bytes directly; otherwise back up to the start of the last sequence and
  // decode it (an invalid sequence is not white space and ends the trim).
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      text.remove_suffix(1);
      continue;
    }
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    if (pos != text.size() || !is_white_space(c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Drops U+0000–U+001F (tab and line breaks included), U+007F and U+0080–U+009F. Replacement
// characters are kept, so the output is always valid UTF-8.
std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (c > 0x1F && (c < 0x7F || c > 0x9F)) append_utf8(out, c);
  }
  return out;
}

// U+202A–U+202E are the embedding and override controls; U+2066–U+2069 are the isolate controls.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Counts decode steps, so each invalid byte counts as one character.
std::size_t char_count(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++count;
  }
  return count;
}

}  // namespace vemo::mail::detail
