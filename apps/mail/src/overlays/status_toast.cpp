// The status toast's tone rule and drawing.
#include "overlays/status_toast.hpp"

#include <initializer_list>
#include <string>

namespace vemo::mail {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

ui::toast::Tone toast_tone(std::string_view text) {
  // ASCII lower case is enough: every word looked for is ASCII apart from the typographic
  // apostrophe, whose bytes lower-casing leaves alone.
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (contains_any(lower, {"failed", "couldn\u2019t", "couldn't", "error"})) return ui::toast::Tone::Error;
  if (contains_any(lower, {"offline", "isn't available"})) return ui::toast::Tone::Warning;
  if (contains_any(lower, {"sync", "connecting", "opening"})) return ui::toast::Tone::Progress;
  return ui::toast::Tone::Neutral;
}

ui::Rect draw_status_toast(ui::Painter& painter, const ui::Theme& theme, ui::Rect window, std::string_view text) {
  return ui::toast::paint_transient(painter, theme, window, text, toast_tone(text));
}

}  // namespace vemo::mail
