// Internal to ingestion: header text as people read it. RFC 2047 encoded words are decoded
// wherever they appear; adjacent words are joined (the white space between them is not text) and
// the bytes of adjacent words in one charset are converted together, so a character split across
// two words survives. Raw 8-bit header bytes are UTF-8 when valid, Windows-1252 otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo::mail::detail {

// An unstructured header value (Subject) as one line of text: unfolded, decoded, trimmed.
std::string decode_header_text(std::string_view raw);

// An address header (From, To, Cc) made ready for an address parser: unfolded, raw 8-bit text made
// UTF-8, and every run of encoded words replaced by its decoded text as a quoted string (or inside
// the quoted string or comment it stood in).
std::string decode_address_header(std::string_view raw);

// The value of the parameter `name` (ASCII case-insensitive) of a structured header such as
// Content-Type or Content-Disposition, quoted or not; nullopt when absent. RFC 2231 forms
// ("name*=") are other parameters.
std::optional<std::string> header_parameter(std::string_view raw, std::string_view name);

}  // namespace vemo::mail::detail
