// Geometry and colour values shared by every part of the toolkit. All geometry is in logical pixels
// (64-bit floats); the host multiplies by the scale factor only when it touches device pixels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vemo::ui {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle as its four edges. Containment is half-open: left <= x < right, top <= y < bottom.
struct Rect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  static Rect from_xywh(double x, double y, double w, double h) { return {x, y, x + w, y + h}; }
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  Point center() const { return {(left + right) / 2, (top + bottom) / 2}; }
  bool empty() const { return !(left < right && top < bottom); }
  bool contains(Point p) const { return left <= p.x && p.x < right && top <= p.y && p.y < bottom; }
  Rect inset(double d) const { return {left + d, top + d, right - d, bottom - d}; }
  Rect inset(double dx, double dy) const { return {left + dx, top + dy, right - dx, bottom - dy}; }
  Rect translated(double dx, double dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  Rect intersect(const Rect& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
  bool intersects(const Rect& o) const { return !intersect(o).empty(); }
  bool operator==(const Rect&) const = default;
};

// Straight (not premultiplied) RGBA, each channel 0..1.
struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;

  // 0xRRGGBB with an optional alpha.
  static constexpr Color rgb(uint32_t hex, double alpha = 1.0) {
    return {((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0, alpha};
  }
  Color with_alpha(double alpha) const { return {r, g, b, alpha}; }
  // Multiplies the alpha ("the accent colour at 0.24 of its opacity").
  Color faded(double factor) const { return {r, g, b, a * factor}; }
  // Linear mix towards `o` by t in 0..1.
  Color mix(const Color& o, double t) const {
    return {r + (o.r - r) * t, g + (o.g - g) * t, b + (o.b - b) * t, a + (o.a - a) * t};
  }
  bool operator==(const Color&) const = default;

  // Relative luminance of the opaque colour (sRGB), 0 for black to 1 for white.
  double luminance() const;
};

// The contrast ratio of two opaque colours, 1 to 21 (text wants 4.5 or more).
double contrast_ratio(const Color& a, const Color& b);

}  // namespace vemo::ui
