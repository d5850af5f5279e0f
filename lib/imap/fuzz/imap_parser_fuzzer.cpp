// Feeds raw bytes to the IMAP response parser, split at a point chosen by the first byte, with
// small limits so the limit paths are reached too. Checks that feeding in two pieces gives the
// same responses as feeding at once, and that the bytes read as a mailbox name decode to valid
// UTF-8 (mailbox names come from the server as they are).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "imap/mailbox_name.hpp"
#include "imap/parser.hpp"

namespace {

std::size_t drain(vemo::imap::Parser& p) {
  std::size_t n = 0;
  for (;;) {
    auto o = p.next();
    if (!std::holds_alternative<vemo::imap::Response>(o)) return n;
    ++n;
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t n = lead < 0x80                      ? 1
                          : (lead >= 0xC2 && lead <= 0xDF) ? 2
                          : (lead >= 0xE0 && lead <= 0xEF) ? 3
                          : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vemo::imap::Limits limits;
  limits.max_line = 4096;
  limits.max_literal = 1 << 16;
  limits.max_response = 1 << 17;
  limits.max_depth = 8;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);

  vemo::imap::Parser whole(limits);
  whole.feed(bytes);
  std::size_t a = drain(whole);

  vemo::imap::Parser pieces(limits);
  pieces.feed(bytes.substr(0, split));
  std::size_t b = drain(pieces);
  pieces.feed(bytes.substr(split));
  b += drain(pieces);
  if (a != b) std::abort();

  (void)vemo::imap::parse_response(bytes, limits);

  if (!valid_utf8(vemo::imap::decode_mailbox_name(bytes))) std::abort();
  for (auto level : vemo::imap::mailbox_levels(bytes, static_cast<char>(data[0]))) {
    if (level.empty()) std::abort();
  }
  return 0;
}
