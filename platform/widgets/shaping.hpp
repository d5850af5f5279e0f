// The text renderer the widgets shape editable text with between draws (hit tests and caret
// movement happen in event handling, where no painter is at hand). One per process, on the UI
// thread; it uses the same fonts and options as every other renderer, so its layouts draw
// identically through any painter.
#pragma once

#include "ui/text_renderer.hpp"

namespace vemo::ui::detail {

TextRenderer& shaping_renderer(double text_scale);

}  // namespace vemo::ui::detail
