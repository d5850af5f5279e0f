// Transient toast painting.
#include "widgets/toast.hpp"

#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui::toast {

// Draws a status pill centred near the bottom of `window` and returns its rectangle. It returns an
// empty one when the text or window is empty or opacity is not above zero, NaN included. The pill
// is at least 36 high and min(560, window width − 48) wide, never under 80. Of that width, 58 goes
// to the 16 icon, 14 left inset, 10 gap and 18 right inset, so a 400-wide window leaves 294 for
// the elided text. The tone picks the marker colour and glyph, which also tint the border except
// for Neutral; an opacity layer is pushed only below 1.
Rect paint_transient(Painter& p, const Theme& theme, Rect window, std::string_view text, Tone tone, double opacity) {
  if (text.empty() || window.empty() || !(opacity > 0)) return {};
  const Colors& c = theme.colors;
  TextRenderer& tr = p.text();
  const double size = theme.type.label;
  const double height = std::ceil(std::max(36.0, tr.line_height(size, 1) + 18));
  const double icon = 16;
  const double max_width = std::max(80.0, std::min(560.0, window.width() - 48));
  const double text_room = max_width - (icon + 14 + 10 + 18);
  const std::string shown = tr.elide(text, size, 1, text_room);
  const double text_w = tr.measure(shown, size, 1).width;
  const double width = std::ceil(text_w + icon + 14 + 10 + 18);
  const double left = std::round(window.left + (window.width() - width) / 2);
  const double top = std::round(window.bottom - 24 - height);
  const Rect pill{left, top, left + width, top + height};

  Color marker = c.text_secondary;
  IconName glyph = IconName::Info;
  switch (tone) {
    case Tone::Neutral:
      break;
    case Tone::Progress:
      marker = c.progress;
      glyph = IconName::Refresh;
      break;
    case Tone::Warning:
      marker = c.warning;
      glyph = IconName::Warning;
      break;
    case Tone::Error:
      marker = c.danger;
      glyph = IconName::Error;
      break;
    case Tone::Success:
      marker = c.success;
      glyph = IconName::Check;
      break;
  }

  const bool faded = opacity < 1.0;
  if (faded) p.push_opacity(opacity);
  p.shadow(pill, height / 2, 14, c.shadow, 0, 4);
  p.pill(pill, c.surface_overlay);
  p.stroke_pill(pill, tone == Tone::Neutral ? c.panel_border : marker.faded(0.55));
  const Rect icon_box = Rect::from_xywh(left + 14, std::round(top + (height - icon) / 2), icon, icon);
  Icon::draw(p, glyph, icon_box, marker);
  const TextMetrics m = tr.measure(shown, size, 1);
  tr.draw(p, shown, {icon_box.right + 10, std::round(top + (height - m.height) / 2)}, size, 1, c.text);
  if (faded) p.pop_opacity();
  return pill;
}

}  // namespace vemo::ui::toast
