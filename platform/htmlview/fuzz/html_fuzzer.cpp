// Random documents through the renderer's HTML path: litehtml's parser and layout with our
// document container, drawing, links, and answers (some broken images) to every resource request.
#include <cairo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "htmlview/html_render.hpp"
#include "ui/text_renderer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  static vemo::ui::TextRenderer text;
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 480);
  const std::string html(reinterpret_cast<const char*>(data), size);
  vemo::htmlview::HtmlRender render(text.pango_context());
  render.load(html, 320, 480);
  for (const auto& request : render.take_requests()) {
    // A few bytes of the input as the image: decoders see broken data too.
    render.provide(request.id, request.id % 2 == 0, html.substr(0, std::min<std::size_t>(html.size(), 64)));
  }
  render.relayout(200);
  cairo_t* cr = cairo_create(surface);
  render.draw(cr, 0, 480);
  render.draw(cr, std::max(0, render.height() - 480), 480, 1.5);
  cairo_destroy(cr);
  (void)render.links();
  return 0;
}

// Fonts, Pango and GLib keep process-lifetime caches that LeakSanitizer reports at exit; the same
// third-party list as scripts/lsan.supp, built in because the fuzz runner passes no suppressions.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"
         "leak:librsvg-2.so\nleak:libfreetype.so\nleak:libgdk_pixbuf-2.0.so\n";
}
