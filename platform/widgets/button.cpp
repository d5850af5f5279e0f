// Button drawing and activation.
#include "widgets/button.hpp"

#include <cmath>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {
// Horizontal padding on each side of the label; natural_size adds it twice, and for an icon-only
// button it takes part of that back.
constexpr double kPadX = 14;
constexpr double kIconSize = 16;
constexpr double kIconGap = 6;

// A text size of zero or less means the theme's control size, so ButtonLook's default of 0 follows
// whatever theme is passed in.
double size_of(const Theme& theme, double text_size) { return text_size > 0 ? text_size : theme.type.control; }
}  // namespace

Button::Button(std::string label, std::string control_id, ButtonKind kind)
    : label_(std::move(label)), control_id_(std::move(control_id)) {
  // Only the kind comes from the caller; every other part of look_ keeps the ButtonLook defaults:
  // enabled, not hovered, pressed or focused, the theme's text size and no icon.
  look_.kind = kind;
}

Button& Button::with_icon(IconName icon) {
  look_.icon = icon;
  // The icon changes both the width and the drawing, so a redraw is flagged; the tooltip setter
  // below flags none because the tooltip is only read by tooltip_at and accessibility.
  redraw_ = true;
  return *this;
}
Button& Button::with_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  return *this;
}
Button& Button::on_activate(std::function<void(EventContext&)> callback) {
  on_activate_ = std::move(callback);
  return *this;
}
void Button::set_label(std::string label) {
  // Compared before the move, so setting the same label again does not cost a redraw.
  if (label_ != label) redraw_ = true;
  label_ = std::move(label);
}
void Button::set_kind(ButtonKind kind) {
  look_.kind = kind;
  redraw_ = true;
}
void Button::set_enabled(bool enabled) {
  look_.enabled = enabled;
  // handle_event ignores every event while disabled, so a release or leave could never clear a
  // press begun earlier; clearing it here stops the button from re-enabling in the pressed look.
  if (!enabled) look_.pressed = false;
  redraw_ = true;
}
void Button::set_focused(bool focused) {
  look_.focused = focused;
  redraw_ = true;
}
// Returns the flag and resets it in one step, so each poll sees an activation once; two
// activations between polls read as one.
bool Button::take_activated() { return std::exchange(activated_, false); }

Size Button::natural_size(TextRenderer& text, const Theme& theme, std::string_view label, bool with_icon,
                          double text_size) {
  const double size = size_of(theme, text_size);
  const TextMetrics m = text.measure(label, size, 2);
  double width = m.width + 2 * kPadX;
  // With a label the icon adds its size plus the gap; without one it replaces one side's padding.
  // Example: an empty label measuring 0 gives 28 + 16 − 14 = 30, the 16px icon with 7px on each
  // side.
  if (with_icon) width += label.empty() ? kIconSize - kPadX : kIconSize + kIconGap;
  // The taller of the measured text and one line height is used, so an empty label still gets a
  // full line; padding is added above and below, and the result is never under 32.
  const double height = std::ceil(std::max(m.height, text.line_height(size, 2)) + 2 * theme.spacing.control_padding);
  return {std::ceil(width), std::max(height, 32.0)};
}

void Button::paint(Painter& p, const Theme& theme, Rect r, std::string_view label, const ButtonLook& look) {
  const Colors& c = theme.colors;
  const double radius = theme.spacing.radius_sm;
  // Starts transparent, so Ghost draws no fill of its own, only the hover and press overlays
  // below.
  Color fill{0, 0, 0, 0};
  Color fg = c.text;
  switch (look.kind) {
    case ButtonKind::Primary:
      fill = look.hovered ? c.accent_fill_hover : c.accent_fill;
      fg = c.on_accent;
      break;
    case ButtonKind::Destructive:
      fill = look.hovered ? c.danger_fill_hover : c.danger_fill;
      fg = c.on_accent;
      break;
    case ButtonKind::Secondary:
      fill = c.surface_raised;
      break;
    case ButtonKind::Ghost:
      break;
  }
  if (!look.enabled) {
    fill = fill.faded(0.45);
    fg = c.text_tertiary;
  }
  if (fill.a > 0) p.fill_rounded_rect(r, radius, fill);
  if (look.kind == ButtonKind::Secondary) p.stroke_rounded_rect(r, radius, c.border);
  // Secondary and Ghost show hover and press as a lift overlay, stronger when pressed; Primary and
  // Destructive already swap to their hover fills and darken with translucent black when pressed.
  if (look.enabled && (look.hovered || look.pressed) && look.kind != ButtonKind::Primary &&
      look.kind != ButtonKind::Destructive)
    p.fill_rounded_rect(r, radius, c.lift(look.pressed ? 0.72 : 0.35));
  if (look.pressed && (look.kind == ButtonKind::Primary || look.kind == ButtonKind::Destructive))
    p.fill_rounded_rect(r, radius, Color{0, 0, 0, 0.12});
  // The focus ring sits 2px outside the rect with the radius grown by 2 so it follows the corners.
  if (look.focused) p.stroke_rounded_rect(r.inset(-2), radius + 2, c.focus, 1.5);

  const double size = size_of(theme, look.text_size);
  TextRenderer& text = p.text();
  const TextMetrics m = text.measure(label, size, 2);
  // The label's share is capped at the rect width minus 8 on each side, never negative. Example:
  // width 100, label 60 and an icon give 60 + 22 = 82, so x = left + 9.
  double content = std::min(m.width, std::max(0.0, r.width() - 2 * 8));
  if (look.icon) content += label.empty() ? kIconSize : kIconSize + kIconGap;
  double x = std::round(r.left + (r.width() - content) / 2);
  if (look.icon) {
    const double icon_top = std::round(r.top + (r.height() - kIconSize) / 2);
    Icon::draw(p, *look.icon, Rect::from_xywh(x, icon_top, kIconSize, kIconSize), fg);
    x += kIconSize + kIconGap;
  }
  if (!label.empty()) {
    const double top = std::round(r.top + (r.height() - m.height) / 2);
    // The label is elided to end 8px before the right edge, so a long label ends in an ellipsis
    // instead of overflowing.
    text.draw_elided(p, label, {x, top}, size, 2, fg, std::max(0.0, r.right - 8 - x));
  }
}

NodeId Button::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  // A leaf with the default style; its size comes from measure.
  return detail::registered_leaf(tree, registry, *this, Style{});
}

void Button::apply_layout(const LayoutTree& tree, NodeId node, Point origin) { bounds_ = tree.rect(node, origin); }

Size Button::measure(Size known, Size, TextRenderer& text) {
  Size s = natural_size(text, Theme::dark(), label_, look_.icon.has_value(), look_.text_size);
  // Dimensions the layout already fixed arrive as non-NaN and override the natural size; NaN
  // leaves that axis natural.
  if (!std::isnan(known.width)) s.width = known.width;
  if (!std::isnan(known.height)) s.height = known.height;
  return s;
}

void Button::draw(Painter& painter, const DrawContext& ctx) {
  // Empty bounds, as before the first layout, draw nothing.
  if (bounds_.empty()) return;
  paint(painter, ctx.theme, bounds_, label_, look_);
}

AccessNode Button::accessibility() const {
  AccessNode node(Role::Button, label_, bounds_, control_id_);
  node.unavailable = !look_.enabled;
  node.focused = look_.focused;
  if (!tooltip_.empty()) node.description = tooltip_;
  return node;
}

// The flag is set and a redraw requested before the callback runs.
void Button::activate(EventContext& ctx) {
  activated_ = true;
  redraw_ = true;
  ctx.request_redraw();
  if (on_activate_) on_activate_(ctx);
}

void Button::handle_event(const Event& e, EventContext& ctx) {
  // A disabled button takes no events, so none are marked handled and they stay available to other
  // widgets.
  if (!look_.enabled) return;
  switch (e.kind) {
    case EventKind::PointerMove: {
      const bool over = bounds_.contains(e.position);
      // Hover follows every move, but a redraw is requested only when it changes.
      if (over != look_.hovered) {
        look_.hovered = over;
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    }
    case EventKind::PointerLeave:
      // Leaving also clears the press, so a release after coming back over the button does not
      // activate it.
      if (look_.hovered || look_.pressed) {
        look_.hovered = look_.pressed = false;
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    case EventKind::PointerPress:
      // Only a primary press inside the bounds starts a press, and it is marked handled.
      if (e.button == PointerButton::Primary && bounds_.contains(e.position)) {
        look_.pressed = true;
        redraw_ = true;
        ctx.request_redraw();
        ctx.set_handled();
      }
      break;
    case EventKind::PointerRelease:
      // A release counts only if the press started here; it always clears the press and is
      // consumed, but activates only when it ends inside the bounds.
      if (look_.pressed && e.button == PointerButton::Primary) {
        look_.pressed = false;
        redraw_ = true;
        ctx.request_redraw();
        ctx.set_handled();
        if (bounds_.contains(e.position)) activate(ctx);
      }
      break;
    case EventKind::KeyPress:
      // Keys act only with focus and no modifiers, and they activate without showing the pressed
      // look.
      if (look_.focused && e.mods.plain() && (e.key == Key::Enter || e.key == Key::Space)) {
        ctx.set_handled();
        activate(ctx);
      }
      break;
    default:
      break;
  }
}

bool Button::perform_semantic_action(std::string_view control_id, const SemanticAction& action, EventContext& ctx) {
  // An empty control identifier never matches, so a button without one cannot be reached by
  // semantic actions.
  if (control_id_.empty() || control_id != control_id_) return false;
  // Focus is accepted even while disabled; Activate and Toggle are refused when disabled and
  // return false.
  if (action.kind == SemanticActionKind::Focus) {
    set_focused(true);
    ctx.request_redraw();
    return true;
  }
  if (action.kind != SemanticActionKind::Activate && action.kind != SemanticActionKind::Toggle) return false;
  if (!look_.enabled) return false;
  activate(ctx);
  return true;
}

// The tooltip is returned only inside the bounds; everywhere else the result is empty.
std::string Button::tooltip_at(Point p) const { return bounds_.contains(p) ? tooltip_ : std::string(); }

CursorShape Button::cursor_at(Point p) const {
  // The pointer cursor shows only when the button is both enabled and under the point.
  return bounds_.contains(p) && look_.enabled ? CursorShape::Pointer : CursorShape::Default;
}

}  // namespace vemo::ui
