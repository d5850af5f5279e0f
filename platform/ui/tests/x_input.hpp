// Real input on an X server through XTest (for the window test). Kept apart from the toolkit's
// headers because Xlib's macros (None, Bool, ...) clash with them.
#pragma once

#include <string>

namespace vemo::ui::testing {

class XInput {
 public:
  explicit XInput(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const;
  void click(int x, int y);
  // Types lower-case ASCII letters and digits.
  void type(const std::string& text);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vemo::ui::testing
