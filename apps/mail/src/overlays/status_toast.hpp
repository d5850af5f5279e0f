// The status toast: the status line drawn as a transient toast, with its tone read from the text.
#pragma once

#include <string_view>

#include "ui/geometry.hpp"
#include "ui/theme.hpp"
#include "widgets/toast.hpp"

namespace vemo::ui {
class Painter;
}

namespace vemo::mail {

// First match on the lower-cased text: failure words → error, offline → warning, sync/connecting/
// opening → progress, anything else neutral.
ui::toast::Tone toast_tone(std::string_view text);

// Draws `text` anchored to the window with its tone; returns the toast's rectangle.
ui::Rect draw_status_toast(ui::Painter& painter, const ui::Theme& theme, ui::Rect window, std::string_view text);

}  // namespace vemo::mail
