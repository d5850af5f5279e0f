/*
 * Creates registered layout leaves, and lays a single child out on its own: the child's subtree
 * goes into a throwaway tree under a fixed root sized to the rectangle, is computed there, then
 * applied at the rectangle's corner.
 */
#include "widgets/sublayout.hpp"

#include "widgets/shaping.hpp"

namespace vemo::ui::detail {

NodeId registered_leaf(LayoutTree& tree, LayoutRegistry& registry, Widget& widget, const Style& style) {
  auto node = tree.new_leaf(style);
  if (!node) return NodeId{};
  registry.add(*node, &widget);
  return *node;
}

bool layout_in_rect(Widget& child, Rect rect, const LayoutContext& ctx) {
  // An inverted rectangle clamps to zero size.
  const double w = std::max(0.0, rect.width());
  const double h = std::max(0.0, rect.height());
  LayoutTree tree;
  LayoutRegistry registry;
  const NodeId node = child.build_layout(tree, ctx, registry);
  if (!tree.contains(node)) return false;
  auto root = tree.new_with_children(Style::fixed(w, h), {node});
  if (!root) return false;
  if (!tree.compute_layout(*root, {w, h}, registry, shaping_renderer(ctx.text_scale))) return false;
  child.apply_layout(tree, node, {rect.left, rect.top});
  return true;
}

}  // namespace vemo::ui::detail
