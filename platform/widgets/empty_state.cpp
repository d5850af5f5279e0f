// EmptyState: icon, title, body and action, centred in the widget's bounds.
#include "widgets/empty_state.hpp"

#include <cmath>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/button.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {
// A 72px disc holds a 32px icon; text lines are at most 420px wide before the text scale.
constexpr double kIconDisc = 72;
constexpr double kIconSize = 32;
constexpr double kMaxTextWidth = 420;
}  // namespace

EmptyState::EmptyState(std::string title, std::string body, std::string action_label, std::string action_id)
    : title_(std::move(title)), body_(std::move(body)), action_label_(std::move(action_label)),
      action_id_(std::move(action_id)) {}

void EmptyState::set_content(std::string title, std::string body, std::string action_label, std::string action_id) {
  title_ = std::move(title);
  body_ = std::move(body);
  action_label_ = std::move(action_label);
  action_id_ = std::move(action_id);
  // The old button rect is dropped along with hover, press and activation, so nothing reacts to
  // the old action until the next draw places the new one.
  action_rect_.reset();
  hovered_ = pressed_ = activated_ = false;
  redraw_ = true;
}

EmptyState& EmptyState::with_icon(IconName icon) {
  icon_ = icon;
  return *this;
}
EmptyState& EmptyState::on_action(std::function<void(EventContext&)> callback) {
  on_action_ = std::move(callback);
  return *this;
}
bool EmptyState::take_activated() { return std::exchange(activated_, false); }

NodeId EmptyState::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  // Fills whatever space the parent gives it.
  return detail::registered_leaf(tree, registry, *this, Style::fill());
}

void EmptyState::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  const Rect r = tree.rect(node, origin);
  // A redraw is flagged only when the rect really changes.
  if (!(r == bounds_)) redraw_ = true;
  bounds_ = r;
}

void EmptyState::draw(Painter& p, const DrawContext& ctx) {
  if (bounds_.empty()) return;
  const Theme& theme = ctx.theme;
  const Colors& c = theme.colors;
  TextRenderer& tr = p.text();
  // The width grows with the text scale (never below 1x) but stays 24px inside each side, and is
  // at least 40. Example: 300 wide at scale 1 gives min(420, 252) = 252.
  const double width = std::max(40.0, std::min(kMaxTextWidth * std::max(1.0, ctx.text_scale), bounds_.width() - 48));
  const TextStyle title_style{theme.type.display, 3};
  const TextStyle body_style{theme.type.body_large, 0};
  const TextMetrics title_m = tr.measure_wrapped(title_, title_style, width);
  const TextMetrics body_m = body_.empty() ? TextMetrics{} : tr.measure_wrapped(body_, body_style, width);
  Size button{};
  if (has_action()) button = Button::natural_size(tr, theme, action_label_);
  // The stack is the title, then an 8px gap and the body if there is one, then a 24px gap and the
  // button if there is an action.
  const double text_h = title_m.height + (body_.empty() ? 0 : 8 + body_m.height) + (has_action() ? 24 + button.height : 0);
  // In a small area the icon gives way to the text and the action.
  const bool show_icon = icon_ && text_h + kIconDisc + 20 <= bounds_.height() - 32;
  // Example: 300 tall with 150 of text needs 150 + 92 = 242 ≤ 268, so the icon shows.
  const double icon_h = show_icon ? kIconDisc + 20 : 0;
  const double total = icon_h + text_h;
  // The stack is centred vertically but starts at least 16px below the top; anything taller runs
  // off the bottom and is clipped.
  double y = std::round(bounds_.top + std::max(16.0, (bounds_.height() - total) / 2));
  p.push_clip(bounds_);
  const double cx = bounds_.left + bounds_.width() / 2;
  if (show_icon) {
    p.fill_circle({cx, y + kIconDisc / 2}, kIconDisc / 2, c.surface_raised);
    Icon::draw(p, *icon_, Rect::from_xywh(std::round(cx - kIconSize / 2), std::round(y + (kIconDisc - kIconSize) / 2),
                                          kIconSize, kIconSize),
               c.accent);
    y += icon_h;
  }
  const double left = std::round(cx - width / 2);
  tr.draw_wrapped(p, title_, {left, y}, title_style, c.text, width, 0, Align::Center);
  y += title_m.height;
  if (!body_.empty()) {
    y += 8;
    tr.draw_wrapped(p, body_, {left, y}, body_style, c.text_secondary, width, 0, Align::Center);
    y += body_m.height;
  }
  if (has_action()) {
    y += 24;
    // The button is at least 140 wide and centred under the text.
    const double bw = std::max(button.width, 140.0);
    const Rect r = Rect::from_xywh(std::round(cx - bw / 2), std::round(y), bw, button.height);
    // The rect is recorded while drawing, and handle_event and cursor_at depend on it; before the
    // first draw the action is reachable only by keys or semantic actions.
    action_rect_ = r;
    ButtonLook look;
    look.kind = ButtonKind::Primary;
    look.hovered = hovered_;
    look.pressed = pressed_;
    look.focused = focused_;
    Button::paint(p, theme, r, action_label_, look);
  } else {
    // Reset so that no stale rect keeps taking pointer events.
    action_rect_.reset();
  }
  p.pop_clip();
}

AccessNode EmptyState::accessibility() const {
  AccessNode node(Role::Group, title_, bounds_);
  node.description = body_;
  if (has_action()) {
    // Until the first draw the button node has an empty rect.
    AccessNode button(Role::Button, action_label_, action_rect_.value_or(Rect{}), action_id_);
    button.focused = focused_;
    node.children.push_back(std::move(button));
  }
  return node;
}

void EmptyState::activate(EventContext& ctx) {
  activated_ = true;
  redraw_ = true;
  ctx.request_redraw();
  if (on_action_) on_action_(ctx);
}

void EmptyState::handle_event(const Event& e, EventContext& ctx) {
  // Without an action every event is ignored and none are marked handled.
  if (!has_action()) return;
  // Worked out once from the last drawn rect for every kind of event.
  const bool over = action_rect_ && action_rect_->contains(e.position);
  switch (e.kind) {
    case EventKind::PointerMove:
      if (over != hovered_) {
        hovered_ = over;
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    case EventKind::PointerPress:
      if (e.button == PointerButton::Primary && over) {
        pressed_ = true;
        redraw_ = true;
        ctx.request_redraw();
        ctx.set_handled();
      }
      break;
    case EventKind::PointerRelease:
      // Any release after a press ends it and is consumed; it activates only if the pointer is
      // still over the button.
      if (pressed_) {
        pressed_ = false;
        ctx.set_handled();
        if (over) activate(ctx);
        redraw_ = true;
        ctx.request_redraw();
      }
      break;
    case EventKind::KeyPress:
      // In this code focused_ is set only by the Focus semantic action, so keys do nothing until
      // that has happened.
      if (focused_ && e.mods.plain() && (e.key == Key::Enter || e.key == Key::Space)) {
        ctx.set_handled();
        activate(ctx);
      }
      break;
    default:
      break;
  }
}

bool EmptyState::perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                                         EventContext& ctx) {
  // Requires an action and a non-empty identifier that matches exactly.
  if (!has_action() || action_id_.empty() || control_id != action_id_) return false;
  if (action.kind == SemanticActionKind::Focus) {
    focused_ = true;
    redraw_ = true;
    ctx.request_redraw();
    return true;
  }
  // Any other action kind is declined with false.
  if (action.kind != SemanticActionKind::Activate && action.kind != SemanticActionKind::Toggle) return false;
  activate(ctx);
  return true;
}

CursorShape EmptyState::cursor_at(Point p) const {
  // The pointer cursor shows only over the drawn button.
  return action_rect_ && action_rect_->contains(p) ? CursorShape::Pointer : CursorShape::Default;
}

}  // namespace vemo::ui
