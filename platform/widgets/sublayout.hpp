// Layout helpers for the widgets: registered leaves, and laying a child widget out in a private
// layout tree at a given rectangle. Containers that place their children themselves (the
// navigation shell, the modal frame) use the latter, so a child's own build_layout/apply_layout
// run exactly as under the toolkit's layout pass.
#pragma once

#include "ui/widget.hpp"

namespace vemo::ui::detail {

// A leaf node with `style`, registered so that the layout pass measures it with `widget.measure`;
// an invalid id when the tree refuses the node.
NodeId registered_leaf(LayoutTree& tree, LayoutRegistry& registry, Widget& widget, const Style& style);

// False when the private tree could not be built; the child keeps its previous geometry.
bool layout_in_rect(Widget& child, Rect rect, const LayoutContext& ctx);

}  // namespace vemo::ui::detail
