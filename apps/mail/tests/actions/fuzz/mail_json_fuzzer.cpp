// Feeds arbitrary bytes to every JSON reader of the mail records and actions. A reader either
// refuses with a sentence or gives a value that writes and reads back to itself; the text cleaning
// always yields valid UTF-8 within its limit and without dropped control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/mail_action.hpp"
#include "doc/stored_config.hpp"

namespace {

using namespace vemo::mail;

template <class Decode, class Encode>
void round_trip(std::string_view input, Decode decode, Encode encode) {
  auto first = decode(input);
  if (!first) {
    if (first.error().message.empty()) std::abort();
    return;
  }
  auto second = decode(encode(*first));
  if (!second || !(*second == *first)) std::abort();
}

bool valid_utf8_without_controls(std::string_view s, bool multi_line) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control && !(multi_line && (cp == '\t' || cp == '\n' || cp == '\r'))) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip(input, decode_mail_action, encode_mail_action);
  round_trip(input, decode_mail_operation, encode_mail_operation);
  round_trip(input, decode_stored_config, encode_stored_config);
  round_trip(input, decode_stored_account, encode_stored_account);
  round_trip(input, decode_oauth_tokens, encode_oauth_tokens);
  round_trip(input, decode_draft, encode_draft);

  for (bool multi_line : {false, true}) {
    const std::string cleaned = bounded_text(input, 64, multi_line);
    if (!valid_utf8_without_controls(cleaned, multi_line)) std::abort();
    std::size_t chars = 0;
    for (unsigned char c : cleaned) chars += (c & 0xC0) != 0x80;
    if (chars > 64) std::abort();
  }
  return 0;
}
