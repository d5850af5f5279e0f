// HtmlRender: litehtml with our document container over cairo and Pango.
#include "htmlview/html_render.hpp"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <litehtml.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <functional>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>
#include <utility>
#include <unordered_map>

#include "base/web_address.hpp"
#include "htmlview/data_url.hpp"
#include "htmlview/master_css.hpp"

namespace vemo::htmlview {

namespace {

// These limits bound the work one document can cause. kMaxImages caps the decoded and the
// requested addresses together in load_image, and also caps the alt texts that collect_alts
// records.
constexpr std::size_t kMaxImages = 256;          // distinct images one document may ask for
// 16u << 20 is 16 MiB of encoded bytes; decode_image returns an empty Image for anything larger
// without handing it to the loader.
constexpr std::size_t kMaxImageBytes = 16u << 20;  // encoded
// size_prepared applies this limit. An 8000×2000 picture gets k = 4096 / 8000 = 0.512 and is
// decoded at 4096×1024.
constexpr int kMaxImageSide = 4096;              // decoded images are scaled down to this
// collect_links stops adding areas at this count, and skips any href longer than kMaxHref bytes.
constexpr std::size_t kMaxLinks = 4096;
constexpr std::size_t kMaxHref = 2048;
// text_widths is emptied whole once it holds more than this many entries; shaped is emptied whole
// when it reaches kMaxShaped.
constexpr std::size_t kMaxTextCache = 200000;
constexpr std::size_t kMaxShaped = 4096;
// collect_text stops collecting once this many runs are gathered.
constexpr std::size_t kMaxTextRuns = 200000;
// Counted in UTF-8 characters, not bytes. A word of up to 30 characters goes to litehtml whole; a
// longer one is cut by split_text.
constexpr long kLongWord = 30;  // characters: longer words may be cut across lines

// Pango family lists with fallbacks. pango_families returns one of these three, and the alt-text
// font uses kSans.
constexpr const char* kSans = "Inter, DejaVu Sans, Noto Color Emoji, Droid Sans Fallback";
constexpr const char* kSerif = "DejaVu Serif, Inter, Noto Color Emoji, Droid Sans Fallback";
constexpr const char* kMono = "DejaVu Sans Mono, Noto Color Emoji, Droid Sans Fallback";

// Lowercases byte by byte through std::tolower. The cast to unsigned char keeps bytes above 0x7F
// out of negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips leading and trailing whitespace bytes. Input made only of spaces yields an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The families of a CSS font-family list, mapped onto the fonts the renderer has.
std::string pango_families(std::string_view list) {
  // Each comma-separated name is looked at in turn, and the scan stops at the first one that
  // decides a class. For example, "'Courier New', serif" stops at the first name, which contains
  // "courier", and gives kMono. "Arial, Georgia" passes Arial and stops at Georgia, giving kSerif.
  // "Helvetica, sans-serif, Times" stops at sans-serif, so Times is never reached. An empty list
  // yields one empty name that matches nothing, and the result is kSans.
  std::string out;
  bool mono = false, serif = false;
  std::size_t start = 0;
  // The condition is "<=" rather than "<", so a trailing comma still yields one last, empty name
  // before the npos check ends the loop.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    std::string name = trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Drops the first and the last character whenever the name begins with a quote.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
    const std::string key = lower(name);
    if (key == "monospace" || key.find("mono") != std::string::npos || key.find("courier") != std::string::npos ||
        key == "consolas" || key == "menlo") {
      mono = true;
      break;
    }
    if (key == "serif" || key.find("times") != std::string::npos || key == "georgia" || key.find("garamond") != std::string::npos) {
      serif = true;
      break;
    }
    // A generic sans name or system-ui ends the scan, so any later serif or mono names are ignored
    // and the result is kSans.
    if (key == "sans-serif" || key == "system-ui") break;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out = mono ? kMono : serif ? kSerif : kSans;
  return out;
}

// The heap object whose address serves as litehtml's font handle. decoration holds litehtml's
// font_decoration bits, ascent and descent are whole pixels rounded up, and size is in pixels
// after clamping.
struct Font {
  PangoFontDescription* desc = nullptr;
  unsigned decoration = 0;
  int ascent = 0;
  int descent = 0;
  int size = 0;
};

// surface is owned by Impl::images and destroyed in ~Impl. A null surface means "not shown", with
// width and height left at 0.
struct Image {
  cairo_surface_t* surface = nullptr;
  int width = 0;
  int height = 0;
};

// Copies an 8-bit RGB or RGBA pixbuf into a new premultiplied ARGB32 surface, which the caller
// then owns. For example, red 200 at alpha 128 is stored as (200 × 128 + 127) / 255 = 100.
cairo_surface_t* surface_from_pixbuf(GdkPixbuf* pb) {
  const int w = gdk_pixbuf_get_width(pb);
  const int h = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  // Any other sample depth or channel count returns null, which decode_image and its callers treat
  // as an undecodable picture.
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || (channels != 3 && channels != 4)) return nullptr;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Cairo requires a flush before its pixel data is written directly and mark_dirty afterwards;
  // without them it could keep stale cached contents.
  cairo_surface_flush(s);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  const int src_stride = gdk_pixbuf_get_rowstride(pb);
  unsigned char* dst = cairo_image_surface_get_data(s);
  const int dst_stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    const guchar* in = src + static_cast<std::size_t>(y) * src_stride;
    // ARGB32 stores each pixel as one native-endian 32-bit word with alpha in the top byte, so
    // writing whole words is correct on either byte order.
    auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * dst_stride);
    for (int x = 0; x < w; ++x) {
      const unsigned r = in[0], g = in[1], b = in[2], a = alpha ? in[3] : 255;
      out[x] = (a << 24) | (((r * a + 127) / 255) << 16) | (((g * a + 127) / 255) << 8) | ((b * a + 127) / 255);
      in += channels;
    }
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// The loader calls this once it knows the picture's dimensions, before it allocates pixels.
// Pictures within 4096 on both sides are left alone; otherwise both sides are scaled by the longer
// one. The max(1, …) keeps a 10000×1 strip at 4096×1 instead of a zero height.
void size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer) {
  if (width <= kMaxImageSide && height <= kMaxImageSide) return;
  const double k = static_cast<double>(kMaxImageSide) / std::max(width, height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * k)), std::max(1, static_cast<int>(height * k)));
}

// Empty or oversized input returns an empty Image without creating a loader. Both the write and
// the close must succeed, or the result stays empty. The surface is a separate copy, so unreffing
// the loader afterwards does not affect it.
Image decode_image(std::string_view bytes) {
  Image image;
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return image;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The handler is connected before the bytes are written, so the side limit already applies while
  // the loader sizes its buffer.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(size_prepared), nullptr);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
      image.surface = surface_from_pixbuf(pb);
      if (image.surface) {
        image.width = cairo_image_surface_get_width(image.surface);
        image.height = cairo_image_surface_get_height(image.surface);
      }
    }
  }
  g_object_unref(loader);
  return image;
}

// Adds one closed sub-path for the box. Only each corner's _x radius is used, clamped to half the
// smaller side: a 10 px tall box with radius 20 gets 5 px corners. A corner with radius 0 stays
// square.
void rounded_rect(cairo_t* cr, const litehtml::position& p, const litehtml::border_radiuses& r) {
  const double x = p.x, y = p.y, w = p.width, h = p.height;
  const auto clampr = [&](int v) { return std::clamp(static_cast<double>(v), 0.0, std::min(w, h) / 2); };
  const double tl = clampr(r.top_left_x), tr = clampr(r.top_right_x), br = clampr(r.bottom_right_x),
               bl = clampr(r.bottom_left_x);
  // Starting a new sub-path keeps the first arc from being joined by a line to whatever the
  // current point was.
  cairo_new_sub_path(cr);
  if (tl > 0) cairo_arc(cr, x + tl, y + tl, tl, M_PI, 1.5 * M_PI); else cairo_move_to(cr, x, y);
  if (tr > 0) cairo_arc(cr, x + w - tr, y + tr, tr, 1.5 * M_PI, 2 * M_PI); else cairo_line_to(cr, x + w, y);
  if (br > 0) cairo_arc(cr, x + w - br, y + h - br, br, 0, 0.5 * M_PI); else cairo_line_to(cr, x + w, y + h);
  if (bl > 0) cairo_arc(cr, x + bl, y + h - bl, bl, 0.5 * M_PI, M_PI); else cairo_line_to(cr, x, y + h);
  cairo_close_path(cr);
}

// The sRGB relative luminance of a colour with channels in [0, 1]: 0 for black, 1 for white.
double luminance(double r, double g, double b) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

// The pixel already drawn at a user-space point of an image target, as r, g, b in [0, 1]; false
// where nothing opaque is there.
bool backdrop(cairo_t* cr, double x, double y, double rgb[3]) {
  // Only image surfaces can be read back. On any other target this returns false, and readable
  // then keeps the text's own colour.
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  // The point is converted through the current transform, so the zoom and translation set by
  // HtmlRender::draw are taken into account.
  cairo_user_to_device(cr, &x, &y);
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  if (px < 0 || py < 0 || px >= cairo_image_surface_get_width(target) || py >= cairo_image_surface_get_height(target)) {
    return false;
  }
  // The flush makes sure drawing still pending inside cairo has reached the data before it is
  // read.
  cairo_surface_flush(target);
  const unsigned char* row = cairo_image_surface_get_data(target) + static_cast<std::size_t>(py) * cairo_image_surface_get_stride(target);
  const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[px];
  const double a = (v >> 24) / 255.0;
  // A pixel below half opacity counts as nothing drawn. Dividing by a undoes the
  // premultiplication, so a half-opaque pixel's channels are read at their full value.
  if (a < 0.5) return false;
  rgb[0] = ((v >> 16) & 0xFF) / 255.0 / a;
  rgb[1] = ((v >> 8) & 0xFF) / 255.0 / a;
  rgb[2] = (v & 0xFF) / 255.0 / a;
  return true;
}

// The colour with its lightness mirrored (hue and saturation kept): dark text becomes as light as
// it was dark, so a design's shades (body text darker than captions) survive on the other ground.
void mirror_lightness(double& r, double& g, double& b) {
  // Example: grey (0.2, 0.2, 0.2) has l = 0.2 and becomes 0.8 on every channel. A dark red (0.2,
  // 0.1, 0.1) has l = 0.15, so l2 = 0.85, sat = 0.1 / 0.3 ≈ 0.333 and d2 ≈ 0.1; it becomes (0.9,
  // 0.8, 0.8), a light red with the same saturation.
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const double l = (hi + lo) / 2;
  const double l2 = 1 - l;
  if (hi == lo) {
    r = g = b = l2;
    return;
  }
  // Chroma scaled so that the saturation stays the same at the mirrored lightness.
  const double d = hi - lo;
  // This is the HSL saturation, whose formula depends on which side of 0.5 the lightness lies.
  const double sat = l > 0.5 ? d / (2 - hi - lo) : d / (hi + lo);
  const double d2 = sat * (l2 > 0.5 ? 2 - 2 * l2 : 2 * l2);
  // Each channel keeps its relative place between the lowest and highest channel, spread over the
  // new chroma d2 and centred on l2.
  const auto map = [&](double v) { return l2 + ((v - lo) / d - 0.5) * d2; };
  r = std::clamp(map(r), 0.0, 1.0);
  g = std::clamp(map(g), 0.0, 1.0);
  b = std::clamp(map(b), 0.0, 1.0);
}

// The usual contrast ratio between two luminances, from 1 for equal ones up to 21 for black on
// white.
double contrast(double la, double lb) { return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05); }

// Text keeps its colour unless it would be unreadable on what is drawn under it (dark text meant
// for a white page, on the reader's dark page): then its lightness is mirrored, and it is moved
// further towards white (on dark) or black (on light) until it reads well. The backdrop is sampled
// at the corners of the text's box and must be too close everywhere, so that ink of neighbouring
// text does not count as background.
litehtml::web_color readable(cairo_t* cr, litehtml::web_color c, const litehtml::position& box) {
  // Three points are sampled: top-left, top-right and bottom-left, each inset by half a pixel so
  // they fall on pixel centres. If any point has no opaque backdrop, or reaches a contrast of 3,
  // the colour is returned unchanged. Only when all three fail is it changed, and lb then holds
  // the luminance of the last point checked.
  double r = c.red / 255.0, g = c.green / 255.0, b = c.blue / 255.0;
  const double lt = luminance(r, g, b);
  const double points[3][2] = {{box.left() + 0.5, box.top() + 0.5},
                               {box.right() - 0.5, box.top() + 0.5},
                               {box.left() + 0.5, box.bottom() - 0.5}};
  double lb = 0;
  for (const auto& point : points) {
    double bg[3];
    if (!backdrop(cr, point[0], point[1], bg)) return c;
    lb = luminance(bg[0], bg[1], bg[2]);
    if (contrast(lb, lt) >= 3.0) return c;
  }
  mirror_lightness(r, g, b);
  // A backdrop luminance below 0.18 is treated as dark.
  const double target = lb < 0.18 ? 1.0 : 0.0;  // towards white on dark, black on light
  // Eleven steps blend the mirrored colour 10 % further towards the target each time; the first
  // that reaches 7:1 is kept, and step 10 is the target itself. For example, black text on a
  // backdrop of luminance 0.01 gives a contrast of 1.2, so it is mirrored to white, which already
  // reaches about 17.5 at step 0.
  for (int step = 0; step <= 10; ++step) {
    const double k = step / 10.0;
    const double rr = r + (target - r) * k, gg = g + (target - g) * k, bb = b + (target - b) * k;
    if (contrast(lb, luminance(rr, gg, bb)) >= 7.0 || step == 10) {
      c.red = static_cast<unsigned char>(std::lround(rr * 255));
      c.green = static_cast<unsigned char>(std::lround(gg * 255));
      c.blue = static_cast<unsigned char>(std::lround(bb * 255));
      break;
    }
  }
  return c;
}

// The colour's own alpha is passed on, so translucent CSS colours stay translucent.
void set_color(cairo_t* cr, const litehtml::web_color& c) {
  cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

}  // namespace

// The litehtml document_container. It owns the parsed document, the decoded pictures and the text
// caches, and it collects the resource requests that the client answers through
// HtmlRender::provide. The Pango context is only borrowed: the destructor never releases it.
struct HtmlRender::Impl final : litehtml::document_container {
  PangoContext* context;
  PangoLayout* measure_layout;
  litehtml::context html_context;
  litehtml::document::ptr document;
  int layout_width = 0;
  // 600 is used only until load sets the real height.
  int viewport_height = 600;
  // A stack of clip rectangles that set_clip pushes and del_clip pops. apply_clip intersects all
  // of them on every drawing call.
  std::vector<litehtml::position> clips;
  // Keyed by the trimmed address. Entries with a null surface record a failed or refused picture,
  // so that address is not asked for again.
  std::map<std::string, Image> images;         // by address
  std::map<std::string, std::string> alts;     // an <img>'s address → its alt text
  PangoFontDescription* alt_font = nullptr;
  // Entries are only ever added here, so every address ever asked for still counts toward
  // kMaxImages.
  std::map<std::string, std::uint32_t> asked;  // remote address → request id
  // The requests made since the last take_requests.
  std::vector<ResourceRequest> requests;
  std::unordered_map<std::string, int> text_widths;  // font id + text → width
  // Shaped words by font id + text: most words of a document recur, and shaping is most of drawing.
  std::unordered_map<std::string, PangoLayout*> shaped;
  // Set by provide when a picture decodes; settle then renders the document again so the picture's
  // real size takes effect.
  bool stale = false;  // answers changed the layout since it was last made

  // The master stylesheet has to be loaded into the context before any document is created from
  // it. Alt text always uses kSans at an absolute 12 px.
  explicit Impl(PangoContext* ctx) : context(ctx), measure_layout(pango_layout_new(ctx)) {
    html_context.load_master_stylesheet(kMasterCss);
    alt_font = pango_font_description_from_string(kSans);
    pango_font_description_set_absolute_size(alt_font, 12 * PANGO_SCALE);
  }

  // The document is released first, while the fonts and caches it may still reach through this
  // container are alive.
  ~Impl() {
    document.reset();
    for (auto& [url, image] : images) {
      if (image.surface) cairo_surface_destroy(image.surface);
    }
    forget_shaped();
    g_object_unref(measure_layout);
    pango_font_description_free(alt_font);
  }

  // ---- pictures that are not shown (blocked, missing, undecodable) ----

  void collect_alts(const litehtml::element::ptr& el) {
    // Recurses over the whole element tree and stops once kMaxImages alt texts are held.
    if (!el || alts.size() >= kMaxImages) return;
    const char* tag = el->get_tagName();
    if (tag && std::strcmp(tag, "img") == 0) {
      const char* src = el->get_attr("src");
      const char* alt = el->get_attr("alt");
      // Only an <img> with a non-empty alt is recorded, keyed by the trimmed src that load_image
      // also uses. The text is cut to 200 bytes, and for a repeated src the first alt wins.
      if (src && alt && *alt) alts.emplace(trim(src), std::string(alt).substr(0, 200));
    }
    for (std::size_t i = 0; i < el->get_children_count(); ++i) collect_alts(el->get_child(static_cast<int>(i)));
  }

  // The alt text's size when drawn in place of its picture.
  litehtml::size alt_size(const std::string& alt) {
    // Reuses measure_layout, which text_width also resets each time. The size adds 12 px of width
    // and 8 px of height of padding, and the width is capped at the layout width.
    pango_layout_set_font_description(measure_layout, alt_font);
    pango_layout_set_text(measure_layout, alt.c_str(), -1);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(measure_layout, nullptr, &logical);
    litehtml::size size;
    size.width = std::min(logical.width + 12, std::max(layout_width, 1));
    size.height = logical.height + 8;
    return size;
  }

  // A quiet box with the alt text where a picture is not shown.
  void draw_missing(cairo_t* cr, const litehtml::position& box, const std::string& url) {
    // A box under 8 px on either side draws nothing at all.
    if (box.width < 8 || box.height < 8) return;  // spacers and tracking pixels
    cairo_set_source_rgba(cr, 0.55, 0.57, 0.62, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, box.x + 0.5, box.y + 0.5, box.width - 1, box.height - 1);
    cairo_stroke(cr);
    const auto alt = alts.find(url);
    // Without alt text, or in a box under 14 px tall, only the outline is drawn.
    if (alt == alts.end() || box.height < 14) return;
    // A fresh layout is made each time and released after drawing: alt_font is not a Font, so it
    // cannot use the shaped cache. The text is inset 6 px on each side and ellipsised at the end.
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, alt_font);
    pango_layout_set_text(layout, alt->second.c_str(), -1);
    pango_layout_set_width(layout, std::max(1, box.width - 12) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    cairo_set_source_rgba(cr, 0.55, 0.57, 0.62, 1);
    cairo_move_to(cr, box.x + 6, box.y + 4);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }

  // Releases every cached layout. Pointers that shaped_text handed out earlier are then no longer
  // valid.
  void forget_shaped() {
    for (auto& [key, layout] : shaped) g_object_unref(layout);
    shaped.clear();
  }

  // The key is the raw bytes of the Font pointer followed by the text, so the same word in two
  // fonts gets two entries. A key is only meaningful while that Font lives, which is why
  // delete_font clears both caches.
  static std::string text_key(const Font* font, const char* text) {
    std::string key(reinterpret_cast<const char*>(&font), sizeof font);
    key += text;
    return key;
  }

  // The returned layout stays owned by the cache, and callers must not unref it. When the cache
  // reaches kMaxShaped it is emptied whole before the new layout is added.
  PangoLayout* shaped_text(const Font* font, const char* text) {
    std::string key = text_key(font, text);
    if (auto it = shaped.find(key); it != shaped.end()) return it->second;
    if (shaped.size() >= kMaxShaped) forget_shaped();
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font->desc);
    pango_layout_set_text(layout, text, -1);
    shaped.emplace(std::move(key), layout);
    return layout;
  }

  // ---- fonts and text ----

  litehtml::uint_ptr create_font(const char* face, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    // The family list comes from pango_families. The size is clamped to 1–400 px, and the weight
    // to 100–900, whose CSS numbers match PangoWeight's values. Ascent and descent are rounded up
    // to whole pixels.
    auto* font = new Font;
    font->desc = pango_font_description_from_string(pango_families(face ? face : "").c_str());
    size = std::clamp(size, 1, 400);
    font->size = size;
    pango_font_description_set_absolute_size(font->desc, size * PANGO_SCALE);
    pango_font_description_set_weight(font->desc, static_cast<PangoWeight>(std::clamp(weight, 100, 900)));
    pango_font_description_set_style(font->desc, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    font->decoration = decoration;
    PangoFontMetrics* m = pango_context_get_metrics(context, font->desc, nullptr);
    font->ascent = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(m));
    font->descent = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(m));
    if (fm) {
      fm->ascent = font->ascent;
      fm->descent = font->descent;
      fm->height = font->ascent + font->descent;
      // The x-height is approximated as half the font size, at least 1 px.
      fm->x_height = std::max(1, size / 2);
      // Italic and decorated fonts also have their spaces drawn through draw_text, so an underline
      // or strike line runs on across word gaps.
      fm->draw_spaces = italic == litehtml::fontStyleItalic || decoration != 0;
    }
    pango_font_metrics_unref(m);
    return reinterpret_cast<litehtml::uint_ptr>(font);
  }

  // Both text caches are cleared because their keys embed Font addresses, which a Font created
  // later could reuse.
  void delete_font(litehtml::uint_ptr handle) override {
    auto* font = reinterpret_cast<Font*>(handle);
    if (!font) return;
    text_widths.clear();  // keys hold font addresses
    forget_shaped();
    pango_font_description_free(font->desc);
    delete font;
  }

  // Null or empty text measures 0. Otherwise the width comes from the cache, or is measured with
  // measure_layout and stored; the whole cache is cleared once it grows past kMaxTextCache.
  int text_width(const char* text, litehtml::uint_ptr handle) override {
    auto* font = reinterpret_cast<Font*>(handle);
    if (!font || !text || !*text) return 0;
    std::string key = text_key(font, text);
    if (auto it = text_widths.find(key); it != text_widths.end()) return it->second;
    pango_layout_set_font_description(measure_layout, font->desc);
    pango_layout_set_text(measure_layout, text, -1);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(measure_layout, nullptr, &logical);
    if (text_widths.size() > kMaxTextCache) text_widths.clear();
    text_widths.emplace(std::move(key), logical.width);
    return logical.width;
  }

  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr handle, litehtml::web_color color,
                 const litehtml::position& pos) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    auto* font = reinterpret_cast<Font*>(handle);
    if (!font || !text) return;
    // The save and restore keep this call's clip and colour from leaking into later drawing.
    cairo_save(cr);
    apply_clip(cr);
    // Drawn through the measuring context, so that text is shaped with the fonts it was measured in.
    PangoLayout* layout = shaped_text(font, text);
    // litehtml's box bottom minus the font's descent gives the baseline, and the layout is placed
    // so its own baseline lands there. For example, a bottom of 100 and a descent of 4 give a
    // baseline of 96; with a layout baseline of 13, the layout's top goes to 83.
    const int baseline = pos.bottom() - font->descent;
    const int layout_baseline = PANGO_PIXELS(pango_layout_get_baseline(layout));
    set_color(cr, readable(cr, color, pos));
    cairo_move_to(cr, pos.left(), baseline - layout_baseline);
    pango_cairo_show_layout(cr, layout);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    // Decoration lines are a fourteenth of the font size thick, at least 1 px: a 28 px font gets 2
    // px lines.
    const double thickness = std::max(1.0, font->size / 14.0);
    if (font->decoration & litehtml::font_decoration_underline) {
      cairo_rectangle(cr, pos.left(), baseline + 1.5, logical.width, thickness);
      cairo_fill(cr);
    }
    if (font->decoration & litehtml::font_decoration_linethrough) {
      // The line-through sits at 35 % of the ascent above the baseline.
      cairo_rectangle(cr, pos.left(), baseline - font->ascent * 0.35, logical.width, thickness);
      cairo_fill(cr);
    }
    if (font->decoration & litehtml::font_decoration_overline) {
      cairo_rectangle(cr, pos.left(), baseline - font->ascent, logical.width, thickness);
      cairo_fill(cr);
    }
    cairo_restore(cr);
  }

  // CSS points to pixels at 96 per inch: 12 pt becomes 16 px.
  int pt_to_px(int pt) const override { return static_cast<int>(std::round(pt * 96.0 / 72.0)); }
  int get_default_font_size() const override { return 14; }
  const char* get_default_font_name() const override { return "sans-serif"; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    apply_clip(cr);
    const litehtml::position& p = marker.pos;
    // The colour is checked against a 2 px wide strip just left of the marker's box.
    set_color(cr, readable(cr, marker.color, litehtml::position(p.x - 4, p.y, 2, p.height)));
    switch (marker.marker_type) {
      case litehtml::list_style_type_none: break;
      case litehtml::list_style_type_circle:
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0 - 0.5, 0, 2 * M_PI);
        cairo_stroke(cr);
        break;
      case litehtml::list_style_type_square:
        cairo_rectangle(cr, p.x, p.y, p.width, p.height);
        cairo_fill(cr);
        break;
      case litehtml::list_style_type_disc:
        cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
      default:
        // An ordered marker draws "index." right-aligned to the marker box's right edge. The state
        // is restored first because draw_text saves and clips on its own, and the early return
        // avoids restoring twice.
        if (marker.font && marker.index >= 0) {
          const std::string text = std::to_string(marker.index) + ".";
          const int w = text_width(text.c_str(), marker.font);
          cairo_restore(cr);
          litehtml::position at = p;
          at.x = p.x - w + p.width;
          at.width = w;
          auto* font = reinterpret_cast<Font*>(marker.font);
          at.height = font->ascent + font->descent;
          at.y = p.y + p.height - at.height + font->descent / 2;
          draw_text(hdc, text.c_str(), marker.font, marker.color, at);
          return;
        }
        // Numbered types with no font or a negative index fall back to a disc.
        cairo_arc(cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
        cairo_fill(cr);
        break;
    }
    cairo_restore(cr);
  }

  // ---- images ----

  void load_image(const char* src, const char*, bool) override {
    // Addresses are deduplicated after trimming, and new ones stop once decoded and asked
    // addresses together reach kMaxImages. data: pictures are decoded at once; remote and cid:
    // ones become requests; any other kind of address is dropped silently.
    if (!src || !*src) return;
    const std::string url = trim(src);
    if (images.count(url) || asked.count(url)) return;
    if (images.size() + asked.size() >= kMaxImages) return;
    const web_address::Address address = web_address::classify(url);
    if (address.kind == web_address::Kind::Data) {
      std::string type, bytes;
      if (decode_data_url(address.url, type, bytes) && type.rfind("image/", 0) == 0) images[url] = decode_image(bytes);
      else images[url] = Image{};
      return;
    }
    // The client decides what a remote or cid: address gets; nothing else is asked for.
    if (address.kind == web_address::Kind::Remote || address.kind == web_address::Kind::ContentId) {
      // Ids are the count of addresses asked so far plus one, so they run 1, 2, 3… in the order of
      // asking.
      const auto id = static_cast<std::uint32_t>(asked.size() + 1);
      asked.emplace(url, id);
      requests.push_back({id, wire::Kind::Image, address.url});
    }
  }

  // Returns null for unknown addresses and for failed decodes alike, so both are treated as
  // pictures that are not shown.
  const Image* image(const char* src) const {
    if (!src) return nullptr;
    auto it = images.find(trim(src));
    return it == images.end() || !it->second.surface ? nullptr : &it->second;
  }

  // Reports the decoded size, else the size of the alt text drawn in its place, else 0×0, so a
  // missing picture without alt text takes no room.
  void get_image_size(const char* src, const char*, litehtml::size& sz) override {
    if (const Image* img = image(src)) {
      sz.width = img->width;
      sz.height = img->height;
    } else if (auto alt = src ? alts.find(trim(src)) : alts.end(); alt != alts.end()) {
      sz = alt_size(alt->second);  // not shown: its alt text takes the place
    } else {
      sz.width = 0;
      sz.height = 0;
    }
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    cairo_save(cr);
    apply_clip(cr);
    // The paint is confined to both the rounded border box and the clip box before the colour and
    // then the picture are painted.
    rounded_rect(cr, bg.border_box, bg.border_radius);
    cairo_clip(cr);
    cairo_rectangle(cr, bg.clip_box.x, bg.clip_box.y, bg.clip_box.width, bg.clip_box.height);
    cairo_clip(cr);
    if (bg.color.alpha > 0) {
      set_color(cr, bg.color);
      cairo_paint(cr);
    }
    const Image* img = bg.image.empty() ? nullptr : image(bg.image.c_str());
    // An <img> whose picture is not shown (litehtml draws pictures as a background of their box).
    if (!img && !bg.image.empty() && bg.repeat == litehtml::background_repeat_no_repeat &&
        bg.image_size.width == bg.clip_box.width && bg.image_size.height == bg.clip_box.height &&
        bg.position_x == bg.clip_box.x && bg.position_y == bg.clip_box.y) {
      draw_missing(cr, bg.clip_box, trim(bg.image));
    }
    // The pattern matrix maps user space to picture space: translate to the position, scale to the
    // drawn size, then invert. For example, a 100×50 picture drawn at 200×100 from (10, 20) maps
    // the point (30, 40) to picture pixel (10, 10).
    if (img && bg.image_size.width > 0 && bg.image_size.height > 0) {
      cairo_pattern_t* pattern = cairo_pattern_create_for_surface(img->surface);
      cairo_matrix_t m;
      cairo_matrix_init_identity(&m);
      cairo_matrix_translate(&m, bg.position_x, bg.position_y);
      cairo_matrix_scale(&m, static_cast<double>(bg.image_size.width) / img->width,
                         static_cast<double>(bg.image_size.height) / img->height);
      cairo_matrix_invert(&m);
      cairo_pattern_set_matrix(pattern, &m);
      const bool rx = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
      const bool ry = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
      // A picture repeated along one axis only still uses EXTEND_REPEAT. The rectangle filled
      // below then spans the clip box along that axis and one picture's size along the other.
      cairo_pattern_set_extend(pattern, (rx || ry) ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_NONE);
      cairo_set_source(cr, pattern);
      if (rx && ry) {
        cairo_paint(cr);
      } else {
        const double x = rx ? bg.clip_box.x : bg.position_x;
        const double y = ry ? bg.clip_box.y : bg.position_y;
        const double w = rx ? bg.clip_box.width : bg.image_size.width;
        const double h = ry ? bg.clip_box.height : bg.image_size.height;
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
      }
      cairo_pattern_destroy(pattern);
    }
    cairo_restore(cr);
  }

  // Nothing is drawn when no side is visible. A rounded border with the same width on all sides,
  // and the top's colour matching the left's, is stroked as one path; any other border fills one
  // rectangle per visible side, with the radii ignored.
  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b, const litehtml::position& p, bool) override {
    auto* cr = reinterpret_cast<cairo_t*>(hdc);
    const auto visible = [](const litehtml::border& e) {
      return e.width > 0 && e.style != litehtml::border_style_none && e.style != litehtml::border_style_hidden &&
             e.color.alpha > 0;
    };
    if (!visible(b.left) && !visible(b.right) && !visible(b.top) && !visible(b.bottom)) return;
    cairo_save(cr);
    apply_clip(cr);
    const bool rounded = b.radius.top_left_x > 0 || b.radius.top_right_x > 0 || b.radius.bottom_left_x > 0 ||
                         b.radius.bottom_right_x > 0;
    if (rounded && visible(b.top) && b.top.width == b.left.width && b.top.width == b.right.width &&
        b.top.width == b.bottom.width && b.top.color.red == b.left.color.red &&
        b.top.color.green == b.left.color.green && b.top.color.blue == b.left.color.blue) {
      const double w = b.top.width;
      // The stroke path is inset by half the width so the line lies inside the box: width 2 on (0,
      // 0, 100, 50) gives an inner path of (1, 1, 98, 48).
      litehtml::position inner(static_cast<int>(p.x + w / 2), static_cast<int>(p.y + w / 2),
                               static_cast<int>(p.width - w), static_cast<int>(p.height - w));
      rounded_rect(cr, inner, b.radius);
      set_color(cr, b.top.color);
      cairo_set_line_width(cr, w);
      cairo_stroke(cr);
    } else {
      const auto side = [&](const litehtml::border& e, double x, double y, double w, double h) {
        if (!visible(e)) return;
        set_color(cr, e.color);
        cairo_rectangle(cr, x, y, w, h);
        cairo_fill(cr);
      };
      side(b.top, p.x, p.y, p.width, b.top.width);
      side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width);
      side(b.left, p.x, p.y, b.left.width, p.height);
      side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height);
    }
    cairo_restore(cr);
  }

  // ---- document ----

  // Words as litehtml splits them, with long unbreakable runs (addresses, tokens) cut into pieces
  // that may go on different lines, as overflow-wrap:anywhere would: nothing is then clipped on
  // the right. Pieces end after a slash, dot, hyphen or query mark where one comes, else every 16
  // characters.
  void split_text(const char* text, const std::function<void(const char*)>& on_word,
                  const std::function<void(const char*)>& on_space) override {
    // For example, a 40-letter run without punctuation becomes pieces of 16, 16 and 8 characters.
    // A run with slashes or dots breaks just after them instead, once the current piece has
    // reached 4 characters.
    const auto pieces = [&on_word](const char* word) {
      const std::size_t bytes = std::strlen(word);
      if (g_utf8_strlen(word, static_cast<gssize>(bytes)) <= kLongWord) return on_word(word);
      std::string piece;
      std::size_t chars = 0;
      for (const char* p = word; *p;) {
        // The loop steps by whole UTF-8 characters, so a piece never splits a multi-byte
        // character. A null result takes the rest of the word as the last character.
        const char* next = g_utf8_find_next_char(p, nullptr);
        const std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
        piece.append(p, n);
        ++chars;
        // Soft breaks need a one-byte punctuation character and a piece of at least 4 characters,
        // so a stretch like "a/b/c" does not turn into tiny fragments.
        const bool soft = n == 1 && std::strchr("/.-?&=_,;:", *p) != nullptr && chars >= 4;
        if (soft || chars >= 16) {
          on_word(piece.c_str());
          piece.clear();
          chars = 0;
        }
        p += n;
      }
      if (!piece.empty()) on_word(piece.c_str());
    };
    // The base class still splits the words and spaces; only its word callback is replaced by the
    // piece cutter.
    litehtml::document_container::split_text(text, pieces, on_space);
  }

  // Captions, base addresses, link elements, anchor clicks and cursors are ignored; links are
  // found afterwards by collect_links instead.
  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}  // a <base> changes nothing: only absolute addresses are used
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char*, const litehtml::element::ptr&) override {}
  void set_cursor(const char*) override {}

  // Upper- and lowercasing go through GLib's UTF-8 routines, whose result is copied into text and
  // freed with g_free. Capitalize changes only the first byte of the text.
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    gchar* out = nullptr;
    if (tt == litehtml::text_transform_uppercase) out = g_utf8_strup(text.c_str(), -1);
    else if (tt == litehtml::text_transform_lowercase) out = g_utf8_strdown(text.c_str(), -1);
    else if (tt == litehtml::text_transform_capitalize && !text.empty()) {
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    if (out) {
      text = out;
      g_free(out);
    }
  }

  // Only inline (data:) style sheets are read; nothing else is fetched for a style sheet.
  void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring&) override {
    // Only a data: address of type text/css up to 1 MiB fills in the sheet. For anything else text
    // stays as it was, so the import adds nothing.
    std::string type, bytes;
    if (decode_data_url(url, type, bytes) && type == "text/css" && bytes.size() <= (1u << 20)) text = bytes;
  }

  // Only the rectangle is kept; the radius and the two flags are not used.
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
    clips.push_back(pos);
  }
  void del_clip() override {
    if (!clips.empty()) clips.pop_back();
  }
  // Intersects every rectangle on the stack, in order. Callers wrap it in cairo_save and
  // cairo_restore so the clip ends with their drawing.
  void apply_clip(cairo_t* cr) {
    for (const litehtml::position& c : clips) {
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
    }
  }

  // The client area is the layout width by the viewport height, at the origin.
  void get_client_rect(litehtml::position& client) const override {
    client = litehtml::position(0, 0, layout_width, viewport_height);
  }

  // Returning null leaves element creation to litehtml's own elements.
  std::shared_ptr<litehtml::element> create_element(const char*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }

  // Media queries see a colour screen as wide as the layout, at 96 dpi.
  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = layout_width;
    media.height = media.device_height = viewport_height;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }

  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

  void collect_text(const litehtml::element::ptr& el, std::vector<TextRun>& out) const {
    // Only leaf elements are collected, so each piece of text appears once. Invisible subtrees are
    // skipped, and leaves with no text or an empty box are dropped.
    if (!el || out.size() >= kMaxTextRuns || !el->is_visible()) return;
    const std::size_t children = el->get_children_count();
    if (children == 0) {
      std::string text;
      el->get_text(text);
      const litehtml::position p = el->get_placement();
      if (!text.empty() && p.width > 0 && p.height > 0) out.push_back({p.x, p.y, p.width, p.height, std::move(text)});
      return;
    }
    for (std::size_t i = 0; i < children; ++i) collect_text(el->get_child(static_cast<int>(i)), out);
  }

  void collect_links(const litehtml::element::ptr& el, std::vector<LinkArea>& out) const {
    // Each visible <a> with a usable href adds one area per inline box, offset by its parent's
    // placement, or its own placement when it has no inline boxes. Children are still searched, so
    // nested anchors add their own areas.
    if (!el || out.size() >= kMaxLinks) return;
    const char* tag = el->get_tagName();
    if (tag && std::strcmp(tag, "a") == 0) {
      const char* href = el->get_attr("href");
      if (href && *href && std::strlen(href) <= kMaxHref && el->is_visible()) {
        litehtml::position::vector boxes;
        el->get_inline_boxes(boxes);
        litehtml::position origin;
        if (el->have_parent()) origin = el->parent()->get_placement();
        if (boxes.empty()) {
          const litehtml::position p = el->get_placement();
          if (p.width > 0 && p.height > 0) out.push_back({p.x, p.y, p.width, p.height, trim(href)});
        }
        for (const litehtml::position& b : boxes) {
          if (b.width <= 0 || b.height <= 0 || out.size() >= kMaxLinks) continue;
          out.push_back({origin.x + b.x, origin.y + b.y, b.width, b.height, trim(href)});
        }
      }
    }
    for (std::size_t i = 0; i < el->get_children_count(); ++i) collect_links(el->get_child(static_cast<int>(i)), out);
  }
};

namespace {

// Compares the lowercased text with word as given, so word must itself be lowercase.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

// Only positions holding '<' are tried, so word must begin with '<'.
std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (starts_with_ci(s, at, word)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// The largest magnitude a length may have, by unit; a hostile style cannot then make a document of
// billions of pixels (litehtml computes in int). Generous enough for any real layout.
double max_length(std::string_view unit) {
  // The limits agree with one another: 1250 pc equals 15000 pt, which equals 20000 px, and 200 in
  // is 19200 px. Any other unit returns 0, and the number is then left untouched.
  if (unit == "px") return 20000;
  if (unit == "pt") return 15000;
  if (unit == "pc") return 1250;
  if (unit == "in") return 200;
  if (unit == "cm") return 500;
  if (unit == "mm") return 5000;
  if (unit == "em" || unit == "rem" || unit == "ex" || unit == "ch") return 500;
  if (unit == "%") return 1000;
  if (unit == "vw" || unit == "vh" || unit == "vmin" || unit == "vmax") return 1000;
  return 0;  // not a length unit: left alone
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Rewrites, in place, every number in `css` (a style attribute's value, a style element's content,
// a tag's attributes) whose magnitude is beyond what its unit allows: lengths with a unit, unitless
// line heights, and plain numbers in `plain_limit` context (sizing attributes), at most 20,000.
void clamp_numbers(std::string& text, std::size_t from, std::size_t to, bool plain) {
  // A number starts at a digit, or at a dot before a digit, that does not follow a letter, digit,
  // '#', '.' or '_'. That leaves hex colours like #123456, names containing digits and fractional
  // parts alone. The unit is the run of letters or '%' right after the number.
  std::size_t i = from;
  while (i < to && i < text.size()) {
    const char c = text[i];
    const bool starts = ascii_digit(c) || (c == '.' && i + 1 < to && ascii_digit(text[i + 1]));
    if (!starts || (i > from && (ascii_alpha(text[i - 1]) || ascii_digit(text[i - 1]) || text[i - 1] == '#' ||
                                 text[i - 1] == '.' || text[i - 1] == '_'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < to && (ascii_digit(text[j]) || text[j] == '.')) ++j;
    // An exponent counts as part of the number, so "1e999px" is read whole; strtod turns it into
    // infinity, which is then clamped to 20000px.
    if (j + 1 < to && (text[j] == 'e' || text[j] == 'E') &&
        (ascii_digit(text[j + 1]) || ((text[j + 1] == '+' || text[j + 1] == '-') && j + 2 < to && ascii_digit(text[j + 2])))) {
      j += 2;
      while (j < to && ascii_digit(text[j])) ++j;
    }
    std::size_t k = j;
    while (k < to && (ascii_alpha(text[k]) || text[k] == '%')) ++k;
    std::string unit = text.substr(j, k - j);
    for (char& u : unit) u = static_cast<char>(std::tolower(static_cast<unsigned char>(u)));
    double limit = max_length(unit);
    if (unit.empty()) {
      // A unitless number: a line height (a factor of the font size), or a sizing attribute's pixels.
      const std::size_t back = text.rfind(':', i);
      // A unitless number counts as a line height when a colon at most 12 characters back closes
      // "line-height". For example, "line-height: 500" becomes "line-height: 100".
      const bool line_height = back != std::string::npos && back >= from && back + 12 >= i && back >= 11 &&
                               text.compare(back - 11, 11, "line-height") == 0;
      limit = line_height ? 100 : plain ? 20000 : 0;
    }
    if (limit > 0) {
      const double value = std::strtod(text.substr(i, j - i).c_str(), nullptr);
      // Example: "width:99999px" is over the 20000 limit for px and becomes "width:20000px".
      if (!(value <= limit)) {
        const std::string clamped = std::to_string(static_cast<long>(limit));
        text.replace(i, j - i, clamped);
        // to moves by the change in length so the range still ends where the same text ends, and k
        // skips past the rewritten number and its unit.
        to = to + clamped.size() - (j - i);
        k = i + clamped.size() + unit.size();
      }
    }
    i = k;
  }
}

// The "/ size" of a background shorthand ("#6a3df0 url(…) center / cover no-repeat"), which
// litehtml cannot read and would drop the whole declaration for, colour included: removed, so that
// the colour and the picture stay.
void drop_background_sizes(std::string& text, std::size_t from, std::size_t to) {
  // The search also finds "background-color" and other longhands. After the word, a '-' is not a
  // colon, so those are passed over.
  std::size_t at = from;
  while ((at = text.find("background", at)) != std::string::npos && at < to) {
    std::size_t i = at + 10;
    at = i;
    while (i < to && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i >= to || text[i] != ':') continue;
    int depth = 0;
    // The value is scanned up to ';', '}' or a quote, with parentheses tracked, so a slash inside
    // url(…) is kept.
    for (++i; i < to && (depth > 0 || (text[i] != ';' && text[i] != '}' && text[i] != '"' && text[i] != '\'')); ++i) {
      if (text[i] == '(') ++depth;
      else if (text[i] == ')' && depth > 0) --depth;
      else if (text[i] == '/' && depth == 0) {
        // The slash and one or two size words after it.
        std::size_t end = i + 1;
        // Up to two size words go with the slash. "/ 50% auto" removes both; "/ cover" removes
        // only one. A second word that is cover or contain stops the removal. The header's example
        // "center / cover no-repeat" loses "/ cover".
        for (int words = 0; words < 2; ++words) {
          std::size_t w = end;
          while (w < to && text[w] == ' ') ++w;
          std::size_t e = w;
          while (e < to && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '.' || text[e] == '%' ||
                            text[e] == '-')) {
            ++e;
          }
          const std::string word = text.substr(w, e - w);
          const bool size = word == "cover" || word == "contain" || word == "auto" ||
                            (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '.'));
          if (!size || (words == 1 && (word == "cover" || word == "contain"))) break;
          end = e;
          if (word == "cover" || word == "contain") break;
        }
        // After the erase, to shrinks by the same amount, and i steps back so the loop's increment
        // resumes at the first character after the removed text.
        text.erase(i, end - i);
        to -= end - i;
        --i;
      }
    }
  }
}

}  // namespace

// Absurd lengths in a document's style made sane: inside tags (style attributes and sizing
// attributes) and style elements only, so that the text the message shows is never changed. The
// same pass gives table cells their table's cellpadding.
std::string clamp_lengths(std::string_view html) {
  // Walks the markup tag by tag. Only attribute values and the contents of <style> elements are
  // rewritten, and every rewrite within a tag shifts j, so j still points at that tag's '>'.
  std::string out(html);
  // Each nested table keeps its own entry. A table without cellpadding pushes -1, which hides the
  // outer table's padding from its own cells.
  std::vector<int> paddings;  // cellpadding of each open table, -1 when it has none
  std::size_t i = 0;
  while ((i = out.find('<', i)) != std::string::npos) {
    // A comment is skipped whole. An unterminated comment ends the pass, leaving the rest as it
    // is.
    if (out.compare(i, 4, "<!--") == 0) {
      const std::size_t end = out.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    // The tag, up to its '>' outside quotes.
    std::size_t j = i + 1;
    // The tag ends at the first '>' outside quotes. A tag that never ends stops the pass.
    char quote = 0;
    for (; j < out.size(); ++j) {
      if (quote) {
        if (out[j] == quote) quote = 0;
      } else if (out[j] == '"' || out[j] == '\'') {
        quote = out[j];
      } else if (out[j] == '>') {
        break;
      }
    }
    if (j >= out.size()) break;
    // Its style attribute (as CSS) and sizing attributes (plain pixels), last first so that the
    // earlier positions stay right.
    struct Value {
      std::size_t from, to;
      bool plain;
    };
    std::vector<Value> values;
    std::size_t a = i + 1;
    while (a < j && !std::isspace(static_cast<unsigned char>(out[a])) && out[a] != '/') ++a;  // the tag's name
    // A closing tag is read with its slash, so "</table" gives the name "/table".
    if (a == i + 1 && a < j && out[a] == '/') {
      ++a;
      while (a < j && !std::isspace(static_cast<unsigned char>(out[a]))) ++a;
    }
    const std::size_t name_end = a;
    const std::string tag = lower(std::string_view(out).substr(i + 1, name_end - i - 1));
    int cellpadding = -1;
    int style_index = -1;
    // Attribute names are lowercased, and an attribute without a value is skipped.
    while (a < j) {
      while (a < j && (std::isspace(static_cast<unsigned char>(out[a])) || out[a] == '/')) ++a;
      const std::size_t name_start = a;
      while (a < j && out[a] != '=' && out[a] != '/' && !std::isspace(static_cast<unsigned char>(out[a]))) ++a;
      const std::string name = lower(std::string_view(out).substr(name_start, a - name_start));
      while (a < j && std::isspace(static_cast<unsigned char>(out[a]))) ++a;
      if (a >= j || out[a] != '=') continue;
      ++a;
      while (a < j && std::isspace(static_cast<unsigned char>(out[a]))) ++a;
      std::size_t from = a, to = a;
      // A quoted value ends at its matching quote, but never past the tag's '>'; an unquoted one
      // ends at whitespace.
      if (a < j && (out[a] == '"' || out[a] == '\'')) {
        const std::size_t close = out.find(out[a], a + 1);
        from = a + 1;
        to = close == std::string::npos || close > j ? j : close;
        a = to + 1;
      } else {
        while (a < j && !std::isspace(static_cast<unsigned char>(out[a]))) ++a;
        to = a;
      }
      if (name == "cellpadding") {
        // atoi gives 0 for text that is not a number, and the result is held to 0–200.
        cellpadding = std::clamp(std::atoi(out.substr(from, to - from).c_str()), 0, 200);
      }
      if (name == "style") {
        style_index = static_cast<int>(values.size());
        values.push_back({from, to, false});
      } else if (name == "width" || name == "height" || name == "cellpadding" || name == "cellspacing" ||
               name == "border" || name == "hspace" || name == "vspace") {
        values.push_back({from, to, true});
      }
    }
    // A table's cellpadding, which litehtml leaves out, as its cells' padding (their own style,
    // written after it, still wins).
    if (tag == "table") {
      paddings.push_back(cellpadding);
    } else if (tag == "/table") {
      if (!paddings.empty()) paddings.pop_back();
    } else if ((tag == "td" || tag == "th") && !paddings.empty() && paddings.back() >= 0) {
      // With a table's cellpadding of 4, "<td>" becomes "<td style="padding:4px;">", and "<td
      // style="color:red">" becomes "<td style="padding:4px;color:red">".
      std::string pad = "padding:" + std::to_string(paddings.back()) + "px;";
      std::size_t at = name_end;
      if (style_index >= 0) at = values[static_cast<std::size_t>(style_index)].from;
      else pad = " style=\"" + pad + "\"";
      out.insert(at, pad);
      // Value ranges at or after the insertion point move by the inserted length, so they still
      // cover the same text.
      for (Value& v : values) {
        if (v.from > at || (v.from == at && style_index < 0)) v.from += pad.size();
        if (v.to >= at) v.to += pad.size();
      }
      j += pad.size();
    }
    const std::size_t before = out.size();
    // The values are rewritten from the last to the first, so a change in length never shifts a
    // range not yet handled. Style values also lose background sizes, with their end moved by what
    // clamping changed.
    for (auto v = values.rbegin(); v != values.rend(); ++v) {
      const std::size_t size = out.size();
      clamp_numbers(out, v->from, v->to, v->plain);
      if (!v->plain) drop_background_sizes(out, v->from, v->to + out.size() - size);
    }
    j += out.size() - before;
    // A <style> element is recognised in all-lowercase or all-uppercase spelling only.
    const bool style = j - i >= 6 && (out.compare(i, 6, "<style") == 0 || out.compare(i, 6, "<STYLE") == 0) &&
                       (out[i + 6] == '>' || out[i + 6] == ' ' || out[i + 6] == '\t' || out[i + 6] == '\n');
    i = j + 1;
    // Its content up to "</style" is handled as CSS, and i then continues from that closing tag.
    if (style) {
      std::size_t end = i;
      while ((end = out.find("</", end)) != std::string::npos && !(end + 7 <= out.size() &&
             (out.compare(end, 7, "</style") == 0 || out.compare(end, 7, "</STYLE") == 0))) {
        end += 2;
      }
      if (end == std::string::npos) end = out.size();
      const std::size_t size = out.size();
      clamp_numbers(out, i, end, false);
      drop_background_sizes(out, i, end + out.size() - size);
      i = end + (out.size() - size);
    }
  }
  return out;
}

// Returns the first '<' at or after want that begins outside any comment, raw-text element or tag,
// so a document cut there ends between tags. For example, in "<p>ab</p><p>cd</p>" with want 5, the
// result is 5. It returns npos after <plaintext>, after an unterminated comment, raw element or
// tag, and when no '<' follows.
std::size_t html_prefix_end(std::string_view html, std::size_t want) {
  // Elements whose content is not markup: a '<' inside them starts no tag.
  static constexpr std::string_view kRawText[] = {"style", "script", "title", "textarea", "xmp", "noscript",
                                                  "noembed", "noframes", "iframe", "template", "svg", "math"};
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == npos) return npos;
    if (lt >= want) return lt;
    // Everything after <plaintext> is text, so no cut point can follow it.
    if (starts_with_ci(html, lt, "<plaintext")) return npos;
    if (starts_with_ci(html, lt, "<!--")) {
      const std::size_t end = html.find("-->", lt + 4);
      if (end == npos) return npos;
      i = end + 3;
      continue;
    }
    std::size_t close = npos;
    for (std::string_view raw : kRawText) {
      // The raw element's name must be followed by a character that is neither alphanumeric nor
      // '-', so longer tag names that merely begin with one are not mistaken for it.
      const std::size_t after = lt + 1 + raw.size();
      if (starts_with_ci(html, lt + 1, raw) && after < html.size() &&
          !std::isalnum(static_cast<unsigned char>(html[after])) && html[after] != '-') {
        // The search for the closing tag starts after the name, and the quote scan below then
        // continues from that closing tag to its '>'.
        close = find_ci(html, std::string("</").append(raw), after);
        if (close == npos) return npos;
        break;
      }
    }
    // Past the tag's '>', skipping quoted attribute values.
    std::size_t j = (close == npos ? lt : close) + 1;
    // Quoted attribute values are skipped, so a '>' inside one does not end the tag.
    char quote = 0;
    for (; j < html.size(); ++j) {
      const char c = html[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (j >= html.size()) return npos;
    i = j + 1;
  }
  return npos;
}

// The Pango context comes in untyped and is only borrowed by Impl.
HtmlRender::HtmlRender(void* pango_context) : impl_(std::make_unique<Impl>(static_cast<PangoContext*>(pango_context))) {}

HtmlRender::~HtmlRender() = default;

bool HtmlRender::load(std::string_view html, int width, int viewport_height) {
  impl_->document.reset();
  impl_->stale = false;
  impl_->clips.clear();
  impl_->layout_width = std::max(1, width);
  impl_->viewport_height = std::max(1, viewport_height);
  const std::string text = clamp_lengths(html);
  // litehtml reads numbers with std::stoi and friends, which throw on malformed CSS such as
  // "@media ({": such a document is refused, not allowed to end the process.
  try {
    // Dimensions are kept at least 1 px, and the markup goes through clamp_lengths before litehtml
    // parses it. Alt texts are gathered before the first render, so get_image_size can already
    // size pictures that are not shown.
    impl_->alts.clear();
    impl_->document = litehtml::document::createFromUTF8(text.c_str(), impl_.get(), &impl_->html_context);
    if (impl_->document) impl_->collect_alts(impl_->document->root());
    if (impl_->document) impl_->document->render(impl_->layout_width);
  } catch (const std::exception&) {
    impl_->document.reset();
    impl_->clips.clear();
    return false;
  }
  return true;
}

// Renders again at the new width. This render also takes in every picture answered so far, so
// stale is cleared.
void HtmlRender::relayout(int width) {
  impl_->layout_width = std::max(1, width);
  impl_->stale = false;
  if (impl_->document) impl_->document->render(impl_->layout_width);
}

// Never narrower than the layout width. A fixed-width document wider than the layout reports its
// own, larger width.
int HtmlRender::width() const {
  return impl_->document ? std::max(impl_->layout_width, impl_->document->width()) : impl_->layout_width;
}

int HtmlRender::height() const { return impl_->document ? std::max(0, impl_->document->height()) : 0; }

// top and height are in pixels of the zoomed document, and the clip is converted back to CSS
// pixels with 2 spare rows for rounding. For example, top 300, height 600 and zoom 1.5 give a clip
// from CSS row 200, 402 rows tall. Translating before scaling makes device y equal zoom × CSS y −
// top.
void HtmlRender::draw(cairo_t* cr, int top, int height, double zoom) {
  if (!impl_->document || zoom <= 0) return;
  // Any clips left on the stack from earlier drawing are dropped, so they do not narrow this
  // frame.
  impl_->clips.clear();
  const int css_top = static_cast<int>(std::floor(top / zoom));
  const litehtml::position clip(0, css_top, width(), static_cast<int>(std::ceil(height / zoom)) + 2);
  cairo_save(cr);
  cairo_translate(cr, 0, -top);
  cairo_scale(cr, zoom, zoom);
  impl_->document->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, 0, &clip);
  cairo_restore(cr);
}

std::vector<LinkArea> HtmlRender::links() const {
  std::vector<LinkArea> out;
  if (impl_->document) impl_->collect_links(impl_->document->root(), out);
  return out;
}

// Renders only when provide has decoded a picture since the last layout, and returns whether it
// did. The caller can use that to know a new frame is due.
bool HtmlRender::settle() {
  if (!impl_->stale) return false;
  impl_->stale = false;
  if (impl_->document) impl_->document->render(impl_->layout_width);
  return true;
}

std::vector<TextRun> HtmlRender::text_runs() const {
  std::vector<TextRun> out;
  if (impl_->document) impl_->collect_text(impl_->document->root(), out);
  return out;
}

// Hands over the pending requests and leaves the list empty, so each request is returned only
// once.
std::vector<ResourceRequest> HtmlRender::take_requests() { return std::exchange(impl_->requests, {}); }

// Finds the address by a linear search over its id; an unknown id returns false. The stored entry,
// decoded or empty, replaces any earlier one. Only a decoded picture marks the layout stale: a
// refused or failed one keeps the size it already had, either the alt text's or 0×0.
bool HtmlRender::provide(std::uint32_t id, bool found, std::string_view data) {
  for (auto it = impl_->asked.begin(); it != impl_->asked.end(); ++it) {
    if (it->second != id) continue;
    Image image = found ? decode_image(data) : Image{};
    const bool shown = image.surface != nullptr;
    impl_->images[it->first] = image;
    impl_->stale = impl_->stale || shown;
    return shown;
  }
  return false;
}

}  // namespace vemo::htmlview
