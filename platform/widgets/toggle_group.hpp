// ToggleGroup: a segmented control — a row of mutually exclusive options, exactly one selected.
// Each option has its own control identifier (activate selects it); the group's identifier takes
// set-value with an option's label or index. Left/Right move the selection while focused.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/widget.hpp"

namespace vemo::ui {

struct ToggleOption {
  std::string label;
  std::string control_id;
};

class ToggleGroup : public Widget {
 public:
  ToggleGroup(std::string label, std::string control_id, std::vector<ToggleOption> options, std::size_t selected = 0);

  ToggleGroup& on_change(std::function<void(std::size_t index, EventContext&)> callback);

  std::size_t selected() const { return selected_; }
  void set_selected(std::size_t index);  // out of range: ignored
  const std::vector<ToggleOption>& options() const { return options_; }
  const std::string& control_id() const { return control_id_; }
  void set_focused(bool focused);
  void set_bounds(Rect bounds) { bounds_ = bounds; }
  Rect bounds() const { return bounds_; }
  // The rectangle of option `index` in the current bounds (equal widths).
  Rect option_rect(std::size_t index) const;
  // True once after each change by the user.
  bool take_changed();

  // Draws a segmented control with these labels in `r` without a widget.
  static void paint(Painter& p, const Theme& theme, Rect r, const std::vector<std::string>& labels,
                    std::size_t selected, std::optional<std::size_t> hovered = std::nullopt, bool focused = false);

  // Widget operations.
  std::string_view type_name() const override { return "ToggleGroup"; }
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
  void select(std::size_t index, EventContext& ctx);

  std::string label_;
  std::string control_id_;
  std::vector<ToggleOption> options_;
  std::size_t selected_ = 0;
  std::optional<std::size_t> hovered_;
  bool focused_ = false;
  bool changed_ = false;
  bool redraw_ = true;
  Rect bounds_;
  std::function<void(std::size_t, EventContext&)> on_change_;
};

}  // namespace vemo::ui
