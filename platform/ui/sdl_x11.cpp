// X11 calls of the SDL host (see sdl_x11.hpp). libX11 is the one SDL loaded: nothing is linked
// for it, and without X11 nothing happens.
#include "sdl_x11.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>

namespace vemo::ui::detail {

void set_x11_background(SDL_Window* window, double r, double g, double b) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!x11) return;
  using SetBackground = int (*)(Display*, Window, unsigned long);
  if (auto set = reinterpret_cast<SetBackground>(dlsym(x11, "XSetWindowBackground"))) {
    const auto channel = [](double v) { return static_cast<unsigned long>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    set(info.info.x11.display, info.info.x11.window, (channel(r) << 16) | (channel(g) << 8) | channel(b));
  }
  dlclose(x11);
#else
  (void)window;
  (void)r;
  (void)g;
  (void)b;
#endif
}

}  // namespace vemo::ui::detail
