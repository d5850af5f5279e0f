// Modified UTF-7 (RFC 3501 §5.1.3): printable ASCII stands for itself except "&", which is written
// "&-"; anything else is UTF-16 in base64 with "," for "/", between "&" and "-".
#include "imap/mailbox_name.hpp"

#include <cstdint>

namespace vemo::imap {
namespace {

// UTF-8 bytes of U+FFFD, appended once for each byte or shift sequence that cannot be decoded.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Values follow the base64 alphabet, except that ',' takes 63 in place of '/'. '/' and '=' get -1,
// so padding or a slash makes the shift sequence malformed.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Encodes one code point in 1 to 4 bytes. The only caller passes non-surrogate BMP units or
// combined pairs up to 0x10FFFF. For example, 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  // Reads b(0) unchecked, so `s` must not be empty. The caller passes raw.substr(i) with i inside
  // raw.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2, cp = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3, cp = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4, cp = lead & 0x07;
  else return 0;
  // A sequence cut off by the end of the name counts as invalid.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Two-byte overlongs are already excluded by the 0xC2 lower bound on the lead byte. For example,
  // E0 80 80 gives cp 0 and is rejected here.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  // F4 90 80 80 gives cp 0x110000, and ED A0 80 gives the surrogate 0xD800; both are refused.
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Decodes the base64 between "&" and "-" as UTF-16; false when it is malformed.
bool decode_shifted(std::string_view b64, std::string& out) {
  if (b64.empty()) return false;  // "&-" is handled by the caller
  std::vector<std::uint16_t> units;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : b64) {
    const int v = base64_value(c);
    if (v < 0) return false;
    // Older bits shift out of the 32-bit word. Only the low nbits (always fewer than 22) are still
    // needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 16) {
      nbits -= 16;
      // Example: "AOk" gives 0, 14, 36, which is 18 bits. The top 16 are the unit 0x00E9, and 2
      // zero bits are left, so "&AOk-" decodes to "é".
      units.push_back(static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF));
    }
  }
  // Left-over bits are padding: fewer than 6 of them, all zero.
  if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return false;
  // Decodes into a local string so that a failure part-way leaves `out` untouched. The caller then
  // appends only U+FFFD.
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    } else if (cp >= 0x20 && cp <= 0x7E) {
      return false;  // printable ASCII must stand for itself
    }
    append_utf8(text, cp);
  }
  out += text;
  return true;
}

}  // namespace

// Each branch advances i by at least one byte, so the loop ends. The reserve is only a size hint,
// since U+FFFD takes three bytes per bad byte.
std::string decode_mailbox_name(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '&') {
      // '-' is not in the base64 alphabet, so the first '-' after '&' closes the shift.
      const std::size_t end = raw.find('-', i + 1);
      if (end == std::string_view::npos) {
        out += kReplacement;
        // Without a closing '-', the rest of the name is given up after one U+FFFD.
        break;
      }
      if (end == i + 1) {
        out += '&';
      } else if (!decode_shifted(raw.substr(i + 1, end - i - 1), out)) {
        out += kReplacement;
      }
      // Skips past the '-' whether or not decoding succeeded, so a bad sequence costs exactly one
      // U+FFFD.
      i = end + 1;
    } else if (byte >= 0x80) {
      const std::size_t n = utf8_sequence(raw.substr(i));
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
    } else if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The views point into `raw`, which must outlive the result.
std::vector<std::string_view> mailbox_levels(std::string_view raw, std::optional<char> delimiter) {
  std::vector<std::string_view> levels;
  if (!delimiter) {
    if (!raw.empty()) levels.push_back(raw);
    return levels;
  }
  std::size_t start = 0;
  // `<=` lets a final level without a trailing delimiter be seen. For example, "a//b/" with '/'
  // gives "a" and "b", and the loop ends when start becomes size + 1.
  while (start <= raw.size()) {
    std::size_t end = raw.find(*delimiter, start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) levels.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

}  // namespace vemo::imap
