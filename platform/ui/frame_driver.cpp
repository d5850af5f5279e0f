// One frame: sync, layout when asked, draw when needed.
#include "frame_driver.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "ui/paint.hpp"

namespace vemo::ui::detail {

namespace {
constexpr double kMinSide = 1;
constexpr double kMaxSide = 16384;
}  // namespace

// Only records the request; the host hears of it in settle. A later start in the same pass
// replaces the caret and owner of an earlier one.
void TextInputGate::start_text_input(Rect caret, const void* owner) {
  started_ = true;
  caret_ = caret;
  start_owner_ = owner;
}

void TextInputGate::stop_text_input(const void* owner) {
  // A stop counts when it names no owner, when no owner is known, or when it comes from the field
  // that last settled a start; a stop from any other field is dropped.
  if (owner == nullptr || owner_ == nullptr || owner == owner_) stopped_ = true;
}

// A start in the pass beats any stop: with field B starting and field A stopping, the host gets
// B's caret and B becomes the owner. The per-pass flags are cleared either way.
void TextInputGate::settle() {
  if (started_) {
    host_.start_text_input(caret_);
    active_ = true;
    owner_ = start_owner_;
  } else if (stopped_) {
    host_.stop_text_input();
    active_ = false;
    owner_ = nullptr;
  }
  started_ = stopped_ = false;
  start_owner_ = nullptr;
}

FrameDriver::FrameDriver(std::unique_ptr<Widget> root, HostServices& host, qdoc::Document* document,
                         actions::ActionRegistry* registry)
    : root_(std::move(root)), host_(host), document_(document), registry_(registry) {
  ctx_.theme = Theme::dark();
  // With no surface yet, the early return in resize cannot trigger, so the default size is applied
  // and the first frame lays out and draws.
  resize(size_, 1.0);
}

FrameDriver::~FrameDriver() {
  root_.reset();  // widgets go before the surface and the document they may refer to
  if (surface_) cairo_surface_destroy(surface_);
}

void FrameDriver::resize(Size logical, double scale_factor) {
  // A NaN or non-positive scale becomes 1 and 8.0 becomes 4; a non-finite width falls back to 1280
  // (height 800). For 1000×700 at 1.5 the device surface is 1500×1050, each side 1 to 16384.
  if (!std::isfinite(scale_factor) || scale_factor <= 0) scale_factor = 1;
  scale_factor = std::clamp(scale_factor, 0.5, 4.0);
  double w = std::isfinite(logical.width) ? std::clamp(logical.width, kMinSide, kMaxSide) : 1280;
  double h = std::isfinite(logical.height) ? std::clamp(logical.height, kMinSide, kMaxSide) : 800;
  int dw = std::max(1, static_cast<int>(std::lround(w * scale_factor)));
  int dh = std::max(1, static_cast<int>(std::lround(h * scale_factor)));
  dw = std::min(dw, 16384);
  dh = std::min(dh, 16384);
  if (Size{w, h} == size_ && scale_factor == ctx_.scale_factor && dw == device_w_ && dh == device_h_ && surface_) return;
  size_ = {w, h};
  ctx_.scale_factor = scale_factor;
  device_w_ = dw;
  device_h_ = dh;
  // Dropping the surface makes ensure_surface rebuild it at the new device size on the next draw.
  if (surface_) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
  mark_dirty();
}

void FrameDriver::set_text_scale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  scale = std::clamp(scale, 0.5, 4.0);
  // Same clamping as the scale factor; an unchanged scale skips the relayout a text size change
  // forces.
  if (scale == ctx_.text_scale) return;
  ctx_.text_scale = scale;
  text_.set_text_scale(scale);
  mark_dirty();
}

void FrameDriver::ensure_surface() {
  if (surface_) return;
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device_w_, device_h_);
}

EventContext FrameDriver::make_event_context(double now) {
  ctx_.now = now;
  EventContext ec(host_, ctx_, document_);
  ec.action_registry = registry_;
  return ec;
}

void FrameDriver::absorb(const EventContext& ec) {
  // Input can change anything on screen; every handled event redraws, and a widget may ask for a
  // new layout explicitly.
  if (ec.handled || ec.redraw_requested()) redraw_ = true;
  if (ec.layout_requested()) layout_ = true;
}

// The pointer is stored before the root handles the event so hover checks see the new point;
// settle then hands this event's text input requests to the host once.
void FrameDriver::dispatch(const Event& event, double now) {
  if (event.kind == EventKind::PointerMove) {
    ctx_.pointer = event.position;
    redraw_ = true;  // hover states follow the pointer
  } else if (event.kind == EventKind::PointerLeave) {
    ctx_.pointer.reset();
    redraw_ = true;
  }
  EventContext ec = make_event_context(now);
  root_->handle_event(event, ec);
  host_.settle();
  absorb(ec);
}

bool FrameDriver::semantic_action(std::string_view control_id, const SemanticAction& action, double now) {
  EventContext ec = make_event_context(now);
  bool handled = root_->perform_semantic_action(control_id, action, ec);
  host_.settle();
  if (handled) ec.set_handled();
  absorb(ec);
  return handled;
}

bool FrameDriver::wants_animation() { return root_->needs_animation_frame() || root_->tree_needs_animation_frame(); }

bool FrameDriver::wants_idle_sync() { return root_->needs_idle_sync() || root_->tree_needs_idle_sync(); }

void FrameDriver::run_layout() {
  LayoutTree tree;
  LayoutRegistry registry;
  // Each pass builds a fresh tree and registry and bumps the revision. On either failure
  // apply_layout is skipped, so widgets keep the layout they last applied.
  ++ctx_.layout_revision;
  NodeId node = root_->build_layout(tree, ctx_, registry);
  if (!tree.contains(node)) {
    vemo::log::error("ui: the root widget returned a layout node that is not in the tree");
    return;
  }
  // The root fills the window whatever its own style says.
  Style root_style = Style::fixed(size_.width, size_.height);
  auto wrapper = tree.new_with_children(root_style, {node});
  if (!wrapper) return;
  auto done = tree.compute_layout(*wrapper, size_, registry, text_);
  if (!done) {
    vemo::log::error("ui: layout failed", {{"error", done.error().message}});
    return;
  }
  // The root's own node, not the wrapper, is applied at the window origin.
  root_->apply_layout(tree, node, {0, 0});
}

void FrameDriver::draw() {
  ensure_surface();
  cairo_t* cr = cairo_create(surface_);
  cairo_scale(cr, ctx_.scale_factor, ctx_.scale_factor);
  {
    // Scoped so the painter ends before cairo_destroy; the cairo_scale above lets widgets draw in
    // logical pixels.
    Painter painter(cr, text_, ctx_.scale_factor);
    painter.clear(ctx_.theme.colors.window_bg);
    root_->draw(painter, ctx_);
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
}

// Sync comes first, then settling host requests, then layout, which forces a redraw. Returns false
// without drawing when nothing is dirty, nothing animates, nothing is forced and a surface exists.
bool FrameDriver::frame(double now, bool force_draw) {
  ctx_.now = now;
  SyncContext sc(host_, document_, now);
  sc.action_registry = registry_;
  root_->sync(sc);
  host_.settle();
  if (sc.redraw_requested()) redraw_ = true;
  if (sc.layout_requested() || root_->needs_layout() || root_->tree_needs_layout()) layout_ = true;
  if (layout_) {
    layout_ = false;
    redraw_ = true;
    run_layout();
  }
  bool animating = wants_animation();
  if (!(redraw_ || animating || force_draw || root_->needs_redraw() || root_->tree_needs_redraw() || !surface_))
    return false;
  redraw_ = false;
  draw();
  // Per-widget redraw flags are cleared only after a draw, so a skipped frame keeps them.
  root_->tree_clear_redraw();
  return true;
}

}  // namespace vemo::ui::detail
