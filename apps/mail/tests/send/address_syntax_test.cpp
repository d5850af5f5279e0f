/*
 * Tests address validation and address-list parsing from table-driven cases. Each row pairs an
 * input with the expected result and prints the input on failure, so a failing row is easy to
 * identify. is_valid_address gets a yes/no answer per addr-spec, check_address is checked for its
 * error sentence, and parse_address_list must return the exact ordered entries, display names
 * included.
 */
#include "send/address_syntax.hpp"

#include <gtest/gtest.h>

#include "send/message_builder.hpp"

namespace vemo::mail {
namespace {

TEST(AddressSyntax, AcceptsAddrSpecsAndRefusesEverythingElse) {
  struct Case {
    std::string address;
    bool valid;
  };
  // Rows cover quoted local parts, domain literals, UTF-8 and dotless domains that are accepted;
  // CRLF followed by an SMTP command, angle brackets, an embedded NUL (the length 17 keeps it in
  // the string) and a 65-character local part are refused.
  const Case cases[] = {
      {"ann@example.com", true},
      {"first.last+tag@sub.example.co.uk", true},
      {"o'brien@example.ie", true},
      {"\"john doe\"@example.com", true},
      {"user@[192.0.2.1]", true},
      {"ünï@exämple.de", true},  // UTF-8 (RFC 6532)
      {"admin@localhost", true},
      {"", false},
      {"plainaddress", false},
      {"@example.com", false},
      {"ann@", false},
      {".ann@example.com", false},
      {"ann..b@example.com", false},
      {"ann b@example.com", false},
      {"ann@exa mple.com", false},
      {"ann@-example.com", false},
      {"ann@example..com", false},
      {"ann@example.com\r\nRCPT TO:<x@evil.test>", false},
      {"ann@example.com>", false},
      {"<ann@example.com", false},
      {std::string("ann\0x@example.com", 17), false},
      {"\"a\rb\"@example.com", false},
      {std::string(65, 'a') + "@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_address(c.address), c.valid) << c.address;
  EXPECT_EQ(check_address("nobody").error().message, "missing @");
}

TEST(AddressList, SplitsAtCommasAndSemicolonsOutsideQuotedDisplayNames) {
  using E = AddressEntry;
  struct Case {
    const char* text;
    std::vector<AddressEntry> entries;
  };
  // Rows show that empty segments are dropped, separators inside quotes and escaped quotes don't
  // split, "<bare>" yields an empty name rather than none, and an unclosed bracket leaves the
  // whole text as the address.
  const Case cases[] = {
      {"Ann Lee <ann@x.test>; bob@y.test, , ", {E{"ann@x.test", "Ann Lee"}, E{"bob@y.test", std::nullopt}}},
      {"\"Lee, Ann\" <ann@x.test>, bob@y.test", {E{"ann@x.test", "Lee, Ann"}, E{"bob@y.test", std::nullopt}}},
      {"\"Say \\\"hi\\\"; ok\" <q@x.test>", {E{"q@x.test", "Say \"hi\"; ok"}}},
      {"  \"Quoted\"  < spaced@x.test >", {E{"spaced@x.test", "Quoted"}}},
      {"\"O'Brien, \\\"Pat\\\"\" <pat@x.test>", {E{"pat@x.test", "O'Brien, \"Pat\""}}},
      {"<bare@x.test>", {E{"bare@x.test", ""}}},
      {"no-close <a@x.test", {E{"no-close <a@x.test", std::nullopt}}},
      {";;,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_address_list(c.text), c.entries) << c.text;
}

}  // namespace
}  // namespace vemo::mail
