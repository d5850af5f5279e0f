// TextRenderer: measuring, drawing and eliding text with Pango over cairo, in the toolkit's fonts
// (Inter, with DejaVu Sans and Noto Color Emoji as fallbacks, all from Debian packages and loaded
// through a private fontconfig configuration so that output is the same on every machine).
//
// Sizes are logical pixels before the text scale; every size is multiplied by `text_scale()`.
// Weights are the toolkit's 0-3 scale: 0 regular, 1 medium, 2 semibold, 3 bold.
// Positions are the top-left corner of the text's line box. Measurements are cached in one cache
// shared by every renderer of the process; use text only on the UI thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ui/geometry.hpp"

namespace vemo::ui {

class Painter;

struct TextStyle {
  double size = 13;
  int weight = 0;
  bool italic = false;
  bool monospace = false;
  // Drawn character for character, without ligatures or contextual alternates (message text: "->"
  // stays a hyphen and a greater-than sign).
  bool literal = false;
  bool operator==(const TextStyle&) const = default;
};

struct TextMetrics {
  double width = 0;
  double height = 0;    // line box height (for wrapped text: all lines)
  double baseline = 0;  // from the top of the first line box
};

enum class Align : uint8_t { Start, Center, End };

// One styled run of a rich line or paragraph.
struct TextRun {
  std::string text;
  TextStyle style;
  Color color;
  bool underline = false;
  bool strikethrough = false;
  Color background{0, 0, 0, 0};  // alpha 0: none
};

class TextRenderer {
 public:
  TextRenderer();
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Lets the system's fonts draw characters the toolkit's fonts lack. Only before the first
  // renderer is made; screenshots stay reproducible only without it.
  static void use_system_fonts_for_fallback();

  void set_text_scale(double scale);  // values <= 0 are treated as 1
  double text_scale() const { return scale_; }

  // One line (newlines are kept as line breaks).
  TextMetrics measure(std::string_view text, double size, int weight = 0);
  TextMetrics measure(std::string_view text, const TextStyle& style);
  // Height of one line of this size and weight.
  double line_height(double size, int weight = 0);
  // Wrapped at `max_width` (word, then character boundaries).
  TextMetrics measure_wrapped(std::string_view text, const TextStyle& style, double max_width);

  // The text cut to fit `max_width` with a trailing "…"; the text itself when it fits; empty
  // when not even the ellipsis fits.
  std::string elide(std::string_view text, double size, int weight, double max_width);

  // Draws at `top_left`; returns the drawn size.
  TextMetrics draw(Painter& p, std::string_view text, Point top_left, double size, int weight, Color color);
  TextMetrics draw(Painter& p, std::string_view text, Point top_left, const TextStyle& style, Color color);
  // Elided to `max_width`.
  TextMetrics draw_elided(Painter& p, std::string_view text, Point top_left, double size, int weight,
                          Color color, double max_width);
  // Elided to the width of `box`, aligned horizontally in it and centred vertically.
  TextMetrics draw_in(Painter& p, std::string_view text, Rect box, const TextStyle& style, Color color,
                      Align align = Align::Start);
  // Wrapped at `max_width`, at most `max_lines` lines (0 = no limit; the last line is elided).
  TextMetrics draw_wrapped(Painter& p, std::string_view text, Point top_left, const TextStyle& style,
                           Color color, double max_width, int max_lines = 0, Align align = Align::Start);
  // Styled runs laid out as one paragraph wrapped at `max_width` (<= 0: no wrapping).
  TextMetrics measure_rich(std::span<const TextRun> runs, double max_width);
  TextMetrics draw_rich(Painter& p, std::span<const TextRun> runs, Point top_left, double max_width);

  // Drops cached layouts and measurements (fonts or scale changed).
  void clear_cache();

  struct Impl;
  // For toolkit modules that build their own Pango layouts (rich text): the shared PangoContext
  // (as void* to keep Pango out of this header) and the font description string for a style.
  void* pango_context();
  std::string font_description(const TextStyle& style) const;

 private:
  std::unique_ptr<Impl> impl_;
  double scale_ = 1.0;
};

}  // namespace vemo::ui
