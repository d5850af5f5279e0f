// What an address in an HTML message points at. One function decides, for the reader's renderer,
// its client and the content rules alike, so that no spelling of a scheme is read one way in one
// place and another way elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace vemo::web_address {

enum class Kind {
  Data,       // data: — inline bytes, never a request
  ContentId,  // cid: — a part of the message itself (RFC 2392)
  Remote,     // http:, https: or protocol-relative "//host/…" — a request over the network
  Other,      // anything else: relative, unknown or malformed; never fetched
};

struct Address {
  Kind kind = Kind::Other;
  // The address as a request would use it: character references and CSS escapes in the scheme
  // decoded, white space and control characters that URL parsers drop removed, the scheme in lower
  // case followed by "://", and "https:" before a protocol-relative address.
  std::string url;
  // For cid: the Content-ID it names, percent-decoded, without angle brackets.
  std::string content_id;
};

// Classifies an address as written in a document (an attribute value, a CSS url(), a style
// sheet's @import). Lenient on purpose: whatever a browser might read as a remote address is Remote.
Address classify(std::string_view raw);

// "%XX" decoded to the byte it stands for; anything else kept as it is.
std::string percent_decode(std::string_view in);

}  // namespace vemo::web_address
