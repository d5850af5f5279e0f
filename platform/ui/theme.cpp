// The dark theme's tokens.
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

namespace vemo::ui {

// Converts each sRGB channel to linear light (the low straight segment below 0.04045, otherwise
// the 2.4 power curve) and weights the results with the Rec. 709 coefficients, so green counts
// most; white gives 1 and black 0.
double Color::luminance() const {
  const auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// Symmetric in its arguments because the lighter luminance always goes on top; the 0.05 offsets
// keep black from dividing by zero, so white on black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast_ratio(const Color& a, const Color& b) {
  const double la = a.luminance();
  const double lb = b.luminance();
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Out-of-range amounts are clamped to 0..1 and the result is white at alpha 0.11 × amount, e.g.
// 0.35 → alpha 0.0385 and 0.72 → alpha 0.0792.
Color Colors::lift(double amount) const {
  if (amount < 0) amount = 0;
  if (amount > 1) amount = 1;
  return Color{1, 1, 1, 0.11 * amount};
}

// Only the colours are set here; spacing and typography keep their default member values from a
// default-constructed Theme.
Theme Theme::dark() {
  Theme t;
  Colors& c = t.colors;
  c.window_bg = Color::rgb(0x16171b);
  c.surface = Color::rgb(0x1d1f24);
  c.surface_alt = Color::rgb(0x212329);
  c.surface_raised = Color::rgb(0x2a2d34);
  c.surface_overlay = Color::rgb(0x2b2e36);
  c.scrim = Color::rgb(0x000000, 0.52);
  c.border = Color::rgb(0x3a3e48);
  c.panel_border = Color::rgb(0x454a56);
  c.separator = Color::rgb(0xffffff, 0.07);
  c.text = Color::rgb(0xeceef2);
  c.text_secondary = Color::rgb(0xa9afbb);
  c.text_tertiary = Color::rgb(0x767d8a);
  c.accent = Color::rgb(0x5b8cff);
  c.accent_hover = Color::rgb(0x7aa2ff);
  c.accent_fill = Color::rgb(0x3566dd);
  c.accent_fill_hover = Color::rgb(0x3a6be0);
  c.on_accent = Color::rgb(0xffffff);
  c.selection = Color::rgb(0x2c3a5c);
  c.focus = Color::rgb(0x7aa2ff);
  c.danger = Color::rgb(0xe85d55);
  c.danger_fill = Color::rgb(0xc93c35);
  c.danger_fill_hover = Color::rgb(0xcf4039);
  c.warning = Color::rgb(0xd6a23a);
  c.success = Color::rgb(0x3fb27f);
  c.success_fill = Color::rgb(0x1f7a54);
  c.progress = Color::rgb(0x5b8cff);
  c.shadow = Color::rgb(0x000000, 0.45);
  return t;
}

}  // namespace vemo::ui
