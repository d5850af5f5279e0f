// The widget protocol's default behaviour.
#include "ui/widget.hpp"

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui {

std::string_view semantic_action_name(SemanticActionKind kind) {
  switch (kind) {
    case SemanticActionKind::Activate: return "activate";
    case SemanticActionKind::Focus: return "focus";
    case SemanticActionKind::Toggle: return "toggle";
    case SemanticActionKind::Increment: return "increment";
    case SemanticActionKind::Decrement: return "decrement";
    case SemanticActionKind::Expand: return "expand";
    case SemanticActionKind::Collapse: return "collapse";
    case SemanticActionKind::SetValue: return "set-value";
  }
  // Reached only for a value outside the enumerators, such as a raw number cast to the enum.
  return "unknown";
}

// Depth-first: each child syncs its whole subtree before the next sibling starts.
void Widget::sync(SyncContext& ctx) {
  for_each_child([&](Widget& w) { w.sync(ctx); });
}

NodeId Widget::build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) {
  (void)ctx;
  // A leaf with automatic size never fails to be created.
  NodeId node = tree.new_leaf(Style{}).value();
  // Registering the leaf is what makes the layout pass call this widget's `measure` for its size.
  registry.add(node, this);
  return node;
}

void Widget::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  (void)tree;
  (void)node;
  (void)origin;
}

Size Widget::measure(Size known, Size available, TextRenderer& text) {
  (void)known;
  (void)available;
  (void)text;
  // A zero size, so a leaf that does not override `measure` takes no room unless its style gives
  // one.
  return {};
}

void Widget::draw(Painter& painter, const DrawContext& ctx) {
  for_each_child([&](Widget& w) { w.draw(painter, ctx); });
}

void Widget::draw_with_presence(Painter& painter, const DrawContext& ctx, const PermissionContext& presence) {
  (void)presence;
  draw(painter, ctx);
}

AccessNode Widget::accessibility() const { return {}; }

// `handled` is checked before each child, so once one child consumes the event the later siblings
// never see it; null children are skipped.
void Widget::handle_event(const Event& event, EventContext& ctx) {
  for (Widget* child : children_mut()) {
    if (ctx.handled) return;
    if (child) child->handle_event(event, ctx);
  }
}

// Children are tried in order and the first one returning true ends the search, so at most one
// control handles the action.
bool Widget::perform_semantic_action(std::string_view control_id, const SemanticAction& action, EventContext& ctx) {
  for (Widget* child : children_mut())
    if (child && child->perform_semantic_action(control_id, action, ctx)) return true;
  return false;
}

bool Widget::perform_action(std::string_view name, EventContext& ctx) {
  (void)name;
  (void)ctx;
  return false;
}

bool Widget::hit_test(Point p) const {
  (void)p;
  return false;
}

std::string Widget::tooltip_at(Point p) const {
  (void)p;
  return {};
}

// Null entries of `children_mut()` are skipped, so `f` only ever gets a real widget.
void Widget::for_each_child(const std::function<void(Widget&)>& f) {
  for (Widget* child : children_mut())
    if (child) f(*child);
}

namespace {
// Pre-order search that stops at the first widget matching `pred`; a widget at depth 65 is still
// tested but its children are not, so levels 0 to 65 are covered.
template <class Pred>
bool any_in_tree(Widget& w, Pred pred, int depth = 0) {
  if (pred(w)) return true;
  if (depth > 64) return false;  // a cycle in children_mut would otherwise never end
  for (Widget* child : w.children_mut())
    if (child && any_in_tree(*child, pred, depth + 1)) return true;
  return false;
}
}  // namespace

bool Widget::tree_needs_animation_frame() {
  return any_in_tree(*this, [](Widget& w) { return w.needs_animation_frame(); });
}
bool Widget::tree_needs_idle_sync() {
  return any_in_tree(*this, [](Widget& w) { return w.needs_idle_sync(); });
}
bool Widget::tree_needs_redraw() {
  return any_in_tree(*this, [](Widget& w) { return w.needs_redraw(); });
}
bool Widget::tree_needs_layout() {
  return any_in_tree(*this, [](Widget& w) { return w.needs_layout(); });
}
// Recurses through `for_each_child` with no depth cap, unlike the `tree_needs_*` queries above.
void Widget::tree_clear_redraw() {
  clear_redraw();
  for_each_child([](Widget& w) { w.tree_clear_redraw(); });
}

}  // namespace vemo::ui
