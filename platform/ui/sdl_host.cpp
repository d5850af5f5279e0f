// The SDL adapter (see sdl_host.hpp for the supported features).
#include "sdl_host.hpp"

#include <SDL.h>
#include <cairo.h>
#include <dlfcn.h>
#include <link.h>
#include <glib.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "frame_driver.hpp"
#include "sdl_x11.hpp"
#include "ui/access.hpp"

namespace vemo::ui::detail {

namespace {

// Timeouts for the wait at the end of each loop pass: the frame interval while animating or
// redrawing, the idle-sync interval, and the longest wait when nothing is pending.
constexpr Uint32 kFrameMs = 16;
constexpr Uint32 kIdleSyncMs = 50;
constexpr Uint32 kIdleMs = 250;

// Set only while `run_window`'s window exists, so that `set_running_window_title` can reach it;
// null otherwise.
SDL_Window* g_window = nullptr;

Modifiers mods_from(Uint16 m) {
  Modifiers out;
  out.shift = (m & KMOD_SHIFT) != 0;
  out.control = (m & KMOD_CTRL) != 0;
  out.alt = (m & KMOD_ALT) != 0;
  out.command = (m & KMOD_GUI) != 0;
  return out;
}

// Named keys are checked first. Printable ASCII keycodes 33..126 become a lowercase character, so
// Shift+A yields "a"; space (32) has already matched `Key::Space`. `character` is written only
// when the result is `Key::Character`.
Key key_from(SDL_Keycode k, SDL_Scancode scancode, std::string& character) {
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return Key::Enter;
    case SDLK_TAB: return Key::Tab;
    case SDLK_SPACE: return Key::Space;
    case SDLK_UP: return Key::Up;
    case SDLK_DOWN: return Key::Down;
    case SDLK_LEFT: return Key::Left;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_F1: return Key::F1;
    case SDLK_F2: return Key::F2;
    case SDLK_F3: return Key::F3;
    case SDLK_F4: return Key::F4;
    case SDLK_F5: return Key::F5;
    case SDLK_F6: return Key::F6;
    case SDLK_F7: return Key::F7;
    case SDLK_F8: return Key::F8;
    case SDLK_F9: return Key::F9;
    case SDLK_F10: return Key::F10;
    case SDLK_F11: return Key::F11;
    case SDLK_F12: return Key::F12;
    default: break;
  }
  if (k > 32 && k < 127) {
    character = std::string(1, static_cast<char>(std::tolower(static_cast<int>(k))));
    return Key::Character;
  }
  // A layout whose characters are not Latin (Cyrillic, Greek, ...): shortcuts still need a
  // character, so the key stands for what it has on a US keyboard (SDL names scan codes that way).
  if (k >= 127 && (k & SDLK_SCANCODE_MASK) == 0) {
    const char* name = SDL_GetScancodeName(scancode);
    // Only a one-character printable scan-code name is used. For example, "A" becomes "a", while
    // longer names such as "Return" give `Key::Unknown`.
    if (name && name[0] > 32 && name[0] < 127 && name[1] == 0) {
      character = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))));
      return Key::Character;
    }
  }
  return Key::Unknown;
}

// Buttons other than these three map to None, and the event handler drops them.
PointerButton button_from(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return PointerButton::Primary;
    case SDL_BUTTON_RIGHT: return PointerButton::Secondary;
    case SDL_BUTTON_MIDDLE: return PointerButton::Middle;
    default: return PointerButton::None;
  }
}

class SdlClipboard : public Clipboard {
 public:
  std::string text() override {
    // The text SDL returns is allocated by SDL and must be released with `SDL_free`. The null
    // check keeps a failed call from building a string out of null.
    char* t = SDL_GetClipboardText();
    std::string out = t ? t : "";
    SDL_free(t);
    return out;
  }
  void set_text(std::string_view t) override { SDL_SetClipboardText(std::string(t).c_str()); }
};

class SdlHost : public HostServices {
 public:
  explicit SdlHost(SDL_Window* w) : window_(w) {}
  ~SdlHost() override {
    for (SDL_Cursor* c : cursors_)
      if (c) SDL_FreeCursor(c);
  }
  Clipboard& clipboard() override { return clipboard_; }
  void start_text_input(Rect caret) override {
    // The caret, given in logical pixels, is converted to window coordinates and kept at least 1×1
    // so the input method has a position to place its UI.
    SDL_Rect r{static_cast<int>(caret.left * window_scale), static_cast<int>(caret.top * window_scale),
               std::max(1, static_cast<int>(caret.width() * window_scale)),
               std::max(1, static_cast<int>(caret.height() * window_scale))};
    SDL_SetTextInputRect(&r);
    if (!SDL_IsTextInputActive()) SDL_StartTextInput();
  }
  void stop_text_input() override {
    if (SDL_IsTextInputActive()) SDL_StopTextInput();
  }
  void set_cursor(CursorShape shape) override {
    auto i = static_cast<size_t>(shape);
    // Shapes outside the eight cached slots are ignored. `kMap` is indexed by the shape's value.
    if (i >= cursors_.size()) return;
    if (!cursors_[i]) {
      static constexpr SDL_SystemCursor kMap[] = {SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_HAND,
                                                  SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZEALL,
                                                  SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENS,
                                                  SDL_SYSTEM_CURSOR_NO,       SDL_SYSTEM_CURSOR_WAIT};
      // Cursors are created on first use and cached until the host is destroyed. If creation fails
      // the slot stays null and creation is tried again on the next request.
      cursors_[i] = SDL_CreateSystemCursor(kMap[i]);
    }
    // `SDL_SetCursor` is called only when the shape differs from the one last set.
    if (cursors_[i] && current_ != i) {
      SDL_SetCursor(cursors_[i]);
      current_ = i;
    }
  }
  void set_window_title(std::string_view title) override { SDL_SetWindowTitle(window_, std::string(title).c_str()); }
  void raise_window() override {
    // Restores a minimised window first, so that raising it brings it into view.
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(window_);
    SDL_RaiseWindow(window_);
  }

  double window_scale = 1.0;  // window coordinates per logical pixel (X11 with VEMO_UI_SCALE)

 private:
  SDL_Window* window_;
  SdlClipboard clipboard_;
  std::array<SDL_Cursor*, 8> cursors_{};
  size_t current_ = 0;
};

double env_scale() {
  // The first variable that parses to a finite value in 1..4 wins. For example, VEMO_UI_SCALE=abc
  // falls through to GDK_SCALE, GDK_SCALE=2 gives 2, and 0.5 is rejected, which leaves 1.0.
  for (const char* name : {"VEMO_UI_SCALE", "GDK_SCALE"}) {
    if (const char* v = std::getenv(name)) {
      char* end = nullptr;
      double s = std::strtod(v, &end);
      if (end != v && std::isfinite(s) && s >= 1 && s <= 4) return s;
    }
  }
  return 1.0;
}

struct Sizes {
  Size logical;
  double scale;
};

Sizes query_sizes(SDL_Window* w, SDL_Renderer* r, double window_scale) {
  int ww = 1, wh = 1, ow = 1, oh = 1;
  SDL_GetWindowSize(w, &ww, &wh);
  // If the renderer's output size can't be read, the window size stands in for it, so the scale
  // becomes `window_scale`.
  if (SDL_GetRendererOutputSize(r, &ow, &oh) != 0) {
    ow = ww;
    oh = wh;
  }
  Size logical{std::max(1.0, ww / window_scale), std::max(1.0, wh / window_scale)};
  // For example, on X11 with window_scale 2, a 1600×1200 window with 1600 output pixels gives a
  // logical size of 800×600 and scale 2. With window_scale 1, an 800-wide window with 1600 output
  // pixels also gives scale 2.
  double scale = static_cast<double>(ow) / logical.width;
  return {logical, scale > 0 ? scale : 1.0};
}

// SDL and the GL driver load the window-system client libraries at run time and unload them at
// shutdown; their process-lifetime allocations then show up in leak reports without a module name.
// Marking everything loaded as never-unloaded keeps the reports attributable (and costs nothing:
// the process ends soon after the window).
void pin_loaded_libraries() {
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void*) -> int {
        // RTLD_NOLOAD opens nothing new; it only adds the NODELETE mark to a library that is
        // already loaded. The main program's empty name is skipped, and returning 0 continues the
        // iteration.
        if (info->dlpi_name && info->dlpi_name[0]) (void)dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}

// The signal handler only sets this flag; the dump itself is written from the main loop.
volatile sig_atomic_t g_dump_requested = 0;

void on_dump_signal(int) { g_dump_requested = 1; }

// The state dump of a window driven by a test (see sdl_host.hpp), written to a temporary file and
// renamed so that a reader never sees half of it.
void write_state_dump(const std::string& path, FrameDriver& driver, long frames) {
  // The JSON is built completely in memory before anything touches the file.
  std::string out = "{\"frames\": " + std::to_string(frames);
  out += ", \"status\": " + json_string(driver.root().status_text().value_or(""));
  out += ", \"text_input\": " + std::string(driver.text_input_active() ? "true" : "false");
  out += ", \"tree\": " + driver.root().accessibility().to_json() + "}\n";
  const std::string temporary = path + ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out;
    // If the write fails, the `.part` file is left in place and not renamed. A rename error is
    // ignored through `ec`.
    if (!file) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
}

}  // namespace

void request_window_close() {
  SDL_Event e{};
  e.type = SDL_QUIT;
  // Closing goes through a queued SDL_QUIT, so the loop's `may_close` check applies to it as well.
  SDL_PushEvent(&e);
}

void set_running_window_title(const std::string& title) {
  if (g_window) SDL_SetWindowTitle(g_window, title.c_str());
}

int run_window(std::unique_ptr<Widget> root, qdoc::Document* document, actions::ActionRegistry* registry,
               const WindowOptions& options, std::string& error) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  // The window's class is what the desktop shell matches with the launcher's desktop entry.
  if (!options.app_id.empty()) {
    // Overwrite is 0, so a class already set in the environment takes precedence.
    setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 0);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 0);
  }
  const char* dump_path = std::getenv("VEMO_UI_STATE_DUMP");
  // The handler is installed only when a dump path is set; otherwise SIGUSR1 keeps its default
  // action.
  if (dump_path && *dump_path) signal(SIGUSR1, on_dump_signal);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    error = std::string("Couldn’t open a window: ") + SDL_GetError();
    return 1;
  }
  const bool wayland = std::string_view(SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "") == "wayland";
  // The scale from the environment is used only with high DPI and off Wayland. Otherwise window
  // and logical coordinates are equal, and `query_sizes` takes the scale from the renderer's
  // output size.
  double window_scale = (options.high_dpi && !wayland) ? env_scale() : 1.0;
  // The window starts hidden so that the first frame can be drawn before it is shown.
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (options.maximized) flags |= SDL_WINDOW_MAXIMIZED;
  if (options.high_dpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
  // The size is clamped in logical pixels and then converted to window coordinates. For example,
  // width 100 becomes 200, and at scale 1.5 that is 300.
  int w = static_cast<int>(std::lround(std::clamp(options.size.width, 200.0, 8192.0) * window_scale));
  int h = static_cast<int>(std::lround(std::clamp(options.size.height, 150.0, 8192.0) * window_scale));
  SDL_Window* window =
      SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!window) {
    error = std::string("Couldn’t open a window: ") + SDL_GetError();
    SDL_Quit();
    return 1;
  }
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
  // If the default renderer can't be created, the software renderer is tried.
  if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (!renderer) {
    error = std::string("Couldn’t draw into the window: ") + SDL_GetError();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 1;
  }
  SDL_SetWindowMinimumSize(window, static_cast<int>(320 * window_scale), static_cast<int>(240 * window_scale));
  g_window = window;
  SDL_StopTextInput();  // on only while a text field has focus

  int exit_code = 0;
  {
    // The inner scope destroys the driver, the host and the texture before the renderer and window
    // they use.
    SdlHost host(window);
    host.window_scale = window_scale;
    FrameDriver driver(std::move(root), host, document, registry);
    driver.set_text_scale(options.text_scale);
    SDL_Texture* texture = nullptr;
    int tex_w = 0, tex_h = 0;

    auto refresh_sizes = [&] {
      Sizes s = query_sizes(window, renderer, window_scale);
      driver.resize(s.logical, s.scale);
    };
    refresh_sizes();

    const Uint64 start = SDL_GetTicks64();
    // Seconds elapsed since the loop started; the driver's frames and events are timed with this.
    auto now = [&] { return static_cast<double>(SDL_GetTicks64() - start) / 1000.0; };
    bool running = true;
    bool present = true;
    Uint64 last_frame = 0;
    long frames = 0;

    // Runs one frame and puts what it drew into the texture; true when it drew.
    auto draw_frame = [&] {
      if (!driver.frame(now())) return false;
      ++frames;
      cairo_surface_t* s = driver.surface();
      int dw = driver.device_width(), dh = driver.device_height();
      // The texture is recreated whenever the device size changes, for example after a resize from
      // 800×600 to 1000×600. SDL's ARGB8888 is the same packed 32-bit layout as cairo's ARGB32.
      if (!texture || tex_w != dw || tex_h != dh) {
        if (texture) SDL_DestroyTexture(texture);
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, dw, dh);
        tex_w = dw;
        tex_h = dh;
      }
      if (texture && s) {
        SDL_UpdateTexture(texture, nullptr, cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
        present = true;
      }
      return true;
    };
    auto present_frame = [&] {
      // The texture is shown only after a new frame or an expose has set `present`.
      if (!present || !texture) return;
      SDL_RenderClear(renderer);
      SDL_RenderCopy(renderer, texture, nullptr, nullptr);
      SDL_RenderPresent(renderer);
      present = false;
    };

    // The first frame is ready before the window maps and is shown as soon as it has (SDL waits
    // for the map), so the window never shows an empty, black surface.
    if (draw_frame()) last_frame = SDL_GetTicks64();
    const Color bg = driver.context().theme.colors.window_bg;
    set_x11_background(window, bg.r, bg.g, bg.b);
    SDL_ShowWindow(window);
    present = true;
    present_frame();

    // Window coordinates are divided by the window scale. For example, x 300 at scale 1.5 becomes
    // logical 200.
    auto logical_point = [&](int x, int y) { return Point{x / window_scale, y / window_scale}; };

    auto handle = [&](const SDL_Event& e) {
      double sf = driver.context().scale_factor;
      switch (e.type) {
        case SDL_QUIT:
          // Both SDL_QUIT and a window close consult `may_close`; if it answers false, the window
          // stays open.
          if (!options.may_close || options.may_close()) running = false;
          break;
        case SDL_WINDOWEVENT:
          switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
              if (!options.may_close || options.may_close()) running = false;
              break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_RESIZED:
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
              refresh_sizes();
              break;
            case SDL_WINDOWEVENT_EXPOSED: present = true; break;
            case SDL_WINDOWEVENT_FOCUS_GAINED: {
              Event ev;
              ev.kind = EventKind::FocusGained;
              driver.dispatch(ev, now());
              break;
            }
            case SDL_WINDOWEVENT_FOCUS_LOST: {
              Event ev;
              ev.kind = EventKind::FocusLost;
              driver.dispatch(ev, now());
              break;
            }
            case SDL_WINDOWEVENT_LEAVE: {
              Event ev;
              ev.kind = EventKind::PointerLeave;
              driver.dispatch(ev, now());
              break;
            }
            default: break;
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
          std::string ch;
          Key k = key_from(e.key.keysym.sym, e.key.keysym.scancode, ch);
          Modifiers m = mods_from(e.key.keysym.mod);
          if (e.type == SDL_KEYDOWN) {
            driver.dispatch(Event::key_press(k, m, e.key.repeat != 0, ch), now());
            // No typed text comes for Control/Command chords; give widgets the character anyway.
            if (k == Key::Character && m.command_or_control()) driver.dispatch(Event::text_input(ch, m), now());
          } else {
            driver.dispatch(Event::key_release(k, m, ch), now());
          }
          break;
        }
        case SDL_TEXTINPUT: {
          Modifiers m = mods_from(static_cast<Uint16>(SDL_GetModState()));
          // The modifiers are read when the event is handled, not when the key was pressed.
          if (m.command_or_control()) break;  // already sent with the key
          driver.dispatch(Event::text_input(e.text.text, m), now());
          break;
        }
        case SDL_TEXTEDITING:
          // A negative composition start is clamped to 0.
          driver.dispatch(Event::composition(e.edit.text, std::max(0, e.edit.start)), now());
          break;
        case SDL_MOUSEMOTION:
          driver.dispatch(Event::pointer_move(logical_point(e.motion.x, e.motion.y), sf), now());
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
          PointerButton b = button_from(e.button.button);
          if (b == PointerButton::None) break;
          Modifiers m = mods_from(static_cast<Uint16>(SDL_GetModState()));
          Point p = logical_point(e.button.x, e.button.y);
          if (e.type == SDL_MOUSEBUTTONDOWN) driver.dispatch(Event::pointer_press(p, b, m, e.button.clicks, sf), now());
          else driver.dispatch(Event::pointer_release(p, b, m, sf), now());
          break;
        }
        case SDL_MOUSEWHEEL: {
          // Flipped wheel directions are negated. Pixels are the wheel lines multiplied by
          // `kWheelLinePixels`.
          double sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
          Point lines{e.wheel.preciseX * sign, e.wheel.preciseY * sign};
          Point pixels{lines.x * kWheelLinePixels, lines.y * kWheelLinePixels};
          Modifiers m = mods_from(static_cast<Uint16>(SDL_GetModState()));
          driver.dispatch(Event::wheel(logical_point(e.wheel.mouseX, e.wheel.mouseY), lines, pixels, m, sf), now());
          break;
        }
        default: break;
      }
    };

    while (running) {
      // GLib sources of the default context (D-Bus replies) run on this thread.
      for (int i = 0; i < 32 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      SDL_Event e;
      while (running && SDL_PollEvent(&e)) handle(e);
      if (!running) break;

      bool drew = draw_frame();
      present_frame();
      // The flag is checked once per loop pass, so a signal is answered after that pass's events
      // and frame.
      if (g_dump_requested) {
        g_dump_requested = 0;
        if (dump_path && *dump_path) write_state_dump(dump_path, driver, frames);
      }
      if (options.after_frame) {
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(window, &wx, &wy);
        options.after_frame({static_cast<double>(wx), static_cast<double>(wy)}, driver.logical_size());
      }

      // Wait: the next animation frame, a short idle-sync interval, or input (capped).
      if (drew) last_frame = SDL_GetTicks64();
      Uint32 timeout = kIdleMs;
      // For example, while animating, a wait 10 ms after the last frame lasts 6 ms, and one 20 ms
      // after lasts 0. Otherwise the wait is 50 ms when the driver wants an idle sync, or else 250
      // ms. The cap keeps GLib sources, which run only between waits, polled at least four times a
      // second.
      if (driver.wants_animation() || driver.redraw_pending()) {
        Uint64 elapsed = SDL_GetTicks64() - last_frame;
        timeout = elapsed >= kFrameMs ? 0 : static_cast<Uint32>(kFrameMs - elapsed);
      } else if (driver.wants_idle_sync()) {
        timeout = kIdleSyncMs;
      }
      // With no time left until the next frame, the loop goes straight to events and drawing.
      if (timeout == 0) continue;
      // Only the event that ended the wait is handled here; the rest are drained on the next pass.
      if (SDL_WaitEventTimeout(&e, static_cast<int>(timeout))) handle(e);
    }
    if (texture) SDL_DestroyTexture(texture);
    exit_code = 0;
  }
  g_window = nullptr;
  // Libraries are pinned before SDL is shut down, since SDL unloads the window-system libraries at
  // shutdown.
  pin_loaded_libraries();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return exit_code;
}

}  // namespace vemo::ui::detail
