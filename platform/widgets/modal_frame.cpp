// ModalFrame: geometry and backdrop of a centred modal panel.
#include "widgets/modal_frame.hpp"

#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {
// ModalFrame centres a panel inside a window rect and paints a scrim, a shadowed card, an elided
// title and subtitle, an optional close button and a header separator. It hosts one optional
// content widget, clipped to the area below the header. Layout runs through build_layout, which
// records the text scale, then apply_layout, which calls layout with preferred_width,
// preferred_content_height and max_height before laying the content into content_rect_. A close
// request from a click, Escape or a semantic action sets a flag that take_close_requested reports
// once, and also invokes on_close.
constexpr double kMargin = 24;
constexpr double kPad = 20;
constexpr double kCloseSize = 28;
}  // namespace

ModalFrame::ModalFrame(std::string title, std::string close_control_id)
    : title_(std::move(title)), close_control_id_(std::move(close_control_id)) {}

ModalFrame& ModalFrame::with_subtitle(std::string subtitle) {
  subtitle_ = std::move(subtitle);
  return *this;
}
ModalFrame& ModalFrame::with_content(std::unique_ptr<Widget> content) {
  content_ = std::move(content);
  return *this;
}
ModalFrame& ModalFrame::on_close(std::function<void(EventContext&)> callback) {
  on_close_ = std::move(callback);
  return *this;
}

void ModalFrame::layout(Rect window, double width, double content_height, double max_h, double text_scale) {
  window_ = window;
  // A zero or negative scale falls back to 1.0, so the header height is never zero or negative.
  text_scale_ = text_scale > 0 ? text_scale : 1.0;
  // Title line plus optional subtitle line, at the theme's title and label sizes.
  header_height_ = std::ceil(kPad + 22 * text_scale_ + (subtitle_.empty() ? 0 : 6 + 18 * text_scale_) + 14);
  // The panel keeps a 24 px margin on each side: asking for 600 in a 500-wide window gives 452,
  // and a window narrower than 48 gives 0.
  const double w = std::max(0.0, std::min(width, window.width() - 2 * kMargin));
  const double limit = std::max(0.0, std::min(max_h, window.height() - 2 * kMargin));
  // Height is header plus content plus bottom padding, capped by the limit. At scale 1 with no
  // subtitle the header is 20+22+14 = 56, so 300 of content gives 376; in a 300-high window the
  // limit is 252.
  const double h = std::min(header_height_ + std::max(0.0, content_height) + kPad, limit);
  const double left = std::round(window.left + (window.width() - w) / 2);
  const double top = std::round(window.top + (window.height() - h) / 2);
  frame_ = {left, top, left + w, top + h};
  // The top is clamped to the frame bottom, so when the frame is shorter than its header the
  // content rect collapses instead of extending past the frame.
  content_rect_ = {frame_.left + kPad, std::min(frame_.bottom, frame_.top + header_height_), frame_.right - kPad,
                   std::max(frame_.top + header_height_, frame_.bottom - kPad)};
  // The bottom is raised to the top so the content rect never has negative height.
  content_rect_.bottom = std::max(content_rect_.top, content_rect_.bottom);
  redraw_ = true;
}

Rect ModalFrame::header_rect() const { return {frame_.left, frame_.top, frame_.right, frame_.top + header_height_}; }

std::optional<Rect> ModalFrame::close_button_rect() const {
  // There is no close button without a control id, or before layout gives the frame a size.
  if (close_control_id_.empty() || frame_.empty()) return std::nullopt;
  return Rect::from_xywh(frame_.right - 14 - kCloseSize, frame_.top + 14, kCloseSize, kCloseSize);
}

void ModalFrame::paint_backdrop(Painter& p, const Theme& theme) {
  const Colors& c = theme.colors;
  p.fill_rect(window_, c.scrim);
  if (frame_.empty()) return;
  const double radius = theme.spacing.radius_lg;
  p.shadow(frame_, radius, 28, c.shadow, 0, 8);
  p.card(frame_, radius, c.surface_overlay, c.panel_border);
  TextRenderer& tr = p.text();
  // Title and subtitle stop 8 px left of the close button, or at the right padding when there is
  // none.
  const double text_right = close_button_rect() ? close_button_rect()->left - 8 : frame_.right - kPad;
  double y = frame_.top + kPad;
  tr.draw_elided(p, title_, {frame_.left + kPad, y}, theme.type.title, 3, c.text, text_right - frame_.left - kPad);
  y += 22 * text_scale_;
  if (!subtitle_.empty()) {
    y += 6;
    tr.draw_elided(p, subtitle_, {frame_.left + kPad, y}, theme.type.small, 0, c.text_secondary,
                   text_right - frame_.left - kPad);
  }
  if (auto close = close_button_rect()) {
    if (close_hovered_) p.fill_rounded_rect(*close, theme.spacing.radius_sm, c.lift(0.72));
    Icon::draw(p, IconName::Close, close->inset(6), c.text_secondary);
  }
  // The separator is drawn 8 px above the header's bottom edge.
  p.separator(frame_.left + 1, frame_.right - 1, std::round(frame_.top + header_height_ - 8), c.separator);
}

// Returns the pending request and clears it, so each close is reported once.
bool ModalFrame::take_close_requested() { return std::exchange(close_requested_, false); }

void ModalFrame::sync(SyncContext& ctx) {
  if (content_) content_->sync(ctx);
}

NodeId ModalFrame::build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) {
  text_scale_ = ctx.text_scale;
  return detail::registered_leaf(tree, registry, *this, Style::fill());
}

void ModalFrame::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  // Uses the text scale recorded by build_layout.
  layout(tree.rect(node, origin), preferred_width, preferred_content_height, max_height, text_scale_);
  if (!content_) return;
  LayoutContext lctx;
  lctx.text_scale = text_scale_;
  detail::layout_in_rect(*content_, content_rect_, lctx);
}

void ModalFrame::draw(Painter& p, const DrawContext& ctx) {
  paint_backdrop(p, ctx.theme);
  if (content_) {
    p.push_clip(content_rect_);
    content_->draw(p, ctx);
    p.pop_clip();
  }
}

AccessNode ModalFrame::accessibility() const {
  AccessNode node(Role::Dialog, title_, frame_);
  node.description = subtitle_;
  if (auto close = close_button_rect()) node.children.emplace_back(Role::Button, "Close", *close, close_control_id_);
  if (content_) node.children.push_back(content_->accessibility());
  return node;
}

void ModalFrame::request_close(EventContext& ctx) {
  close_requested_ = true;
  ctx.request_redraw();
  if (on_close_) on_close_(ctx);
}

void ModalFrame::handle_event(const Event& e, EventContext& ctx) {
  if (e.kind == EventKind::PointerMove) {
    const auto close = close_button_rect();
    const bool over = close && close->contains(e.position);
    if (over != close_hovered_) {
      close_hovered_ = over;
      redraw_ = true;
      ctx.request_redraw();
    }
  }
  if (e.kind == EventKind::PointerPress && e.button == PointerButton::Primary) {
    const auto close = close_button_rect();
    // A press on the close button, or on the backdrop outside the panel, closes the frame and is
    // consumed before the content sees it.
    if ((close && close->contains(e.position)) || (window_.contains(e.position) && !frame_.contains(e.position))) {
      ctx.set_handled();
      request_close(ctx);
      return;
    }
  }
  if (content_) content_->handle_event(e, ctx);
  if (ctx.handled) return;
  // Escape closes the frame only when the content left the key unhandled.
  if (e.is_key_press(Key::Escape)) {
    ctx.set_handled();
    request_close(ctx);
    return;
  }
  // Everything inside the modal region stops here.
  if (e.is_pointer() && window_.contains(e.position) && e.kind != EventKind::PointerMove) ctx.set_handled();
}

bool ModalFrame::perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                                         EventContext& ctx) {
  // Only Activate or Collapse on the close id closes the frame; every other id is forwarded to the
  // content.
  if (!close_control_id_.empty() && control_id == close_control_id_ &&
      (action.kind == SemanticActionKind::Activate || action.kind == SemanticActionKind::Collapse)) {
    request_close(ctx);
    return true;
  }
  return content_ && content_->perform_semantic_action(control_id, action, ctx);
}

std::optional<Rect> ModalFrame::modal_region() const {
  // Before layout there is no modal region.
  if (frame_.empty()) return std::nullopt;
  return frame_;
}

std::vector<Widget*> ModalFrame::children_mut() {
  if (content_) return {content_.get()};
  return {};
}

}  // namespace vemo::ui
