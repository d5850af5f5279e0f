// Fuzzes the Fluent-subset reader and formatting of every key it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto catalog = vemo::ui::FluentCatalog::parse(source);
  for (const auto& key : catalog.keys()) {
    (void)catalog.format(key, {{"provider", "x"}});
  }
  return 0;
}
