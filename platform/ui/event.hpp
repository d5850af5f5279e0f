// Input events as widgets see them. The host (SDL window or the headless harness) translates its
// own input into these records; widgets never see SDL.
//
// Keyboard: every physical key press arrives as a KeyPress. Named keys have their own `Key`; a
// printable key is `Key::Character` with `text` holding its unshifted lower-case character on the
// current keyboard layout ("a", "1", "/"; on a layout whose character is not Latin, such as a
// Cyrillic one, the character the same physical key has on a US keyboard). Typed text arrives
// separately as a Text event (after the KeyPress), and only while a text field has asked for text
// input (start_text_input): with no text field focused a key press comes without any text, so
// keyboard shortcuts listen to KeyPress (see shortcut_text). Because the platform produces no typed
// text while Control or Command is held, the host also sends a Text event with the lower-case
// character and those modifiers for such a chord (Ctrl+F arrives as KeyPress{Character,"f",control}
// followed by Text{"f",control}); widgets that insert text must ignore Text events carrying
// control/command/alt.
//
// IME: while a composition is in progress the host sends Composition events holding the pre-edit
// text (empty when the composition ends without a commit); the committed text arrives as a Text.
//
// Pointer: positions are logical pixels in window coordinates (`position`); `device_position` is
// the same point in device pixels (position × scale factor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/geometry.hpp"

namespace vemo::ui {

enum class Key : uint8_t {
  Unknown,
  Character,  // printable key; the character is in Event::text
  Enter,
  Tab,
  Space,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Backspace,
  Delete,
  Insert,
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// The key's name as used in scripts and logs ("Enter", "PageDown", "F5"); "Character" for printable.
std::string_view key_name(Key key);
// Parses a name produced by key_name (case-insensitive); Key::Unknown when it is none.
Key key_from_name(std::string_view name);

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;  // the "super"/logo key

  bool command_or_control() const { return control || command; }
  // None of Control, Alt and Command (Shift allowed).
  bool plain() const { return !control && !alt && !command; }
  bool none() const { return !shift && !control && !alt && !command; }
  bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : uint8_t { None, Primary, Secondary, Middle };

enum class EventKind : uint8_t {
  KeyPress,
  KeyRelease,
  Text,
  Composition,
  PointerMove,
  PointerPress,
  PointerRelease,
  PointerLeave,  // the pointer left the window
  Wheel,
  FocusGained,  // the window gained keyboard focus
  FocusLost,
};

struct Event {
  EventKind kind = EventKind::PointerMove;

  // Keys and text.
  Key key = Key::Unknown;
  std::string text;             // KeyPress/Release: the character of Key::Character; Text: typed text;
                                // Composition: the pre-edit text
  int composition_cursor = 0;   // Composition: caret position in bytes within `text`
  Modifiers mods;
  bool repeat = false;          // KeyPress produced by key auto-repeat

  // Pointer.
  Point position;               // logical pixels, window coordinates
  Point device_position;        // device pixels
  PointerButton button = PointerButton::None;
  int click_count = 0;          // PointerPress: 1 single, 2 double, ...

  // Wheel: `lines` in wheel notches (y > 0 = turned away from the user, i.e. scroll up; x > 0 =
  // right); `pixels` the same motion in logical pixels (precise devices report it directly,
  // notched wheels give lines × kWheelLinePixels).
  Point lines;
  Point pixels;

  bool is_key() const { return kind == EventKind::KeyPress || kind == EventKind::KeyRelease; }
  bool is_pointer() const {
    return kind == EventKind::PointerMove || kind == EventKind::PointerPress ||
           kind == EventKind::PointerRelease || kind == EventKind::Wheel;
  }
  bool is_key_press(Key k) const { return kind == EventKind::KeyPress && key == k; }

  static Event key_press(Key key, Modifiers mods = {}, bool repeat = false, std::string character = {});
  static Event key_release(Key key, Modifiers mods = {}, std::string character = {});
  static Event text_input(std::string text, Modifiers mods = {});
  static Event composition(std::string preedit, int cursor);
  static Event pointer_move(Point position, double scale_factor = 1.0);
  static Event pointer_press(Point position, PointerButton button = PointerButton::Primary,
                             Modifiers mods = {}, int click_count = 1, double scale_factor = 1.0);
  static Event pointer_release(Point position, PointerButton button = PointerButton::Primary,
                               Modifiers mods = {}, double scale_factor = 1.0);
  static Event wheel(Point position, Point lines, Point pixels, Modifiers mods = {}, double scale_factor = 1.0);
};

// The character a key press stands for in keyboard shortcuts: the key's lower-case character ("s",
// "/"), "?" for Shift with the "/" key, " " for Space; empty for other keys and other events.
std::string shortcut_text(const Event& e);

// Logical pixels scrolled by one wheel notch.
inline constexpr double kWheelLinePixels = 48.0;

// The pointer shape a widget asks for (EventContext::set_cursor).
enum class CursorShape : uint8_t { Default, Pointer /* hand */, Text, Move, ResizeHorizontal, ResizeVertical, NotAllowed, Wait };

}  // namespace vemo::ui
