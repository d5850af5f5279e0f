// Mailbox names: modified UTF-7 decoding, including what a careless or hostile server sends, and
// the split of a name into hierarchy levels.
#include "imap/mailbox_name.hpp"

#include <gtest/gtest.h>

namespace vemo::imap {
namespace {

TEST(MailboxName, DecodesModifiedUtf7) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string_view raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Projets/&AMk-t&AOk- 2003", "Projets/Été 2003"},
      {"&ZeVnLIqe-", "日本語"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&-&-", "&&"},
      {"&2D3eAQ-", "\xF0\x9F\x98\x81"},           // a surrogate pair (U+1F601)
      {"Caf&AOk-.Cr&AOg-me", "Café.Crème"},        // '.' as the delimiter, next to a shift
      // Malformed: each bad shift becomes one U+FFFD and decoding goes on.
      {"&AMk", bad},                               // no closing "-"
      {"a&AM!-b", "a" + bad + "b"},                // not base64
      {"&AM-x", bad + "x"},                        // 12 bits: not a whole UTF-16 unit
      {"&AMl-", bad},                              // padding bits not zero
      {"&2D0-", bad},                              // a high surrogate alone
      {"&3gE-", bad},                              // a low surrogate alone
      {"&AEE-", bad},                              // "A" encoded: printable ASCII must be plain
      {"a\x01" "b", "a" + bad + "b"},             // a control character
      {"Été", "Été"},                              // raw UTF-8 from a server that did not encode
      {"\xC3(", bad + "("},                        // broken UTF-8
      {"\xED\xA0\x80", bad + bad + bad},           // a UTF-8 encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(decode_mailbox_name(c.raw), c.decoded) << c.raw;
}

TEST(MailboxName, SplitsLevelsAtTheDelimiter) {
  using Levels = std::vector<std::string_view>;
  EXPECT_EQ(mailbox_levels("Projets/&AMk-t&AOk- 2003", '/'), (Levels{"Projets", "&AMk-t&AOk- 2003"}));
  EXPECT_EQ(mailbox_levels("INBOX.Lists.dev", '.'), (Levels{"INBOX", "Lists", "dev"}));
  EXPECT_EQ(mailbox_levels("a/b", std::nullopt), (Levels{"a/b"}));
  EXPECT_EQ(mailbox_levels("/a//b/", '/'), (Levels{"a", "b"}));
  EXPECT_EQ(mailbox_levels("", '/'), Levels{});
}

}  // namespace
}  // namespace vemo::imap
