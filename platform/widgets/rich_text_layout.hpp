// RichTextLayout: one shaped paragraph of styled spans (Pango under the hood), with the geometry a
// text editor needs: hit testing, caret geometry, selection rectangles and the laid-out height.
//
// All offsets are byte offsets into the concatenated span texts (`text()`), always on a character
// boundary (see char_boundary.hpp). Coordinates are logical pixels relative to the layout's
// top-left corner; `draw` places that corner.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/text_renderer.hpp"
#include "ui/theme.hpp"

namespace vemo::ui {

class Painter;

// One run of text with its marks. `color` overrides the paragraph colour; a link is drawn in the
// link colour and underlined.
struct RichSpan {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool link = false;
  std::optional<Color> color;
};

// The toolkit's typography roles by number, as rich-text callers name them: 0 caption, 1 small,
// 2 body, 3 large body, 4 title, 5 heading, 6 display (sizes from the theme's typography; numbers
// outside the range clamp to it).
TextStyle typography_role(const Typography& type, int role, int weight = 0);

struct CaretGeometry {
  double x = 0;
  double top = 0;
  double height = 0;
  Rect rect(double width = 1.5) const { return {x, top, x + width, top + height}; }
};

class RichTextLayout {
 public:
  // An empty layout (no text, zero height) until shaped.
  RichTextLayout();

  // Shapes `spans` in the paragraph style `base` (size before the text scale, weight 0-3; bold
  // spans use at least weight 3) and colour `color`, wrapped at `wrap_width` logical pixels
  // (<= 0: no wrapping; newlines always break). The renderer supplies the fonts and text scale.
  static RichTextLayout shape_styled(TextRenderer& text, std::span<const RichSpan> spans, const TextStyle& base,
                                     Color color, double wrap_width, Color link_color = Color::rgb(0x7aa2ff));
  // A single unstyled span.
  static RichTextLayout shape_plain(TextRenderer& text, std::string_view plain, const TextStyle& base, Color color,
                                    double wrap_width);

  const std::string& text() const;
  // The caret position nearest to `local` (relative to the layout's top-left corner). Points
  // above the first line hit the first line, below the last line the last line.
  std::size_t hit(Point local) const;
  // Where the caret stands at byte offset `index` (clamped and snapped to a character boundary).
  CaretGeometry caret_geometry(std::size_t index) const;
  // Rectangles covering the text between `start` and `end` (in either order), one per line
  // touched; a selected line break adds a narrow box after the line's text.
  std::vector<Rect> selection_rects(std::size_t start, std::size_t end) const;
  // Laid-out size (all lines).
  double height() const;
  double width() const;
  // Distance from the top to the first line's baseline.
  double baseline() const;
  int line_count() const;
  // Index of the line holding byte offset `index`, and that line's start and end offsets.
  int line_of(std::size_t index) const;
  std::size_t line_start(int line) const;
  std::size_t line_end(int line) const;

  void draw(Painter& p, Point top_left) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;  // shaped layouts are immutable, so copies share them
};

}  // namespace vemo::ui
