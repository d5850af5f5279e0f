// Button: a push button with a label and an optional icon, activated by a primary press released
// over it, by Enter or Space while it has focus, or by the semantic actions activate and toggle
// addressed to its control identifier.
//
// `Button::paint` draws the same button without a widget, for owners that place controls by hand.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/icon.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {

enum class ButtonKind : uint8_t { Primary, Secondary, Ghost, Destructive };

struct ButtonLook {
  ButtonKind kind = ButtonKind::Secondary;
  bool hovered = false;
  bool pressed = false;
  bool focused = false;
  bool enabled = true;
  double text_size = 0;  // 0: the theme's control size
  std::optional<IconName> icon;
};

class Button : public Widget {
 public:
  Button(std::string label, std::string control_id, ButtonKind kind = ButtonKind::Secondary);

  Button& with_icon(IconName icon);
  Button& with_tooltip(std::string tooltip);
  // Called on every activation.
  Button& on_activate(std::function<void(EventContext&)> callback);

  const std::string& label() const { return label_; }
  void set_label(std::string label);
  const std::string& control_id() const { return control_id_; }
  ButtonKind kind() const { return look_.kind; }
  void set_kind(ButtonKind kind);
  bool enabled() const { return look_.enabled; }
  void set_enabled(bool enabled);
  bool focused() const { return look_.focused; }
  void set_focused(bool focused);
  void set_bounds(Rect bounds) { bounds_ = bounds; }
  Rect bounds() const { return bounds_; }
  // True once after each activation (for owners that poll instead of using a callback).
  bool take_activated();

  // The natural size of a button with this label (padding included).
  static Size natural_size(TextRenderer& text, const Theme& theme, std::string_view label,
                           bool with_icon = false, double text_size = 0);
  static void paint(Painter& p, const Theme& theme, Rect r, std::string_view label, const ButtonLook& look);

  // Widget operations.
  std::string_view type_name() const override { return "Button"; }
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
  std::string tooltip_at(Point p) const override;
  CursorShape cursor_at(Point p) const override;

 private:
  void activate(EventContext& ctx);

  std::string label_;
  std::string control_id_;
  std::string tooltip_;
  ButtonLook look_;
  std::function<void(EventContext&)> on_activate_;
  Rect bounds_;
  bool activated_ = false;
  bool redraw_ = true;
};

}  // namespace vemo::ui
