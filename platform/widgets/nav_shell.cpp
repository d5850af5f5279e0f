// NavShell: arrangement, transitions, drawing and input routing of the three panes.
#include "widgets/nav_shell.hpp"

#include <algorithm>
#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {

// The toggle and back buttons are 36-pixel-tall boxes inset 12 from the shell's top-left corner.
// When a sidebar exists, the back button starts a further 36 + 8 to the right. kBackWidth is the
// back button's width at text scale 1.
constexpr double kButtonInset = 12;
constexpr double kButtonSize = 36;
constexpr double kBackWidth = 54;
constexpr double kDrawerMargin = 56;  // the list stays visible (and tappable) to the drawer's right

// Ease-out cubic: fast start, gentle landing.
double ease(double t) {
  // Input outside 0..1 is clamped first. For example, t = 0.5 gives u = 0.5 and a result of 1 −
  // 0.125 = 0.875, so half the time covers most of the distance.
  t = std::clamp(t, 0.0, 1.0);
  const double u = 1 - t;
  return 1 - u * u * u;
}

// Moves toward target by at most step and never overshoots. For example, value 0.9, target 1, step
// 0.2 gives exactly 1. Because it lands exactly on the target, the exact comparisons in
// animating() can end.
double approach(double value, double target, double step) {
  if (value < target) return std::min(target, value + step);
  return std::max(target, value - step);
}

}  // namespace

// Both panes are owned by the shell; the sidebar stays null until with_sidebar.
NavShell::NavShell(std::unique_ptr<Widget> primary, std::unique_ptr<Widget> detail)
    : primary_(std::move(primary)), detail_(std::move(detail)) {}

NavShell::~NavShell() = default;

// Only a layout is requested; the sidebar's transition starts from 0 and is driven by tick.
NavShell& NavShell::with_sidebar(std::unique_ptr<Widget> sidebar) {
  sidebar_ = std::move(sidebar);
  needs_layout_ = true;
  return *this;
}

// Returns early when nothing changes, so repeated calls do not force a layout. The slide itself
// comes from target() changing and tick moving detail_t_ toward it.
void NavShell::set_show_detail(bool show) {
  if (show_detail_ == show) return;
  show_detail_ = show;
  needs_layout_ = true;
  needs_redraw_ = true;
}

// Passing nullopt drops the explicit choice, so sidebar_open() falls back to the default rule.
void NavShell::set_sidebar_choice(std::optional<bool> open) {
  sidebar_choice_ = open;
  needs_layout_ = true;
  needs_redraw_ = true;
}

void NavShell::set_sidebar_default_open(bool open) {
  sidebar_default_open_ = open;
  needs_layout_ = true;
  needs_redraw_ = true;
}

// Compact only strictly below the breakpoint. With the default of 860, a width of exactly 860 is
// wide and 859.5 is compact.
bool NavShell::compact_at(double width) const { return settings_.compact_breakpoint > width; }
bool NavShell::compact() const { return compact_at(bounds_.width()); }

// The order matters: no sidebar means closed, then an explicit choice wins even in the compact
// arrangement, and only then does the default apply (wide arrangement only).
bool NavShell::sidebar_open() const {
  if (!sidebar_) return false;
  if (sidebar_choice_) return *sidebar_choice_;
  return sidebar_default_open_ && !compact();
}

NavShell::Target NavShell::target() const {
  Target t;
  t.sidebar = sidebar_open() ? 1 : 0;
  // In the wide arrangement the detail target is always 0; place_panes ignores detail_t_ there.
  t.detail = compact() && detail_ && show_detail_ ? 1 : 0;
  return t;
}

bool NavShell::animating() const {
  const Target t = target();
  return sidebar_t_ != t.sidebar || detail_t_ != t.detail;
}

// The clock is cleared while idle, so the next transition does not measure dt from a stale time.
bool NavShell::tick(double now) {
  if (!animating()) {
    last_tick_.reset();
    return false;
  }
  if (!last_tick_) {
    // The first frame of a transition only starts the clock.
    last_tick_ = now;
    return false;
  }
  // dt is clamped to 0..1 s, so a long pause advances at most one second's worth and a clock going
  // backwards moves nothing.
  const double dt = std::clamp(now - *last_tick_, 0.0, 1.0);
  last_tick_ = now;
  if (dt <= 0) return false;
  // The progress is linear per second and is eased only when panes are placed. For example, with
  // 0.18 s and frames 1/60 s apart, step ≈ 0.093, so about 11 frames. A non-positive duration
  // gives step 1, which finishes on the first frame after the clock starts.
  const double step = settings_.animation_seconds > 0 ? dt / settings_.animation_seconds : 1.0;
  const Target t = target();
  sidebar_t_ = approach(sidebar_t_, t.sidebar, step);
  detail_t_ = approach(detail_t_, t.detail, step);
  return true;
}

// Places the panes at once rather than waiting for the next tick. The layout flag is left as it
// is.
void NavShell::snap() {
  const Target t = target();
  sidebar_t_ = t.sidebar;
  detail_t_ = t.detail;
  last_tick_.reset();
  place_panes();
  needs_redraw_ = true;
}

// Only the sidebar value moves. If `open` disagrees with target(), animating() stays true and
// later ticks slide it back toward the target.
void NavShell::snap_sidebar(bool open) {
  sidebar_t_ = sidebar_ && open ? 1 : 0;
  last_tick_.reset();
  place_panes();
  needs_redraw_ = true;
}

double NavShell::drawer_width() const {
  const double w = bounds_.width();
  // Capped at sidebar_width, otherwise it leaves kDrawerMargin free but never drops below 200 (or
  // the whole width if narrower). With sidebar_width 260: w = 320 gives 260; w = 240 gives
  // max(184, 200) = 200; w = 150 gives 150.
  return std::max(0.0, std::min(settings_.sidebar_width, std::max(w - kDrawerMargin, std::min(w, 200.0))));
}

void NavShell::place_panes() {
  const Rect b = bounds_;
  const double w = b.width();
  // Every rect starts empty, so panes not placed below report empty and are skipped by
  // visible_panes in the compact arrangement.
  sidebar_rect_ = primary_rect_ = detail_rect_ = {};
  if (compact()) {
    const double d = ease(detail_t_);
    // Once the detail has fully arrived, the list gets no rect and is neither laid out, drawn nor
    // hit-tested.
    if (detail_ && d >= 1) {
      primary_rect_ = {};
    } else {
      // The list drifts a little to the left while the detail slides in over it.
      const double shift = std::round(w * 0.25 * d);
      // For example, w = 400 and eased progress 0.5 shift the list 50 left, while the detail's
      // left edge sits at 200.
      primary_rect_ = b.translated(-shift, 0);
    }
    if (detail_ && d > 0) detail_rect_ = b.translated(std::round(w * (1 - d)), 0);
    if (sidebar_ && sidebar_t_ > 0) {
      const double dw = drawer_width();
      // The drawer slides in from beyond the left edge. At eased 0 it lies entirely off-screen; at
      // 1 its left edge is b.left. It spans the full height over the other panes.
      const double left = std::round(b.left - dw * (1 - ease(sidebar_t_)));
      sidebar_rect_ = {left, b.top, left + dw, b.bottom};
    }
  } else {
    const double s = sidebar_ ? ease(sidebar_t_) : 0;
    const double sw = settings_.sidebar_width;
    // In the wide arrangement the sidebar column pushes the panes right by its visible part. For
    // example, sidebar_width 260 at eased 0.5 shows 130, and the sidebar rect runs from left−130
    // to left+130.
    const double visible = std::round(sw * s);
    if (sidebar_ && s > 0) sidebar_rect_ = {b.left + visible - sw, b.top, b.left + visible, b.bottom};
    const double left = b.left + visible;
    // With a detail, the primary width is clamped into the space left of the right edge and the
    // detail takes the remainder, which can be zero wide. For example, 1000 wide with the sidebar
    // fully open gives primary 260..600 and detail 600..1000.
    const double pw = detail_ ? std::clamp(settings_.primary_width, 0.0, std::max(0.0, b.right - left)) : b.right - left;
    primary_rect_ = {left, b.top, left + pw, b.bottom};
    if (detail_) detail_rect_ = {primary_rect_.right, b.top, b.right, b.bottom};
  }
  // Each shown pane is laid out in its rect using the context captured by the last build_layout.
  for (const auto& [pane, rect] : visible_panes()) detail::layout_in_rect(*pane, rect, ui_);
}

std::vector<std::pair<Widget*, Rect>> NavShell::visible_panes() const {
  std::vector<std::pair<Widget*, Rect>> out;
  // Compact order puts the drawer last so it is drawn over the list and detail. In the wide
  // arrangement primary and detail are listed even when their rects are empty.
  if (compact()) {
    if (!primary_rect_.empty() && primary_) out.emplace_back(primary_.get(), primary_rect_);
    if (!detail_rect_.empty() && detail_) out.emplace_back(detail_.get(), detail_rect_);
    if (!sidebar_rect_.empty() && sidebar_) out.emplace_back(sidebar_.get(), sidebar_rect_);
  } else {
    if (!sidebar_rect_.empty() && sidebar_) out.emplace_back(sidebar_.get(), sidebar_rect_);
    if (primary_) out.emplace_back(primary_.get(), primary_rect_);
    if (detail_) out.emplace_back(detail_.get(), detail_rect_);
  }
  return out;
}

std::optional<Rect> NavShell::toggle_button_rect() const {
  // Present in both arrangements once laid out; it floats over the top-left of whichever pane is
  // there.
  if (!sidebar_ || !laid_out_) return std::nullopt;
  return Rect::from_xywh(bounds_.left + kButtonInset, bounds_.top + kButtonInset, kButtonSize, kButtonSize);
}

std::optional<Rect> NavShell::back_button_rect() const {
  // It follows show_detail_ rather than the transition. After go_back it vanishes at once while
  // the detail slides out.
  if (!laid_out_ || !detail_ || !compact() || !show_detail_) return std::nullopt;
  const double left = bounds_.left + kButtonInset + (sidebar_ ? kButtonSize + 8 : 0);
  return Rect::from_xywh(left, bounds_.top + kButtonInset, back_button_width(ui_.text_scale), kButtonSize);
}

double NavShell::back_button_width(double text_scale) {
  constexpr double kIconPart = 20;  // the arrow and the space before the label
  // Only the label part grows, and never below scale 1. Scale 1.5 gives 20 + 34 × 1.5 = 71; scale
  // 0.8 gives 54.
  return kIconPart + (kBackWidth - kIconPart) * std::max(1.0, text_scale);
}

// ---- widget operations ----

void NavShell::sync(SyncContext& ctx) {
  // All children are synced, shown or not, before the transitions advance. A redraw is requested
  // only when tick moved something.
  for (Widget* child : children_mut()) child->sync(ctx);
  if (tick(ctx.now())) {
    place_panes();
    needs_redraw_ = true;
    ctx.request_redraw();
  }
}

NodeId NavShell::build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry&) {
  // The shell is a single filling leaf. The panes are not in the tree; place_panes lays them out
  // with this saved context.
  ui_ = ctx;
  auto node = tree.new_leaf(Style::fill());
  return node ? *node : NodeId{};
}

void NavShell::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  const Rect r = tree.rect(node, origin);
  if (!(r == bounds_)) needs_redraw_ = true;
  bounds_ = r;
  laid_out_ = true;
  // On the first layout last_compact_ is empty, so nothing snaps and the panes animate from 0
  // toward their targets.
  const bool now_compact = compact();
  // Crossing the breakpoint rearranges at once; transitions are for the user's own actions.
  if (last_compact_ && *last_compact_ != now_compact) {
    const Target t = target();
    sidebar_t_ = t.sidebar;
    detail_t_ = t.detail;
    last_tick_.reset();
  }
  last_compact_ = now_compact;
  place_panes();
  needs_layout_ = false;
}

bool NavShell::needs_layout() const {
  if (needs_layout_) return true;
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w && w->needs_layout()) return true;
  return false;
}

bool NavShell::needs_redraw() const {
  // Each of these queries also consults the three panes, hidden ones included.
  if (needs_redraw_) return true;
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w && w->needs_redraw()) return true;
  return false;
}

void NavShell::clear_redraw() {
  needs_redraw_ = false;
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w) w->clear_redraw();
}

bool NavShell::needs_idle_sync() const {
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w && w->needs_idle_sync()) return true;
  return false;
}

bool NavShell::needs_animation_frame() const {
  // The shell's own transitions only ask for frames after the first layout has given it bounds.
  if (laid_out_ && animating()) return true;
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w && w->needs_animation_frame()) return true;
  return false;
}

// Drawing without a presence context uses the permissive one.
void NavShell::draw(Painter& p, const DrawContext& ctx) { draw_with_presence(p, ctx, PermissionContext::permissive()); }

void NavShell::draw_with_presence(Painter& p, const DrawContext& ctx, const PermissionContext& presence) {
  // Advancing here as well keeps transitions moving when sync is not called. sync and draw share
  // last_tick_, so a second call at the same time gets dt 0 and changes nothing.
  if (tick(ctx.now)) place_panes();
  if (!laid_out_ || bounds_.empty()) return;
  const Colors& c = ctx.theme.colors;
  p.push_clip(bounds_);
  if (compact()) {
    if (primary_ && !primary_rect_.empty()) {
      p.push_clip(primary_rect_);
      primary_->draw_with_presence(p, ctx, presence);
      p.pop_clip();
    }
    if (detail_ && !detail_rect_.empty()) {
      // The shadow appears only while the detail is partly slid in. The background fill hides the
      // list beneath it.
      if (detail_rect_.left > bounds_.left) p.shadow(detail_rect_, 0, 16, c.shadow, -4, 0);
      p.push_clip(detail_rect_);
      p.fill_rect(detail_rect_, c.window_bg);
      detail_->draw_with_presence(p, ctx, presence);
      p.pop_clip();
    }
    if (sidebar_ && !sidebar_rect_.empty()) {
      Color scrim = c.scrim;
      // The scrim fades with the drawer and covers the whole shell, list and detail included.
      scrim.a *= ease(sidebar_t_);
      p.fill_rect(bounds_, scrim);
      p.shadow(sidebar_rect_, 0, 20, c.shadow, 4, 0);
      p.push_clip(sidebar_rect_);
      p.fill_rect(sidebar_rect_, c.surface);
      sidebar_->draw_with_presence(p, ctx, presence);
      p.pop_clip();
      p.vertical_separator(sidebar_rect_.right - 1, sidebar_rect_.top, sidebar_rect_.bottom, c.separator);
    }
  } else {
    for (const auto& [pane, rect] : visible_panes()) {
      if (rect.empty()) continue;
      p.push_clip(rect);
      pane->draw_with_presence(p, ctx, presence);
      p.pop_clip();
      // The column touching the shell's right edge gets no separator.
      if (rect.right < bounds_.right) p.vertical_separator(rect.right - 1, rect.top, rect.bottom, c.separator);
    }
  }
  // The buttons are drawn after the panes, so they stay on top inside the shell's clip.
  if (auto r = toggle_button_rect()) {
    if (toggle_hovered_) p.fill_rounded_rect(*r, ctx.theme.spacing.radius_sm, c.lift(0.72));
    Icon::draw(p, sidebar_open() ? IconName::SidebarShow : IconName::Menu, r->inset(9), c.text_secondary);
  }
  if (auto r = back_button_rect()) {
    // The back button fades in with the eased detail progress.
    p.push_opacity(ease(detail_t_));
    p.fill_rounded_rect(*r, ctx.theme.spacing.radius_sm, back_hovered_ ? c.lift(0.72) : c.lift(0.35));
    Icon::draw(p, IconName::Back, Rect::from_xywh(r->left + 3, r->top + 10, 16, 16), c.text);
    p.text().draw_in(p, "Back", {r->left + 19, r->top, r->right - 1, r->bottom}, TextStyle{ctx.theme.type.label, 1},
                     c.text);
    p.pop_opacity();
  }
  p.pop_clip();
}

AccessNode NavShell::accessibility() const {
  AccessNode node(Role::Group, "Navigation", bounds_);
  if (auto r = toggle_button_rect()) {
    // The label and expanded state come from sidebar_open(), so they report where the sidebar is
    // going rather than where it is mid-slide.
    AccessNode toggle(Role::Button, sidebar_open() ? "Hide sidebar" : "Show sidebar", *r, std::string(kToggleControlId));
    toggle.expanded = sidebar_open();
    node.children.push_back(std::move(toggle));
  }
  if (auto r = back_button_rect()) node.children.emplace_back(Role::Button, "Back", *r, std::string(kBackControlId));
  // Pane nodes follow the toggle and back buttons, in drawing order.
  for (const auto& [pane, rect] : visible_panes()) node.children.push_back(pane->accessibility());
  return node;
}

void NavShell::toggle_sidebar() {
  if (!sidebar_) return;
  // Stores an explicit choice, so the default stops applying until set_sidebar_choice(nullopt).
  set_sidebar_choice(!sidebar_open());
}

// Only the state changes; tick slides the detail out.
void NavShell::go_back() { set_show_detail(false); }

Widget* NavShell::pane_at(Point p) const {
  const auto panes = visible_panes();
  // Later panes are drawn on top.
  for (auto it = panes.rbegin(); it != panes.rend(); ++it)
    if (it->second.contains(p)) return it->first;
  return nullptr;
}

void NavShell::handle_event(const Event& e, EventContext& ctx) {
  // Computed before any state changes below, so the whole event is routed by the state at its
  // arrival.
  const bool drawer = compact() && sidebar_ && sidebar_open();
  if (e.kind == EventKind::PointerMove || e.kind == EventKind::PointerLeave) {
    const auto tr = toggle_button_rect();
    const auto br = back_button_rect();
    // A PointerLeave clears both hovers. Handling continues, so the panes still see the move or
    // leave.
    const bool th = e.kind == EventKind::PointerMove && tr && tr->contains(e.position);
    const bool bh = e.kind == EventKind::PointerMove && br && br->contains(e.position);
    if (th != toggle_hovered_ || bh != back_hovered_) {
      toggle_hovered_ = th;
      back_hovered_ = bh;
      needs_redraw_ = true;
      ctx.request_redraw();
    }
  }
  // Button presses are checked before the drawer and the panes, even though the buttons overlap
  // pane content.
  if (e.kind == EventKind::PointerPress && e.button == PointerButton::Primary) {
    if (auto r = toggle_button_rect(); r && r->contains(e.position)) {
      toggle_sidebar();
      ctx.request_layout();
      ctx.set_handled();
      return;
    }
    if (auto r = back_button_rect(); r && r->contains(e.position)) {
      go_back();
      ctx.request_layout();
      ctx.set_handled();
      return;
    }
  }
  // Any button's press outside the drawer closes it, not only the primary button.
  if (drawer && e.kind == EventKind::PointerPress && bounds_.contains(e.position) &&
      !sidebar_rect_.contains(e.position)) {
    // A press on the scrim closes the drawer and goes no further.
    set_sidebar_choice(false);
    ctx.request_layout();
    ctx.set_handled();
    return;
  }
  if (drawer && e.is_key_press(Key::Escape)) {
    set_sidebar_choice(false);
    ctx.request_layout();
    ctx.set_handled();
    return;
  }

  if (e.is_pointer() || e.kind == EventKind::PointerLeave) {
    Widget* target = nullptr;
    // Every visible pane hears the leave, and any capture is dropped.
    if (e.kind == EventKind::PointerLeave) {
      for (const auto& [pane, rect] : visible_panes()) {
        pane->handle_event(e, ctx);
      }
      pointer_owner_ = nullptr;
      return;
    }
    // While the drawer is open, pointer events other than moves and releases reach only the
    // sidebar, and only inside its rect. Outside it they reach no pane.
    if (drawer && e.kind != EventKind::PointerMove && e.kind != EventKind::PointerRelease) {
      target = sidebar_rect_.contains(e.position) ? sidebar_.get() : nullptr;
    } else if (pointer_owner_ && (e.kind == EventKind::PointerMove || e.kind == EventKind::PointerRelease)) {
      target = pointer_owner_;
    } else {
      target = drawer ? (sidebar_rect_.contains(e.position) ? sidebar_.get() : nullptr) : pane_at(e.position);
    }
    // Hover leaves the pane the pointer came from.
    if (e.kind == EventKind::PointerMove && !pointer_owner_) {
      // The synthetic leaves must not count as handling the real move, so the flag is reset
      // afterwards.
      for (const auto& [pane, rect] : visible_panes())
        if (pane != target) pane->handle_event(Event{EventKind::PointerLeave}, ctx);
      ctx.handled = false;
    }
    // The owner is set (possibly to null) on press and cleared on release before dispatch; target
    // was already chosen.
    if (e.kind == EventKind::PointerPress) pointer_owner_ = target;
    if (e.kind == EventKind::PointerRelease) pointer_owner_ = nullptr;
    if (target) target->handle_event(e, ctx);
    return;
  }

  // Keyboard: the pane in front first.
  std::vector<Widget*> order;
  // Keyboard order is: the drawer alone; or detail then list in the compact arrangement; or
  // primary, detail, sidebar when wide. The first pane to mark the event handled stops the rest.
  if (drawer) {
    order.push_back(sidebar_.get());
  } else if (compact()) {
    if (show_detail_ && detail_) order.push_back(detail_.get());
    if (primary_) order.push_back(primary_.get());
  } else {
    for (Widget* w : {primary_.get(), detail_.get(), sidebar_.get()})
      if (w) order.push_back(w);
  }
  for (Widget* w : order) {
    w->handle_event(e, ctx);
    if (ctx.handled) return;
  }
}

bool NavShell::perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                                       EventContext& ctx) {
  // Unsupported action kinds on the toggle return false without consulting the panes.
  if (control_id == kToggleControlId && sidebar_) {
    switch (action.kind) {
      case SemanticActionKind::Activate:
      case SemanticActionKind::Toggle:
        toggle_sidebar();
        break;
      case SemanticActionKind::Expand:
        set_sidebar_choice(true);
        break;
      case SemanticActionKind::Collapse:
        set_sidebar_choice(false);
        break;
      default:
        return false;
    }
    ctx.request_layout();
    return true;
  }
  // The back action works only while the back button is shown.
  if (control_id == kBackControlId && back_button_rect() && action.kind == SemanticActionKind::Activate) {
    go_back();
    ctx.request_layout();
    return true;
  }
  // Otherwise the first pane, in sidebar, primary, detail order, to accept the action wins.
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w && w->perform_semantic_action(control_id, action, ctx)) return true;
  return false;
}

bool NavShell::hit_test(Point p) const { return bounds_.contains(p); }

std::vector<Widget*> NavShell::children_mut() {
  std::vector<Widget*> out;
  // Hidden panes are included, so sync and other tree walks still reach them.
  for (Widget* w : {sidebar_.get(), primary_.get(), detail_.get()})
    if (w) out.push_back(w);
  return out;
}

}  // namespace vemo::ui
