// Internal to the mail data modules (doc, actions, content, ingest): the little UTF-8 handling the records and the action
// cleaning need (white space trimming, counting and decoding characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::mail::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at `pos` and advances past it. An invalid or truncated sequence decodes as
// U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space characters (ASCII spaces, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);

// The text without control characters (U+0000–U+001F, U+007F–U+009F), for one-line values that
// end up in headers or file names.
std::string without_control_characters(std::string_view text);

// True for U+202A–U+202E and U+2066–U+2069, the embeddings, overrides and isolates that can reorder
// the characters around them ("invoice" + U+202E + "fdp.exe" shows as "invoiceexe.pdf").
bool is_bidi_control(char32_t c);

// Number of characters (invalid bytes count one each).
std::size_t char_count(std::string_view text);

}  // namespace vemo::mail::detail
