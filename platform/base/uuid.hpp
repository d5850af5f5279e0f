// 128-bit UUIDs: random version 4 ids (request ids) and the canonical lower-case hyphenated text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid v4();  // random, from the OpenSSL generator
  // Canonical form only: 8-4-4-4-12 hexadecimal digits, either case. Anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  std::string to_string() const;  // lower case, hyphenated
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

}  // namespace vemo

template <>
struct std::hash<vemo::Uuid> {
  std::size_t operator()(const vemo::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
