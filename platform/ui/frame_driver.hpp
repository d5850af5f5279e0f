// The frame logic both hosts share (the SDL window and the headless harness): owns the root
// widget, the layout tree and the drawing surface, and runs sync → layout → draw for one frame.
// Private to vemo_ui.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/text_renderer.hpp"
#include "ui/widget.hpp"

typedef struct _cairo_surface cairo_surface_t;  // NOLINT: cairo's own forward declaration

namespace vemo::ui::detail {

class FrameDriver {
 public:
  FrameDriver(std::unique_ptr<Widget> root, HostServices& host, qdoc::Document* document,
              actions::ActionRegistry* registry);
  ~FrameDriver();
  FrameDriver(const FrameDriver&) = delete;
  FrameDriver& operator=(const FrameDriver&) = delete;

  Widget& root() { return *root_; }
  const UiContext& context() const { return ctx_; }

  // Window size in logical pixels and the device scale; both clamped to sane ranges.
  void resize(Size logical, double scale_factor);
  void set_text_scale(double scale);
  Size logical_size() const { return size_; }
  int device_width() const { return device_w_; }
  int device_height() const { return device_h_; }

  // Runs one frame at `now` (seconds). Returns true when it drew (the surface changed).
  bool frame(double now, bool force_draw = false);
  // The last drawn frame (device pixels, ARGB32); null before the first draw.
  cairo_surface_t* surface() const { return surface_; }

  void dispatch(const Event& event, double now);
  // Returns whether the action was handled.
  bool semantic_action(std::string_view control_id, const SemanticAction& action, double now);

  // Whether the next frame should come without waiting for input.
  bool wants_animation() ;
  bool wants_idle_sync();
  bool redraw_pending() const { return redraw_; }

  void mark_dirty() { redraw_ = true; layout_ = true; }

 private:
  EventContext make_event_context(double now);
  void absorb(const EventContext& ec);
  void run_layout();
  void draw();
  void ensure_surface();

  std::unique_ptr<Widget> root_;
  HostServices& host_;
  qdoc::Document* document_;
  actions::ActionRegistry* registry_;
  UiContext ctx_;
  TextRenderer text_;
  Size size_{1280, 800};
  int device_w_ = 1280;
  int device_h_ = 800;
  cairo_surface_t* surface_ = nullptr;
  bool redraw_ = true;
  bool layout_ = true;
};

}  // namespace vemo::ui::detail
