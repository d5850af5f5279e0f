// The widget protocol: what the toolkit asks of every widget, and the context records it passes.
//
// Each frame the host calls, on the UI thread and in this order:
//   1. `sync(SyncContext&)` on the root, which forwards to its children as it sees fit;
//   2. when asked (first frame, resize, scale change, `EventContext::request_layout`, or the root's
//      `needs_layout()`): `build_layout` on the root into a fresh LayoutTree, compute the layout at
//      the window size (leaves measured with `measure`), then `apply_layout` with origin (0, 0);
//   3. `draw` when a redraw was requested or an animation frame is wanted, else nothing.
// Input goes to the root's `handle_event`; control identifiers go to `perform_semantic_action`.
// Between frames the host sleeps until input arrives unless some widget `needs_animation_frame`
// (next frame as soon as possible) or `needs_idle_sync` (sync again after a short idle interval).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/layout.hpp"
#include "ui/theme.hpp"

namespace vemo::qdoc {
class Document;
}
namespace vemo::actions {
class ActionRegistry;
}

namespace vemo::ui {

class Painter;
class TextRenderer;

// What the toolkit tells layout and drawing (copyable; widgets may keep a snapshot).
struct UiContext {
  Theme theme = Theme::dark();
  double text_scale = 1.0;    // user text size preference; TextRenderer sizes are multiplied by it
  double scale_factor = 1.0;  // device pixels per logical pixel
  uint64_t layout_revision = 0;  // increases with every layout pass
  double now = 0;             // seconds on the loop clock (the virtual clock in the harness)
  std::optional<Point> pointer;  // the pointer in logical window coordinates while inside the window
};
using LayoutContext = UiContext;
using DrawContext = UiContext;

// Presence-aware drawing: who may see what. The toolkit's default is permissive.
struct PermissionContext {
  bool show_private_content = true;
  static PermissionContext permissive() { return {}; }
};

// Kinds of semantic action (numbers are stable; 3 and 4 are increment/decrement, unused by mail).
enum class SemanticActionKind : uint8_t {
  Activate = 0,
  Focus = 1,
  Toggle = 2,
  Increment = 3,
  Decrement = 4,
  Expand = 5,
  Collapse = 6,
  SetValue = 7,
};

struct SemanticAction {
  SemanticActionKind kind = SemanticActionKind::Activate;
  std::string text;  // SetValue: the new value
  static SemanticAction activate() { return {SemanticActionKind::Activate, {}}; }
  static SemanticAction set_value(std::string v) { return {SemanticActionKind::SetValue, std::move(v)}; }
};
std::string_view semantic_action_name(SemanticActionKind kind);  // "activate", "set-value", ...

// The system clipboard (the harness has its own in-memory one).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string text() = 0;
  virtual void set_text(std::string_view text) = 0;
};

// Services of the host that input handling may use. Implemented by the SDL host and the harness.
class HostServices {
 public:
  virtual ~HostServices() = default;
  virtual Clipboard& clipboard() = 0;
  // Text input (and the IME) is on while a text field has focus; `caret` places the IME window.
  virtual void start_text_input(Rect caret) = 0;
  virtual void stop_text_input() = 0;
  // The same for a field that names itself (`owner`): a stop from a field other than the one that
  // last started text input comes late (that field lost the focus to the other) and is ignored.
  virtual void start_text_input(Rect caret, const void* owner) {
    (void)owner;
    start_text_input(caret);
  }
  virtual void stop_text_input(const void* owner) {
    (void)owner;
    stop_text_input();
  }
  // Whether a text field has text input on (as last settled by the frame driver, which turns it on
  // when any field asked for it while one event or sync pass ran, even if another field that lost
  // the focus in the same pass asked to stop it).
  virtual bool text_input_active() const { return false; }
  virtual void set_cursor(CursorShape shape) = 0;
  virtual void set_window_title(std::string_view title) = 0;
  // Brings the window to the front with the input focus (a later start of the program asked).
  virtual void raise_window() {}
  // The host runs on a virtual clock and wants output that does not depend on how long background
  // work takes (the headless harness, tests): widgets may then wait for such work before drawing.
  virtual bool deterministic() const { return false; }
};

// Passed to `sync` once per frame.
class SyncContext {
 public:
  SyncContext(HostServices& host, qdoc::Document* document, double now) : host_(host), document_(document), now_(now) {}
  qdoc::Document* document() const { return document_; }  // the application's local document, or null
  double now() const { return now_; }
  HostServices& host() { return host_; }
  actions::ActionRegistry* action_registry = nullptr;  // the application's registry (shared)
  void request_redraw() { redraw_ = true; }
  void request_layout() { layout_ = true; redraw_ = true; }
  bool redraw_requested() const { return redraw_; }
  bool layout_requested() const { return layout_; }

 private:
  HostServices& host_;
  qdoc::Document* document_;
  double now_;
  bool redraw_ = false;
  bool layout_ = false;
};

// Passed with every event and semantic action.
class EventContext {
 public:
  EventContext(HostServices& host, const UiContext& ui, qdoc::Document* document)
      : host_(host), ui_(ui), document_(document) {}

  const UiContext& ui() const { return ui_; }
  double scale_factor() const { return ui_.scale_factor; }
  double text_scale() const { return ui_.text_scale; }
  double now() const { return ui_.now; }
  const Theme& theme() const { return ui_.theme; }
  qdoc::Document* document() const { return document_; }
  actions::ActionRegistry* action_registry = nullptr;  // the application's registry (shared)

  // The event was consumed: no other widget should act on it.
  bool handled = false;
  void set_handled() { handled = true; }

  void request_redraw() { redraw_ = true; }
  void request_layout() { layout_ = true; redraw_ = true; }
  bool redraw_requested() const { return redraw_; }
  bool layout_requested() const { return layout_; }

  Clipboard& clipboard() { return host_.clipboard(); }
  std::string clipboard_text() { return host_.clipboard().text(); }
  void set_clipboard_text(std::string_view t) { host_.clipboard().set_text(t); }
  void start_text_input(Rect caret) { host_.start_text_input(caret); }
  void stop_text_input() { host_.stop_text_input(); }
  bool text_input_active() const { return host_.text_input_active(); }
  void set_cursor(CursorShape shape) { host_.set_cursor(shape); }
  HostServices& host() { return host_; }

 private:
  HostServices& host_;
  UiContext ui_;
  qdoc::Document* document_;
  bool redraw_ = false;
  bool layout_ = false;
};

class Widget {
 public:
  Widget() = default;
  virtual ~Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Identity, for logs, the harness and accessibility tools.
  virtual std::string_view type_name() const { return "Widget"; }
  virtual std::string_view widget_id() const { return {}; }

  // Once per frame before layout and drawing. Default: forwards to every child.
  virtual void sync(SyncContext& ctx);

  // Builds this widget's node(s) in `tree` and returns its node. Default: a leaf of automatic size
  // registered in `registry`, so that `measure` gives its size.
  virtual NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry);
  // Reads back the computed layout; `origin` is the parent's top-left corner in window coordinates.
  virtual void apply_layout(const LayoutTree& tree, NodeId node, Point origin);
  // The content size of a leaf (see MeasureFn for `known` and `available`). Default: zero.
  virtual Size measure(Size known, Size available, TextRenderer& text);

  // The widget's own state changed so that layout must run again before the next draw.
  virtual bool needs_layout() const { return false; }
  // The widget wants `draw` at the next frame; `clear_redraw` is called after every draw.
  virtual bool needs_redraw() const { return false; }
  virtual void clear_redraw() {}
  // Wants `sync` called again soon although nothing happens (timers, background results).
  virtual bool needs_idle_sync() const { return false; }
  // Runs an animation: wants the next frame drawn as soon as possible.
  virtual bool needs_animation_frame() const { return false; }

  virtual void draw(Painter& painter, const DrawContext& ctx);
  // Default: draw().
  virtual void draw_with_presence(Painter& painter, const DrawContext& ctx, const PermissionContext& presence);

  // The widget's accessibility subtree. Default: an empty node (role None, no children); containers
  // compose their children's trees themselves.
  virtual AccessNode accessibility() const;

  // Keyboard and pointer input. Set `ctx.handled` when consumed. Default: forwards to the children
  // until one handles it.
  virtual void handle_event(const Event& event, EventContext& ctx);
  // An action addressed to a control by its identifier; true when handled. Default: forwards to
  // the children until one handles it.
  virtual bool perform_semantic_action(std::string_view control_id, const SemanticAction& action, EventContext& ctx);
  // A named widget-specific action (menus, key bindings); true when handled. Default: false.
  virtual bool perform_action(std::string_view name, EventContext& ctx);

  // Input and focus are confined to this rectangle while it is set (modal panels).
  virtual std::optional<Rect> modal_region() const { return std::nullopt; }
  // Whether the point hits this widget (for hover and dispatch). Default: false.
  virtual bool hit_test(Point p) const;
  // Tooltip for the point, empty for none.
  virtual std::string tooltip_at(Point p) const;
  // Pointer shape over the point.
  virtual CursorShape cursor_at(Point p) const { (void)p; return CursorShape::Default; }

  // Children, for forwarding and traversal. Default: none.
  virtual std::vector<Widget*> children_mut() { return {}; }
  void for_each_child(const std::function<void(Widget&)>& f);

  // Probes the headless harness reads for assertions (the application's status line and its
  // selected item). Defaults: none.
  virtual std::optional<std::string> status_text() const { return std::nullopt; }
  virtual std::optional<std::string> selected_control() const { return std::nullopt; }

  // True when this widget or any descendant asks for the frame-loop flag.
  bool tree_needs_animation_frame();
  bool tree_needs_idle_sync();
  bool tree_needs_redraw();
  bool tree_needs_layout();
  void tree_clear_redraw();
};

}  // namespace vemo::ui
