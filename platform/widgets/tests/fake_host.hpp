// A host for widget tests: an in-memory clipboard and a record of text-input requests.
#pragma once

#include <string>

#include "ui/widget.hpp"

namespace vemo::ui::testing {

class FakeHost : public HostServices, public Clipboard {
 public:
  Clipboard& clipboard() override { return *this; }
  void start_text_input(Rect) override { text_input_on = true; }
  void stop_text_input() override { text_input_on = false; }
  void set_cursor(CursorShape) override {}
  void set_window_title(std::string_view) override {}
  std::string text() override { return clip; }
  void set_text(std::string_view t) override { clip = std::string(t); }

  std::string clip;
  bool text_input_on = false;
};

}  // namespace vemo::ui::testing
