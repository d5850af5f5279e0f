// What the window host gives the application in the benchmarks: an in-memory clipboard and
// nothing else.
#pragma once

#include <string>
#include <string_view>

#include "ui/widget.hpp"

namespace vemo::mail::bench {

class MemoryClipboard : public ui::Clipboard {
 public:
  std::string text() override { return text_; }
  void set_text(std::string_view text) override { text_ = text; }

 private:
  std::string text_;
};

class BenchHost : public ui::HostServices {
 public:
  ui::Clipboard& clipboard() override { return clipboard_; }
  void start_text_input(ui::Rect) override {}
  void stop_text_input() override {}
  void set_cursor(ui::CursorShape) override {}
  void set_window_title(std::string_view) override {}

  MemoryClipboard clipboard_;
};

}  // namespace vemo::mail::bench
