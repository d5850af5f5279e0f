// Internal to ingestion: bytes in a declared charset to valid UTF-8. Labels are read the way mail
// clients and browsers read them: ISO-8859-1 and US-ASCII text carrying bytes 0x80–0x9F is
// Windows-1252, GB2312 is read as GB18030, Shift_JIS as CP932, EUC-KR as CP949. Every byte that
// cannot be decoded becomes U+FFFD; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace vemo::mail::detail {

// Valid UTF-8 with every invalid byte replaced by U+FFFD and NUL characters dropped.
std::string valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Windows-1252 to UTF-8; its five unassigned bytes become U+FFFD.
std::string windows1252_to_utf8(std::string_view bytes);
char32_t windows1252_character(unsigned char byte);

// Text in `charset` (as declared; empty when undeclared) to UTF-8. Undeclared and unknown charsets
// are read as UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// Text whose charset nobody declared but that may come from an old 8-bit mailer (raw header
// bytes): UTF-8 when it is valid UTF-8, Windows-1252 otherwise.
std::string utf8_or_windows1252(std::string_view bytes);

}  // namespace vemo::mail::detail
