// The headless harness: script parsing and execution on a FrameDriver with a virtual clock.
#include "harness.hpp"

#include <cairo.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frame_driver.hpp"
#include "memory_host.hpp"

namespace vemo::ui::detail {

namespace {

// One virtual frame of 16 ms; advance, frame, settle and wait-for-control move the clock in these
// steps.
constexpr double kFrameSeconds = 0.016;

// A script failure: exit code and message (without the "FILE:LINE: " prefix).
struct StepError {
  // 2 for a step the script wrote wrongly, 1 for an expectation that did not hold; run_text uses 3
  // for any other exception.
  int code;
  std::string message;
};

// Both throw; run_text catches the StepError and prefixes the script name and line.
[[noreturn]] void bad_step(std::string message) { throw StepError{2, std::move(message)}; }
[[noreturn]] void failed(std::string message) { throw StepError{1, std::move(message)}; }

// Records what the widgets ask of the window so expect-title, expect-text-input and
// expect-clipboard can check it, and reports itself deterministic.
class HeadlessHost : public HostServices {
 public:
  Clipboard& clipboard() override { return clipboard_; }
  // text_input_ also decides whether key and type follow a key press with a Text event.
  void start_text_input(Rect caret) override {
    text_input_ = true;
    caret_ = caret;
  }
  void stop_text_input() override { text_input_ = false; }
  void set_cursor(CursorShape shape) override { cursor_ = shape; }
  void set_window_title(std::string_view title) override { title_ = std::string(title); }
  bool deterministic() const override { return true; }

  InMemoryClipboard clipboard_;
  bool text_input_ = false;
  Rect caret_;
  CursorShape cursor_ = CursorShape::Default;
  std::string title_;
};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text argument: "quoted with \n \t \" \\ escapes" or the literal rest of the line.
std::string text_arg(std::string_view raw) {
  // Only a string that both starts and ends with a quote is unescaped, so "a\tb" gives a, tab, b,
  // while an unquoted rest such as hello "x" is returned trimmed and untouched. A backslash right
  // before the closing quote is copied as a plain character.
  std::string s = trim(raw);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' && i + 2 < s.size()) {
        char n = s[++i];
        switch (n) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          // Any other escaped character stops the script with exit code 2.
          default: bad_step(std::string("unknown escape \\") + n + " in a quoted text");
        }
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  return s;
}

// Splits off the first whitespace-separated token.
std::pair<std::string, std::string> split_first(std::string_view s) {
  // The rest is trimmed too: "focus   save  " gives {"focus", "save"}; a line with no space gives
  // an empty rest.
  std::string t = trim(s);
  size_t sp = 0;
  while (sp < t.size() && !std::isspace(static_cast<unsigned char>(t[sp]))) ++sp;
  return {t.substr(0, sp), trim(std::string_view(t).substr(sp))};
}

std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// The whole string must parse: "12px" and "+3" fail (from_chars takes no plus sign), and "inf" or
// "nan" parse but are rejected as not finite.
double number(const std::string& s, const char* what) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
    bad_step(std::string("expected a number for ") + what + ", got '" + s + "'");
  return v;
}

Size parse_size(const std::string& s) {
  // Splits at the first 'x', so "800x600" gives 800 by 600; each side must be 1 to 16384.
  auto x = s.find('x');
  if (x == std::string::npos) bad_step("expected a size WxH, got '" + s + "'");
  double w = number(s.substr(0, x), "the width"), h = number(s.substr(x + 1), "the height");
  if (w < 1 || h < 1 || w > 16384 || h > 16384) bad_step("size out of range: '" + s + "'");
  return {w, h};
}

// The symbols of a US keyboard's number and punctuation keys: kShifted[i] is Shift with kBase[i].
constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";
// The two strings are aligned by index: '?' at 20 in kShifted pairs with '/' at 20 in kBase, '!'
// at 1 with '1'.
constexpr std::string_view kBase = "`1234567890-=[]\\;',./";

// The key of a US keyboard that types `c`: its unshifted character and whether Shift is held.
struct UsKey {
  char base;
  bool shift;
};
// 'A' gives {'a', shift}, '?' gives {'/', shift}; any other byte, including non-ASCII ones, comes
// back unshifted.
UsKey us_key(char c) {
  if (std::isupper(static_cast<unsigned char>(c))) return {static_cast<char>(std::tolower(static_cast<unsigned char>(c))), true};
  if (const size_t i = kShifted.find(c); i != std::string_view::npos) return {kBase[i], true};
  return {c, false};
}

// The text a key types with Shift on a US keyboard.
std::string shifted(const std::string& ch, bool shift) {
  // The reverse of us_key for one byte: ("a", true) gives "A", ("/", true) gives "?"; multi-byte
  // characters and unshifted calls are returned as given.
  if (!shift || ch.size() != 1) return ch;
  if (std::isalpha(static_cast<unsigned char>(ch[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(ch[0]))));
  if (const size_t i = kBase.find(ch[0]); i != std::string_view::npos) return std::string(1, kShifted[i]);
  return ch;
}

struct Combo {
  Key key = Key::Unknown;
  std::string character;
  Modifiers mods;
};

// Splits "Ctrl+Shift+a" into modifiers and a final key. A '+' only separates when something
// precedes it, so "Ctrl++" is Control with "+", and "+" alone is the key itself.
Combo parse_combo(const std::string& s) {
  Combo c;
  if (s.empty()) bad_step("expected a key");
  // Split at '+' but keep a trailing "+" as the key itself ("Ctrl++").
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control") c.mods.control = true;
    else if (m == "shift") c.mods.shift = true;
    else if (m == "alt") c.mods.alt = true;
    else if (m == "cmd" || m == "command" || m == "super" || m == "meta") c.mods.command = true;
    else bad_step("unknown modifier '" + parts[i] + "'");
  }
  const std::string& k = parts.back();
  // One byte, or a lower-case non-ASCII character of up to four bytes, is a printable key; longer
  // words are key names.
  if (k.size() == 1 || (static_cast<unsigned char>(k[0]) >= 0x80 && lower(k) == k && k.size() <= 4)) {
    if (k == " ") {
      c.key = Key::Space;
    } else {
      c.key = Key::Character;
      c.character = lower(k);
      // A single byte is mapped to its US key, so "A" becomes "a" with Shift and "?" becomes "/"
      // with Shift; the non-ASCII case keeps its text and adds no Shift.
      if (k.size() == 1) {
        const UsKey us = us_key(k[0]);
        c.character = std::string(1, us.base);
        if (us.shift) c.mods.shift = true;
      }
    }
    return c;
  }
  c.key = key_from_name(k);
  // key_from_name accepts "Character", which would give a printable key without text, so it is
  // rejected along with unknown names.
  if (c.key == Key::Unknown || c.key == Key::Character) bad_step("unknown key '" + k + "'");
  return c;
}

PointerButton parse_button(const std::string& s) {
  std::string b = lower(s);
  if (b == "primary" || b == "left") return PointerButton::Primary;
  if (b == "secondary" || b == "right") return PointerButton::Secondary;
  if (b == "middle") return PointerButton::Middle;
  bad_step("unknown button '" + s + "' (primary, secondary or middle)");
}

Modifiers parse_mods(const std::string& s) {
  Modifiers m;
  // Plus signs become spaces first, so "ctrl+shift" and "ctrl shift" both set Control and Shift.
  for (auto part : tokens([&] {
         std::string t = s;
         for (char& ch : t)
           if (ch == '+') ch = ' ';
         return t;
       }())) {
    std::string p = lower(part);
    if (p == "ctrl" || p == "control") m.control = true;
    else if (p == "shift") m.shift = true;
    else if (p == "alt") m.alt = true;
    else if (p == "cmd" || p == "command" || p == "super" || p == "meta") m.command = true;
    else bad_step("unknown modifier '" + part + "'");
  }
  return m;
}

// Splits UTF-8 text into characters (invalid bytes count as one character each).
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte decides the length (110xxxxx two, 1110xxxx three, 11110xxx four); continuation
    // bytes are not checked, and a sequence cut off by the end is split into single bytes, so "é"
    // as 0xC3 0xA9 is one item.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

class Runner {
 public:
  // Drives the FrameDriver from parsed steps on a virtual clock (now_), counting frames against
  // the budget.
  Runner(FrameDriver& driver, HeadlessHost& host, std::string name, const HarnessOptions& options)
      : d_(driver), host_(host), name_(std::move(name)), allow_files_(options.allow_file_output),
        frame_budget_(options.frame_budget), max_side_(options.max_device_side) {}

  HarnessOutcome run_text(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // A first frame before any step lays out and draws, so the first step meets a ready interface;
    // it is not counted against the budget.
    d_.frame(now_);
    while (std::getline(in, line)) {
      // Every line is counted, blank and comment lines too, so error messages point at the
      // script's own line numbers.
      ++n;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string t = trim(line);
      if (t.empty() || t[0] == '#') continue;
      try {
        step(t);
      } catch (const StepError& e) {
        // The first failing step ends the run; an empty outcome means every step passed.
        return {e.code, name_ + ":" + std::to_string(n) + ": " + e.message};
      } catch (const std::exception& e) {
        return {3, name_ + ":" + std::to_string(n) + ": the application failed: " + e.what()};
      }
    }
    return {};
  }

  void frame(bool force = false) {
    // A negative budget means no limit; with a budget of 400 the 401st frame fails.
    if (frame_budget_ >= 0 && frames_run_++ >= frame_budget_) bad_step("the script ran out of its frame budget");
    d_.frame(now_, force);
  }

  void check_device_size(Size logical, double scale) {
    // Checked here because FrameDriver::resize would silently clamp a window larger than its own
    // limit.
    if (logical.width * scale > max_side_ || logical.height * scale > max_side_)
      bad_step("the window would be larger than " + std::to_string(static_cast<int>(max_side_)) + " device pixels");
  }

  void advance(double seconds) {
    // Frames come every 16 ms and once more at the exact end: 40 ms from 0 gives frames at 0.016,
    // 0.032 and 0.040; 0 ms gives one frame at the same time.
    double end = now_ + seconds;
    while (now_ + kFrameSeconds < end) {
      now_ += kFrameSeconds;
      frame();
    }
    now_ = end;
    frame();
  }

  void send(const Event& e) {
    // Each event is followed by its own frame, so every sent event uses one frame of the budget.
    d_.dispatch(e, now_);
    frame();
  }

  std::string write_screenshot(const std::filesystem::path& path) {
    // Forces a draw so the file shows the current state even when nothing was dirty.
    d_.frame(now_, true);
    cairo_surface_t* s = d_.surface();
    if (!s) return "no frame was drawn";
    if (cairo_surface_write_to_png(s, path.string().c_str()) != CAIRO_STATUS_SUCCESS)
      return "could not write the screenshot " + path.string();
    return {};
  }

  std::string write_accessibility(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return "could not write the accessibility dump " + path.string();
    out << d_.root().accessibility().to_json();
    // The stream is checked again after flushing, where a failed write shows up.
    out.flush();
    if (!out) return "could not write the accessibility dump " + path.string();
    return {};
  }

 private:
  Point point(const std::vector<std::string>& a, size_t i, const char* verb) {
    if (a.size() < i + 2) bad_step(std::string(verb) + " needs X Y");
    return {number(a[i], "X"), number(a[i + 1], "Y")};
  }

  // A key as the window delivers it (US layout): the press, then the text it types, then the
  // release. Chords with Control or Command carry their character with the modifiers (see
  // ui/event.hpp); other text comes only when a text field had text input on as the key went down
  // (the window turns key presses into text before the application sees them: the press that
  // opens a text field types nothing into it).
  void key(const Combo& c, bool repeat) {
    const bool typing = host_.text_input_;
    send(Event::key_press(c.key, c.mods, repeat, c.character));
    // A Control or Command chord always carries its character as Text, with text input on or off.
    if (c.key == Key::Character && c.mods.command_or_control()) {
      send(Event::text_input(c.character, c.mods));
    } else if (typing && c.key == Key::Character && !c.mods.alt) {
      // Alt chords type nothing; Shift turns the character into its US shifted form, so "/" with
      // Shift types "?".
      send(Event::text_input(shifted(c.character, c.mods.shift), c.mods));
    } else if (typing && c.key == Key::Space && c.mods.plain()) {
      // Space types a space only without Control, Alt or Command.
      send(Event::text_input(" ", c.mods));
    }
    send(Event::key_release(c.key, c.mods, c.character));
  }

  void type(const std::string& text) {
    // Each character is typed as its US key: "A" sends a press of "a" with Shift and, while text
    // input is on, a Text of "A". Newline and tab become Enter and Tab presses; non-ASCII and
    // other control characters arrive only as Text while text input is on, and are dropped
    // otherwise.
    for (const std::string& ch : characters(text)) {
      if (ch == "\n") {
        key(Combo{Key::Enter, {}, {}}, false);
        continue;
      }
      if (ch == "\t") {
        key(Combo{Key::Tab, {}, {}}, false);
        continue;
      }
      if (ch.size() == 1 && std::isprint(static_cast<unsigned char>(ch[0]))) {
        const UsKey k = us_key(ch[0]);
        Combo c;
        c.key = ch == " " ? Key::Space : Key::Character;
        if (c.key == Key::Character) c.character = std::string(1, k.base);
        c.mods.shift = k.shift;
        // Read before the press, since the press itself may open or close text input.
        const bool typing = host_.text_input_;
        send(Event::key_press(c.key, c.mods, false, c.character));
        if (typing) send(Event::text_input(ch, c.mods));
        send(Event::key_release(c.key, c.mods, c.character));
      } else if (host_.text_input_) {
        send(Event::text_input(ch));  // as an input method or a dead key delivers it
      }
    }
  }

  bool semantic(const std::string& verb, const std::string& rest, bool* known_verb) {
    // Verbs that become semantic actions on a control. known_verb tells the caller whether the
    // verb was one of them; the return value is whether the root handled it.
    static const std::map<std::string, SemanticActionKind> kinds = {
        {"activate", SemanticActionKind::Activate}, {"focus", SemanticActionKind::Focus},
        {"toggle", SemanticActionKind::Toggle},     {"expand", SemanticActionKind::Expand},
        {"collapse", SemanticActionKind::Collapse}, {"set-value", SemanticActionKind::SetValue},
        {"increment", SemanticActionKind::Increment}, {"decrement", SemanticActionKind::Decrement}};
    auto it = kinds.find(verb);
    *known_verb = it != kinds.end();
    if (!*known_verb) return false;
    auto [id, tail] = split_first(rest);
    if (id.empty()) bad_step(verb + " needs a control identifier");
    SemanticAction action{it->second, {}};
    // Only set-value takes text after the identifier, parsed like any text argument; the others
    // fail on extra words.
    if (it->second == SemanticActionKind::SetValue) action.text = text_arg(tail);
    else if (!tail.empty()) bad_step(verb + " takes only a control identifier");
    bool handled = d_.semantic_action(id, action, now_);
    frame();
    return handled;
  }

  // A fresh accessibility snapshot each call, so checks see the state after the last frame.
  AccessNode tree() { return d_.root().accessibility(); }

  // A missing control is a failed expectation (code 1), not a script error.
  const AccessNode& control(const AccessNode& root, const std::string& id) {
    const AccessNode* n = root.find_control(id);
    if (!n) failed("no control '" + id + "' in the accessibility tree");
    return *n;
  }

  static const AccessNode* find_selected(const AccessNode& n) {
    // Depth-first, parent before children; the first selected node with a control identifier wins.
    if (n.selected && !n.control_id.empty()) return &n;
    for (const auto& c : n.children)
      if (const AccessNode* f = find_selected(c)) return f;
    return nullptr;
  }

  void step(const std::string& line) {
    // Verbs are case-insensitive; the rest is kept raw for text arguments and also split into the
    // tokens a.
    auto [verb_raw, rest] = split_first(line);
    std::string verb = lower(verb_raw);
    std::vector<std::string> a = tokens(rest);

    bool known_verb = false;
    // try runs a control action and ignores whether it was handled; expect-unhandled fails when it
    // was. "try focus save" focuses save if it can and goes on either way.
    if (verb == "try" || verb == "expect-unhandled") {
      auto [inner, inner_rest] = split_first(rest);
      bool handled = semantic(lower(inner), inner_rest, &known_verb);
      if (!known_verb) bad_step(verb + " must be followed by a control action (activate, focus, …)");
      if (verb == "expect-unhandled" && handled) failed("'" + inner_rest + "' was handled; expected it not to be");
      return;
    }
    bool handled = semantic(verb, rest, &known_verb);
    // A plain control action must be handled, or the step fails with code 1.
    if (known_verb) {
      if (!handled) failed(verb + " '" + split_first(rest).first + "' was not handled");
      return;
    }

    if (verb == "size") {
      if (a.size() != 1) bad_step("size needs WxH");
      Size sz = parse_size(a[0]);
      check_device_size(sz, d_.context().scale_factor);
      d_.resize(sz, d_.context().scale_factor);
      frame();
    } else if (verb == "scale") {
      if (a.size() != 1) bad_step("scale needs a factor");
      double s = number(a[0], "the scale");
      if (s < 0.5 || s > 4) bad_step("scale must be between 0.5 and 4");
      check_device_size(d_.logical_size(), s);
      d_.resize(d_.logical_size(), s);
      frame();
    } else if (verb == "text-scale") {
      if (a.size() != 1) bad_step("text-scale needs a factor");
      double s = number(a[0], "the text scale");
      if (s < 0.5 || s > 4) bad_step("text-scale must be between 0.5 and 4");
      d_.set_text_scale(s);
      frame();
    } else if (verb == "key") {
      // key takes one combo and an optional "repeat", which sets the press's repeat flag.
      if (a.empty() || a.size() > 2 || (a.size() == 2 && lower(a[1]) != "repeat")) bad_step("key needs KEY [repeat]");
      key(parse_combo(a[0]), a.size() == 2);
    } else if (verb == "type") {
      type(text_arg(rest));
    } else if (verb == "compose") {
      std::string t = text_arg(rest);
      // The pre-edit's caret is put at its end, in bytes.
      send(Event::composition(t, static_cast<int>(t.size())));
    } else if (verb == "compose-end") {
      send(Event::composition({}, 0));
    } else if (verb == "commit") {
      // A commit ends the composition with an empty pre-edit before the committed text arrives as
      // Text.
      send(Event::composition({}, 0));
      send(Event::text_input(text_arg(rest)));
    } else if (verb == "move") {
      send(Event::pointer_move(point(a, 0, "move"), d_.context().scale_factor));
    } else if (verb == "press" || verb == "release" || verb == "click" || verb == "double-click") {
      // Pointer steps take X Y [BUTTON] [MODIFIERS]; every one but release first moves the pointer
      // there. double-click sends a click with count 1 and then a second press with count 2.
      Point p = point(a, 0, verb.c_str());
      PointerButton b = a.size() > 2 ? parse_button(a[2]) : PointerButton::Primary;
      Modifiers m = a.size() > 3 ? parse_mods(a[3]) : Modifiers{};
      // Checked after parsing, so a bad button or modifier is reported before a surplus argument.
      if (a.size() > 4) bad_step(verb + " takes X Y [BUTTON] [MODIFIERS]");
      double sf = d_.context().scale_factor;
      if (verb != "release") send(Event::pointer_move(p, sf));
      if (verb == "press") send(Event::pointer_press(p, b, m, 1, sf));
      if (verb == "release") send(Event::pointer_release(p, b, m, sf));
      if (verb == "click" || verb == "double-click") {
        send(Event::pointer_press(p, b, m, 1, sf));
        send(Event::pointer_release(p, b, m, sf));
      }
      if (verb == "double-click") {
        send(Event::pointer_press(p, b, m, 2, sf));
        send(Event::pointer_release(p, b, m, sf));
      }
    } else if (verb == "drag") {
      if (a.size() < 4 || a.size() > 5) bad_step("drag needs X1 Y1 X2 Y2 [STEPS]");
      Point from = point(a, 0, "drag"), to = point(a, 2, "drag");
      // The count is truncated, so 2.5 steps means 2. Moves are evenly spaced and end on the
      // target: 0 0 to 100 0 in 4 steps moves to 25, 50, 75 and 100; only the primary button is
      // used, with no modifiers.
      int steps = a.size() == 5 ? static_cast<int>(number(a[4], "the steps")) : 8;
      if (steps < 1 || steps > 1000) bad_step("drag steps must be between 1 and 1000");
      double sf = d_.context().scale_factor;
      send(Event::pointer_move(from, sf));
      send(Event::pointer_press(from, PointerButton::Primary, {}, 1, sf));
      for (int i = 1; i <= steps; ++i) {
        double t = static_cast<double>(i) / steps;
        send(Event::pointer_move({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, sf));
      }
      send(Event::pointer_release(to, PointerButton::Primary, {}, sf));
    } else if (verb == "wheel" || verb == "wheel-pixels") {
      if (a.size() < 3 || a.size() > 4) bad_step(verb + " needs X Y DY [DX]");
      Point p = point(a, 0, verb.c_str());
      double dy = number(a[2], "DY"), dx = a.size() == 4 ? number(a[3], "DX") : 0;
      // wheel counts notches and wheel-pixels logical pixels; each fills the other field at 48
      // pixels a notch, so wheel with DY 1 gives lines y 1 and pixels y 48, and wheel-pixels with
      // DY 96 gives lines y 2.
      Point lines = verb == "wheel" ? Point{dx, dy} : Point{dx / kWheelLinePixels, dy / kWheelLinePixels};
      Point pixels = verb == "wheel" ? Point{dx * kWheelLinePixels, dy * kWheelLinePixels} : Point{dx, dy};
      send(Event::wheel(p, lines, pixels, {}, d_.context().scale_factor));
    } else if (verb == "leave") {
      // A default event with only the kind changed; FrameDriver::dispatch clears the stored
      // pointer for it.
      Event e;
      e.kind = EventKind::PointerLeave;
      send(e);
    } else if (verb == "advance") {
      if (a.size() != 1) bad_step("advance needs milliseconds");
      double ms = number(a[0], "milliseconds");
      if (ms < 0 || ms > 3600000) bad_step("advance takes 0 to 3600000 milliseconds");
      advance(ms / 1000.0);
    } else if (verb == "frame") {
      // The count is truncated like drag's steps; each frame moves the clock 16 ms.
      int n = a.empty() ? 1 : static_cast<int>(number(a[0], "the frame count"));
      if (n < 1 || n > 100000 || a.size() > 1) bad_step("frame takes an optional count from 1 to 100000");
      for (int i = 0; i < n; ++i) {
        now_ += kFrameSeconds;
        frame();
      }
    } else if (verb == "wait-for-control") {
      // Live runs: frames on the real clock until work in the background (a server's answer)
      // shows the control (at most the given milliseconds of real time, 30000 default).
      if (a.empty() || a.size() > 2) bad_step("wait-for-control needs a control identifier and optional milliseconds");
      // Unlike the other waits, this limit is measured on the real clock, while the virtual clock
      // still moves 16 ms per frame and each round sleeps 16 ms of real time.
      const double limit = a.size() == 2 ? number(a[1], "milliseconds") : 30000;
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(limit);
      for (;;) {
        now_ += kFrameSeconds;
        frame();
        if (tree().find_control(a[0]) != nullptr) break;
        if (std::chrono::steady_clock::now() >= end) {
          failed("no control '" + a[0] + "' after " + std::to_string(static_cast<int>(limit)) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
    } else if (verb == "settle") {
      // Runs frames until no widget animates any more (at most the given milliseconds, 5000 default).
      double limit = a.empty() ? 5000 : number(a[0], "milliseconds");
      // Virtual time only: the default 5000 ms allows about 313 frames, which a smaller frame
      // budget may cut short first.
      double end = now_ + limit / 1000.0;
      while (d_.wants_animation() && now_ < end) {
        now_ += kFrameSeconds;
        frame();
      }
      // Fails only when animation is still wanted once the limit is reached.
      if (d_.wants_animation()) failed("still animating after " + std::to_string(static_cast<int>(limit)) + " ms");
    } else if ((verb == "screenshot" || verb == "dump-accessibility") && !allow_files_) {
      // This branch comes before the file-writing verbs so they are refused, with code 2, whenever
      // file output is off.
      bad_step(verb + " is not allowed here");
    } else if (verb == "screenshot") {
      std::string f = text_arg(rest);
      if (f.empty()) bad_step("screenshot needs a file name");
      // Writing errors are script errors (code 2), not failed expectations.
      if (auto err = write_screenshot(f); !err.empty()) bad_step(err);
    } else if (verb == "dump-accessibility") {
      std::string f = text_arg(rest);
      if (f.empty()) bad_step("dump-accessibility needs a file name");
      if (auto err = write_accessibility(f); !err.empty()) bad_step(err);
    } else if (verb == "clipboard") {
      host_.clipboard_.set_text(text_arg(rest));
    } else if (verb == "expect-clipboard") {
      std::string want = text_arg(rest), got = host_.clipboard_.text();
      if (got != want) failed("expected the clipboard to hold \"" + want + "\" but it holds \"" + got + "\"");
    } else if (verb == "expect-status" || verb == "expect-status-contains") {
      std::string want = text_arg(rest);
      auto got = d_.root().status_text();
      if (!got) failed("expected status \"" + want + "\" but there is no status text");
      // expect-status compares the whole text, expect-status-contains looks for a substring; a
      // root with no status text fails both.
      bool ok = verb == "expect-status" ? *got == want : got->find(want) != std::string::npos;
      if (!ok) failed("expected status " + std::string(verb == "expect-status" ? "" : "containing ") + "\"" + want +
                      "\" but it is \"" + *got + "\"");
    } else if (verb == "expect-no-status") {
      // An empty status text counts as no status.
      if (auto got = d_.root().status_text(); got && !got->empty())
        failed("expected no status text but it is \"" + *got + "\"");
    } else if (verb == "expect-selected") {
      std::string want = text_arg(rest);
      // The root's own answer is preferred; without one, the first selected control in the
      // accessibility tree is used.
      std::optional<std::string> got = d_.root().selected_control();
      if (!got) {
        AccessNode t = tree();
        if (const AccessNode* n = find_selected(t)) got = n->control_id;
      }
      if (!got || *got != want)
        failed("expected '" + want + "' to be selected but " + (got ? "'" + *got + "' is" : std::string("nothing is")));
    } else if (verb == "expect-no-selection") {
      std::optional<std::string> got = d_.root().selected_control();
      if (!got) {
        AccessNode t = tree();
        if (const AccessNode* n = find_selected(t)) got = n->control_id;
      }
      if (got && !got->empty()) failed("expected nothing selected but '" + *got + "' is");
    } else if (verb == "expect-label" || verb == "expect-no-label") {
      std::string want = text_arg(rest);
      AccessNode t = tree();
      bool present = t.find_label(want) != nullptr;
      if (verb == "expect-label" && !present) failed("no accessibility node labelled \"" + want + "\"");
      if (verb == "expect-no-label" && present) failed("an accessibility node is labelled \"" + want + "\"");
    } else if (verb == "expect-control" || verb == "expect-no-control") {
      if (a.size() != 1) bad_step(verb + " needs a control identifier");
      AccessNode t = tree();
      bool present = t.find_control(a[0]) != nullptr;
      if (verb == "expect-control" && !present) failed("no control '" + a[0] + "' in the accessibility tree");
      if (verb == "expect-no-control" && present) failed("control '" + a[0] + "' is in the accessibility tree");
    } else if (verb == "expect-value") {
      auto [id, tail] = split_first(rest);
      if (id.empty()) bad_step("expect-value needs ID TEXT");
      std::string want = text_arg(tail);
      AccessNode t = tree();
      const AccessNode& n = control(t, id);
      // A control without a value compares as the empty string, so expect-value ID "" passes for
      // it.
      if (n.value.value_or("") != want)
        failed("expected '" + id + "' to have the value \"" + want + "\" but it has \"" + n.value.value_or("") + "\"");
    } else if (verb == "expect-focused") {
      if (a.size() != 1) bad_step("expect-focused needs a control identifier");
      AccessNode t = tree();
      if (!control(t, a[0]).focused) failed("control '" + a[0] + "' is not focused");
    } else if (verb == "expect-checked") {
      if (a.size() != 2 || (a[1] != "true" && a[1] != "false")) bad_step("expect-checked needs ID true|false");
      AccessNode t = tree();
      const AccessNode& n = control(t, a[0]);
      bool want = a[1] == "true";
      // A control with no checked state fails both true and false.
      if (!n.checked || *n.checked != want) failed("control '" + a[0] + "' is not checked=" + a[1]);
    } else if (verb == "expect-available" || verb == "expect-unavailable") {
      if (a.size() != 1) bad_step(verb + " needs a control identifier");
      AccessNode t = tree();
      bool unavailable = control(t, a[0]).unavailable;
      if (verb == "expect-available" && unavailable) failed("control '" + a[0] + "' is unavailable");
      if (verb == "expect-unavailable" && !unavailable) failed("control '" + a[0] + "' is available");
    } else if (verb == "expect-title") {
      std::string want = text_arg(rest);
      if (host_.title_ != want) failed("expected the window title \"" + want + "\" but it is \"" + host_.title_ + "\"");
    } else if (verb == "expect-text-input") {
      if (a.size() != 1 || (a[0] != "on" && a[0] != "off")) bad_step("expect-text-input needs on|off");
      // Compared with the headless host's flag, which changes only when the gate settles a start
      // or stop.
      if (host_.text_input_ != (a[0] == "on")) failed(std::string("text input is ") + (host_.text_input_ ? "on" : "off"));
    } else {
      bad_step("unknown step '" + verb_raw + "'");
    }
  }

  FrameDriver& d_;
  HeadlessHost& host_;
  std::string name_;
  bool allow_files_;
  long frame_budget_;
  double max_side_;
  // Counts every frame since the Runner was made, across all steps.
  long frames_run_ = 0;
  double now_ = 0;
};

HarnessOutcome run(std::unique_ptr<Widget> root, qdoc::Document* document, actions::ActionRegistry* registry,
                   const std::optional<std::string>& script_text, const std::string& script_name,
                   const HarnessOptions& options) {
  // The title is set before the driver exists, so expect-title passes for the configured title
  // until a widget changes it.
  HeadlessHost host;
  host.title_ = options.window_title;
  FrameDriver driver(std::move(root), host, document, registry);
  // Options are applied before the Runner's first frame. Script failures return at once; the
  // screenshot and accessibility dump are written only after a script that passed, and their
  // errors are code 2.
  driver.resize(options.size, options.scale_factor);
  driver.set_text_scale(options.text_scale);
  Runner runner(driver, host, script_name, options);
  HarnessOutcome outcome = runner.run_text(script_text.value_or(""));
  if (outcome.exit_code != 0) return outcome;
  if (options.screenshot) {
    if (auto err = runner.write_screenshot(*options.screenshot); !err.empty()) return {2, err};
  }
  if (options.accessibility_dump) {
    if (auto err = runner.write_accessibility(*options.accessibility_dump); !err.empty()) return {2, err};
  }
  return {};
}

}  // namespace

HarnessOutcome run_headless(std::unique_ptr<Widget> root, qdoc::Document* document, actions::ActionRegistry* registry,
                            const HarnessOptions& options) {
  std::optional<std::string> text;
  std::string name = "(no script)";
  if (options.script) {
    // The whole file is read in binary, so CR line ends reach run_text, which strips them; without
    // a script the run is just the initial frame, named "(no script)".
    std::ifstream in(*options.script, std::ios::binary);
    if (!in) return {2, "cannot read the script " + options.script->string()};
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    name = options.script->string();
  }
  return run(std::move(root), document, registry, text, name, options);
}

HarnessOutcome run_headless_script(std::unique_ptr<Widget> root, const std::string& script_text,
                                   const std::string& script_name, const HarnessOptions& options) {
  // No document or action registry is passed; the widget must work without them.
  return run(std::move(root), nullptr, nullptr, script_text, script_name, options);
}

}  // namespace vemo::ui::detail
