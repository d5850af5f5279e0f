// ModalFrame: a centred floating panel over a dimmed window, with a title, an optional subtitle,
// an optional close button and a content area that owners fill (or a child widget placed there).
//
// Typical use by an owner that draws its own content:
//   ModalFrame frame("Keyboard shortcuts");
//   frame.set_subtitle(...); frame.layout(window, 548, content_height, 700);
//   frame.paint_backdrop(painter, theme);   // scrim, shadow, panel, title, subtitle, close button
//   … draw into frame.content_rect() …
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/widget.hpp"

namespace vemo::ui {

class ModalFrame : public Widget {
 public:
  explicit ModalFrame(std::string title, std::string close_control_id = {});

  ModalFrame& with_subtitle(std::string subtitle);
  ModalFrame& with_content(std::unique_ptr<Widget> content);
  // Called when the frame asks to be closed (close button, Escape, press on the scrim).
  ModalFrame& on_close(std::function<void(EventContext&)> callback);

  const std::string& title() const { return title_; }
  void set_title(std::string title) { title_ = std::move(title); }
  const std::string& subtitle() const { return subtitle_; }
  void set_subtitle(std::string subtitle) { subtitle_ = std::move(subtitle); }
  Widget* content() const { return content_.get(); }

  // Places the panel centred in `window`: `width` wide (at most the window minus 2 × 24), tall
  // enough for the header and `content_height` but at most `max_height` and the window minus
  // 2 × 24. The header height depends on the subtitle and `text_scale`.
  void layout(Rect window, double width, double content_height, double max_height = 700, double text_scale = 1.0);
  Rect window_rect() const { return window_; }
  Rect frame_rect() const { return frame_; }
  Rect header_rect() const;
  Rect content_rect() const { return content_rect_; }
  std::optional<Rect> close_button_rect() const;
  double header_height() const { return header_height_; }

  // Scrim over the window, the panel's shadow and body, the header texts and the close button.
  void paint_backdrop(Painter& p, const Theme& theme);
  // True once after the frame asked to be closed.
  bool take_close_requested();

  // Widget operations: the frame fills its parent and lays itself out in it.
  std::string_view type_name() const override { return "ModalFrame"; }
  void sync(SyncContext& ctx) override;
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  bool needs_redraw() const override { return redraw_; }
  void clear_redraw() override { redraw_ = false; }
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                               EventContext& ctx) override;
  std::optional<Rect> modal_region() const override;
  bool hit_test(Point p) const override { return window_.contains(p); }
  std::vector<Widget*> children_mut() override;

  // Preferred size used when the frame lays itself out as a widget.
  double preferred_width = 480;
  double preferred_content_height = 240;
  double max_height = 700;

 private:
  void request_close(EventContext& ctx);

  std::string title_;
  std::string subtitle_;
  std::string close_control_id_;
  std::unique_ptr<Widget> content_;
  std::function<void(EventContext&)> on_close_;
  Rect window_;
  Rect frame_;
  Rect content_rect_;
  double header_height_ = 0;
  double text_scale_ = 1.0;
  bool close_requested_ = false;
  bool close_hovered_ = false;
  bool redraw_ = true;
};

}  // namespace vemo::ui
