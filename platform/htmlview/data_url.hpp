// data: addresses and Base64.
#pragma once

#include <string>
#include <string_view>

namespace vemo::htmlview {

// Decodes "data:[type][;parameters][;base64],payload"; `type` comes back in lower case. False when
// `url` is not a data: address.
bool decode_data_url(std::string_view url, std::string& type, std::string& bytes);
// Standard Base64 (RFC 4648 alphabet, with padding).
std::string encode_base64(std::string_view bytes);

}  // namespace vemo::htmlview
