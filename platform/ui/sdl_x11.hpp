// What the SDL host does on X11 beyond SDL's own calls. Kept apart from the host because SDL's
// window-manager header brings Xlib's macros (None, Bool, ...), which clash with the toolkit's names.
// Private to vemo_ui.
#pragma once

struct SDL_Window;

namespace vemo::ui::detail {

// Gives the window a background of its own (colour channels 0–1), so that nothing black shows
// between mapping and the first frame reaching the screen. Does nothing on other window systems.
void set_x11_background(SDL_Window* window, double r, double g, double b);

}  // namespace vemo::ui::detail
