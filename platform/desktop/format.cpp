// Byte counts as short labels.
#include "desktop/format.hpp"

#include <array>

namespace vemo::ui::format {

std::string bytes(std::uint64_t count) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  if (count < 1024) return std::to_string(count) + " B";
  // Work in tenths of a unit with integers, so the result never depends on floating rounding.
  std::size_t unit = 0;
  unsigned __int128 scaled = count;
  while (unit + 1 < kUnits.size() && scaled >= 1024) {
    scaled /= 1024;
    ++unit;
  }
  unsigned __int128 divisor = 1;
  for (std::size_t i = 0; i < unit; ++i) divisor *= 1024;
  // Tenths, rounded half up.
  unsigned __int128 tenths = (static_cast<unsigned __int128>(count) * 10 + divisor / 2) / divisor;
  if (tenths >= 100) {
    unsigned __int128 whole = (static_cast<unsigned __int128>(count) + divisor / 2) / divisor;
    if (whole >= 1024 && unit + 1 < kUnits.size()) {
      // 1023.6 KB rounds up into the next unit.
      return "1.0 " + std::string(kUnits[unit + 1]);
    }
    return std::to_string(static_cast<std::uint64_t>(whole)) + " " + kUnits[unit];
  }
  return std::to_string(static_cast<std::uint64_t>(tenths / 10)) + "." +
         std::to_string(static_cast<std::uint64_t>(tenths % 10)) + " " + kUnits[unit];
}

}  // namespace vemo::ui::format
