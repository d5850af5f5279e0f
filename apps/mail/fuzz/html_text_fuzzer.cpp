// libFuzzer target for the HTML text converter: any bytes must give valid UTF-8 without a crash,
// and text at most a few times the input's size (the worst is a "<li>" deep in a list: 19 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/charset.hpp"
#include "ingest/html_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vemo::mail::detail;
  // Bodies reach the converter as valid UTF-8.
  std::string html = valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text = html_to_text(html);
  if (!is_valid_utf8(text)) std::abort();
  if (text.size() > html.size() * 5 + 16) std::abort();
  return 0;
}
