// Test support: a PNG of one colour, made with cairo.
#pragma once

#include <cairo.h>

#include <string>

namespace vemo::htmlview::testing {

// Returns the bytes of a PNG file, width by height, filled opaque with r, g, b, each from 0 to 1.
inline std::string solid_png(int width, int height, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        // The stream callback may run several times; each chunk is appended to the string passed
        // as closure.
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace vemo::htmlview::testing
