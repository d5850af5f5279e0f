#include "x_input.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace vemo::ui::testing {

// XTest from the runtime library (libXtst6); its headers are not needed for three calls.
struct XInput::Impl {
  using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
  using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);
  using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
  Display* dpy = nullptr;
  void* lib = nullptr;
  FakeKey key = nullptr;
  FakeButton button = nullptr;
  FakeMotion motion = nullptr;
};

XInput::XInput(const std::string& display) : impl_(new Impl) {
  impl_->dpy = XOpenDisplay(display.c_str());
  impl_->lib = dlopen("libXtst.so.6", RTLD_NOW);
  if (impl_->lib) {
    impl_->key = reinterpret_cast<Impl::FakeKey>(dlsym(impl_->lib, "XTestFakeKeyEvent"));
    impl_->button = reinterpret_cast<Impl::FakeButton>(dlsym(impl_->lib, "XTestFakeButtonEvent"));
    impl_->motion = reinterpret_cast<Impl::FakeMotion>(dlsym(impl_->lib, "XTestFakeMotionEvent"));
  }
}

XInput::~XInput() {
  if (impl_->dpy) XCloseDisplay(impl_->dpy);
  // libXtst stays loaded: unloading it would hide its allocations' origin from leak reports.
  delete impl_;
}

bool XInput::ok() const { return impl_->dpy && impl_->key && impl_->button && impl_->motion; }

void XInput::click(int x, int y) {
  if (!ok()) return;
  impl_->motion(impl_->dpy, -1, x, y, 0);
  XFlush(impl_->dpy);
  // Without a window manager nobody gives the window keyboard focus; do what one would.
  Window root = 0, child = 0;
  int rx, ry, wx, wy;
  unsigned int mask;
  XQueryPointer(impl_->dpy, DefaultRootWindow(impl_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  if (child) XSetInputFocus(impl_->dpy, child, RevertToParent, CurrentTime);
  impl_->button(impl_->dpy, 1, True, 0);
  impl_->button(impl_->dpy, 1, False, 0);
  XFlush(impl_->dpy);
}

void XInput::type(const std::string& text) {
  if (!ok()) return;
  for (char c : text) {
    char name[2] = {c, 0};
    KeyCode code = XKeysymToKeycode(impl_->dpy, XStringToKeysym(name));
    if (code == 0) continue;
    impl_->key(impl_->dpy, code, True, 0);
    impl_->key(impl_->dpy, code, False, 0);
  }
  XFlush(impl_->dpy);
}

}  // namespace vemo::ui::testing
