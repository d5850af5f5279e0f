/*
 * Makes random version 4 UUIDs with OpenSSL's RAND_bytes and converts between the 16 bytes and the
 * 36-character text. parse and to_string use the same layout: hyphens come after bytes 4, 6, 8 and
 * 10, which are text offsets 8, 13, 18 and 23.
 */
#include "base/uuid.hpp"

#include "base/hex.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace vemo {

Uuid Uuid::v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The OpenSSL generator only fails when the system has no entropy source at all.
    throw std::runtime_error("random number generator unavailable");
  }
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10. The other 122
  // bits stay random.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t out = 0;
  // The length is already known to be 36 and the hyphens sit at fixed offsets. So every hex pair
  // read at i and i+1 stays in range, and exactly 16 bytes get written.
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0x0f];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace vemo
