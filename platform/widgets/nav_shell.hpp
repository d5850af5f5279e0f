// NavShell: the adaptive three-pane navigation shell.
//
// At or above the compact breakpoint the panes stand side by side: sidebar (when open), primary
// list, and the detail reader taking the rest. Below it one pane is shown at a time — the list, or
// the detail while detail is shown — and the sidebar becomes a drawer sliding over it with a scrim.
// Changes animate (the sidebar column and drawer slide, the detail slides in over the list);
// `snap` jumps to the target arrangement at once.
//
// The shell draws a sidebar toggle button in its top-left corner (and, in the compact arrangement
// while detail is shown, a back button beside it) and publishes the toggle's rectangle so that the
// panes keep their headers clear of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/widget.hpp"

namespace vemo::ui {

struct NavShellSettings {
  double sidebar_width = 260;
  double sidebar_width_default = 260;
  bool sidebar_width_user_set = false;  // the width was changed by the user (no resizing yet)
  double primary_width = 340;
  double primary_width_default = 340;
  bool primary_width_user_set = false;
  // The width below which the shell is compact. `compact_breakpoint` may be rescaled by the owner
  // (for example by the text scale); `compact_breakpoint_base` keeps the value as constructed.
  double compact_breakpoint = 860;
  double compact_breakpoint_base = 860;
  bool compact_breakpoint_user_set = false;
  double animation_seconds = 0.18;
};

class NavShell : public Widget {
 public:
  // `detail` may be null (a shell without a reader).
  NavShell(std::unique_ptr<Widget> primary, std::unique_ptr<Widget> detail);
  ~NavShell() override;
  NavShell& with_sidebar(std::unique_ptr<Widget> sidebar);

  NavShellSettings& settings() { return settings_; }
  const NavShellSettings& settings() const { return settings_; }

  Widget* sidebar() const { return sidebar_.get(); }
  Widget* primary() const { return primary_.get(); }
  Widget* detail() const { return detail_.get(); }
  bool has_sidebar() const { return sidebar_ != nullptr; }
  bool has_detail() const { return detail_ != nullptr; }

  // Detail-shown state: in the compact arrangement the detail replaces the list.
  bool show_detail() const { return show_detail_; }
  void set_show_detail(bool show);
  // Sidebar: an explicit choice (open/closed) wins; without one the sidebar follows
  // `sidebar_default_open` in the wide arrangement and is closed in the compact one.
  std::optional<bool> sidebar_choice() const { return sidebar_choice_; }
  void set_sidebar_choice(std::optional<bool> open);
  bool sidebar_default_open() const { return sidebar_default_open_; }
  void set_sidebar_default_open(bool open);
  // The sidebar as it is (or is becoming) visible with the current width.
  bool sidebar_open() const;
  // Width below the breakpoint (as of the last layout).
  bool compact() const;
  double width() const { return bounds_.width(); }
  Rect bounds() const { return bounds_; }

  // Asks for a layout pass before the next draw.
  void mark_needs_layout() { needs_layout_ = true; }
  // Ends every transition: the panes jump to the target arrangement.
  void snap();
  // Ends the sidebar transition only, at open or closed.
  void snap_sidebar(bool open);

  // The sidebar toggle button as placed by the last layout (nothing before the first layout).
  std::optional<Rect> toggle_button_rect() const;
  // The back button (compact arrangement with detail shown only).
  std::optional<Rect> back_button_rect() const;
  // The back button's width at a text scale: its label grows with the text.
  static double back_button_width(double text_scale);
  // Pane rectangles of the last layout (empty when the pane is not shown).
  Rect sidebar_rect() const { return sidebar_rect_; }
  Rect primary_rect() const { return primary_rect_; }
  Rect detail_rect() const { return detail_rect_; }

  // Widget operations.
  std::string_view type_name() const override { return "NavShell"; }
  void sync(SyncContext& ctx) override;
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  bool needs_layout() const override;
  bool needs_redraw() const override;
  void clear_redraw() override;
  bool needs_idle_sync() const override;
  bool needs_animation_frame() const override;
  void draw(Painter& painter, const DrawContext& ctx) override;
  void draw_with_presence(Painter& painter, const DrawContext& ctx, const PermissionContext& presence) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                               EventContext& ctx) override;
  bool hit_test(Point p) const override;
  std::vector<Widget*> children_mut() override;

  static constexpr std::string_view kToggleControlId = "nav.sidebar-toggle";
  static constexpr std::string_view kBackControlId = "nav.back";

 private:
  struct Target {
    double sidebar = 0;  // 0 closed … 1 open
    double detail = 0;   // 0 list … 1 detail (compact arrangement only)
  };
  Target target() const;
  bool compact_at(double width) const;
  // Advances the transitions to `now`; true when anything moved.
  bool tick(double now);
  void place_panes();
  void toggle_sidebar();
  void go_back();
  bool animating() const;
  // The panes in drawing order with their rectangles (only the visible ones).
  std::vector<std::pair<Widget*, Rect>> visible_panes() const;
  Widget* pane_at(Point p) const;
  double drawer_width() const;

  NavShellSettings settings_;
  std::unique_ptr<Widget> sidebar_;
  std::unique_ptr<Widget> primary_;
  std::unique_ptr<Widget> detail_;
  bool show_detail_ = false;
  std::optional<bool> sidebar_choice_;
  bool sidebar_default_open_ = true;
  bool needs_layout_ = true;
  bool needs_redraw_ = true;
  bool laid_out_ = false;
  std::optional<bool> last_compact_;

  // Transition values and the clock they were last advanced at.
  double sidebar_t_ = 0;
  double detail_t_ = 0;
  std::optional<double> last_tick_;

  UiContext ui_;  // the context of the last build_layout, used to lay the panes out
  Rect bounds_;
  Rect sidebar_rect_;
  Rect primary_rect_;
  Rect detail_rect_;
  Widget* pointer_owner_ = nullptr;  // the pane that took the last press, until release
  bool toggle_hovered_ = false;
  bool back_hovered_ = false;
};

}  // namespace vemo::ui
