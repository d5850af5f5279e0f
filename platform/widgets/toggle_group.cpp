// ToggleGroup: a segmented control.
#include "widgets/toggle_group.hpp"

#include <charconv>
#include <cmath>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

// Clamps the initial index into range, e.g. 3 options with `selected` 7 gives 2. With no options
// it is 0, which is not a valid index.
ToggleGroup::ToggleGroup(std::string label, std::string control_id, std::vector<ToggleOption> options,
                         std::size_t selected)
    : label_(std::move(label)), control_id_(std::move(control_id)), options_(std::move(options)),
      selected_(options_.empty() ? 0 : std::min(selected, options_.size() - 1)) {}

ToggleGroup& ToggleGroup::on_change(std::function<void(std::size_t, EventContext&)> callback) {
  on_change_ = std::move(callback);
  return *this;
}
// Out-of-range or unchanged indices are ignored. Like Toggle::set_on it neither flags a change nor
// calls the callback.
void ToggleGroup::set_selected(std::size_t index) {
  if (index >= options_.size() || index == selected_) return;
  selected_ = index;
  redraw_ = true;
}
void ToggleGroup::set_focused(bool focused) {
  focused_ = focused;
  redraw_ = true;
}
bool ToggleGroup::take_changed() { return std::exchange(changed_, false); }

// Segments split the area inside a 3 inset equally, and their edges are rounded so neighbours
// share an edge. With width 306 and 3 options, w = 100, so index 1 runs from left+103 to left+203.
// It uses the same arithmetic as paint, so hit tests match what is drawn.
Rect ToggleGroup::option_rect(std::size_t index) const {
  if (options_.empty() || index >= options_.size()) return {};
  const double inner_left = bounds_.left + 3;
  const double w = (bounds_.width() - 6) / static_cast<double>(options_.size());
  return {std::round(inner_left + w * index), bounds_.top + 3, std::round(inner_left + w * (index + 1)), bounds_.bottom - 3};
}

void ToggleGroup::paint(Painter& p, const Theme& theme, Rect r, const std::vector<std::string>& labels,
                        std::size_t selected, std::optional<std::size_t> hovered, bool focused) {
  const Colors& c = theme.colors;
  const double radius = theme.spacing.radius_sm;
  p.fill_rounded_rect(r, radius + 2, c.surface);
  p.stroke_rounded_rect(r, radius + 2, c.border);
  if (focused) p.stroke_rounded_rect(r.inset(-2), radius + 4, c.focus, 1.5);
  // With no labels only the frame (and focus ring) is drawn.
  if (labels.empty()) return;
  const double w = (r.width() - 6) / static_cast<double>(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const Rect seg{std::round(r.left + 3 + w * i), r.top + 3, std::round(r.left + 3 + w * (i + 1)), r.bottom - 3};
    // The selected segment is raised and outlined, and a hovered segment is lifted only when it is
    // not selected. The selected label uses style level 2 and the others 1.
    if (i == selected) {
      p.fill_rounded_rect(seg, radius, c.surface_raised);
      p.stroke_rounded_rect(seg, radius, c.border);
    } else if (hovered && *hovered == i) {
      p.fill_rounded_rect(seg, radius, c.lift(0.35));
    }
    p.text().draw_in(p, labels[i], seg.inset(6, 0), TextStyle{theme.type.control, i == selected ? 2 : 1},
                     i == selected ? c.text : c.text_secondary, Align::Center);
  }
}

NodeId ToggleGroup::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  return detail::registered_leaf(tree, registry, *this, Style{});
}

void ToggleGroup::apply_layout(const LayoutTree& tree, NodeId node, Point origin) { bounds_ = tree.rect(node, origin); }

// Each segment is sized for the widest label at the dark theme's control size plus 24, with a 6
// outer inset. Widest 50 with 3 options gives (74 × 3) + 6 = 228, and the height defaults to 34.
// At least one segment is counted even with no options.
Size ToggleGroup::measure(Size known, Size, TextRenderer& text) {
  double widest = 0;
  for (const auto& o : options_) widest = std::max(widest, text.measure(o.label, Theme::dark().type.control, 2).width);
  Size s{std::ceil((widest + 24) * static_cast<double>(std::max<std::size_t>(1, options_.size())) + 6), 34};
  if (!std::isnan(known.width)) s.width = known.width;
  if (!std::isnan(known.height)) s.height = known.height;
  return s;
}

void ToggleGroup::draw(Painter& p, const DrawContext& ctx) {
  if (bounds_.empty()) return;
  // paint takes bare strings, so labels are copied out of the options on every draw.
  std::vector<std::string> labels;
  labels.reserve(options_.size());
  for (const auto& o : options_) labels.push_back(o.label);
  paint(p, ctx.theme, bounds_, labels, selected_, hovered_, focused_);
}

AccessNode ToggleGroup::accessibility() const {
  // The group's value is the selected label. Each option becomes a radio-button child with its
  // segment rectangle and own control id.
  AccessNode node(Role::Group, label_, bounds_, control_id_);
  if (selected_ < options_.size()) node.value = options_[selected_].label;
  for (std::size_t i = 0; i < options_.size(); ++i) {
    AccessNode opt(Role::RadioButton, options_[i].label, option_rect(i), options_[i].control_id);
    opt.checked = i == selected_;
    opt.selected = i == selected_;
    node.children.push_back(std::move(opt));
  }
  node.focused = focused_;
  return node;
}

// Same contract as Toggle::change: out-of-range or unchanged indices do nothing, and the callback
// runs last with the new index.
void ToggleGroup::select(std::size_t index, EventContext& ctx) {
  if (index >= options_.size() || index == selected_) return;
  selected_ = index;
  changed_ = true;
  redraw_ = true;
  ctx.request_redraw();
  if (on_change_) on_change_(index, ctx);
}

void ToggleGroup::handle_event(const Event& e, EventContext& ctx) {
  switch (e.kind) {
    case EventKind::PointerMove: {
      std::optional<std::size_t> over;
      // If rounding made two segments touch a point, the later index wins.
      for (std::size_t i = 0; i < options_.size(); ++i)
        if (option_rect(i).contains(e.position)) over = i;
      if (over != hovered_) {
        hovered_ = over;
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    }
    case EventKind::PointerPress:
      // A primary press anywhere inside the bounds is marked handled, even on the 3 inset or the
      // current segment where nothing changes.
      if (e.button != PointerButton::Primary || !bounds_.contains(e.position)) break;
      for (std::size_t i = 0; i < options_.size(); ++i)
        if (option_rect(i).contains(e.position)) select(i, ctx);
      ctx.set_handled();
      break;
    case EventKind::KeyPress:
      if (!focused_ || !e.mods.plain() || options_.empty()) break;
      // Arrows step by one without wrapping, and the key is marked handled only when the selection
      // actually moved.
      if (e.key == Key::Left && selected_ > 0) {
        select(selected_ - 1, ctx);
        ctx.set_handled();
      } else if (e.key == Key::Right && selected_ + 1 < options_.size()) {
        select(selected_ + 1, ctx);
        ctx.set_handled();
      }
      break;
    default:
      break;
  }
}

bool ToggleGroup::perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                                          EventContext& ctx) {
  // Option control ids are checked before the group's own. A matching option handles Activate,
  // Toggle and Focus by selecting itself. It refuses every other action without falling through to
  // the group.
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].control_id.empty() || options_[i].control_id != control_id) continue;
    if (action.kind == SemanticActionKind::Activate || action.kind == SemanticActionKind::Toggle ||
        action.kind == SemanticActionKind::Focus) {
      select(i, ctx);
      return true;
    }
    return false;
  }
  if (control_id_.empty() || control_id != control_id_) return false;
  if (action.kind == SemanticActionKind::Focus) {
    set_focused(true);
    ctx.request_redraw();
    return true;
  }
  if (action.kind != SemanticActionKind::SetValue) return false;
  // A label match wins over an index. With options labelled "2" and "1", the text "1" selects
  // index 1 by label, not by number.
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].label == action.text) {
      select(i, ctx);
      return true;
    }
  }
  std::size_t index = 0;
  const auto* b = action.text.data();
  const auto* e = b + action.text.size();
  // The whole text must be a decimal index within range. Signs, spaces or trailing characters make
  // from_chars stop early, so end != e and the action is refused.
  const auto [end, ec] = std::from_chars(b, e, index);
  if (ec != std::errc() || end != e || index >= options_.size()) return false;
  select(index, ctx);
  return true;
}

CursorShape ToggleGroup::cursor_at(Point p) const { return bounds_.contains(p) ? CursorShape::Pointer : CursorShape::Default; }

}  // namespace vemo::ui
