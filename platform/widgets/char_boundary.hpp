// Character (grapheme cluster) and word boundaries in UTF-8 text.
//
// Every caret position in the toolkit's text widgets is a byte offset into UTF-8 that sits on a
// boundary reported here, so a caret never splits a combining sequence, an emoji with modifiers or
// a multi-byte character. Offsets outside the text are clamped; invalid UTF-8 falls back to
// stepping one code point (or one byte where no code point can be decoded).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vemo::ui {

// The next caret position after `index` (the text's size at the end).
std::size_t next_char_boundary(std::string_view text, std::size_t index);
// The caret position before `index` (0 at the start).
std::size_t prev_char_boundary(std::string_view text, std::size_t index);
// Whether `index` is a caret position (0 and the text's size always are).
bool is_char_boundary(std::string_view text, std::size_t index);
// Every caret position in order, 0 and the text's size included.
std::vector<std::size_t> char_boundaries(std::string_view text);
// The number of user-perceived characters (grapheme clusters).
std::size_t char_count(std::string_view text);

// Word movement as desktop text fields do it: forward to the end of the current or next word,
// backward to the start of the current or previous word.
std::size_t next_word_boundary(std::string_view text, std::size_t index);
std::size_t prev_word_boundary(std::string_view text, std::size_t index);

// Byte offset of the n-th Unicode scalar value (the text's size when n is past the end), and the
// reverse. The rich-text model counts characters as scalar values; layouts work in bytes.
std::size_t byte_offset_of_scalar(std::string_view text, std::size_t scalar_index);
std::size_t scalar_index_of_byte(std::string_view text, std::size_t byte_offset);

}  // namespace vemo::ui
