// A window host without a window, for tests, benchmarks and the headless harness: the clipboard
// lives in memory, requests to raise the window are counted, and the other requests (text input,
// cursor, title) change nothing.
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
  void start_text_input(Rect) override {}
  void stop_text_input() override {}
  void set_cursor(CursorShape) override {}
  void set_window_title(std::string_view) override {}
  bool deterministic() const override { return true; }
  void raise_window() override { ++raise_requests_; }
  int raise_requests() const { return raise_requests_; }

 private:
  InMemoryClipboard clipboard_;
  int raise_requests_ = 0;
};

}  // namespace vemo::ui
