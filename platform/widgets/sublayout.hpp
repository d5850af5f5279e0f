// Lays a child widget out in a private layout tree at a given rectangle. Containers that place
// their children themselves (the navigation shell, the modal frame) use it, so a child's own
// build_layout/apply_layout run exactly as under the toolkit's layout pass.
#pragma once

#include "ui/widget.hpp"

namespace vemo::ui::detail {

// False when the private tree could not be built; the child keeps its previous geometry.
bool layout_in_rect(Widget& child, Rect rect, const LayoutContext& ctx);

}  // namespace vemo::ui::detail
