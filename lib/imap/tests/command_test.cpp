// Command building: outside text can never end a command line early.
#include "imap/client.hpp"
#include "imap/command.hpp"

#include <gtest/gtest.h>

namespace vemo::imap {
namespace {

// A value goes out as an atom when possible. It is quoted when empty, when it is "nil", or when it
// has spaces, quotes or specials such as ")". It becomes a literal when it has CR, LF or non-ASCII
// bytes; the UTF-8 sample is 7 bytes, hence {7}.
TEST(ImapCommand, OutsideTextIsAtomQuotedOrLiteral) {
  struct Case {
    std::string value;
    std::string wire;  // after "X "
  };
  std::vector<Case> cases = {
      {"INBOX", "X INBOX\r\n"},
      {"Sent Items", "X \"Sent Items\"\r\n"},
      {"", "X \"\"\r\n"},
      {"nil", "X \"nil\"\r\n"},
      {"a\"b\\c", "X \"a\\\"b\\\\c\"\r\n"},
      {"a)b", "X \"a)b\"\r\n"},
      {"pa\r\nA2 LOGOUT", "X {13}\r\npa\r\nA2 LOGOUT\r\n"},
      {"Gr\xc3\xbc\xc3\x9f" "e", "X {7}\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Command cmd("X ");
    ASSERT_TRUE(cmd.astring(c.value));
    EXPECT_EQ(cmd.wire_preview(), c.wire);
    bool has_literal = false;
    for (const auto& part : cmd.parts()) has_literal |= part.literal;
    // Any text carrying CR or LF sits in a literal part, never in protocol text.
    for (const auto& part : cmd.parts()) {
      if (!part.literal) {
        EXPECT_EQ(part.bytes.find_first_of("\r\n"), std::string::npos);
      }
    }
    // The test's only non-ASCII value starts with byte 0xC3, so a literal is expected exactly for
    // the values with CR, LF or that byte.
    EXPECT_EQ(has_literal, c.value.find_first_of("\r\n\x80\xc3") != std::string::npos);
  }
}

// NUL has no form on the wire, so astring refuses it. string() quotes even atom-safe text. Each of
// the two CR/LF values gets its own literal, giving four parts in all.
TEST(ImapCommand, NulIsRefusedAndStringNeverGivesAnAtom) {
  Command cmd("X ");
  EXPECT_FALSE(cmd.astring(std::string("a\0b", 3)));
  Command s("HEADER MESSAGE-ID ");
  ASSERT_TRUE(s.string("<abc@example.com>"));
  EXPECT_EQ(s.wire_preview(), "HEADER MESSAGE-ID \"<abc@example.com>\"\r\n");
  Command two("LOGIN ");
  ASSERT_TRUE(two.astring("u\n"));
  two.space();
  ASSERT_TRUE(two.astring("p\r"));
  EXPECT_EQ(two.wire_preview(), "LOGIN {2}\r\nu\n {2}\r\np\r\r\n");
  ASSERT_EQ(two.parts().size(), 4u);
}

}  // namespace
}  // namespace vemo::imap

namespace vemo::imap {
namespace {

// uid_set_text sorts the UIDs, drops repeats and joins consecutive runs as first:last; for example
// {5,3,4,9,1,4} becomes "1,3:5,9". A run ending at 4294967295 still closes correctly, and an empty
// input gives "".
TEST(ImapUidSet, RunsBecomeRangesInOrderWithoutRepeats) {
  struct Case {
    std::vector<std::uint32_t> uids;
    std::string set;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{7}, "7"},
      {{5, 3, 4, 9, 1, 4}, "1,3:5,9"},
      {{4294967294u, 4294967295u, 1}, "1,4294967294:4294967295"},
      {{10, 12, 14}, "10,12,14"},
  };
  for (const Case& c : cases) EXPECT_EQ(uid_set_text(c.uids), c.set);
}

}  // namespace
}  // namespace vemo::imap
