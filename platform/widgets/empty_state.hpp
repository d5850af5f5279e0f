// EmptyState: a centred placeholder for a view with nothing to show — an icon, a title, a body
// text and an optional action button. The button carries the action identifier as its control
// identifier; activating it (press, Enter/Space while focused, or the semantic action) sets
// `take_activated` and calls the callback, if any.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/icon.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {

class EmptyState : public Widget {
 public:
  EmptyState(std::string title, std::string body, std::string action_label = {}, std::string action_id = {});

  // Replaces the texts and the action (none when `action_label` is empty).
  void set_content(std::string title, std::string body, std::string action_label = {}, std::string action_id = {});
  EmptyState& with_icon(IconName icon);
  EmptyState& on_action(std::function<void(EventContext&)> callback);

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }
  const std::string& action_label() const { return action_label_; }
  const std::string& action_id() const { return action_id_; }
  bool has_action() const { return !action_label_.empty(); }

  void set_bounds(Rect bounds) { bounds_ = bounds; }
  Rect bounds() const { return bounds_; }
  // The action button as last drawn (nothing before the first draw or without an action).
  std::optional<Rect> action_rect() const { return action_rect_; }
  bool take_activated();

  // Widget operations.
  std::string_view type_name() const override { return "EmptyState"; }
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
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
  void activate(EventContext& ctx);

  std::string title_;
  std::string body_;
  std::string action_label_;
  std::string action_id_;
  std::optional<IconName> icon_;
  std::function<void(EventContext&)> on_action_;
  Rect bounds_;
  std::optional<Rect> action_rect_;
  bool hovered_ = false;
  bool pressed_ = false;
  bool focused_ = false;
  bool activated_ = false;
  bool redraw_ = true;
};

}  // namespace vemo::ui
