// The SDL adapter: the only part of the toolkit that sees SDL. Opens a resizable window (X11 or
// Wayland, whichever SDL picks), translates SDL input into ui::Event, and runs the frame loop:
//
// Supported: HiDPI (drawable size / window size, or VEMO_UI_SCALE on X11), keys with modifiers
// and repeat, text input and IME composition (pre-edit), pointer motion, primary/secondary/middle
// buttons with click counts, wheel in lines and precise pixels, the clipboard, cursor shapes,
// window focus and pointer leave, the window title, closing through the close predicate.
//
// The loop blocks in SDL_WaitEventTimeout while nothing animates (idle CPU ≈ 0); the default GLib
// main context is iterated on every pass (D-Bus replies), and the wait is capped so that GLib
// sources and background results are looked at at least four times a second.
//
// The first frame is drawn before the window is mapped and shown right after, so the window never
// appears black. For tests that drive the real window (apps/mail/tests/window): with
// VEMO_UI_STATE_DUMP=FILE in the environment, SIGUSR1 makes the window write its state as JSON to
// FILE (replaced as a whole): {"frames": N, "status": "...", "text_input": bool, "tree": {...}}
// with the accessibility tree as the harness dumps it.
// Private to vemo_ui.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/widget.hpp"

namespace vemo::ui::detail {

struct WindowOptions {
  std::string title;
  std::string app_id;  // the window's class (X11 WM_CLASS, Wayland app id): the desktop entry's StartupWMClass
  Size size{1280, 800};  // logical pixels
  double text_scale = 1.0;
  bool resizable = true;
  bool maximized = false;
  bool high_dpi = true;
  std::function<bool()> may_close;  // none: always close
  // Called once per loop pass after the frame (tests use it to drive and observe the window):
  // the window's top-left corner on the screen and its logical size.
  std::function<void(Point screen_origin, Size logical)> after_frame;
};

// Runs until the window closes. Returns 0, or non-zero with `error` set when the window could not
// be opened.
int run_window(std::unique_ptr<Widget> root, qdoc::Document* document, actions::ActionRegistry* registry,
               const WindowOptions& options, std::string& error);

// Asks a running window loop to close (safe from any thread).
void request_window_close();

// Sets the title of the running window (UI thread).
void set_running_window_title(const std::string& title);

}  // namespace vemo::ui::detail
