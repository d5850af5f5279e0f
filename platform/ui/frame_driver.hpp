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

// Stands between the widgets and the host's text input. Focus moves as two requests, the new field's
// start and the old field's stop, in whatever order the widgets happen to run and possibly in
// different passes (a field may pass on its request at the next sync). Requests are settled once
// per event and per sync pass: any start wins, and a stop from a field that is not the one that
// last started text input is ignored, so moving the focus never leaves text input off.
class TextInputGate final : public HostServices {
 public:
  explicit TextInputGate(HostServices& host) : host_(host) {}
  Clipboard& clipboard() override { return host_.clipboard(); }
  void start_text_input(Rect caret) override { start_text_input(caret, nullptr); }
  void stop_text_input() override { stop_text_input(nullptr); }
  void start_text_input(Rect caret, const void* owner) override;
  void stop_text_input(const void* owner) override;
  bool text_input_active() const override { return active_; }
  void set_cursor(CursorShape shape) override { host_.set_cursor(shape); }
  void set_window_title(std::string_view title) override { host_.set_window_title(title); }
  void raise_window() override { host_.raise_window(); }
  bool deterministic() const override { return host_.deterministic(); }
  // Passes the requests of the pass that just ended on to the host.
  void settle();

 private:
  HostServices& host_;
  bool active_ = false;
  bool started_ = false;  // a start came in this pass
  bool stopped_ = false;  // a stop that counts came in this pass
  Rect caret_;
  const void* owner_ = nullptr;        // the field that has text input on (null: not known)
  const void* start_owner_ = nullptr;  // the field that started it in this pass
};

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
  bool text_input_active() const { return host_.text_input_active(); }

  void mark_dirty() { redraw_ = true; layout_ = true; }

 private:
  EventContext make_event_context(double now);
  void absorb(const EventContext& ec);
  void run_layout();
  void draw();
  void ensure_surface();

  std::unique_ptr<Widget> root_;
  TextInputGate host_;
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
