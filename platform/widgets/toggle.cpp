// Toggle: an on/off switch with its label.
#include "widgets/toggle.hpp"

#include <cmath>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {

// Accepts only these exact lowercase spellings; anything else, including "True" or an empty
// string, yields nullopt so SetValue can refuse it.
std::optional<bool> parse_bool(std::string_view v) {
  if (v == "true" || v == "on" || v == "1") return true;
  if (v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

}  // namespace

Toggle::Toggle(std::string label, std::string control_id, bool on)
    : label_(std::move(label)), control_id_(std::move(control_id)), on_(on) {}

Toggle& Toggle::on_change(std::function<void(bool, EventContext&)> callback) {
  on_change_ = std::move(callback);
  return *this;
}
// Sets state from the owner: marks a redraw only on an actual change, and never sets the changed
// flag or calls the callback.
void Toggle::set_on(bool on) {
  if (on_ != on) redraw_ = true;
  on_ = on;
}
void Toggle::set_label(std::string label) {
  label_ = std::move(label);
  redraw_ = true;
}
void Toggle::set_enabled(bool enabled) {
  enabled_ = enabled;
  redraw_ = true;
}
void Toggle::set_focused(bool focused) {
  focused_ = focused;
  redraw_ = true;
}
// Reading clears the flag, so a second call without a new user change returns false.
bool Toggle::take_changed() { return std::exchange(changed_, false); }

// Hover lightens the off fill slightly and swaps the on fill for the accent hover colour; a
// disabled switch is faded and its knob drawn in the tertiary text colour.
void Toggle::paint_switch(Painter& p, const Theme& theme, Rect track, bool on, bool hovered, bool enabled) {
  const Colors& c = theme.colors;
  Color fill = on ? c.accent : c.surface_raised;
  if (hovered && enabled) fill = on ? c.accent_hover : fill.mix(c.text, 0.08);
  if (!enabled) fill = fill.faded(0.45);
  p.pill(track, fill);
  if (!on) p.stroke_pill(track, c.border);
  // The knob sits 3 inside the track on every side. For the 20-high track, r = 7 and the centre is
  // 10 from the right edge when on, 10 from the left when off.
  const double r = track.height() / 2 - 3;
  const double cx = on ? track.right - 3 - r : track.left + 3 + r;
  p.fill_circle({cx, track.top + track.height() / 2}, r, enabled ? (on ? c.on_accent : c.text_secondary) : c.text_tertiary);
}

NodeId Toggle::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  // Takes the full width of its parent, so the track ends up at the parent's right edge.
  Style style;
  style.width = Dimension::percent(1.0);
  return detail::registered_leaf(tree, registry, *this, style);
}

void Toggle::apply_layout(const LayoutTree& tree, NodeId node, Point origin) { bounds_ = tree.rect(node, origin); }

// The label is measured at the dark theme's control size, plus a 12 gap and the track width, with
// height at least 32. Any dimension the layout already knows replaces the measured one.
Size Toggle::measure(Size known, Size, TextRenderer& text) {
  const TextMetrics m = text.measure(label_, Theme::dark().type.control, 0);
  Size s{std::ceil(m.width + 12 + kTrackWidth), std::max(32.0, std::ceil(m.height + 8))};
  if (!std::isnan(known.width)) s.width = known.width;
  if (!std::isnan(known.height)) s.height = known.height;
  return s;
}

void Toggle::draw(Painter& p, const DrawContext& ctx) {
  if (bounds_.empty()) return;
  const Theme& theme = ctx.theme;
  const double track_h = kTrackHeight;
  // The track is pinned to the right edge of the bounds and centred vertically. The label is
  // clipped to end 12 before it.
  const Rect track = Rect::from_xywh(bounds_.right - kTrackWidth, std::round(bounds_.top + (bounds_.height() - track_h) / 2),
                                     kTrackWidth, track_h);
  if (!label_.empty())
    p.text().draw_in(p, label_, {bounds_.left, bounds_.top, track.left - 12, bounds_.bottom},
                     TextStyle{theme.type.control, 0}, enabled_ ? theme.colors.text : theme.colors.text_tertiary);
  paint_switch(p, theme, track, on_, hovered_, enabled_);
  if (focused_) p.stroke_pill(track.inset(-2), theme.colors.focus, 1.5);
}

AccessNode Toggle::accessibility() const {
  AccessNode node(Role::Switch, label_, bounds_, control_id_);
  node.checked = on_;
  node.unavailable = !enabled_;
  node.focused = focused_;
  return node;
}

// Ignores a value equal to the current one, so no callback fires twice. The state and flags are
// updated before the callback runs, so the callback sees the new value.
void Toggle::change(bool on, EventContext& ctx) {
  if (on == on_) return;
  on_ = on;
  changed_ = true;
  redraw_ = true;
  ctx.request_redraw();
  if (on_change_) on_change_(on_, ctx);
}

void Toggle::handle_event(const Event& e, EventContext& ctx) {
  // A disabled toggle ignores all events, hover included, so it keeps whatever hover state it had.
  if (!enabled_) return;
  switch (e.kind) {
    case EventKind::PointerMove: {
      const bool over = bounds_.contains(e.position);
      if (over != hovered_) {
        hovered_ = over;
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    }
    case EventKind::PointerPress:
      if (e.button == PointerButton::Primary && bounds_.contains(e.position)) {
        ctx.set_handled();
        change(!on_, ctx);
      }
      break;
    case EventKind::KeyPress:
      // Only unmodified Space or Enter flip it, and only while focused.
      if (focused_ && e.mods.plain() && (e.key == Key::Space || e.key == Key::Enter)) {
        ctx.set_handled();
        change(!on_, ctx);
      }
      break;
    default:
      break;
  }
}

bool Toggle::perform_semantic_action(std::string_view control_id, const SemanticAction& action, EventContext& ctx) {
  // A toggle with an empty control id matches no action. A disabled one refuses them all.
  if (control_id_.empty() || control_id != control_id_ || !enabled_) return false;
  switch (action.kind) {
    case SemanticActionKind::Activate:
    case SemanticActionKind::Toggle:
      change(!on_, ctx);
      return true;
    case SemanticActionKind::Focus:
      // Focus here only sets the flag and asks for a redraw; the value is unchanged.
      set_focused(true);
      ctx.request_redraw();
      return true;
    case SemanticActionKind::SetValue: {
      const auto v = parse_bool(action.text);
      // Unparseable text is reported as not handled. Parseable text equal to the current value
      // returns true without a change.
      if (!v) return false;
      change(*v, ctx);
      return true;
    }
    default:
      return false;
  }
}

CursorShape Toggle::cursor_at(Point p) const {
  return bounds_.contains(p) && enabled_ ? CursorShape::Pointer : CursorShape::Default;
}

}  // namespace vemo::ui
