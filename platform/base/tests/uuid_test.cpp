/*
 * Tests that random ids carry the version 4 and variant bits, print to 36 characters and parse
 * back to the same bytes. Also tests that parse accepts only the hyphenated 8-4-4-4-12 form, in
 * either case, and prints it back in lower case.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

namespace vemo {

TEST(Uuid, V4HasVersionAndVariantBitsAndRoundTrips) {
  Uuid u = Uuid::v4();
  // The high nibble of byte 6 holds the version. The top two bits of byte 8 must read binary 10.
  EXPECT_EQ(u.bytes[6] >> 4, 4);
  EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
  auto text = u.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(Uuid::parse(text), u);
  EXPECT_NE(Uuid::v4(), u);
}

TEST(Uuid, ParseAcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Uuid::parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E")->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace vemo
