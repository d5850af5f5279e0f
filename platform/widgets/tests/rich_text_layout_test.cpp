// RichTextLayout geometry round trips and character boundaries.
#include "widgets/rich_text_layout.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ui/text_renderer.hpp"
#include "widgets/char_boundary.hpp"

namespace vemo::ui {
namespace {

TEST(CharBoundaryTest, GraphemeClustersAreSingleCharacters) {
  struct Case {
    std::string text;
    std::vector<std::size_t> boundaries;
  };
  // Boundaries are byte offsets where each cluster starts, plus the text's end, so the empty
  // string has only 0.
  const std::vector<Case> cases = {
      {"", {0}},
      {"ab", {0, 1, 2}},
      {"e\u0301x", {0, 3, 4}},                          // combining acute stays with its base
      {"\U0001F44D\U0001F3FDa", {0, 8, 9}},             // emoji + skin tone modifier
      {"a\r\nb", {0, 1, 3, 4}},                         // CR LF is one break
      {"\u00fc\u4f60", {0, 2, 5}},                      // two- and three-byte characters
      {"\U0001F469\u200D\U0001F4BB!", {0, 11, 12}},     // a ZWJ sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(char_boundaries(c.text), c.boundaries) << c.text;
    // The count is the number of boundaries less one, so "ab" with {0, 1, 2} has 2.
    EXPECT_EQ(char_count(c.text), c.boundaries.size() - 1);
    for (std::size_t i = 0; i + 1 < c.boundaries.size(); ++i) {
      EXPECT_EQ(next_char_boundary(c.text, c.boundaries[i]), c.boundaries[i + 1]);
      EXPECT_EQ(prev_char_boundary(c.text, c.boundaries[i + 1]), c.boundaries[i]);
      // From inside a cluster both directions reach its edges.
      if (c.boundaries[i + 1] - c.boundaries[i] > 1) {
        EXPECT_FALSE(is_char_boundary(c.text, c.boundaries[i] + 1));
        EXPECT_EQ(next_char_boundary(c.text, c.boundaries[i] + 1), c.boundaries[i + 1]);
        EXPECT_EQ(prev_char_boundary(c.text, c.boundaries[i] + 1), c.boundaries[i]);
      }
    }
  }
  // Out of range and invalid UTF-8 never trap.
  EXPECT_EQ(next_char_boundary("ab", 99), 2u);
  // An offset past the end clamps to 2, and the step back from there gives 1.
  EXPECT_EQ(prev_char_boundary("ab", 99), 1u);
  const std::string bad = "a\xff\xfe" "b";
  // An invalid byte counts as its own step, and the boundary list still ends at the text's size.
  EXPECT_EQ(next_char_boundary(bad, 1), 2u);
  EXPECT_EQ(char_boundaries(bad).back(), bad.size());
  // The two-byte character puts scalar 1 at byte 2, and byte 3, the end, is scalar 2.
  EXPECT_EQ(byte_offset_of_scalar("\u00fcx", 1), 2u);
  EXPECT_EQ(scalar_index_of_byte("\u00fcx", 3), 2u);
}

// The fixture uses its own renderer at the default scale, a 13-pixel regular body style and opaque
// white.
class RichTextLayoutTest : public ::testing::Test {
 protected:
  TextRenderer text;
  const TextStyle body{13, 0};
  const Color ink{1, 1, 1, 1};
};

TEST_F(RichTextLayoutTest, HitAndCaretRoundTripOverWrappedStyledText) {
  const std::vector<RichSpan> spans = {
      {"Hello "}, {"bold world", true}, {", e\u0301t\u00e9 \U0001F44D\U0001F3FD "},
      {"link", false, false, false, true}, {" and a much longer tail that wraps\nonto new lines", false, true}};
  // Wrapping at 160 pixels plus the embedded newline gives more than two lines, with bold, link,
  // italic and multi-byte clusters across them.
  const RichTextLayout layout = RichTextLayout::shape_styled(text, spans, body, ink, 160);
  ASSERT_GT(layout.line_count(), 2);
  const std::string& t = layout.text();
  for (std::size_t i : char_boundaries(t)) {
    const CaretGeometry c = layout.caret_geometry(i);
    EXPECT_GT(c.height, 0);
    // A nudge of 0.01 right of the caret and the caret's mid-height pick the caret's own offset
    // and line, including offsets where a wrap ends one line and starts the next.
    EXPECT_EQ(layout.hit({c.x + 0.01, c.top + c.height / 2}), i) << "offset " << i;
  }
  // Far outside the text, hits clamp to its ends.
  EXPECT_EQ(layout.hit({-50, -50}), 0u);
  EXPECT_EQ(layout.hit({1000, 1000}), t.size());
  // Offsets inside a cluster snap back to its start.
  const std::size_t inside = t.find("\U0001F44D") + 1;
  EXPECT_EQ(layout.caret_geometry(inside).x, layout.caret_geometry(inside - 1).x);
}

TEST_F(RichTextLayoutTest, SelectionRectsCoverEachTouchedLineOnce) {
  // The line breaks sit at bytes 10 and 22, so offsets 6 to 25 touch all three lines and 10 to 11
  // selects only the first break.
  const RichTextLayout layout = RichTextLayout::shape_plain(text, "first line\nsecond line\nthird", body, ink, 0);
  ASSERT_EQ(layout.line_count(), 3);
  EXPECT_TRUE(layout.selection_rects(4, 4).empty());
  const auto one = layout.selection_rects(0, 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].left, 0);
  EXPECT_NEAR(one[0].right, layout.caret_geometry(5).x, 0.01);
  const auto three = layout.selection_rects(6, 25);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_LT(three[0].bottom, three[1].bottom);
  // Consecutive line rectangles stack downward without overlapping.
  EXPECT_LE(three[0].bottom, three[1].top + 0.01);
  EXPECT_EQ(layout.selection_rects(25, 6).size(), 3u);
  // A selected line break shows as a box after the text of its line.
  const auto brk = layout.selection_rects(10, 11);
  ASSERT_EQ(brk.size(), 1u);
  EXPECT_GT(brk[0].width(), 0);
}

TEST_F(RichTextLayoutTest, HeightFollowsWrappingAndBoldIsWider) {
  const std::string words = "the quick brown fox jumps over the lazy dog again and again";
  const RichTextLayout wide = RichTextLayout::shape_plain(text, words, body, ink, 0);
  const RichTextLayout narrow = RichTextLayout::shape_plain(text, words, body, ink, 120);
  EXPECT_EQ(wide.line_count(), 1);
  EXPECT_GT(narrow.line_count(), 2);
  // Lines share one height, so the wrapped height is about that height times the line count.
  EXPECT_NEAR(narrow.height(), wide.height() * narrow.line_count(), 1.0);
  EXPECT_LE(narrow.width(), 120.5);
  const RichSpan regular{"Mailbox"};
  const RichSpan bold{"Mailbox", true};
  EXPECT_GT(RichTextLayout::shape_styled(text, {&bold, 1}, body, ink, 0).width(),
            RichTextLayout::shape_styled(text, {&regular, 1}, body, ink, 0).width());
  // An empty layout still has a line for the caret.
  const RichTextLayout empty = RichTextLayout::shape_plain(text, "", body, ink, 0);
  EXPECT_GT(empty.height(), 10);
  EXPECT_EQ(empty.hit({30, 5}), 0u);
  const Typography type = Theme::dark().type;
  EXPECT_EQ(typography_role(type, 2), (TextStyle{type.body, 0}));
  EXPECT_EQ(typography_role(type, 4, 3), (TextStyle{type.title, 3}));
  // Role 99 clamps to display and weight 9 clamps to 3.
  EXPECT_EQ(typography_role(type, 99, 9), (TextStyle{type.display, 3}));
  // Doubling the text scale roughly doubles the line height of a newly shaped layout, while the
  // already shaped `empty` keeps its own height.
  text.set_text_scale(2.0);
  EXPECT_NEAR(RichTextLayout::shape_plain(text, "", body, ink, 0).height(), 2 * empty.height(), 1.5);
}

}  // namespace
}  // namespace vemo::ui
