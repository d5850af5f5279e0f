// The pre-parse scan that keeps hostile MIME structures from costing the parser unbounded work.
#include "ingest/mime_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::mail::detail {
namespace {

std::string nested(int levels) {
  std::string raw = "Content-Type: multipart/mixed; boundary=\"b0\"\n\n";
  for (int i = 0; i < levels; ++i) {
    raw += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed;\n boundary=b" + std::to_string(i + 1) + "\n\n";
  }
  return raw + "--b" + std::to_string(levels) + "\n\ntext\n";
}

std::string wide(int parts) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < parts; ++i) raw += "--b\n\npart\n";
  return raw + "--b--\n";
}

// Each case is scanned with limits of 32 levels and 512 parts, so none comes near a cut. The root
// always counts as one part at depth 0, and each multipart or message/rfc822 body adds a level.
TEST(MimeBounds, CountsLevelsAndPartsLikeTheParser) {
  struct Case {
    std::string name;
    std::string raw;
    int depth;
    int parts;
  };
  // In nested(3) the root and b1 to b3 give 4 levels, and those four plus the text leaf give 5
  // parts. A line starting "--bb" does not match boundary b. A closing "--i--" returns delimiter
  // matching to the outer boundary, so the later "--o" still opens a part. A multipart with no
  // boundary parameter is scanned as one leaf.
  const std::vector<Case> cases = {
      {"single part", "Subject: x\n\nbody\n--not a boundary\n", 0, 1},
      {"three parts", wide(3), 1, 4},
      {"nested, folded boundary parameter", nested(3), 4, 5},
      {"a longer boundary is not the shorter one",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--bb\n\nnot a part\n--b--\n", 1, 2},
      {"closing pops back to the outer level",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
       "--i\n\na\n--i--\n--o\n\nb\n--o--\n",
       2, 4},
      {"embedded messages count as levels",
       "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nSubject: in\n\nx\n", 2, 3},
      {"multipart without boundary is a leaf", "Content-Type: multipart/mixed\n\n--x\n\nx\n", 0, 1},
  };
  for (const Case& c : cases) {
    MimeBounds b = find_mime_bounds(c.raw, 32, 512);
    EXPECT_FALSE(b.cut) << c.name;
    // An uncut scan must report the whole input as in bounds.
    EXPECT_EQ(b.length, c.raw.size()) << c.name;
    EXPECT_EQ(b.max_depth_seen, c.depth) << c.name;
    EXPECT_EQ(b.parts_seen, c.parts) << c.name;
  }
}

TEST(MimeBounds, CutsAtTheFirstPartPastALimit) {
  // Each nested level's part declares the next boundary, so "--b30" opens level 32 and "--b31"
  // would open level 33.
  std::string deep = nested(100);
  MimeBounds b = find_mime_bounds(deep, 32, 512);
  EXPECT_TRUE(b.cut);
  EXPECT_EQ(b.max_depth_seen, 32);
  EXPECT_EQ(deep.compare(b.length, 6, "--b31\n"), 0);  // the part that would open level 33 is cut

  // The root counts as one part, so parts_seen reaches 512 after the 511th "--b" part. length then
  // points at the next delimiter line.
  std::string many = wide(2000);
  b = find_mime_bounds(many, 32, 512);
  EXPECT_TRUE(b.cut);
  EXPECT_EQ(b.parts_seen, 512);
  EXPECT_EQ(many.compare(b.length, 4, "--b\n"), 0);
}

// missing_separator_at is npos when the headers end with a blank line. A header name with a space
// before its colon and a folded continuation line still count as headers, and so does a leading
// mbox "From " line. Otherwise it is the offset of the first line that is neither a header nor the
// blank line. That is 8, just past "From: a\n", or 0 when the very first line has no header form.
// A line whose name before the colon is empty counts as body.
TEST(MimeBounds, FindsBodyTextRunningOnFromTheHeaders) {
  struct Case {
    std::string raw;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"From: a\nSubject: b\n\nbody\n", std::string::npos},
      {"From: a\nSubject : spaced name\n continued\n\nbody\n", std::string::npos},
      {"From someone@example.test Mon Jan  1 00:00:00 2001\nFrom: a\n\nbody\n", std::string::npos},
      {"From: a\nthis is body text\n", 8},
      {"Plain text with no headers\n", 0},
      {"From: a\n: no name\n", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(find_mime_bounds(c.raw, 32, 512).missing_separator_at, c.expected) << c.raw;
}

}  // namespace
}  // namespace vemo::mail::detail
