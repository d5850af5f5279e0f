// libFuzzer target for message ingestion: any bytes must parse or be rejected without a crash,
// within the MIME limits, and every text handed out must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingest/message_ingest.hpp"
#include "ingest/mime_bounds.hpp"

namespace {

// The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
// is 4, and anything else fails. Every following byte must be 10xxxxxx. For example, 0xC3 >> 5 is
// 0x6, so it needs one continuation byte.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Aborting makes libFuzzer record the input as a failure.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vemo::mail;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The scan must stay within the input and within the depth and part limits it is given.
  auto bounds = detail::find_mime_bounds(raw, kMaxMimeDepth, kMaxMimeParts);
  check(bounds.length <= raw.size());
  check(bounds.max_depth_seen <= kMaxMimeDepth && bounds.parts_seen <= kMaxMimeParts);

  // The fetch information is fixed, so only the raw bytes vary between runs.
  FetchedMessageInfo info{FolderRole::Inbox, true, false, std::nullopt, 1000};
  auto message = parse_fetched_message(raw, info);
  // A rejected message is an accepted outcome.
  if (!message) return 0;
  check(valid_utf8(message->subject) && valid_utf8(message->text_body) && valid_utf8(message->sender.email));
  check(!message->html_body || valid_utf8(*message->html_body));
  for (const auto& a : message->attachments) {
    // Each attachment's size must equal its content length, and has_content must be true exactly
    // when the content is non-empty.
    check(valid_utf8(a.filename) && a.size == a.content.size() && a.has_content == !a.content.empty());
  }
  return 0;
}
