// Percent-encoding of URI components and the decoding of form-encoded query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::ui::uri {

// Every byte except the unreserved characters A–Z a–z 0–9 - . _ ~ becomes %XX (upper-case hex).
std::string encode_component(std::string_view text);

// Decodes "a=1&b=x+y%21": pairs in order, '+' as space, %XX escapes; a malformed escape is kept
// literally, bytes that are not UTF-8 become U+FFFD, empty pieces are skipped, a piece without '='
// has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// Decodes %XX escapes (no '+' handling); malformed escapes are kept literally.
std::string decode_percent(std::string_view text);

}  // namespace vemo::ui::uri
