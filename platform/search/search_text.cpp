// Text normalisation and tokenisation for the search catalogue. ASCII text (the common case) takes
// a fast path; anything else goes through GLib's Unicode tables.
#include <glib.h>

#include <unordered_set>

#include "search/search_catalog.hpp"

namespace vemo::ui {

namespace {

// Any byte at or above 0x80 sends the text down the GLib path; an empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Accepts upper case as well, though index_tokens is given normalised, lower-case text.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Appends `c` unless it is white space or a control character, which become one space between
// words.
void push_char(std::string& out, gunichar c, bool& pending_space) {
  // U+FEFF and U+200B act as separators like white space. The flag is raised only once something
  // has been written, so leading separators leave no space. Trailing ones raise it with nothing
  // after, so the result comes out trimmed.
  if (g_unichar_isspace(c) || g_unichar_iscntrl(c) || c == 0xFEFF || c == 0x200B) {
    pending_space = !out.empty();
    return;
  }
  if (pending_space) out.push_back(' ');
  pending_space = false;
  // g_unichar_to_utf8 writes at most six bytes and returns how many it wrote.
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
}

// The order matters: invalid bytes become U+FFFD first, since case folding and normalisation
// expect valid UTF-8. Folding comes before NFKD, and the marks NFKD splits off are dropped. For
// "Café", folding gives "café", NFKD gives "cafe" plus U+0301, and the mark is skipped, leaving
// "cafe".
std::string normalize_unicode(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* folded = g_utf8_casefold(valid, -1);
  gchar* decomposed = g_utf8_normalize(folded, -1, G_NORMALIZE_NFKD);
  std::string out;
  bool pending_space = false;
  // A null result from normalisation leaves the output empty.
  if (decomposed) {
    for (const gchar* p = decomposed; *p; p = g_utf8_next_char(p)) {
      gunichar c = g_utf8_get_char(p);
      GUnicodeType type = g_unichar_type(c);
      if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK || type == G_UNICODE_SPACING_MARK)
        continue;
      push_char(out, c, pending_space);
    }
  }
  // Each of the three GLib buffers is freed; g_free accepts null.
  g_free(decomposed);
  g_free(folded);
  g_free(valid);
  return out;
}

}  // namespace

// Same rules as the Unicode path for ASCII: every byte up to 0x20 and DEL separates words, and A–Z
// are lowered by adding 32. For example "  Launch   PLAN\n" becomes "launch plan".
std::string normalize_search_text(std::string_view text) {
  if (!is_ascii(text)) return normalize_unicode(text);
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return out;
}

std::vector<std::string> index_tokens(std::string_view normalized) {
  std::vector<std::string> tokens;
  std::string current;
  // The moved-from string is cleared so the next word starts empty.
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < normalized.size();) {
    auto c = static_cast<unsigned char>(normalized[i]);
    if (c < 0x80) {
      if (ascii_alnum(static_cast<char>(c))) current.push_back(static_cast<char>(c));
      else flush();
      ++i;
      continue;
    }
    const gchar* p = normalized.data() + i;
    gunichar u = g_utf8_get_char_validated(p, static_cast<gssize>(normalized.size() - i));
    // Both error returns (invalid or cut-off sequence) make that byte a separator, and the walk
    // moves on by one byte.
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {  // not UTF-8: a separator
      flush();
      ++i;
      continue;
    }
    auto len = static_cast<std::size_t>(g_utf8_next_char(p) - p);
    if (g_unichar_isalnum(u) || g_unichar_ismark(u)) current.append(p, len);
    else flush();
    i += len;
  }
  flush();
  return tokens;
}

// The seen set drops repeats while grams keeps first-seen order. For "plan planet ab": plan gives
// pla, lan; planet repeats those and adds ane, net; ab is short and kept whole.
std::vector<std::string> index_grams(std::string_view normalized) {
  std::vector<std::string> grams;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string gram) {
    if (seen.insert(gram).second) grams.push_back(std::move(gram));
  };
  for (const auto& token : index_tokens(normalized)) {
    // Character boundaries of the token.
    std::vector<std::size_t> starts;
    // Byte offsets of each character start. The final token.size() acts as an end marker, so
    // starts[k + 3] is where the k-th gram ends.
    for (std::size_t i = 0; i < token.size(); i = static_cast<std::size_t>(g_utf8_next_char(token.data() + i) - token.data()))
      starts.push_back(i);
    starts.push_back(token.size());
    std::size_t chars = starts.size() - 1;
    // chars counts characters, not bytes: "übung" is six bytes but five characters.
    if (chars < 3) {
      add(token);
      continue;
    }
    // k + 3 <= chars yields chars − 2 grams, e.g. three for "übung": übu, bun, ung.
    for (std::size_t k = 0; k + 3 <= chars; ++k) add(token.substr(starts[k], starts[k + 3] - starts[k]));
  }
  return grams;
}

}  // namespace vemo::ui
