// Cleaning received names and subjects for display (see shown_text.hpp).
#include "ingest/shown_text.hpp"

#include <vector>

#include "doc/detail/unicode_text.hpp"

namespace vemo::mail::detail {

namespace {

// Counts as control the C0 range, DEL, the C1 range and the Unicode line and paragraph separators,
// so none of them can start a visual second line.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Relies on decode_utf8 advancing `pos` by at least one byte per call; each call yields one code
// point.
std::vector<char32_t> decoded(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

std::string encoded(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

}  // namespace

// `count` is characters kept, not bytes. The reserve uses 4 because that is the longest UTF-8
// encoding of one character.
std::string shown_line(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < max_chars;) {
    const char32_t c = decode_utf8(text, pos);
    // A dropped bidi control does not count toward `max_chars`.
    if (is_bidi_control(c)) continue;
    append_utf8(out, is_control(c) ? U' ' : c);
    ++count;
  }
  return out;
}

std::string shown_attachment_name(std::string_view name, std::string_view fallback) {
  // The folder part goes first (a 300 KB "../../" prefix is mostly folder), then the line is cleaned.
  std::vector<char32_t> chars;
  // Each slash or backslash clears what was gathered, so only the last segment survives:
  // "../../etc/passwd" becomes "passwd".
  for (char32_t c : decoded(name)) {
    if (c == '/' || c == '\\') {
      chars.clear();
      continue;
    }
    // Unlike shown_line, controls are dropped here rather than turned into spaces.
    if (is_bidi_control(c) || is_control(c)) continue;
    chars.push_back(c);
  }
  std::string whole = encoded(chars, 0, chars.size());
  const std::string_view trimmed = trim_white_space(whole);
  // Decoded again after trimming so the length check counts characters of the trimmed name.
  chars = decoded(trimmed);
  // Example: 200 characters ending ".pdf" gives dot 196 and extension 4 (the dot included), so 176
  // characters plus ".pdf" make 180. Without a dot, with the dot first, or with an extension of 32
  // or more, the name is cut plainly.
  if (chars.size() > kMaxAttachmentNameChars) {
    std::size_t dot = chars.size();
    for (std::size_t i = chars.size(); i-- > 0;)
      if (chars[i] == '.') {
        dot = i;
        break;
      }
    const std::size_t extension = chars.size() - dot;
    if (extension < 32 && dot > 0) {
      std::string cut = encoded(chars, 0, kMaxAttachmentNameChars - extension);
      // Trimming the cut part keeps a space from landing right before the extension.
      return std::string(trim_white_space(cut)) + encoded(chars, dot, chars.size());
    }
    chars.resize(kMaxAttachmentNameChars);
  }
  std::string out = encoded(chars, 0, chars.size());
  // Leading dots would hide the file on Linux, and "." or ".." name folders.
  std::size_t dots = out.find_first_not_of('.');
  if (dots == std::string::npos) return std::string(fallback);
  out.erase(0, dots);
  return std::string(trim_white_space(out)).empty() ? std::string(fallback) : out;
}

}  // namespace vemo::mail::detail
