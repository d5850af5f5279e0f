// The flex engine: the arrangements the widgets and the mail panes rely on.
#include <gtest/gtest.h>

#include "ui/layout.hpp"

namespace vemo::ui {
namespace {

// Small style builders. Each changes one field of a default Style.
Style row() {
  Style s;
  s.direction = FlexDirection::Row;
  return s;
}
Style column() {
  Style s;
  s.direction = FlexDirection::Column;
  return s;
}
Style fixed_w(double w) {
  Style s;
  s.width = Dimension::length(w);
  return s;
}
Style grow(double g) {
  Style s;
  s.flex_grow = g;
  return s;
}

// The fixed panes use 260 + 340 = 600 of 1280. The growing reader starts at x 600 and takes the
// remaining 680.
TEST(Layout, ThreePanesFixedSidebarAndListReaderTakesTheRest) {
  LayoutTree t;
  NodeId sidebar = *t.new_leaf(fixed_w(260)), list = *t.new_leaf(fixed_w(340)), reader = *t.new_leaf(grow(1));
  Style root = Style::fill();
  NodeId r = *t.new_with_children(root, {sidebar, list, reader});
  ASSERT_TRUE(t.compute_layout(r, {1280, 800}));
  EXPECT_EQ(t.layout(sidebar).location.x, 0);
  EXPECT_EQ(t.layout(sidebar).size.width, 260);
  EXPECT_EQ(t.layout(list).location.x, 260);
  EXPECT_EQ(t.layout(reader).location.x, 600);
  EXPECT_EQ(t.layout(reader).size.width, 680);
  // Stretched on the cross axis to the full height.
  EXPECT_EQ(t.layout(reader).size.height, 800);
}

// Percent resolves against the width inside the padding. For example, 0.5 with padding 10 gives
// (1000 − 20) × 0.5 = 490, and the second child sits at 10 + 490 = 500. With padding 20 and gap 8,
// 960 × 0.25 = 240, and the second child sits at 20 + 240 + 8 = 268.
TEST(Layout, PercentSizesPaddingAndGap) {
  struct Case {
    double percent, padding, gap, want_child_w, want_second_x;
  };
  for (Case c : {Case{1.0, 0, 0, 1000, 1000}, Case{0.5, 10, 0, 490, 500}, Case{0.25, 20, 8, 240, 268}}) {
    LayoutTree t;
    Style child;
    child.width = Dimension::percent(c.percent);
    child.height = Dimension::length(10);
    child.flex_shrink = 0;  // a full-width child plus a sibling overflows instead of shrinking
    NodeId a = *t.new_leaf(child), b = *t.new_leaf(fixed_w(5));
    Style root = Style::fill();
    root.padding = Edges::all(c.padding);
    root.gap = c.gap;
    // Start alignment keeps the children at their 10-pixel height instead of stretching them.
    root.align_items = AlignItems::Start;
    NodeId r = *t.new_with_children(root, {a, b});
    ASSERT_TRUE(t.compute_layout(r, {1000, 500}));
    EXPECT_DOUBLE_EQ(t.layout(a).size.width, c.want_child_w) << c.percent;
    EXPECT_DOUBLE_EQ(t.layout(a).location.x, c.padding);
    EXPECT_DOUBLE_EQ(t.layout(b).location.x, c.want_second_x) << c.percent;
  }
}

TEST(Layout, GrowShrinkAndMinMax) {
  LayoutTree t;
  Style a = grow(1), b = grow(3), c = fixed_w(100);
  b.max_width = Dimension::length(150);
  NodeId na = *t.new_leaf(a), nb = *t.new_leaf(b), nc = *t.new_leaf(c);
  NodeId r = *t.new_with_children(Style::fill(), {na, nb, nc});
  ASSERT_TRUE(t.compute_layout(r, {500, 100}));
  // 400 free: b would get 300 but stops at 150; a takes the rest.
  EXPECT_DOUBLE_EQ(t.layout(nb).size.width, 150);
  EXPECT_DOUBLE_EQ(t.layout(na).size.width, 250);
  EXPECT_DOUBLE_EQ(t.layout(nc).location.x, 400);

  // Overflow shrinks in proportion to the basis, never below a minimum.
  LayoutTree s;
  Style big = fixed_w(400), small = fixed_w(200);
  small.min_width = Dimension::length(180);
  NodeId n1 = *s.new_leaf(big), n2 = *s.new_leaf(small);
  NodeId r2 = *s.new_with_children(Style::fill(), {n1, n2});
  ASSERT_TRUE(s.compute_layout(r2, {500, 100}));
  EXPECT_DOUBLE_EQ(s.layout(n2).size.width, 180);
  EXPECT_DOUBLE_EQ(s.layout(n1).size.width, 320);
}

// The column is 200 high and packs its content to the end. The 18-high text plus the 40-high box
// make 58, so the text starts at y 142 and the box at 160. Centring puts the 120-wide text at (300
// − 120) / 2 = 90.
TEST(Layout, MeasuredLeavesInAColumnAndAlignment) {
  LayoutTree t;
  NodeId text = *t.new_leaf(Style{}), box = *t.new_leaf(Style::fixed(40, 40));
  Style col = column();
  col.width = Dimension::length(300);
  col.align_items = AlignItems::Center;
  col.justify_content = JustifyContent::End;
  col.height = Dimension::length(200);
  NodeId r = *t.new_with_children(col, {text, box});
  // Only the unsized leaf is measured, because the box has a fixed size. It is offered the
  // column's 300 width.
  MeasureFn measure = [&](NodeId n, Size known, Size avail) -> Size {
    EXPECT_EQ(n, text);
    (void)known;
    EXPECT_DOUBLE_EQ(avail.width, 300);
    return {120, 18};
  };
  ASSERT_TRUE(t.compute_layout(r, {800, 600}, measure));
  EXPECT_DOUBLE_EQ(t.layout(text).size.width, 120);
  EXPECT_DOUBLE_EQ(t.layout(text).location.x, 90);
  EXPECT_DOUBLE_EQ(t.layout(text).location.y, 200 - 58);
  EXPECT_DOUBLE_EQ(t.layout(box).location.y, 160);
  // An auto-sized container takes its content's size.
  LayoutTree u;
  NodeId leaf = *u.new_leaf(Style::fixed(30, 20));
  Style wrap = row();
  wrap.padding = Edges::symmetric(5, 2);
  NodeId inner = *u.new_with_children(wrap, {leaf});
  Style outer = column();
  outer.align_items = AlignItems::Start;
  NodeId ro = *u.new_with_children(outer, {inner});
  ASSERT_TRUE(u.compute_layout(ro, {500, 500}));
  EXPECT_DOUBLE_EQ(u.layout(inner).size.width, 40);
  EXPECT_DOUBLE_EQ(u.layout(inner).size.height, 24);
}

// Left and right insets of 10 in a 400-wide parent give width 380. A bottom inset of 0 with height
// 50 puts the top at 250.
TEST(Layout, AbsoluteChildrenAndHiddenNodes) {
  LayoutTree t;
  Style overlay;
  overlay.position = Position::Absolute;
  overlay.inset_left = Dimension::length(10);
  overlay.inset_right = Dimension::length(10);
  overlay.inset_bottom = Dimension::length(0);
  overlay.height = Dimension::length(50);
  Style hidden = fixed_w(999);
  hidden.display = Display::None;
  NodeId o = *t.new_leaf(overlay), h = *t.new_leaf(hidden), g = *t.new_leaf(grow(1));
  NodeId r = *t.new_with_children(Style::fill(), {o, h, g});
  ASSERT_TRUE(t.compute_layout(r, {400, 300}));
  EXPECT_EQ(t.layout(o).location.x, 10);
  EXPECT_EQ(t.layout(o).location.y, 250);
  EXPECT_EQ(t.layout(o).size.width, 380);
  EXPECT_EQ(t.layout(h).size.width, 0);
  EXPECT_EQ(t.layout(g).size.width, 400);  // neither the overlay nor the hidden node take room
}

// A fresh tree holds no nodes, so every id is foreign. Creation and attachment return falsy
// results, and layout of an unknown node reads as zero-sized.
TEST(Layout, ForeignNodesAreRefused) {
  LayoutTree t;
  EXPECT_FALSE(t.new_with_children(Style{}, {NodeId{7}}));
  EXPECT_FALSE(t.add_child(NodeId{0}, NodeId{1}));
  EXPECT_FALSE(t.compute_layout(NodeId{3}, {10, 10}));
  EXPECT_EQ(t.layout(NodeId{3}).size.width, 0);
}

}  // namespace
}  // namespace vemo::ui
