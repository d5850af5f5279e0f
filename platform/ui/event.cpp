// Event constructors and key names.
#include <array>
#include <cctype>

#include "ui/event.hpp"

namespace vemo::ui {

namespace {
// Indexed by the numeric value of Key, so key_name and key_from_name convert with a plain index;
// the entries must stay in the enum's order, Unknown at 0 through F12 at 28.
constexpr std::array<std::string_view, 29> kKeyNames = {
    "Unknown", "Character", "Enter", "Tab",    "Space",  "Up",    "Down",   "Left",
    "Right",   "Home",      "End",   "PageUp", "PageDown", "Backspace", "Delete", "Insert",
    "Escape",  "F1",        "F2",    "F3",     "F4",     "F5",    "F6",     "F7",
    "F8",      "F9",        "F10",   "F11",    "F12"};

// ASCII case-insensitive comparison; strings of different lengths never match, and each byte is
// cast to unsigned char because std::tolower of a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Shared start of every pointer event: device_position is the logical point times the scale, so
// (10, 20) at 2.0 becomes (20, 40); all other fields keep their defaults.
Event pointer(EventKind kind, Point position, double scale) {
  Event e;
  e.kind = kind;
  e.position = position;
  e.device_position = {position.x * scale, position.y * scale};
  return e;
}
}  // namespace

// Checks run in order: non-presses and named keys other than Space give empty text, Shift with the
// "/" key gives "?", and any other character, shifted or not, comes back lower-cased, so Shift
// with "s" still gives "s".
std::string shortcut_text(const Event& e) {
  if (e.kind != EventKind::KeyPress) return {};
  if (e.key == Key::Space) return " ";
  if (e.key != Key::Character) return {};
  if (e.mods.shift && e.text == "/") return "?";
  std::string out = e.text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view key_name(Key key) {
  auto i = static_cast<size_t>(key);
  // Values past the table's end fall back to "Unknown" instead of reading out of bounds.
  return i < kKeyNames.size() ? kKeyNames[i] : "Unknown";
}

// Table names are tried first, then the aliases Return, Esc and Del; "pagedown" gives
// Key::PageDown and "character" gives Key::Character.
Key key_from_name(std::string_view name) {
  for (size_t i = 0; i < kKeyNames.size(); ++i)
    if (iequals(kKeyNames[i], name)) return static_cast<Key>(i);
  if (iequals(name, "Return")) return Key::Enter;
  if (iequals(name, "Esc")) return Key::Escape;
  if (iequals(name, "Del")) return Key::Delete;
  return Key::Unknown;
}

Event Event::key_press(Key key, Modifiers mods, bool repeat, std::string character) {
  Event e;
  e.kind = EventKind::KeyPress;
  e.key = key;
  e.mods = mods;
  e.repeat = repeat;
  e.text = std::move(character);
  return e;
}

Event Event::key_release(Key key, Modifiers mods, std::string character) {
  Event e;
  e.kind = EventKind::KeyRelease;
  e.key = key;
  e.mods = mods;
  e.text = std::move(character);
  return e;
}

Event Event::text_input(std::string text, Modifiers mods) {
  Event e;
  e.kind = EventKind::Text;
  e.text = std::move(text);
  e.mods = mods;
  return e;
}

Event Event::composition(std::string preedit, int cursor) {
  Event e;
  e.kind = EventKind::Composition;
  e.text = std::move(preedit);
  e.composition_cursor = cursor;
  return e;
}

Event Event::pointer_move(Point position, double scale_factor) {
  return pointer(EventKind::PointerMove, position, scale_factor);
}

Event Event::pointer_press(Point position, PointerButton button, Modifiers mods, int click_count, double scale_factor) {
  Event e = pointer(EventKind::PointerPress, position, scale_factor);
  e.button = button;
  e.mods = mods;
  e.click_count = click_count;
  return e;
}

Event Event::pointer_release(Point position, PointerButton button, Modifiers mods, double scale_factor) {
  Event e = pointer(EventKind::PointerRelease, position, scale_factor);
  e.button = button;
  e.mods = mods;
  return e;
}

Event Event::wheel(Point position, Point lines, Point pixels, Modifiers mods, double scale_factor) {
  Event e = pointer(EventKind::Wheel, position, scale_factor);
  e.lines = lines;
  e.pixels = pixels;
  e.mods = mods;
  return e;
}

}  // namespace vemo::ui
