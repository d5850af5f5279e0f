// The flex layout engine. A single-line flexbox: each container lays its children along its main
// axis (row or column), resolves flexible lengths (grow and shrink, with min/max clamping), aligns
// them on the cross axis and places absolutely positioned children against its padding box.
// Leaves are measured through the caller's MeasureFn. Results of sizing (not placing) passes are
// cached per node for the duration of one compute_layout.
#include "ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <tuple>

#include "ui/text_renderer.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {

namespace {
// Shared failure message for every tree method that rejects a node id outside `nodes_`.
constexpr const char* kNotInTree = "The layout node is not part of this tree.";
}

// A Percent value is a fraction, so percent(0.5) against a parent of 300 gives 150. An unknown
// (NaN) parent yields nullopt, and callers then treat the dimension as Auto.
std::optional<double> Dimension::resolve(double parent) const {
  switch (kind) {
    case Kind::Auto: return std::nullopt;
    case Kind::Length: return value;
    case Kind::Percent:
      if (std::isnan(parent)) return std::nullopt;
      return parent * value;
  }
  // Reached only if `kind` holds a value outside the three enumerators.
  return std::nullopt;
}

Style Style::fill() {
  Style s;
  s.width = Dimension::percent(1.0);
  s.height = Dimension::percent(1.0);
  return s;
}

Style Style::fixed(double width, double height) {
  Style s;
  s.width = Dimension::length(width);
  s.height = Dimension::length(height);
  return s;
}

Widget* LayoutRegistry::get(NodeId node) const {
  auto it = map_.find(node.value);
  return it == map_.end() ? nullptr : it->second;
}

// Ids are indices into `nodes_`, so a new node's id is its position in the vector and this never
// fails.
vemo::Result<NodeId> LayoutTree::new_leaf(const Style& style) {
  nodes_.push_back(Node{style, {}, {}});
  return NodeId{static_cast<uint32_t>(nodes_.size() - 1)};
}

// Every child is checked before the node is appended, so a failed call leaves the tree unchanged.
vemo::Result<NodeId> LayoutTree::new_with_children(const Style& style, std::span<const NodeId> children) {
  for (NodeId c : children)
    if (!contains(c)) return vemo::fail(std::string(kNotInTree));
  nodes_.push_back(Node{style, {children.begin(), children.end()}, {}});
  return NodeId{static_cast<uint32_t>(nodes_.size() - 1)};
}

// Children are appended at the end, and child order is the order along the parent's main axis.
vemo::Result<void> LayoutTree::add_child(NodeId parent, NodeId child) {
  if (!contains(parent) || !contains(child) || parent == child)
    return vemo::fail(std::string(kNotInTree));
  nodes_[parent.value].children.push_back(child);
  return {};
}

// Replaces the whole style; the stored layout keeps its old values until the next compute_layout.
vemo::Result<void> LayoutTree::set_style(NodeId node, const Style& style) {
  if (!contains(node)) return vemo::fail(std::string(kNotInTree));
  nodes_[node.value].style = style;
  return {};
}

// Points into `nodes_`, so adding nodes can invalidate the pointer when the vector reallocates.
const Style* LayoutTree::style(NodeId node) const {
  return contains(node) ? &nodes_[node.value].style : nullptr;
}

// The span views the node's own vector and is invalidated by later changes to the tree.
std::span<const NodeId> LayoutTree::children(NodeId node) const {
  if (!contains(node)) return {};
  return nodes_[node.value].children;
}

Layout LayoutTree::layout(NodeId node) const {
  return contains(node) ? nodes_[node.value].layout : Layout{};
}

// Location (10, 20) and size 100x40 with origin (5, 5) give the rect at (15, 25), 100x40.
Rect LayoutTree::rect(NodeId node, Point origin) const {
  Layout l = layout(node);
  return Rect::from_xywh(origin.x + l.location.x, origin.y + l.location.y, l.size.width, l.size.height);
}

namespace {

// NaN (kUnknown) marks a size not yet fixed; infinity counts as known.
bool known(double v) { return !std::isnan(v); }

// Max is applied before min, so min wins when they conflict: v=50, lo=80, hi=60 gives 60, then 80.
double clamp_dim(double v, std::optional<double> lo, std::optional<double> hi) {
  if (hi && v > *hi) v = *hi;
  if (lo && v < *lo) v = *lo;
  return v;
}

// Maps main/cross onto width/height so that one code path serves both row and column containers.
struct Axis {
  bool row;
  double main(Size s) const { return row ? s.width : s.height; }
  double cross(Size s) const { return row ? s.height : s.width; }
  // For a column the main value is the height, so make(main, cross) returns Size{cross, main}.
  Size make(double main, double cross) const { return row ? Size{main, cross} : Size{cross, main}; }
  Dimension main_dim(const Style& s) const { return row ? s.width : s.height; }
  Dimension cross_dim(const Style& s) const { return row ? s.height : s.width; }
  Dimension main_min(const Style& s) const { return row ? s.min_width : s.min_height; }
  Dimension main_max(const Style& s) const { return row ? s.max_width : s.max_height; }
  Dimension cross_min(const Style& s) const { return row ? s.min_height : s.min_width; }
  Dimension cross_max(const Style& s) const { return row ? s.max_height : s.max_width; }
  double main_start(const Edges& e) const { return row ? e.left : e.top; }
  double main_end(const Edges& e) const { return row ? e.right : e.bottom; }
  double cross_start(const Edges& e) const { return row ? e.top : e.left; }
  double cross_end(const Edges& e) const { return row ? e.bottom : e.right; }
};

}  // namespace

// Lives for one compute_layout and writes computed boxes straight into the tree's nodes through
// its friend access.
class FlexSolver {
 public:
  // Only references are kept, so the tree and the measure function must outlive the solver;
  // compute_layout guarantees this.
  FlexSolver(LayoutTree& tree, const MeasureFn& measure) : tree_(tree), measure_(measure) {}

  // The node's outer size (padding included, margins excluded) given sizes already fixed by the
  // parent (`fixed`, NaN where free) and the space on offer (`avail`). With `place`, children are
  // also positioned and their layouts stored.
  Size solve(NodeId id, Size fixed, Size avail, Size parent_inner, bool place, int depth = 0) {
    if (depth > 256) return {0, 0};  // cycles cannot be built through the API; this is a backstop
    // Sizing passes are memoised on every input, because the same child is often sized several
    // times: for its basis, its cross size and inside ancestors' passes.
    if (!place) {
      auto key = std::make_tuple(id.value, bits(fixed.width), bits(fixed.height), bits(avail.width),
                                 bits(avail.height), bits(parent_inner.width), bits(parent_inner.height));
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
      Size s = compute(id, fixed, avail, parent_inner, false, depth);
      cache_.emplace(key, s);
      return s;
    }
    // Placing passes are never cached, since they write layouts as a side effect.
    return compute(id, fixed, avail, parent_inner, true, depth);
  }

 private:
  // Turns a double into a map-key component. Every NaN maps to ~0, so two unknown inputs produce
  // equal keys even though NaN never compares equal to itself.
  static uint64_t bits(double v) {
    uint64_t b;
    static_assert(sizeof b == sizeof v);
    std::memcpy(&b, &v, sizeof b);
    return std::isnan(v) ? ~0ull : b;
  }

  Size compute(NodeId id, Size fixed, Size avail, Size parent_inner, bool place, int depth) {
    auto& node = tree_.nodes_[id.value];
    const Style& st = node.style;
    // A hidden node takes no space, whatever its style says.
    if (st.display == Display::None) return {0, 0};

    const double pad_w = st.padding.left + st.padding.right;
    const double pad_h = st.padding.top + st.padding.bottom;
    // Bounds resolve against the parent's inner size; a percentage bound of an unknown parent is
    // dropped.
    auto min_w = st.min_width.resolve(parent_inner.width);
    auto max_w = st.max_width.resolve(parent_inner.width);
    auto min_h = st.min_height.resolve(parent_inner.height);
    auto max_h = st.max_height.resolve(parent_inner.height);

    // A size fixed by the parent wins over the node's own width or height and is not clamped here;
    // a style size is clamped by min/max.
    double width = fixed.width;
    double height = fixed.height;
    if (!known(width)) {
      if (auto w = st.width.resolve(parent_inner.width)) width = clamp_dim(*w, min_w, max_w);
    }
    if (!known(height)) {
      if (auto h = st.height.resolve(parent_inner.height)) height = clamp_dim(*h, min_h, max_h);
    }

    // A leaf whose width and height are both already known skips the measure callback entirely.
    if (node.children.empty()) {
      if (known(width) && known(height)) return {width, height};
      Size content{0, 0};
      if (measure_) {
        // Padding is removed so the callback sees the content box: width 100 with padding 8+8
        // gives known width 84.
        Size k{known(width) ? std::max(0.0, width - pad_w) : kUnknown,
               known(height) ? std::max(0.0, height - pad_h) : kUnknown};
        Size a{known(avail.width) ? std::max(0.0, avail.width - pad_w) : kUnknown,
               known(avail.height) ? std::max(0.0, avail.height - pad_h) : kUnknown};
        content = measure_(id, k, a);
        // A NaN, infinite or negative answer from the callback is treated as zero.
        if (!std::isfinite(content.width) || content.width < 0) content.width = 0;
        if (!std::isfinite(content.height) || content.height < 0) content.height = 0;
      }
      // Padding is added back to the content size before min/max clamping.
      if (!known(width)) width = clamp_dim(content.width + pad_w, min_w, max_w);
      if (!known(height)) height = clamp_dim(content.height + pad_h, min_h, max_h);
      return {width, height};
    }

    const Axis ax{st.direction == FlexDirection::Row};
    const double pad_main = ax.main_start(st.padding) + ax.main_end(st.padding);
    const double pad_cross = ax.cross_start(st.padding) + ax.cross_end(st.padding);
    Size outer{width, height};
    double inner_main = known(ax.main(outer)) ? std::max(0.0, ax.main(outer) - pad_main) : kUnknown;
    double inner_cross = known(ax.cross(outer)) ? std::max(0.0, ax.cross(outer) - pad_cross) : kUnknown;
    // When the container's own inner size is unknown, children are offered the parent's available
    // space minus this node's padding.
    double avail_main = known(inner_main) ? inner_main
                        : known(ax.main(avail)) ? std::max(0.0, ax.main(avail) - pad_main) : kUnknown;
    double avail_cross = known(inner_cross) ? inner_cross
                         : known(ax.cross(avail)) ? std::max(0.0, ax.cross(avail) - pad_cross) : kUnknown;

    // `basis` is the flex base size, `hypo` is the basis clamped to min/max, and `main` is the
    // resolved main size. `frozen` marks items whose size is settled in the flexible-length loop.
    struct Item {
      NodeId id;
      const Style* st;
      double basis, hypo, main, cross;
      double min_main, max_main;
      double margin_main, margin_cross;
      bool frozen;
      bool stretch;
    };
    std::vector<Item> items;
    std::vector<NodeId> absolutes;
    // Children resolve percentages against this inner size; either part may still be NaN.
    Size inner_for_pct = ax.make(inner_main, inner_cross);

    for (NodeId cid : node.children) {
      const Style& cs = tree_.nodes_[cid.value].style;
      // Hidden children are skipped, and during placement their layout is reset to zero.
      if (cs.display == Display::None) {
        if (place) tree_.nodes_[cid.value].layout = {};
        continue;
      }
      // Absolute children take no part in flex sizing and are placed after the flow items.
      if (cs.position == Position::Absolute) {
        absolutes.push_back(cid);
        continue;
      }
      Item it{};
      it.id = cid;
      it.st = &cs;
      it.margin_main = ax.main_start(cs.margin) + ax.main_end(cs.margin);
      it.margin_cross = ax.cross_start(cs.margin) + ax.cross_end(cs.margin);
      AlignItems al = cs.align_self.value_or(st.align_items);
      // Stretch applies only when the child's cross size is Auto; an explicit size always wins.
      it.stretch = al == AlignItems::Stretch && ax.cross_dim(cs).is_auto();
      double cross_fixed = kUnknown;
      if (auto c = ax.cross_dim(cs).resolve(inner_cross)) cross_fixed = *c;
      else if (it.stretch && known(inner_cross)) cross_fixed = std::max(0.0, inner_cross - it.margin_cross);
      if (known(cross_fixed))
        cross_fixed = clamp_dim(cross_fixed, ax.cross_min(cs).resolve(inner_cross), ax.cross_max(cs).resolve(inner_cross));

      // The basis comes from flex_basis, then from the main-axis dimension, and otherwise from a
      // sizing pass with only the cross size fixed.
      double basis = kUnknown;
      if (auto b = cs.flex_basis.resolve(inner_main)) basis = *b;
      else if (auto m = ax.main_dim(cs).resolve(inner_main)) basis = *m;
      else {
        Size child_avail = ax.make(known(avail_main) ? std::max(0.0, avail_main - it.margin_main) : kUnknown,
                                   known(avail_cross) ? std::max(0.0, avail_cross - it.margin_cross) : kUnknown);
        Size s = solve(cid, ax.make(kUnknown, cross_fixed), child_avail, inner_for_pct, false, depth + 1);
        basis = ax.main(s);
      }
      auto mn = ax.main_min(cs).resolve(inner_main);
      auto mx = ax.main_max(cs).resolve(inner_main);
      it.min_main = mn.value_or(0);
      // A missing max means no upper bound.
      it.max_main = mx.value_or(std::numeric_limits<double>::infinity());
      it.basis = basis;
      // std::clamp needs lo <= hi, so a max below min collapses the range to min: min 50 and max
      // 30 give exactly 50.
      it.hypo = std::clamp(basis, it.min_main, std::max(it.min_main, it.max_main));
      it.cross = cross_fixed;
      items.push_back(it);
    }

    // n items have n-1 gaps: three items with gap 4 use 8.
    const double gaps = items.size() > 1 ? st.gap * static_cast<double>(items.size() - 1) : 0.0;
    double used = gaps;
    for (auto& it : items) used += it.hypo + it.margin_main;
    // An auto main size hugs the content. Items of 40 and 60 with gap 10 and padding 8+8 give an
    // outer size of 126, before this node's min/max.
    if (!known(inner_main)) {
      double m = used;
      auto mn = ax.row ? min_w : min_h;
      auto mx = ax.row ? max_w : max_h;
      double outer_main = clamp_dim(m + pad_main, mn, mx);
      inner_main = std::max(0.0, outer_main - pad_main);
    }

    // Resolve flexible lengths: distribute free space, freezing items that hit a bound.
    for (auto& it : items) { it.main = it.hypo; it.frozen = false; }
    // Each round recomputes the free space, with frozen items at their settled size and the others
    // at their basis. The loop stops after 8 rounds even if a bound is still violated.
    for (int round = 0; round < 8; ++round) {
      double free = inner_main - gaps;
      double grow_sum = 0, shrink_sum = 0;
      for (auto& it : items) {
        free -= (it.frozen ? it.main : it.basis) + it.margin_main;
        if (!it.frozen) {
          grow_sum += it.st->flex_grow;
          // Shrink is weighted by basis, so larger items give up more space.
          shrink_sum += it.st->flex_shrink * it.basis;
        }
      }
      bool any_violation = false;
      for (auto& it : items) {
        if (it.frozen) continue;
        double target = it.basis;
        // Grow example: inner 300, bases 100 and 100, grow 1 and 2 gives free space 100 and
        // targets 133.3 and 166.7.
        if (free > 0 && grow_sum > 0) target = it.basis + free * it.st->flex_grow / grow_sum;
        else if (free < 0 && shrink_sum > 0) target = it.basis + free * it.st->flex_shrink * it.basis / shrink_sum;
        double clamped = std::clamp(target, it.min_main, std::max(it.min_main, it.max_main));
        if (clamped < 0) clamped = 0;
        it.main = clamped;
        // An item clamped away from its target is frozen at that size, and the remaining free
        // space is shared again among the others next round.
        if (clamped != target) { it.frozen = true; any_violation = true; }
      }
      if (!any_violation) break;
    }

    // Cross sizes.
    double max_cross = 0;
    // Items with no fixed cross size are sized with their resolved main size fixed.
    for (auto& it : items) {
      if (!known(it.cross)) {
        Size child_avail = ax.make(it.main, known(avail_cross) ? std::max(0.0, avail_cross - it.margin_cross) : kUnknown);
        Size s = solve(it.id, ax.make(it.main, kUnknown), child_avail, ax.make(inner_main, inner_cross), false, depth + 1);
        it.cross = ax.cross(s);
      }
      // The tallest item (for a row) including its margins sets the auto cross size.
      max_cross = std::max(max_cross, it.cross + it.margin_cross);
    }
    // Stretched items can fill the container only once its cross size is known, so they are
    // resized here after it is derived from the largest item.
    if (!known(inner_cross)) {
      auto mn = ax.row ? min_h : min_w;
      auto mx = ax.row ? max_h : max_w;
      double outer_cross = clamp_dim(max_cross + pad_cross, mn, mx);
      inner_cross = std::max(0.0, outer_cross - pad_cross);
      for (auto& it : items)
        if (it.stretch)
          it.cross = clamp_dim(std::max(0.0, inner_cross - it.margin_cross), ax.cross_min(*it.st).resolve(inner_cross),
                               ax.cross_max(*it.st).resolve(inner_cross));
    }

    Size result = ax.make(inner_main + pad_main, inner_cross + pad_cross);
    // Sizing passes end here; only a placing pass positions children.
    if (!place) return result;

    // Placement along the main axis.
    double content = gaps;
    for (auto& it : items) content += it.main + it.margin_main;
    // `free` is negative on overflow: Center and End then shift items before the start, while the
    // space-* modes ignore it.
    double free = inner_main - content;
    double lead = 0, between = st.gap;
    size_t n = items.size();
    switch (st.justify_content) {
      case JustifyContent::Start: break;
      case JustifyContent::Center: lead = free / 2; break;
      case JustifyContent::End: lead = free; break;
      case JustifyContent::SpaceBetween:
        // Free space 60 over 4 items adds 20 to each of the 3 gaps.
        if (n > 1 && free > 0) between += free / static_cast<double>(n - 1);
        break;
      case JustifyContent::SpaceAround:
        // Ends get half the space between items: free space 60 with 3 items gives lead 10 and adds
        // 20 between.
        if (n > 0 && free > 0) { lead = free / static_cast<double>(2 * n); between += free / static_cast<double>(n); }
        break;
      case JustifyContent::SpaceEvenly:
        // Free space 60 with 3 items gives 15 before the first item and between each pair.
        if (n > 0 && free > 0) { lead = free / static_cast<double>(n + 1); between += free / static_cast<double>(n + 1); }
        break;
    }
    double pos = ax.main_start(st.padding) + lead;
    Size inner_now = ax.make(inner_main, inner_cross);
    for (auto& it : items) {
      pos += ax.main_start(it.st->margin);
      AlignItems al = it.st->align_self.value_or(st.align_items);
      double cross_free = inner_cross - it.cross - it.margin_cross;
      double cross_off = ax.cross_start(st.padding) + ax.cross_start(it.st->margin);
      // Start and Stretch keep the offset at the padding start.
      if (al == AlignItems::Center) cross_off += cross_free / 2;
      else if (al == AlignItems::End) cross_off += cross_free;
      Size sz = ax.make(it.main, it.cross);
      // The child is given its final size as both fixed and available space, which recursively
      // places its own subtree.
      Size final_size = solve(it.id, sz, sz, inner_now, true, depth + 1);
      auto& lay = tree_.nodes_[it.id.value].layout;
      lay.size = final_size;
      // Locations are relative to this node's top-left corner, padding included.
      lay.location = ax.row ? Point{pos, cross_off} : Point{cross_off, pos};
      pos += it.main + ax.main_end(it.st->margin) + between;
    }

    // Absolutely positioned children, against the padding box.
    const double box_w = result.width, box_h = result.height;
    for (NodeId cid : absolutes) {
      const Style& cs = tree_.nodes_[cid.value].style;
      // Insets and sizes of absolute children resolve against the padding box, which is the node's
      // full outer size.
      auto l = cs.inset_left.resolve(box_w), r = cs.inset_right.resolve(box_w);
      auto t = cs.inset_top.resolve(box_h), b = cs.inset_bottom.resolve(box_h);
      double w = kUnknown, h = kUnknown;
      if (auto cw = cs.width.resolve(box_w)) w = *cw;
      else if (l && r) w = std::max(0.0, box_w - *l - *r - cs.margin.left - cs.margin.right);
      if (auto ch = cs.height.resolve(box_h)) h = *ch;
      else if (t && b) h = std::max(0.0, box_h - *t - *b - cs.margin.top - cs.margin.bottom);
      // The first pass sizes the child; the second places its subtree at that exact size.
      Size s = solve(cid, {w, h}, {box_w, box_h}, {box_w, box_h}, false, depth + 1);
      s = solve(cid, s, s, {box_w, box_h}, true, depth + 1);
      // The left inset wins over the right; with neither, the child sits at the padding start. Box
      // 200, right 10, margin right 5 and width 50 give x = 135.
      double x = l ? *l + cs.margin.left : r ? box_w - *r - cs.margin.right - s.width : st.padding.left + cs.margin.left;
      double y = t ? *t + cs.margin.top : b ? box_h - *b - cs.margin.bottom - s.height : st.padding.top + cs.margin.top;
      auto& lay = tree_.nodes_[cid.value].layout;
      lay.size = s;
      lay.location = {x, y};
    }
    return result;
  }

  LayoutTree& tree_;
  const MeasureFn& measure_;
  std::map<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>, Size> cache_;
};

// Runs a sizing pass and then a placing pass with the root fixed to the size the first pass found.
vemo::Result<void> LayoutTree::compute_layout(NodeId root, Size available, const MeasureFn& measure) {
  if (!contains(root)) return vemo::fail(std::string(kNotInTree));
  // A new solver per call means cached sizes never outlive one computation, so style changes need
  // no invalidation.
  FlexSolver solver(*this, measure);
  const Style& st = nodes_[root.value].style;
  // The root's percentages resolve against the available space.
  Size fixed{kUnknown, kUnknown};
  if (auto w = st.width.resolve(available.width)) fixed.width = *w;
  if (auto h = st.height.resolve(available.height)) fixed.height = *h;
  Size s = solver.solve(root, fixed, available, available, false);
  s = solver.solve(root, s, s, available, true);
  // The root is always placed at (0, 0).
  nodes_[root.value].layout = Layout{{0, 0}, s};
  return {};
}

vemo::Result<void> LayoutTree::compute_layout(NodeId root, Size available, const LayoutRegistry& registry,
                                              TextRenderer& text) {
  // Nodes missing from the registry get a default-constructed Size rather than a widget
  // measurement.
  MeasureFn fn = [&](NodeId node, Size known_size, Size avail) -> Size {
    Widget* w = registry.get(node);
    // The lambda captures `registry` and `text` by reference; this is sound because `fn` is used
    // only within this call.
    return w ? w->measure(known_size, avail, text) : Size{};
  };
  return compute_layout(root, available, fn);
}

}  // namespace vemo::ui
