// Percent-encoding and form-query decoding.
#include "desktop/uri.hpp"

#include "base/hex.hpp"

namespace vemo::ui::uri {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string repair_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto n = in.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    // lo and hi bound only the second byte. E0 needs at least A0 to exclude overlong forms, and F0
    // and F4 keep code points within U+10FFFF. Leads 80 to C1 and F5 to FF leave len at 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;
    if (len != 0) {
      // good counts the lead byte plus each valid continuation byte, stopping at the first bad one
      // or at the end of input.
      for (; good < len && i + good < n; ++good) {
        auto cc = static_cast<unsigned char>(in[i + good]);
        auto min = good == 1 ? lo : 0x80;
        auto max = good == 1 ? hi : 0xBF;
        if (cc < min || cc > max) break;
      }
    }
    if (len != 0 && good == len) {
      out.append(in, i, len);
      i += len;
    } else {
      // For E2 82 'A', good is 2: one U+FFFD replaces the two bytes, and 'A' is read again as a
      // fresh character.
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both hex digits must exist, so a trailing "%" or "%4" stays literal. A negative hex_value
    // marks a non-digit.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The byte may be invalid UTF-8; only parse_form_query repairs it afterwards.
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string encode_component(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Using <= lets an empty query or a trailing '&' yield a final empty piece, which is skipped;
  // end + 1 past the last piece ends the loop.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto name = piece.substr(0, eq);
      // No '=' gives an empty value. Splitting at the first '=' leaves "a=b=c" with the value
      // "b=c".
      auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(repair_utf8(decode(name, true)), repair_utf8(decode(value, true)));
    }
    start = end + 1;
  }
  return pairs;
}

// Unlike form queries, '+' is kept as is and the result is not repaired as UTF-8.
std::string decode_percent(std::string_view text) { return decode(text, false); }

}  // namespace vemo::ui::uri
