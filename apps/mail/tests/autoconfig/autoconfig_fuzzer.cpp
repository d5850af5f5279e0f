// libFuzzer target: arbitrary bytes as an autoconfiguration document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autoconfig/provider_discovery.hpp"

// Any document that parses must name both an IMAP and an SMTP host; __builtin_trap otherwise makes
// libFuzzer record the input as a crash. The bytes are viewed by size, so no terminating NUL is
// needed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = vemo::mail::parse_autoconfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (settings && (settings->imap_host.empty() || settings->smtp_host.empty())) __builtin_trap();
  return 0;
}
