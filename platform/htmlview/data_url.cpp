// data: addresses.
#include "htmlview/data_url.hpp"

#include <cctype>

#include "base/web_address.hpp"

namespace vemo::htmlview {

namespace {

// Maps one character of either the standard or the URL-safe Base64 alphabet to its six-bit value,
// so '+' and '-' both give 62 and '/' and '_' both give 63; anything else, '=' padding included,
// gives -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

// Each full group of three bytes becomes four characters: "Man" is 0x4D616E, which splits into the
// indexes 19, 22, 5 and 46, giving "TWFu". A tail of one byte becomes two characters and "==", a
// tail of two becomes three characters and "=", so the length is always a multiple of four.
std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Leading white space is skipped and the scheme is compared without case. The text between "data:"
// and the first comma is lower-cased, and the type is the part of it before any ';'. The payload
// is read as Base64 only when those parameters end in ";base64"; otherwise it is percent-decoded.
bool decode_data_url(std::string_view url, std::string& type, std::string& bytes) {
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  if (url.size() < 5) return false;
  std::string meta;
  for (char c : url.substr(0, 5)) meta.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (meta != "data:") return false;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  meta.clear();
  for (char c : url.substr(5, comma - 5)) meta.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string_view payload = url.substr(comma + 1);
  type = meta.substr(0, meta.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  bytes.clear();
  if (meta.size() >= 7 && meta.compare(meta.size() - 7, 7, ";base64") == 0) {
    bytes.reserve(payload.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    // Bits gather six at a time in acc, and a byte goes out whenever eight are waiting. Characters
    // outside the alphabet are skipped wherever they stand, and leftover bits at the end are
    // dropped: "TQ==" gives 12 bits, which is one byte 'M' and four bits left over.
    for (char c : payload) {
      const int v = base64_value(c);
      if (v < 0) continue;  // padding and white space
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    return true;
  }
  bytes = web_address::percent_decode(payload);
  return true;
}

}  // namespace vemo::htmlview
