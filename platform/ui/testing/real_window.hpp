// Drives a program's real window for tests: Xvfb on a display of its own (a free number chosen by
// the server, -displayfd), a private session bus, the program started on both, real X input through
// XTest (keys by keysym with modifiers, text typed as key presses, pointer moves, clicks and wheel
// turns, resizes), and what the window shows: its state dump (see ui/sdl_host.hpp: accessibility
// tree, status text, whether text input is on) and screenshots of the window as the X server has it.
// Everything started ends with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vemo::ui::testing {

struct WindowProgram {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set for the program on top of the test's own
};

// One state dump of the window.
struct WindowState {
  long frames = 0;
  std::string status;
  bool text_input = false;
  nlohmann::json tree;

  // Depth-first searches of the accessibility tree; null when nothing matches.
  const nlohmann::json* control(std::string_view control_id) const;
  const nlohmann::json* label(std::string_view label) const;
  bool has_control(std::string_view id) const { return control(id) != nullptr; }
  bool has_label(std::string_view text) const { return label(text) != nullptr; }
  // The value of a control's node, or "" when it has none.
  std::string value(std::string_view control_id) const;
  bool focused(std::string_view control_id) const;
  // The centre of a node's bounds (window coordinates).
  static std::pair<double, double> centre(const nlohmann::json& node);
};

// The window's pixels as 0xRRGGBB values, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool write_png(const std::filesystem::path& path) const;
};

class RealWindow {
 public:
  // Starts the X server, the bus and the program, and waits until the program's window is mapped,
  // has the keyboard focus and has drawn a frame.
  static vemo::Result<std::unique_ptr<RealWindow>> start(const WindowProgram& program,
                                                         std::chrono::seconds limit = std::chrono::seconds(90));
  ~RealWindow();
  RealWindow(const RealWindow&) = delete;
  RealWindow& operator=(const RealWindow&) = delete;

  const std::string& display() const;
  const std::string& bus_address() const;
  pid_t pid() const;

  // A key with modifiers, as on a US keyboard: "s", "?", "A", "Shift+Tab", "Ctrl+f", "Escape",
  // "Enter", "Delete", "Shift+Delete", "F5", "Up", "Space".
  void key(std::string_view combo);
  // ASCII text, each character as the key presses that type it (Shift where needed).
  void type(std::string_view text);
  // Pointer input at window coordinates.
  void move(double x, double y);
  void click(double x, double y, int button = 1);
  void wheel(double x, double y, int notches);  // positive: away from the user (scroll up)
  void resize(int width, int height);

  // Asks the window for its state and waits for the answer.
  vemo::Result<WindowState> state();
  // Asks again and again until `done` holds; the last state, or an error naming what was seen.
  vemo::Result<WindowState> wait_for(const std::function<bool(const WindowState&)>& done,
                                     std::chrono::seconds limit = std::chrono::seconds(60));
  vemo::Result<Screenshot> screenshot();
  // The window as it was the moment it was first seen mapped.
  const std::optional<Screenshot>& first_screenshot() const;
  // The window's WM_CLASS: instance name and class name.
  std::pair<std::string, std::string> window_class();
  // The window's size as the X server has it.
  std::pair<int, int> size();
  // Whether the program still runs.
  bool running();
  // Asks the program to end (SIGTERM, as the session does) and returns its exit status (-1 when it
  // had to be killed).
  int stop(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  explicit RealWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::ui::testing
