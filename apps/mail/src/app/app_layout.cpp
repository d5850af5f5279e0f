// The window's layout (the navigation shell laid out in a private tree, the compact breakpoint,
// the arrangement flags), its drawing order and the widget questions the toolkit asks.
#include <algorithm>

#include "app/mail_app.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "overlays/status_toast.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {

// 860 logical pixels grow with the text scale, never below 1.0; at text scale 1.25 the breakpoint
// is 1075, and at 0 it is 1.0.
double MailApp::compact_breakpoint(double text_scale) { return std::max(860.0 * text_scale, 1.0); }

// The snapshot is replaced, and a redraw asked for, only when the text scale or scale factor
// changed; both layout and drawing call this.
void MailApp::refresh_context_snapshot(const ui::UiContext& ctx) {
  if (ctx.text_scale != context_snapshot.text_scale || ctx.scale_factor != context_snapshot.scale_factor) {
    context_snapshot = ctx;
    redraw = true;
  }
}

// ---- Layout --------------------------------------------------------------------------------------

ui::NodeId MailApp::build_layout(ui::LayoutTree& tree, const ui::LayoutContext& ctx, ui::LayoutRegistry& registry) {
  refresh_context_snapshot(ctx);
  // Kept so that apply_layout can derive the compact breakpoint from this pass's text scale.
  layout_snapshot = ctx;
  ui::NodeId welcome_id = welcome.build_layout(tree, ctx, registry);
  welcome_node = welcome_id;
  auto own = tree.new_with_children(ui::Style::fill(), {welcome_id});
  // When the root node cannot be made, the welcome node stands in and this app is not registered
  // with the layout pass.
  if (!own) {
    log::error("mail: failed to create root layout node", {{"error", own.error().message}});
    return welcome_id;
  }
  registry.add(*own, this);
  return *own;
}

void MailApp::apply_layout(const ui::LayoutTree& tree, ui::NodeId node, ui::Point origin) {
  ui::Layout box = tree.layout(node);
  double left = origin.x + box.location.x;
  double top = origin.y + box.location.y;
  // The window rectangle is the node's box offset by the origin, and every overlay below is placed
  // against it.
  window = {left, top, left + box.size.width, top + box.size.height};

  if (welcome_node) {
    welcome.apply_layout(tree, *welcome_node, origin);
    welcome.set_bounds(window);
  }

  // The breakpoint is pushed into the shell before the arrangement is published, since
  // publish_arrangement reads it back.
  shell.settings().compact_breakpoint = compact_breakpoint(layout_snapshot.text_scale);
  shell.mark_needs_layout();
  publish_arrangement();

  // The nav button rectangle is published only when the shell's private layout succeeded.
  if (layout_shell()) publish_nav_button();
  // The composer keeps the rectangle it was placed at until it closes, and the setup form places
  // itself when drawn; the shortcut sheet places itself again only when the window changed.
  if (composer.is_open()) composer.place(window, context_snapshot.text_scale);
  shortcut_sheet.set_window_rect(window, context_snapshot.text_scale);
  layout_dirty = false;
  redraw = true;
}

// The shell is laid out in its own tree whose root is exactly the window's size, then placed at
// the window's top-left.
bool MailApp::layout_shell() {
  ui::LayoutTree tree;
  ui::LayoutRegistry registry;
  ui::NodeId shell_node = shell.build_layout(tree, context_snapshot, registry);
  ui::Style root_style;
  root_style.width = ui::Dimension::length(window.width());
  root_style.height = ui::Dimension::length(window.height());
  auto root = tree.new_with_children(root_style, {shell_node});
  if (!root) return false;  // the shell keeps its previous geometry for this pass

  ui::TextRenderer text;
  text.set_text_scale(context_snapshot.text_scale);
  // A failed computation is only logged; the shell is still applied from whatever the tree holds.
  if (auto computed = tree.compute_layout(*root, {window.width(), window.height()}, registry, text); !computed)
    log::error("mail: shell layout failed", {{"error", computed.error().message}});
  ui::Point shell_origin{window.left, window.top};
  shell.apply_layout(tree, shell_node, shell_origin);

  // A pending snap is applied after the first placement, then the arrangement is republished and
  // the shell placed again so that its geometry matches the snapped state.
  if (pending_snap) {
    shell.snap();
    pending_snap = false;
    publish_arrangement();
    shell.apply_layout(tree, shell_node, shell_origin);
  }
  return true;
}

void MailApp::publish_arrangement() {
  const ui::NavShellSettings& settings = shell.settings();
  double breakpoint = settings.compact_breakpoint;
  // Compact whenever the window is narrower than the breakpoint, e.g. 800 wide at text scale 1
  // against 860.
  state->compact = breakpoint > window.width();
  state->detail_open = shell.has_detail() && shell.show_detail();
  if (!shell.has_sidebar()) {
    state->sidebar_open = false;
  } else if (auto choice = shell.sidebar_choice()) {
    state->sidebar_open = *choice;
  } else {
    // With no explicit choice the sidebar is open only when it opens by default and the shell is
    // at least as wide as the breakpoint.
    state->sidebar_open = shell.sidebar_default_open() && shell.width() >= breakpoint;
  }
}

void MailApp::publish_nav_button() {
  auto button = shell.toggle_button_rect();
  if (button) {
    state->nav_button_rect.rect = *button;
    // A rectangle of zero width or height is kept but marked absent.
    state->nav_button_rect.present = button->left < button->right && button->top < button->bottom;
  } else {
    state->nav_button_rect = {};
  }
}

void MailApp::show_detail(bool snap) {
  shell.set_show_detail(true);
  shell.mark_needs_layout();
  if (snap) shell.snap();
  redraw = true;
}

void MailApp::hide_detail() {
  shell.set_show_detail(false);
  shell.mark_needs_layout();
  redraw = true;
}

void MailApp::open_drawer() {
  if (shell.has_sidebar()) {
    shell.set_sidebar_choice(true);
    shell.mark_needs_layout();
  }
  // The sidebar is snapped even when the shell has no sidebar; closing does not snap.
  shell.snap_sidebar(true);
  redraw = true;
}

void MailApp::close_drawer() {
  if (shell.has_sidebar()) {
    shell.set_sidebar_choice(false);
    shell.mark_needs_layout();
  }
  redraw = true;
}

// ---- Frame-loop questions ------------------------------------------------------------------------

bool MailApp::needs_layout() const { return layout_dirty || shell.needs_layout(); }

bool MailApp::needs_redraw() const {
  // The welcome screen's own request counts only while it is shown.
  return redraw || state->needs_redraw || shell.needs_redraw() || (welcome_shown() && welcome.needs_redraw()) ||
         setup.needs_redraw() || composer.needs_redraw();
}

void MailApp::clear_redraw() {
  redraw = false;
  state->needs_redraw = false;
  shell.tree_clear_redraw();
  composer.clear_redraw();
}

// A running synchronisation and a status text waiting to expire keep the frames coming (the
// indicator and the toast), and so do avatar pictures still loading.
bool MailApp::needs_idle_sync() const {
  // Any of these keeps idle ticks coming: a busy setup form, a due search refresh, a sync, a
  // status text that is timed or not yet seen, an open file picker, or avatars still loading.
  if (setup.busy() || search_refresh_due) return true;
  if (syncing || status_deadline || state->status != last_status) return true;
  // The file pickers answer from their own threads; sync collects the answers.
  if (save_picker || attach_picker) return true;
  if (state->image_store && state->image_store->pending() > 0) return true;
  return shell.needs_idle_sync();
}

// A running verification or provider lookup keeps frames coming, so its result is collected (and
// the busy button drawn) without waiting for input.
bool MailApp::needs_animation_frame() const {
  // Unlike the idle check, pickers and a due search refresh do not ask for animation frames.
  if (setup.busy()) return true;
  if (syncing || status_deadline || state->status != last_status) return true;
  if (state->image_store && state->image_store->pending() > 0) return true;
  return shell.needs_animation_frame();
}

// ---- Drawing -------------------------------------------------------------------------------------

void MailApp::draw(ui::Painter& painter, const ui::DrawContext& ctx) {
  draw_with_presence(painter, ctx, ui::PermissionContext::permissive());
}

void MailApp::draw_with_presence(ui::Painter& painter, const ui::DrawContext& ctx,
                                 const ui::PermissionContext& presence) {
  refresh_context_snapshot(ctx);
  const ui::Theme& theme = ctx.theme;
  // Drawn bottom to top: the shell, the welcome screen, the forms, menus and confirmations, the
  // status toast and banner, the shortcut sheet, and the invocation confirmation last.
  painter.fill_rect(window, theme.colors.window_bg);
  shell.draw_with_presence(painter, ctx, presence);

  if (welcome_shown()) {
    // The background is filled again so the welcome screen fully covers the shell.
    painter.fill_rect(window, theme.colors.window_bg);
    welcome.draw(painter, ctx);
  }
  if (setup.is_open()) setup.draw(painter, ctx, window);
  if (composer.is_open()) composer.draw(painter, ctx);

  if (context_menu) {
    const MailMessage* message = state->mailbox.find(context_menu->message);
    std::vector<std::string> labels;
    labels.reserve(context_menu->items.size());
    for (std::uint8_t code : context_menu->items) {
      auto action = message_action_from_code(code);
      // An unknown action code still gets an empty label, keeping labels aligned with items by
      // index.
      labels.emplace_back(action ? state->context_menu_label(context_menu->message, *action) : std::string_view{});
    }
    std::optional<std::string_view> subject;
    if (message) subject = message->subject;
    context_menu->draw(painter, ctx, window, subject, labels);
  }
  if (folder_chooser) {
    const MailMessage* only =
        folder_chooser->messages().size() == 1 ? state->mailbox.find(folder_chooser->messages().front()) : nullptr;
    const std::size_t n = folder_chooser->messages().size();
    const std::string subtitle = only ? only->subject : std::to_string(n) + (n == 1 ? " message" : " messages");
    folder_chooser->draw(painter, ctx, window, subtitle);
  }
  if (purge_confirmation) purge_confirmation->draw(painter, ctx, window);
  if (removal_confirmation) removal_confirmation->draw(painter, ctx, window);
  const bool status_shown = state->status && !state->status->empty();
  if (status_shown) draw_status_toast(painter, theme, window, *state->status);
  if (storage_banner) {
    // Above the status toast while one shows.
    ui::Rect above = window;
    // 48 pixels off the bottom leaves room for the toast beneath the banner.
    if (status_shown) above.bottom -= 48;
    ui::toast::paint_transient(painter, theme, above, *storage_banner, ui::toast::Tone::Warning);
  }
  if (shortcut_sheet.is_open()) shortcut_sheet.draw(painter, ctx, window);
  if (invocation_confirmation) invocation_confirmation->draw(painter, ctx, window);
}

// The first overlay open in this order supplies the region; the welcome screen claims the whole
// window.
std::optional<ui::Rect> MailApp::modal_region() const {
  if (invocation_confirmation) return invocation_confirmation->panel(window, context_snapshot.text_scale);
  if (shortcut_sheet.is_open()) return shortcut_sheet.modal_region();
  if (purge_confirmation) return purge_confirmation->geometry(window, context_snapshot.text_scale).panel;
  if (removal_confirmation) return removal_confirmation->panel(window, context_snapshot.text_scale);
  if (composer.is_open()) return composer.modal_region();
  if (setup.is_open()) return setup.panel(window, context_snapshot);
  if (folder_chooser) return folder_chooser->geometry(window, context_snapshot.text_scale).panel;
  if (welcome_shown()) return window;
  return std::nullopt;
}

// Only the welcome screen takes pointer hits, and only while it is shown.
bool MailApp::hit_test(ui::Point p) const { return welcome_shown() && welcome.hit_test(p); }

std::vector<ui::Widget*> MailApp::children_mut() {
  // The welcome screen is the only child the toolkit sees, and only while it is shown.
  if (welcome_shown()) return {&welcome};
  return {};
}

}  // namespace vemo::mail
