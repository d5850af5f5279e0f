// Painter primitives on cairo.
#include "ui/paint.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace vemo::ui {

namespace {
void set_source(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }
// Every primitive that takes a rectangle checks all four edges, so a NaN or infinite coordinate
// never reaches a cairo path.
bool finite(Rect r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}
}  // namespace

// A scale factor that is zero, negative or NaN fails the `> 0` test and becomes 1.0, so the
// divisions by `scale_` in the separators never divide by zero.
Painter::Painter(cairo_t* cr, TextRenderer& text, double scale_factor)
    : cr_(cr), text_(text), scale_(scale_factor > 0 ? scale_factor : 1.0) {}

// The radius is clamped to half the shorter side. For example, a 40×20 rectangle asked for radius
// 15 gets 10, which makes its ends full semicircles. `cairo_new_sub_path` keeps cairo from drawing
// a line from any earlier current point to the first arc.
void Painter::rounded_path(Rect r, double radius) {
  double w = r.width(), h = r.height();
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2);
  cairo_new_sub_path(cr_);
  if (radius <= 0) {
    cairo_rectangle(cr_, r.left, r.top, w, h);
    return;
  }
  // In cairo's y-down space the four corner arcs run clockwise from the top-right corner, and
  // cairo adds the straight edge between each arc and the next.
  cairo_arc(cr_, r.right - radius, r.top + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr_, r.right - radius, r.bottom - radius, radius, 0, M_PI / 2);
  cairo_arc(cr_, r.left + radius, r.bottom - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr_, r.left + radius, r.top + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
}

void Painter::clear(Color c) {
  // SOURCE replaces the pixels inside the clip, alpha included, instead of blending over them. The
  // save/restore keeps that operator from affecting later drawing.
  cairo_save(cr_);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  set_source(cr_, c);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Painter::fill_rect(Rect r, Color c) { fill_rounded_rect(r, 0, c); }

void Painter::fill_rounded_rect(Rect r, double radius, Color c) {
  // Empty, non-finite or fully transparent fills draw nothing. `cairo_new_path` drops any path
  // left over from native drawing.
  if (r.empty() || !finite(r) || c.a <= 0) return;
  cairo_new_path(cr_);
  rounded_path(r, radius);
  set_source(cr_, c);
  cairo_fill(cr_);
}

void Painter::stroke_rounded_rect(Rect r, double radius, Color c, double width) {
  // `!(width > 0)` also rejects a NaN width.
  if (r.empty() || !finite(r) || c.a <= 0 || !(width > 0)) return;
  // Cairo centres a stroke on its path, so the path is inset by half the width and the radius
  // shrinks by the same amount. For example, with r spanning 0..100, width 2 and radius 8, the
  // path runs 1..99 with radius 7, and the ink covers 0..2 and 98..100, all inside r.
  double h = width / 2;
  Rect in = r.inset(h);
  // A stroke wider than the rectangle would invert the inset rectangle, so nothing is drawn.
  if (in.right < in.left || in.bottom < in.top) return;
  cairo_new_path(cr_);
  rounded_path(in, std::max(0.0, radius - h));
  set_source(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Painter::stroke_rect(Rect r, Color c, double width) { stroke_rounded_rect(r, 0, c, width); }

void Painter::card(Rect r, double radius, Color fill, Color border) {
  // The border is stroked after the fill, so it lies over the fill's edge pixels.
  fill_rounded_rect(r, radius, fill);
  stroke_rounded_rect(r, radius, border, 1.0);
}

void Painter::pill(Rect r, Color fill) { fill_rounded_rect(r, r.height() / 2, fill); }

void Painter::stroke_pill(Rect r, Color c, double width) { stroke_rounded_rect(r, r.height() / 2, c, width); }

void Painter::separator(double x0, double x1, double y, Color c) {
  // One device pixel thick, snapped to the device grid so it stays crisp at any scale.
  double t = 1.0 / scale_;
  // Snaps to the device pixel at or above y. For example, at scale 1.5 and y 10.4: 15.6 floors to
  // 15, which gives y 10.0 and a thickness of 0.667 logical px, exactly one device pixel.
  double yd = std::floor(y * scale_) / scale_;
  fill_rect({x0, yd, x1, yd + t}, c);
}

void Painter::vertical_separator(double x, double y0, double y1, Color c) {
  double t = 1.0 / scale_;
  // Same snapping on the x axis as the horizontal separator.
  double xd = std::floor(x * scale_) / scale_;
  fill_rect({xd, y0, xd + t, y1}, c);
}

namespace {

// The shadow's layers: translucent rounded rectangles growing outwards approximate a Gaussian
// falloff cheaply.
template <class Fill>
void shadow_layers(Rect r, double radius, double blur, Color c, double dx, double dy, Fill fill) {
  // Blur is capped at 64, and there is one layer per 2 px of blur with at least one layer. For
  // blur 8 there are 4 layers, grown by 8, 6, 4 and 2 px, with t at 0.2, 0.4, 0.6 and 0.8 and
  // alpha factors 0.022, 0.088, 0.198 and 0.352. The inner layers overlap the outer ones, so the
  // shadow darkens towards the rectangle. Blur 0 gives a single layer at 0.55 of `c.a`.
  blur = std::clamp(blur, 0.0, 64.0);
  const int steps = std::max(1, static_cast<int>(std::ceil(blur / 2)));
  const Rect base = r.translated(dx, dy);
  for (int i = steps; i >= 1; --i) {
    double grow = blur * i / steps;
    double t = 1.0 - static_cast<double>(i) / (steps + 1);
    fill(base.inset(-grow), radius + grow, c.with_alpha(c.a * t * t / steps * 2.2));
  }
}

}  // namespace

void Painter::shadow(Rect r, double radius, double blur, Color c, double dx, double dy) {
  if (r.empty() || !finite(r) || c.a <= 0) return;
  // Each layer is filled whole, including the part under `r`.
  shadow_layers(r, radius, blur, c, dx, dy,
                [&](Rect layer, double layer_radius, Color color) { fill_rounded_rect(layer, layer_radius, color); });
}

void Painter::card_shadow(Rect r, double radius, double blur, Color c, double dx, double dy) {
  if (r.empty() || !finite(r) || c.a <= 0) return;
  // Inset by the corner radius and the offset, the hole lies inside the card and inside every
  // layer, so the even-odd fill paints exactly the layer outside it.
  const Rect hole = r.inset(std::max({radius, std::abs(dx), std::abs(dy)}));
  // If the card is too small to leave a hole, the plain shadow is drawn instead.
  if (hole.empty()) return shadow(r, radius, blur, c, dx, dy);
  shadow_layers(r, radius, blur, c, dx, dy, [&](Rect layer, double layer_radius, Color color) {
    cairo_new_path(cr_);
    rounded_path(layer, layer_radius);
    cairo_rectangle(cr_, hole.left, hole.top, hole.width(), hole.height());
    // With even-odd, the region inside both the layer and the hole counts twice and stays
    // unpainted. The rule is reset to WINDING afterwards so later fills are unaffected.
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    set_source(cr_, color);
    cairo_fill(cr_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  });
}

void Painter::fill_rect_around(Rect r, Rect hole, Color c) {
  if (r.empty() || !finite(r) || c.a <= 0) return;
  // With no usable hole the whole of `r` is filled.
  if (hole.empty() || !finite(hole)) return fill_rect(r, c);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.left, r.top, r.width(), r.height());
  cairo_rectangle(cr_, hole.left, hole.top, hole.width(), hole.height());
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  set_source(cr_, c);
  cairo_fill(cr_);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
}

void Painter::edge(Rect r, Side side, Color c, double width) {
  switch (side) {
    case Side::Left: fill_rect({r.left, r.top, r.left + width, r.bottom}, c); break;
    case Side::Top: fill_rect({r.left, r.top, r.right, r.top + width}, c); break;
    case Side::Right: fill_rect({r.right - width, r.top, r.right, r.bottom}, c); break;
    case Side::Bottom: fill_rect({r.left, r.bottom - width, r.right, r.bottom}, c); break;
  }
}

void Painter::line(Point a, Point b, Color c, double width) {
  // A sum of the coordinates is non-finite whenever any one of them is NaN or infinite.
  if (!std::isfinite(a.x + a.y + b.x + b.y) || !(width > 0)) return;
  cairo_new_path(cr_);
  cairo_move_to(cr_, a.x, a.y);
  cairo_line_to(cr_, b.x, b.y);
  set_source(cr_, c);
  cairo_set_line_width(cr_, width);
  // Round caps extend the line by half its width past each end.
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr_);
}

void Painter::fill_circle(Point center, double radius, Color c) {
  if (!(radius > 0) || !std::isfinite(center.x + center.y + radius)) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, center.x, center.y, radius, 0, 2 * M_PI);
  set_source(cr_, c);
  cairo_fill(cr_);
}

void Painter::stroke_circle(Point center, double radius, Color c, double width) {
  // The path radius shrinks by half the width, so the ink ends exactly at `radius`. For example,
  // radius 10 and width 2 stroke a path of radius 9 that covers 8..10. The radius must exceed half
  // the width.
  if (!(radius > width / 2) || !std::isfinite(center.x + center.y + radius)) return;
  cairo_new_path(cr_);
  cairo_arc(cr_, center.x, center.y, radius - width / 2, 0, 2 * M_PI);
  set_source(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Painter::check_mark(Rect r, Color c, double width) {
  if (r.empty() || !finite(r)) return;
  double w = r.width(), h = r.height();
  cairo_new_path(cr_);
  // The three points are fractions of `r`'s width and height, so the mark scales with `r`.
  cairo_move_to(cr_, r.left + w * 0.18, r.top + h * 0.52);
  cairo_line_to(cr_, r.left + w * 0.42, r.top + h * 0.76);
  cairo_line_to(cr_, r.left + w * 0.84, r.top + h * 0.28);
  set_source(cr_, c);
  cairo_set_line_width(cr_, width);
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr_);
}

void Painter::draw_image(const ImageView& image, Rect dst, bool circle) {
  // ARGB32 has four bytes per pixel, so a row shorter than width × 4 bytes is rejected.
  if (image.empty() || dst.empty() || !finite(dst) || image.stride < image.width * 4) return;
  // The surface wraps the caller's pixels without copying them, so they must stay valid until
  // `cairo_surface_destroy` at the end. Cairo only reads them here, as a paint source.
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<unsigned char*>(image.pixels),
                                                             CAIRO_FORMAT_ARGB32, image.width, image.height,
                                                             image.stride);
  // A failed creation still returns a surface object that has to be destroyed.
  if (cairo_surface_status(src) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(src);
    return;
  }
  // The save/restore scopes the clip, the transform and the source to this image.
  cairo_save(cr_);
  cairo_new_path(cr_);
  if (circle) {
    cairo_arc(cr_, (dst.left + dst.right) / 2, (dst.top + dst.bottom) / 2, std::min(dst.width(), dst.height()) / 2, 0,
              2 * M_PI);
  } else {
    cairo_rectangle(cr_, dst.left, dst.top, dst.width(), dst.height());
  }
  cairo_clip(cr_);
  // The translate and scale map image pixel (0,0) to dst's top-left corner and the full image onto
  // dst, without keeping the aspect ratio. For example, a 100×50 image drawn into 200×200 is
  // scaled 2× across and 4× down.
  cairo_translate(cr_, dst.left, dst.top);
  cairo_scale(cr_, dst.width() / image.width, dst.height() / image.height);
  cairo_set_source_surface(cr_, src, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(src);
}

void Painter::push_clip(Rect r, double radius) {
  cairo_save(cr_);
  // The record sits beside the cairo save so that `pop` knows what it is undoing.
  stack_.push_back({'c', 1.0});
  cairo_new_path(cr_);
  if (r.empty() || !finite(r)) {
    // An empty or non-finite clip becomes a zero-size rectangle, so everything drawn until the pop
    // is discarded rather than left unclipped.
    cairo_rectangle(cr_, 0, 0, 0, 0);
  } else {
    rounded_path(r, radius);
  }
  // `cairo_clip` intersects with the clip already in place, which is how nested clips combine.
  cairo_clip(cr_);
}

void Painter::pop(char kind) {
  // A pop only succeeds when its kind matches the top record; otherwise the stack and the cairo
  // state are left untouched.
  if (stack_.empty() || stack_.back().kind != kind) return;  // unbalanced pops are ignored
  Pushed top = stack_.back();
  stack_.pop_back();
  if (top.kind == 'o') {
    // The group drawn since `push_opacity` is composited with its alpha before `cairo_restore`
    // undoes the save made at the push.
    cairo_pop_group_to_source(cr_);
    cairo_paint_with_alpha(cr_, top.alpha);
  }
  cairo_restore(cr_);
}

void Painter::pop_clip() { pop('c'); }

void Painter::push_opacity(double alpha) {
  cairo_save(cr_);
  cairo_push_group(cr_);
  // A non-finite alpha counts as 1; any other alpha is clamped to 0..1.
  stack_.push_back({'o', std::clamp(std::isfinite(alpha) ? alpha : 1.0, 0.0, 1.0)});
}

void Painter::pop_opacity() { pop('o'); }

void Painter::push_translate(double dx, double dy) {
  cairo_save(cr_);
  stack_.push_back({'t', 1.0});
  // Non-finite offsets are skipped, but the record is still pushed so that `pop_translate` stays
  // balanced.
  if (std::isfinite(dx) && std::isfinite(dy)) cairo_translate(cr_, dx, dy);
}

void Painter::pop_translate() { pop('t'); }

// Each pop passes the top record's own kind, so every open group is composited and every save is
// restored, innermost first.
Painter::~Painter() {
  while (!stack_.empty()) pop(stack_.back().kind);
}

}  // namespace vemo::ui
