// Every spelling of a remote address a browser would follow is remote; cid: names a part.
#include "base/web_address.hpp"

#include <gtest/gtest.h>

namespace vemo::web_address {
namespace {

// Every case must come out Remote with the normalized url next to it. The spellings cover mixed
// case, numeric and named character references, a CSS escape, embedded tabs, line breaks and
// control bytes, and missing or backslashed slashes.
TEST(WebAddress, EverySpellingOfARemoteSchemeIsRemote) {
  struct Case {
    const char* raw;
    const char* url;
  };
  const Case cases[] = {
      {"http://h.test/a.png", "http://h.test/a.png"},
      {"HTTP://h.test/a.png", "http://h.test/a.png"},
      {"hTtP://h.test/a.png", "http://h.test/a.png"},
      {"HTTPS://h.test/a.png", "https://h.test/a.png"},
      {"&#72;TTP://h.test/a.png", "http://h.test/a.png"},
      {"&#x68;ttp&colon;//h.test/a.png", "http://h.test/a.png"},
      {"&#0000104;ttps://h.test/a.png", "https://h.test/a.png"},
      {"\\68 ttp://h.test/a.png", "http://h.test/a.png"},  // CSS escape
      {"  \t http://h.test/a.png  ", "http://h.test/a.png"},
      {"ht\ttp://h.test/a.png", "http://h.test/a.png"},
      {"ht\ntp://h.test/a\n.png", "http://h.test/a.png"},
      {"h\x01ttp://h.test/a.png", "http://h.test/a.png"},
      {"ht&Tab;tp://h.test/a.png", "http://h.test/a.png"},
      {"http:h.test/a.png", "http://h.test/a.png"},
      {"http:\\\\h.test/a.png", "http://h.test/a.png"},
      {"//h.test/a.png", "https://h.test/a.png"},
      {"\\\\h.test/a.png", "https://h.test/a.png"},
      {" /\t/h.test/a.png", "https://h.test/a.png"},
      {"&sol;&sol;h.test/a.png", "https://h.test/a.png"},
  };
  for (const Case& c : cases) {
    const Address a = classify(c.raw);
    EXPECT_EQ(a.kind, Kind::Remote) << c.raw;
    EXPECT_EQ(a.url, c.url) << c.raw;
  }
}

// The cid scheme matches in any case. The id is percent-decoded, trimmed and stripped of one pair
// of angle brackets, so "<…>" and "%3C…%3E" give the same bare id.
TEST(WebAddress, ContentIdsInAnyCaseAndEncoding) {
  struct Case {
    const char* raw;
    const char* id;
  };
  const Case cases[] = {
      {"cid:logo@example.test", "logo@example.test"},
      {"CID:logo@example.test", "logo@example.test"},
      {"Cid:logo%40example.test", "logo@example.test"},
      {"cid:<logo@example.test>", "logo@example.test"},
      {"cid:%3Clogo@example.test%3E", "logo@example.test"},
      {" cid: logo@example.test ", "logo@example.test"},
  };
  for (const Case& c : cases) {
    const Address a = classify(c.raw);
    EXPECT_EQ(a.kind, Kind::ContentId) << c.raw;
    EXPECT_EQ(a.content_id, c.id) << c.raw;
  }
}

// data: in any case is Data. Everything else here is Other: relative paths, other schemes, a
// scheme word with no colon, the empty string, and a lone character reference.
TEST(WebAddress, OtherAddressesAreNeitherRemoteNorParts) {
  struct Case {
    const char* raw;
    Kind kind;
  };
  const Case cases[] = {
      {"data:image/png;base64,AAAA", Kind::Data},
      {"DATA:image/png,x", Kind::Data},
      {"images/a.png", Kind::Other},
      {"/a.png", Kind::Other},
      {"a.png#http://h.test/", Kind::Other},
      {"ftp://h.test/a.png", Kind::Other},
      {"file:///etc/passwd", Kind::Other},
      {"javascript:alert(1)", Kind::Other},
      {"http", Kind::Other},
      {"", Kind::Other},
      {"&#72;", Kind::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.raw).kind, c.kind) << c.raw;
}

}  // namespace
}  // namespace vemo::web_address
