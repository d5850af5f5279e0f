// The real-window driver (see real_window.hpp). Xlib's macros stay inside this file.
#include "ui/testing/real_window.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// spawn reads this process's environment from here, because execvpe gives the child only the
// environment array it is handed, not the parent's.
extern char** environ;

namespace vemo::ui::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Pauses between two looks at something the test waits for; every wait has a deadline.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Reads one line that a child writes to `fd` (Xvfb's display number, the bus address), waiting at
// most until `deadline`.
std::string read_line(int fd, Clock::time_point deadline) {
  // Returns whatever was read when a newline, end of file or the deadline comes first, so an empty
  // string is how callers see that the child never reported.
  std::string line;
  // Non-blocking, so a child that stays silent cannot hold the read past the deadline; read then
  // fails with EAGAIN and the loop pauses.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (Clock::now() < deadline) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      // End of file: every writer closed the pipe (the child died or closed it), and a partial
      // line is returned as it is.
      return line;
    } else {
      pause();
    }
  }
  return line;
}

// Starts `argv` with `env` added to this process's environment; `keep_fd` stays open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            int keep_fd = -1, const std::vector<std::string>& unset = {}) {
  // Inherited entries whose name is set in `env` or listed in `unset` are dropped before `env` is
  // appended; e.g. an inherited DISPLAY=:0 with env {DISPLAY, ":5"} leaves only DISPLAY=:5, while
  // a name only in `unset` disappears altogether.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    for (const auto& n : unset) replaced = replaced || n == name;
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& [n, v] : env) envs.push_back(n + "=" + v);
  // The pointer arrays are built before fork and point into `argv` and `envs`, which the child's
  // copy of memory keeps alive until execvpe.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A failed fork returns -1, which callers treat like a pid that never started.
  const pid_t pid = fork();
  if (pid == 0) {
    // The child keeps only its standard streams and the one pipe it reports on.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) close(fd);
    // The child gets a process group of its own.
    setpgid(0, 0);
    // A test that ends abruptly must not leave its X server, bus or program holding the runner's output.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed; _exit skips the atexit handlers and stdio buffers the child
    // copied from the test process.
    _exit(127);
  }
  return pid;
}

// Ends a child: SIGTERM, then SIGKILL after `limit`. Its exit status, -1 when killed or unknown.
int end_child(pid_t pid, std::chrono::seconds limit) {
  // Returns the exit code only for a normal exit; a signal death, a waitpid error (e.g. the child
  // was already reaped) or a timeout all give -1.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    pause();
  }
  kill(pid, SIGKILL);
  // After SIGKILL the blocking wait reaps the child so no zombie is left.
  waitpid(pid, &status, 0);
  return -1;
}

// Pre-order depth-first search: a node is tested before its "children", and the first match wins;
// only string values equal to `wanted` match.
const nlohmann::json* find_node(const nlohmann::json& node, const char* key, std::string_view wanted) {
  if (auto it = node.find(key); it != node.end() && it->is_string() && it->get<std::string>() == wanted) return &node;
  if (auto it = node.find("children"); it != node.end() && it->is_array()) {
    for (const auto& child : *it)
      if (const nlohmann::json* found = find_node(child, key, wanted)) return found;
  }
  return nullptr;
}

// Windows come and go while the driver looks at them (a request on one that just vanished fails with
// BadWindow); Xlib's default handler would end the whole test process for that.
int tolerate_x_error(Display*, XErrorEvent*) { return 0; }

// One key press as parsed from a combo: the keysym plus the modifiers held around it.
struct KeyStroke {
  KeySym keysym = NoSymbol;
  bool shift = false, control = false, alt = false, super = false;
};

// Case-insensitive names, then F1–F12 by offset from XK_F1; e.g. "F5" becomes "f5", atoi gives 5
// and the result is XK_F1 + 4, while "f13" or "f0" gives NoSymbol.
KeySym named_keysym(std::string_view name) {
  static const std::vector<std::pair<std::string_view, KeySym>> kNames = {
      {"enter", XK_Return},   {"return", XK_Return},     {"tab", XK_Tab},        {"space", XK_space},
      {"up", XK_Up},          {"down", XK_Down},         {"left", XK_Left},      {"right", XK_Right},
      {"home", XK_Home},      {"end", XK_End},           {"pageup", XK_Prior},   {"pagedown", XK_Next},
      {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"insert", XK_Insert}, {"escape", XK_Escape},
      {"esc", XK_Escape}};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [n, k] : kNames)
    if (n == lower) return k;
  if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1]))) {
    const int n = std::atoi(lower.c_str() + 1);
    if (n >= 1 && n <= 12) return XK_F1 + (n - 1);
  }
  return NoSymbol;
}

// Example "Ctrl+Shift+s": "ctrl" sets control and leaves "Shift+s", "shift" sets shift and leaves
// "s", which is a single character. "Ctrl++" leaves "+", whose '+' is last and so is the key.
KeyStroke parse_combo(std::string_view combo) {
  KeyStroke k;
  std::string rest(combo);
  // Modifiers before the last '+' (a trailing "+" is the key itself).
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
    std::string m = rest.substr(0, plus);
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "shift") k.shift = true;
    else if (m == "ctrl" || m == "control") k.control = true;
    else if (m == "alt") k.alt = true;
    else if (m == "super" || m == "cmd") k.super = true;
    else break;
    rest = rest.substr(plus + 1);
  }
  if (rest.size() == 1) {
    // Latin-1 keysyms are the characters themselves.
    k.keysym = rest[0] == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(rest[0]));
  } else {
    // Longer names go through named_keysym; an unknown name leaves NoSymbol.
    k.keysym = named_keysym(rest);
  }
  return k;
}

}  // namespace

// ---- state --------------------------------------------------------------------------------------

const nlohmann::json* WindowState::control(std::string_view control_id) const {
  return find_node(tree, "control_id", control_id);
}
const nlohmann::json* WindowState::label(std::string_view text) const { return find_node(tree, "label", text); }

std::string WindowState::value(std::string_view control_id) const {
  const nlohmann::json* node = control(control_id);
  // A missing control or a node without "value" gives the empty string.
  if (!node || !node->contains("value")) return {};
  return (*node)["value"].get<std::string>();
}

bool WindowState::focused(std::string_view control_id) const {
  const nlohmann::json* node = control(control_id);
  // A node without "focused" counts as not focused.
  return node && node->value("focused", false);
}

// Bounds are read as two corners [x0, y0, x1, y1]; e.g. [10, 20, 110, 60] gives (60, 40).
std::pair<double, double> WindowState::centre(const nlohmann::json& node) {
  const auto& b = node.at("bounds");
  return {(b[0].get<double>() + b[2].get<double>()) / 2, (b[1].get<double>() + b[3].get<double>()) / 2};
}

bool Screenshot::write_png(const std::filesystem::path& path) const {
  // Cairo's RGB24 keeps each pixel as a 32-bit word with the top byte unused, the same layout as
  // the 0xRRGGBB values in `pixels`.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Copied row by row because cairo's stride may be larger than width * 4.
  for (int y = 0; y < height; ++y)
    std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride, &pixels[static_cast<std::size_t>(y) * width],
                static_cast<std::size_t>(width) * 4);
  // Tells cairo its buffer was written directly, before it is encoded.
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.string().c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// ---- the driver ---------------------------------------------------------------------------------

struct RealWindow::Impl {
  pid_t xvfb = -1;
  pid_t bus = -1;
  pid_t program = -1;
  // Cached once waitpid has reaped the program, since a reaped pid cannot be waited for again.
  int program_status = 0;
  bool program_ended = false;
  std::string display;
  std::string bus_address;
  std::filesystem::path work;
  std::filesystem::path dump;
  Display* dpy = nullptr;
  Window window = 0;

  // The program ends first while its X server and bus still run; the X connection closes before
  // Xvfb ends, and the temporary folder goes last, errors ignored.
  ~Impl() {
    if (program > 0 && !program_ended) end_child(program, std::chrono::seconds(20));
    if (dpy) XCloseDisplay(dpy);
    if (bus > 0) end_child(bus, std::chrono::seconds(5));
    if (xvfb > 0) end_child(xvfb, std::chrono::seconds(5));
    std::error_code ec;
    if (!work.empty()) std::filesystem::remove_all(work, ec);
  }

  // Reaps the program without blocking; once it has ended, this stays false and `program_status`
  // holds its exit code (-1 on a signal).
  bool alive() {
    if (program_ended) return false;
    int status = 0;
    if (waitpid(program, &status, WNOHANG) == program) {
      program_ended = true;
      program_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  // The program's top-level window (by _NET_WM_PID), once it is viewable.
  Window find_window() {
    // Only direct children of the root are searched, which holds because no window manager
    // reparents the window into a frame.
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return 0;
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Reads a single 32-bit CARDINAL; Xlib hands format-32 data back as an array of long, hence
      // the unsigned long read.
      if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &data) == Success &&
          data && items == 1 && format == 32) {
        const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XWindowAttributes attributes;
        // Only a viewable window is taken, so the loop in start also waits for the window to be
        // mapped.
        if (pid == program && XGetWindowAttributes(dpy, children[i], &attributes) &&
            attributes.map_state == IsViewable)
          found = children[i];
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
  }

  std::pair<int, int> origin() {
    int x = 0, y = 0;
    Window child = 0;
    // The window's top-left corner in root coordinates, which pointer_to adds to window
    // coordinates.
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // 0 when the keysym is on no key of the current keyboard map.
  KeyCode keycode(KeySym keysym) { return XKeysymToKeycode(dpy, keysym); }

  void press(KeySym keysym, bool down) {
    const KeyCode code = keycode(keysym);
    // A keysym with no key sends nothing.
    if (code != 0) XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  }

  void stroke(KeyStroke k) {
    const KeyCode code = keycode(k.keysym);
    if (code == 0) return;
    // A character on the shifted level of its key needs Shift ("?", "A").
    if (XkbKeycodeToKeysym(dpy, code, 0, 0) != k.keysym && XkbKeycodeToKeysym(dpy, code, 0, 1) == k.keysym)
      k.shift = true;
    // Modifiers are pressed in the order Control, Alt, Super, Shift and released in reverse, so
    // the key sees all of them held.
    if (k.control) press(XK_Control_L, true);
    if (k.alt) press(XK_Alt_L, true);
    if (k.super) press(XK_Super_L, true);
    if (k.shift) press(XK_Shift_L, true);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (k.shift) press(XK_Shift_L, false);
    if (k.super) press(XK_Super_L, false);
    if (k.alt) press(XK_Alt_L, false);
    if (k.control) press(XK_Control_L, false);
    // Flushes the fake events to the server before the caller goes on to look at the window.
    XSync(dpy, False);
  }

  vemo::Result<Screenshot> screenshot();
  std::optional<Screenshot> first;  // taken as soon as the window was mapped

  void pointer_to(double x, double y) {
    const auto [ox, oy] = origin();
    // Screen -1 means the pointer's current screen; fractional coordinates are truncated, so 10.7
    // becomes 10.
    XTestFakeMotionEvent(dpy, -1, ox + static_cast<int>(x), oy + static_cast<int>(y), CurrentTime);
    XSync(dpy, False);
  }
};

RealWindow::RealWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RealWindow::~RealWindow() = default;

const std::string& RealWindow::display() const { return impl_->display; }
const std::string& RealWindow::bus_address() const { return impl_->bus_address; }
pid_t RealWindow::pid() const { return impl_->program; }

vemo::Result<std::unique_ptr<RealWindow>> RealWindow::start(const WindowProgram& program, std::chrono::seconds limit) {
  // Every early return below drops `impl`, whose destructor ends whatever was already started; all
  // steps share one deadline.
  auto impl = std::make_unique<Impl>();
  const auto deadline = Clock::now() + limit;
  // mkdtemp replaces the XXXXXX in place and creates the folder.
  char work_template[] = "/tmp/vemo-real-window-XXXXXX";
  if (!mkdtemp(work_template)) return vemo::fail("no temporary folder for the window");
  impl->work = work_template;
  impl->dump = impl->work / "state.json";

  // The X server picks a free display number and says which.
  int fds[2];
  if (pipe(fds) != 0) return vemo::fail("no pipe for Xvfb");
  // Xvfb writes the display number it chose to the given fd; -noreset keeps it from resetting when
  // its last client disconnects.
  impl->xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24", "-nolisten",
                      "tcp", "-noreset"},
                     {}, fds[1]);
  // The parent's copy of the write end is closed so read_line sees end of file if Xvfb exits
  // without writing.
  close(fds[1]);
  const std::string number = read_line(fds[0], deadline);
  close(fds[0]);
  if (number.empty()) return vemo::fail("Xvfb did not start");
  impl->display = ":" + number;

  // A session bus of the window's own.
  if (pipe(fds) != 0) return vemo::fail("no pipe for the bus");
  // dbus-daemon writes its address as one line to the given fd.
  impl->bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
                    {}, fds[1]);
  close(fds[1]);
  impl->bus_address = read_line(fds[0], deadline);
  close(fds[0]);
  if (impl->bus_address.empty()) return vemo::fail("the session bus did not start");

  // Installed before the connection opens, so no X error ends the test process.
  XSetErrorHandler(tolerate_x_error);
  impl->dpy = XOpenDisplay(impl->display.c_str());
  if (!impl->dpy) return vemo::fail("no connection to " + impl->display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->dpy, &event_base, &error_base, &major, &minor))
    return vemo::fail("the X server has no XTest");

  // The program is sent to this display and bus, made to use SDL's X11 driver, and given the file
  // for its state dumps; the program's own entries follow.
  std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", impl->display},
                                                          {"DBUS_SESSION_BUS_ADDRESS", impl->bus_address},
                                                          {"SDL_VIDEODRIVER", "x11"},
                                                          {"VEMO_UI_STATE_DUMP", impl->dump.string()}};
  for (const auto& e : program.env) env.push_back(e);
  std::vector<std::string> argv = {program.program};
  argv.insert(argv.end(), program.args.begin(), program.args.end());
  // WAYLAND_DISPLAY and VEMO_UI_HEADLESS are removed from the inherited environment.
  impl->program = spawn(argv, env, -1, {"WAYLAND_DISPLAY", "VEMO_UI_HEADLESS"});
  if (impl->program <= 0) return vemo::fail("the program did not start");

  // Polls until the window is viewable, failing early if the program exits or the deadline passes.
  while (!(impl->window = impl->find_window())) {
    if (!impl->alive())
      return vemo::fail("the program ended before its window showed (status " + std::to_string(impl->program_status) + ")");
    if (Clock::now() > deadline) return vemo::fail("the program's window did not show");
    pause();
  }
  // Taken right after mapping for first_screenshot; a failure only leaves it empty.
  if (auto shot = impl->screenshot()) impl->first = std::move(*shot);
  // No window manager runs: give the window the keyboard focus as one would.
  XSetInputFocus(impl->dpy, impl->window, RevertToParent, CurrentTime);
  XSync(impl->dpy, False);
  std::unique_ptr<RealWindow> window(new RealWindow(std::move(impl)));
  // The remaining time, rounded down to seconds, plus one, so wait_for asks at least once even
  // when the deadline has passed.
  auto first = window->wait_for([](const WindowState& s) { return s.frames > 0; },
                                std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()) +
                                    std::chrono::seconds(1));
  if (!first) return vemo::fail(first.error());
  return window;
}

void RealWindow::key(std::string_view combo) {
  const KeyStroke k = parse_combo(combo);
  // A combo that names no known key does nothing.
  if (k.keysym == NoSymbol) return;
  impl_->stroke(k);
}

void RealWindow::type(std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      // Newline and tab are typed as their keys, since their byte values are not the Return and
      // Tab keysyms.
      key("Enter");
    } else if (c == '\t') {
      key("Tab");
    } else {
      KeyStroke k;
      k.keysym = c == ' ' ? XK_space : static_cast<KeySym>(static_cast<unsigned char>(c));
      impl_->stroke(k);
    }
  }
}

void RealWindow::move(double x, double y) { impl_->pointer_to(x, y); }

// Button numbers are X's: 1 is the primary button.
void RealWindow::click(double x, double y, int button) {
  impl_->pointer_to(x, y);
  XTestFakeButtonEvent(impl_->dpy, static_cast<unsigned int>(button), True, CurrentTime);
  XTestFakeButtonEvent(impl_->dpy, static_cast<unsigned int>(button), False, CurrentTime);
  XSync(impl_->dpy, False);
}

void RealWindow::wheel(double x, double y, int notches) {
  impl_->pointer_to(x, y);
  // X reports wheel turns as clicks of button 4 (up) and 5 (down); e.g. notches = 3 sends three
  // clicks of button 4, and 0 only moves the pointer.
  const unsigned int button = notches > 0 ? 4 : 5;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(impl_->dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(impl_->dpy, button, False, CurrentTime);
  }
  XSync(impl_->dpy, False);
}

void RealWindow::resize(int width, int height) {
  // Applied directly, since no window manager is there to handle the request.
  XResizeWindow(impl_->dpy, impl_->window, static_cast<unsigned int>(width), static_cast<unsigned int>(height));
  XSync(impl_->dpy, False);
}

vemo::Result<WindowState> RealWindow::state() {
  std::error_code ec;
  // The old dump is removed first, so that any file seen afterwards is this request's answer.
  std::filesystem::remove(impl_->dump, ec);
  if (kill(impl_->program, SIGUSR1) != 0 || !impl_->alive()) return vemo::fail("the program has ended");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The window replaces the file as a whole, so its existence means the answer is complete.
  while (!std::filesystem::exists(impl_->dump)) {
    if (!impl_->alive()) return vemo::fail("the program ended (status " + std::to_string(impl_->program_status) + ")");
    if (Clock::now() > deadline) return vemo::fail("the window did not answer the state request");
    pause();
  }
  std::ifstream in(impl_->dump, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Parsed without exceptions; a parse failure yields a discarded value.
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return vemo::fail("the window's state is not JSON");
  WindowState s;
  // Missing fields keep their defaults.
  s.frames = j.value("frames", 0L);
  s.status = j.value("status", std::string());
  s.text_input = j.value("text_input", false);
  s.tree = j.value("tree", nlohmann::json::object());
  return s;
}

vemo::Result<WindowState> RealWindow::wait_for(const std::function<bool(const WindowState&)>& done,
                                               std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  WindowState last;
  while (true) {
    auto s = state();
    // A failed state request ends the wait at once instead of retrying.
    if (!s) return vemo::fail(s.error());
    if (done(*s)) return *s;
    // Kept so the timeout message can show what the window last reported.
    last = std::move(*s);
    if (Clock::now() > deadline)
      return vemo::fail("the window did not reach the awaited state; it shows status \"" + last.status +
                        "\" and the tree " + last.tree.dump());
    pause();
  }
}

vemo::Result<Screenshot> RealWindow::screenshot() { return impl_->screenshot(); }

const std::optional<Screenshot>& RealWindow::first_screenshot() const { return impl_->first; }

vemo::Result<Screenshot> RealWindow::Impl::screenshot() {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, window, &a)) return vemo::fail("the window has gone");
  // Reads the window's whole area from its own origin.
  XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned int>(a.width),
                            static_cast<unsigned int>(a.height), AllPlanes, ZPixmap);
  if (!image) return vemo::fail("the X server gave no image of the window");
  Screenshot shot;
  shot.width = a.width;
  shot.height = a.height;
  shot.pixels.resize(static_cast<std::size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      shot.pixels[static_cast<std::size_t>(y) * a.width + x] = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
  XDestroyImage(image);
  return shot;
}

std::pair<std::string, std::string> RealWindow::window_class() {
  XClassHint hint{};
  // A window without a class hint gives two empty strings.
  if (!XGetClassHint(impl_->dpy, impl_->window, &hint)) return {};
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  // XGetClassHint allocates both strings, freed here after copying.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::pair<int, int> RealWindow::size() {
  XWindowAttributes a;
  // {0, 0} once the window is gone.
  if (!XGetWindowAttributes(impl_->dpy, impl_->window, &a)) return {0, 0};
  return {a.width, a.height};
}

bool RealWindow::running() { return impl_->alive(); }

int RealWindow::stop(std::chrono::seconds limit) {
  // An ended program returns the status cached when it was reaped.
  if (!impl_->alive()) return impl_->program_status;
  const int status = end_child(impl_->program, limit);
  // end_child has reaped the program, so it is marked ended and alive no longer waits for it.
  impl_->program_ended = true;
  impl_->program_status = status;
  return status;
}

}  // namespace vemo::ui::testing
