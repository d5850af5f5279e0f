// A small root widget for the toolkit's own tests, the window test and the benchmark: a title, a
// one-line text field, a button, a toggle and a list of rows, laid out with the flex engine and
// reachable through control identifiers ("probe:field", "probe:save", "probe:toggle",
// "probe:row:N").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/widget.hpp"

namespace vemo::ui::testing {

struct ProbeState {
  std::string field_text;
  std::string composition;
  bool field_focused = false;
  bool toggle_on = false;
  int selected_row = -1;
  std::string status;
  int frames_drawn = 0;
  int events_seen = 0;
  bool animating = false;
  double anim_start = 0;
  double anim_progress = 0;
};

class ProbeWidget : public Widget {
 public:
  explicit ProbeWidget(std::shared_ptr<ProbeState> state, int rows = 5);

  std::string_view type_name() const override { return "ProbeWidget"; }
  void sync(SyncContext& ctx) override;
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  bool needs_animation_frame() const override { return state_->animating; }
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const SemanticAction& action, EventContext& ctx) override;
  std::optional<std::string> status_text() const override {
    return state_->status.empty() ? std::nullopt : std::optional<std::string>(state_->status);
  }

  const std::shared_ptr<ProbeState>& state() const { return state_; }

 private:
  void focus_field(bool on, EventContext& ctx);
  void activate_save();
  std::shared_ptr<ProbeState> state_;
  int rows_;
  NodeId header_{}, field_{}, save_{}, toggle_{}, list_{};
  Rect bounds_, header_rect_, field_rect_, save_rect_, toggle_rect_, list_rect_;
  double row_height_ = 64;
};

}  // namespace vemo::ui::testing
