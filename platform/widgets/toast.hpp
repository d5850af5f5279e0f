// Transient toasts: a short status message in a pill near the bottom of a window, coloured by tone.
#pragma once

#include <string_view>

#include "ui/geometry.hpp"
#include "ui/theme.hpp"

namespace vemo::ui {

class Painter;

namespace toast {

enum class Tone : uint8_t { Neutral, Progress, Warning, Error, Success };

// Draws `text` (elided to fit) in a pill centred horizontally 24 above the bottom of `window`, with
// a tone marker; `opacity` fades it in and out. Returns the pill's rectangle (empty for no text).
Rect paint_transient(Painter& p, const Theme& theme, Rect window, std::string_view text, Tone tone,
                     double opacity = 1.0);

}  // namespace toast
}  // namespace vemo::ui
