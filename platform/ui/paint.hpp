// Painter: the drawing surface widgets paint on, over cairo. Widgets never include cairo; the
// painter offers the toolkit's primitives in logical pixels (the host has already applied the
// scale factor). `native()` exists only for toolkit modules that draw with Pango/cairo themselves
// (rich text, web view) and must not be used by application widgets.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/geometry.hpp"

typedef struct _cairo cairo_t;  // NOLINT: cairo's own forward declaration

namespace vemo::ui {

class TextRenderer;

// A view of decoded pixels: premultiplied ARGB32 in native byte order (cairo's format), rows
// `stride` bytes apart. (The image store's `Image` holds such pixels.)
struct ImageView {
  int width = 0;
  int height = 0;
  int stride = 0;
  const uint8_t* pixels = nullptr;
  bool empty() const { return width <= 0 || height <= 0 || pixels == nullptr; }
};

enum class Side : uint8_t { Left, Top, Right, Bottom };

class Painter {
 public:
  // `cr` must already carry the device scale; `scale_factor` is that scale (device px per logical px).
  Painter(cairo_t* cr, TextRenderer& text, double scale_factor);
  ~Painter();  // unwinds pushes left unmatched
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  TextRenderer& text() { return text_; }
  double scale_factor() const { return scale_; }
  cairo_t* native() { return cr_; }

  void clear(Color c);
  void fill_rect(Rect r, Color c);
  void fill_rounded_rect(Rect r, double radius, Color c);
  // The stroke lies inside `r` (a 1-px outline of a field sits on its edge pixels).
  void stroke_rounded_rect(Rect r, double radius, Color c, double width = 1.0);
  void stroke_rect(Rect r, Color c, double width = 1.0);
  // A card: filled rounded body with a 1-px border inside it.
  void card(Rect r, double radius, Color fill, Color border);
  // A pill: a rounded rectangle whose radius is half its height.
  void pill(Rect r, Color fill);
  void stroke_pill(Rect r, Color c, double width = 1.0);
  // A horizontal hairline of device-pixel thickness 1 (crisp at every scale) from x0 to x1 at y.
  void separator(double x0, double x1, double y, Color c);
  void vertical_separator(double x, double y0, double y1, Color c);
  // A soft drop shadow around a rounded rectangle: `blur` logical px wide, offset by (dx, dy).
  void shadow(Rect r, double radius, double blur, Color c, double dx = 0, double dy = 2);
  // The same shadow under an opaque card that is drawn over `r` afterwards: the inside the card
  // will hide is left unpainted, which saves most of the blending of a large panel.
  void card_shadow(Rect r, double radius, double blur, Color c, double dx = 0, double dy = 2);
  // Fills `r` except `hole`, a rectangle inside it that is painted over afterwards.
  void fill_rect_around(Rect r, Rect hole, Color c);
  // A line along one side of `r`, `width` thick, inside `r`.
  void edge(Rect r, Side side, Color c, double width = 1.0);
  void line(Point a, Point b, Color c, double width = 1.0);
  void fill_circle(Point center, double radius, Color c);
  void stroke_circle(Point center, double radius, Color c, double width = 1.0);
  // A check mark inside `r` (used by toggles and selection markers).
  void check_mark(Rect r, Color c, double width = 2.0);

  // Scales `image` into `dst`; with `circle` the image is clipped to the inscribed circle.
  void draw_image(const ImageView& image, Rect dst, bool circle = false);

  // Clip stack: every push must be matched by a pop. Clips intersect.
  void push_clip(Rect r, double radius = 0);
  void pop_clip();
  // Everything drawn until pop_opacity is composited with `alpha`.
  void push_opacity(double alpha);
  void pop_opacity();
  // Moves the origin; every push must be matched by a pop.
  void push_translate(double dx, double dy);
  void pop_translate();

 private:
  void rounded_path(Rect r, double radius);
  void pop(char kind);
  cairo_t* cr_;
  TextRenderer& text_;
  double scale_;
  struct Pushed {
    char kind;  // 'c' clip, 'o' opacity, 't' translate
    double alpha;
  };
  std::vector<Pushed> stack_;
};

}  // namespace vemo::ui
