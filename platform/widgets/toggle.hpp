// Toggle: an on/off switch with a label to its left. A primary press anywhere on it, Space or
// Enter while focused, or the semantic actions activate and toggle flip it; set-value accepts
// "true"/"false" (also "on"/"off", "1"/"0").
#pragma once

#include <functional>
#include <string>

#include "ui/widget.hpp"

namespace vemo::ui {

class Toggle : public Widget {
 public:
  Toggle(std::string label, std::string control_id, bool on = false);

  Toggle& on_change(std::function<void(bool on, EventContext&)> callback);

  bool on() const { return on_; }
  void set_on(bool on);
  const std::string& label() const { return label_; }
  void set_label(std::string label);
  const std::string& control_id() const { return control_id_; }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled);
  void set_focused(bool focused);
  void set_bounds(Rect bounds) { bounds_ = bounds; }
  Rect bounds() const { return bounds_; }
  // True once after each change by the user.
  bool take_changed();

  // The switch track alone (36 × 20 at text scale 1), drawn in `track`.
  static void paint_switch(Painter& p, const Theme& theme, Rect track, bool on, bool hovered, bool enabled = true);
  static constexpr double kTrackWidth = 36;
  static constexpr double kTrackHeight = 20;

  // Widget operations.
  std::string_view type_name() const override { return "Toggle"; }
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  Size measure(Size known, Size available, TextRenderer& text) override;
  bool needs_redraw() const override { return redraw_; }
  void clear_redraw() override { redraw_ = false; }
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                               EventContext& ctx) override;
  bool hit_test(Point p) const override { return bounds_.contains(p); }
  CursorShape cursor_at(Point p) const override;

 private:
  void change(bool on, EventContext& ctx);

  std::string label_;
  std::string control_id_;
  bool on_ = false;
  bool enabled_ = true;
  bool focused_ = false;
  bool hovered_ = false;
  bool changed_ = false;
  bool redraw_ = true;
  Rect bounds_;
  std::function<void(bool, EventContext&)> on_change_;
};

}  // namespace vemo::ui
