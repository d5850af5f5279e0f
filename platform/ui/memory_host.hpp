// A window host without a window, for tests, benchmarks and the headless harness: the clipboard
// lives in memory, requests to raise the window are counted, whether text input is on is kept (so
// that a test can type as the window would), and the other requests (cursor, title) change nothing.
#pragma once

#include <string>
#include <string_view>

#include "ui/widget.hpp"

namespace vemo::ui {

class InMemoryClipboard : public Clipboard {
 public:
  std::string text() override { return text_; }
  void set_text(std::string_view text) override { text_ = text; }

 private:
  std::string text_;
};

class MemoryHost : public HostServices {
 public:
  Clipboard& clipboard() override { return clipboard_; }
  void start_text_input(Rect) override { text_input_ = true; }
  void stop_text_input() override { text_input_ = false; }
  bool text_input_active() const override { return text_input_; }
  void set_cursor(CursorShape) override {}
  void set_window_title(std::string_view) override {}
  bool deterministic() const override { return true; }
  void raise_window() override { ++raise_requests_; }
  int raise_requests() const { return raise_requests_; }

 private:
  InMemoryClipboard clipboard_;
  int raise_requests_ = 0;
  bool text_input_ = false;
};

}  // namespace vemo::ui
