// A small flex layout engine: a tree of nodes with flexbox styles (row/column direction, fixed,
// percent and automatic sizes, min/max, grow/shrink, padding, margin, gap, alignment, absolute
// positioning), containers with children and leaves measured by a callback. Widgets build their
// nodes in `Widget::build_layout` and read the computed boxes back in `Widget::apply_layout`.
//
// Percentages are fractions: Dimension::percent(1.0) is 100 % of the parent's content box.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "ui/geometry.hpp"

namespace vemo::ui {

class Widget;
class TextRenderer;

struct NodeId {
  uint32_t value = 0;
  bool operator==(const NodeId&) const = default;
};

struct Dimension {
  enum class Kind : uint8_t { Auto, Length, Percent };
  Kind kind = Kind::Auto;
  double value = 0;

  static constexpr Dimension auto_() { return {}; }
  static constexpr Dimension length(double px) { return {Kind::Length, px}; }
  static constexpr Dimension percent(double fraction) { return {Kind::Percent, fraction}; }
  bool is_auto() const { return kind == Kind::Auto; }
  // The resolved value against `parent` (which may be unknown, NaN); nullopt for Auto or unknown.
  std::optional<double> resolve(double parent) const;
};

struct Edges {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  static constexpr Edges all(double v) { return {v, v, v, v}; }
  static constexpr Edges symmetric(double horizontal, double vertical) {
    return {horizontal, vertical, horizontal, vertical};
  }
};

enum class FlexDirection : uint8_t { Row, Column };
enum class AlignItems : uint8_t { Stretch, Start, Center, End };
enum class JustifyContent : uint8_t { Start, Center, End, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position : uint8_t { Relative, Absolute };
enum class Display : uint8_t { Flex, None };

struct Style {
  Display display = Display::Flex;
  Position position = Position::Relative;
  FlexDirection direction = FlexDirection::Row;
  AlignItems align_items = AlignItems::Stretch;
  std::optional<AlignItems> align_self;
  JustifyContent justify_content = JustifyContent::Start;
  Dimension width;
  Dimension height;
  Dimension min_width;
  Dimension min_height;
  Dimension max_width;
  Dimension max_height;
  Dimension flex_basis;
  double flex_grow = 0;
  double flex_shrink = 1;
  Edges padding;
  Edges margin;
  double gap = 0;  // between children along the main axis
  // Absolute positioning: offsets from the parent's padding box (Auto where unset).
  Dimension inset_left;
  Dimension inset_top;
  Dimension inset_right;
  Dimension inset_bottom;

  // Width and height both 100 % of the parent.
  static Style fill();
  static Style fixed(double width, double height);
};

// The computed box of a node: its location relative to its parent's top-left corner, its size.
struct Layout {
  Point location;
  Size size;
};

inline constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// Measures a leaf: `known` has the dimensions already fixed by its style or the parent (NaN when
// not), `available` the space offered (NaN: unbounded). Returns the leaf's content size.
using MeasureFn = std::function<Size(NodeId node, Size known, Size available)>;

// Which widget owns which node: leaves registered here are measured with `Widget::measure`.
class LayoutRegistry {
 public:
  void add(NodeId node, Widget* widget) { map_[node.value] = widget; }
  Widget* get(NodeId node) const;
  void clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<uint32_t, Widget*> map_;
};

class LayoutTree {
 public:
  // Node creation fails only for a child id that does not belong to this tree.
  vemo::Result<NodeId> new_leaf(const Style& style);
  vemo::Result<NodeId> new_with_children(const Style& style, std::span<const NodeId> children);
  vemo::Result<NodeId> new_with_children(const Style& style, std::initializer_list<NodeId> children) {
    return new_with_children(style, std::span<const NodeId>(children.begin(), children.size()));
  }
  vemo::Result<void> add_child(NodeId parent, NodeId child);
  vemo::Result<void> set_style(NodeId node, const Style& style);
  const Style* style(NodeId node) const;
  std::span<const NodeId> children(NodeId node) const;
  bool contains(NodeId node) const { return node.value < nodes_.size(); }
  size_t node_count() const { return nodes_.size(); }
  void clear() { nodes_.clear(); }

  // Lays out the subtree of `root` in `available` (NaN: unbounded); leaves without a measure
  // answer are measured as zero-sized.
  vemo::Result<void> compute_layout(NodeId root, Size available, const MeasureFn& measure = {});
  // The same, measuring leaves registered in `registry` with Widget::measure and `text`.
  vemo::Result<void> compute_layout(NodeId root, Size available, const LayoutRegistry& registry,
                                    TextRenderer& text);

  // The computed box (zero before compute_layout, or for an unknown node).
  Layout layout(NodeId node) const;
  // The node's box in the coordinates of `origin` (the parent's top-left corner) as a Rect.
  Rect rect(NodeId node, Point origin) const;

 private:
  struct Node {
    Style style;
    std::vector<NodeId> children;
    Layout layout;
  };
  friend class FlexSolver;
  std::vector<Node> nodes_;
};

}  // namespace vemo::ui
