// Boundaries come from Pango's Unicode text segmentation (UAX #29 grapheme clusters and word
// boundaries), so they agree with what the rich-text layout draws.
#include "widgets/char_boundary.hpp"

#include <pango/pango.h>

#include <algorithm>

namespace vemo::ui {
namespace {

// The two vectors run in parallel: slot s has Pango's attributes and the byte offset of the same
// position, and the last slot is the end of the text.
struct Attrs {
  std::vector<PangoLogAttr> attrs;  // one per scalar value, plus one for the end
  std::vector<std::size_t> offsets; // byte offset of each entry in `attrs`
  bool valid = false;
};

Attrs analyse(std::string_view text) {
  Attrs a;
  // Invalid UTF-8 leaves valid false, and every caller then steps by raw bytes instead.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return a;
  const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // One slot per character plus one, because Pango also writes attributes for the end position.
  // Example: "é" as two bytes gives 1 character, 2 slots and offsets {0, 2}.
  a.attrs.resize(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(),
                      a.attrs.data(), static_cast<int>(a.attrs.size()));
  a.offsets.reserve(a.attrs.size());
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    a.offsets.push_back(static_cast<std::size_t>(p - text.data()));
    p = g_utf8_next_char(p);
  }
  // The end offset pairs with the extra end slot, so both vectors have the same length.
  a.offsets.push_back(text.size());
  a.valid = true;
  return a;
}

// Fallback for invalid UTF-8: step over one lead byte and its continuation bytes.
std::size_t step_forward_raw(std::string_view text, std::size_t i) {
  // At or past the end the result is the text's size.
  if (i >= text.size()) return text.size();
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}
std::size_t step_back_raw(std::string_view text, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Index in `a.offsets` of the first entry at or after `index`.
std::size_t slot_at_or_after(const Attrs& a, std::size_t index) {
  // When every offset is below index, the result is offsets.size(), one past the last slot.
  return static_cast<std::size_t>(std::lower_bound(a.offsets.begin(), a.offsets.end(), index) -
                                  a.offsets.begin());
}

}  // namespace

std::size_t next_char_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  const Attrs a = analyse(text);
  if (!a.valid) return step_forward_raw(text, index);
  // The search starts at index + 1, so a boundary at index itself is never returned. Example: "ab"
  // with index 0 finds slot 1 and returns 1.
  for (std::size_t s = slot_at_or_after(a, index + 1); s < a.offsets.size(); ++s)
    if (a.attrs[s].is_cursor_position) return a.offsets[s];
  return text.size();
}

std::size_t prev_char_boundary(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  if (index == 0) return 0;
  const Attrs a = analyse(text);
  if (!a.valid) return step_back_raw(text, index);
  // The scan moves back from the first slot at or after index, so only positions strictly before
  // it are found; an index inside a code point steps back to that code point's start or earlier.
  std::size_t s = slot_at_or_after(a, index);
  while (s > 0) {
    --s;
    if (a.attrs[s].is_cursor_position) return a.offsets[s];
  }
  return 0;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  const Attrs a = analyse(text);
  // Without valid UTF-8, any byte that is not a continuation byte counts as a boundary.
  if (!a.valid) return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
  const std::size_t s = slot_at_or_after(a, index);
  // An index inside a multi-byte sequence matches no offset and so is not a boundary.
  return s < a.offsets.size() && a.offsets[s] == index && a.attrs[s].is_cursor_position;
}

std::vector<std::size_t> char_boundaries(std::string_view text) {
  std::vector<std::size_t> out;
  const Attrs a = analyse(text);
  if (!a.valid) {
    for (std::size_t i = 0;; i = step_forward_raw(text, i)) {
      out.push_back(i);
      if (i >= text.size()) break;
    }
    return out;
  }
  for (std::size_t s = 0; s < a.offsets.size(); ++s)
    if (s == 0 || s + 1 == a.offsets.size() || a.attrs[s].is_cursor_position) out.push_back(a.offsets[s]);
  return out;
}

// Boundaries minus one, so the empty text has 0 characters.
std::size_t char_count(std::string_view text) { return char_boundaries(text).size() - 1; }

std::size_t next_word_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  const Attrs a = analyse(text);
  if (!a.valid) return step_forward_raw(text, index);
  // Skip to the end of the word we are in, or of the next word.
  std::size_t s = slot_at_or_after(a, index + 1);
  for (; s < a.offsets.size(); ++s)
    if (a.attrs[s].is_word_end) return a.offsets[s];
  return text.size();
}

std::size_t prev_word_boundary(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  if (index == 0) return 0;
  const Attrs a = analyse(text);
  if (!a.valid) return step_back_raw(text, index);
  std::size_t s = slot_at_or_after(a, index);
  while (s > 0) {
    --s;
    // The nearest word start strictly before index, or 0.
    if (a.attrs[s].is_word_start) return a.offsets[s];
  }
  return 0;
}

std::size_t byte_offset_of_scalar(std::string_view text, std::size_t scalar_index) {
  std::size_t i = 0;
  // Counts with raw stepping whether or not the text is valid; a count past the end stops at the
  // size.
  for (std::size_t n = 0; n < scalar_index && i < text.size(); ++n) i = step_forward_raw(text, i);
  return i;
}

std::size_t scalar_index_of_byte(std::string_view text, std::size_t byte_offset) {
  byte_offset = std::min(byte_offset, text.size());
  std::size_t n = 0;
  // An offset inside a code point counts that code point. Example: "aé" (3 bytes) with offset 2
  // steps 0→1→3 and gives 2.
  for (std::size_t i = 0; i < byte_offset; i = step_forward_raw(text, i)) ++n;
  return n;
}

}  // namespace vemo::ui
