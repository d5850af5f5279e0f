// Painter primitives and icons on a real cairo surface: crisp hairlines at every scale, images
// clipped to circles, unbalanced pushes unwound, every icon of the set present and drawn, and the
// theme's text legible on the fills it is drawn on.
#include <cairo.h>
#include <gtest/gtest.h>

#include <vector>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "ui/theme.hpp"

namespace vemo::ui {
namespace {

class Canvas {
 public:
  Canvas(int w, int h, double scale)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w * scale), static_cast<int>(h * scale))),
        cr_(cairo_create(surface_)) {
    cairo_scale(cr_, scale, scale);
    painter_ = std::make_unique<Painter>(cr_, text_, scale);
    painter_->clear(Color::rgb(0x000000));
  }
  ~Canvas() {
    painter_.reset();
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Painter& p() { return *painter_; }
  cairo_t* cr() { return cr_; }
  void finish() {
    painter_.reset();
    cairo_surface_flush(surface_);
  }
  // Red channel of the device pixel.
  int red(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    return (reinterpret_cast<const uint32_t*>(d + y * stride)[x] >> 16) & 0xff;
  }
  int lit_rows(int x) const {
    int n = 0;
    for (int y = 0; y < cairo_image_surface_get_height(surface_); ++y) n += red(x, y) > 0;
    return n;
  }

 private:
  TextRenderer text_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::unique_ptr<Painter> painter_;
};

TEST(Painter, SeparatorsAreOneDevicePixelAtEveryScale) {
  for (double scale : {1.0, 1.5, 2.0}) {
    for (double y : {10.0, 10.3, 10.5}) {
      Canvas c(40, 40, scale);
      c.p().separator(0, 40, y, Color::rgb(0xffffff));
      c.finish();
      EXPECT_EQ(c.lit_rows(5), 1) << "scale " << scale << " y " << y;
      EXPECT_EQ(c.red(5, static_cast<int>(std::floor(y * scale))), 255) << "full intensity, no blur";
    }
  }
}

TEST(Painter, ImagesAreScaledAndClippedToACircle) {
  std::vector<uint32_t> pixels(4 * 4, 0xffff0000u);  // opaque red, 4 × 4
  ImageView img{4, 4, 16, reinterpret_cast<const uint8_t*>(pixels.data())};
  Canvas c(40, 40, 1.0);
  c.p().draw_image(img, {0, 0, 40, 40}, true);
  c.p().draw_image(ImageView{}, {0, 0, 40, 40});           // empty: nothing
  c.p().draw_image(ImageView{4, 4, 8, img.pixels}, {0, 0, 40, 40});  // stride too small: refused
  c.finish();
  EXPECT_EQ(c.red(20, 20), 255);  // centre
  EXPECT_EQ(c.red(1, 1), 0);      // corner outside the circle
}

TEST(Painter, UnbalancedPushesAreUnwoundAndStrayPopsIgnored) {
  Canvas c(20, 20, 1.0);
  cairo_matrix_t before, after;
  cairo_get_matrix(c.cr(), &before);
  c.p().pop_clip();  // nothing pushed: ignored
  c.p().push_translate(5, 5);
  c.p().push_clip({0, 0, 5, 5}, 2);
  c.p().push_opacity(0.5);
  c.p().pop_clip();  // wrong kind on top: ignored
  c.p().fill_rect({0, 0, 20, 20}, Color::rgb(0xffffff));
  c.finish();  // the painter's end unwinds the three pushes
  cairo_get_matrix(c.cr(), &after);
  EXPECT_EQ(before.x0, after.x0);
  EXPECT_EQ(cairo_status(c.cr()), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(c.red(6, 6), 0);   // inside the clip, half opacity
  EXPECT_LT(c.red(6, 6), 255);
  EXPECT_EQ(c.red(15, 15), 0);  // outside the clip
}

TEST(Icon, EveryIconOfTheSetIsInstalledAndDraws) {
  for (int i = 0; i < static_cast<int>(IconName::Count_); ++i) {
    Canvas c(24, 24, 2.0);
    Icon::draw(c.p(), static_cast<IconName>(i), {4, 4, 20, 20}, Color::rgb(0xffffff));
    c.finish();
    int lit = 0;
    for (int x = 0; x < 48; ++x) lit += c.lit_rows(x);
    EXPECT_GT(lit, 10) << icon_file_name(static_cast<IconName>(i));
  }
}

TEST(Theme, TextReadsOnEveryFillItIsDrawnOn) {
  const Colors& c = Theme::dark().colors;
  struct Pair {
    const char* what;
    Color text, fill;
    double least;
  };
  const Pair pairs[] = {
      {"primary button", c.on_accent, c.accent_fill, 4.5},
      {"hovered primary button", c.on_accent, c.accent_fill_hover, 4.5},
      {"destructive button", c.on_accent, c.danger_fill, 4.5},
      {"hovered destructive button", c.on_accent, c.danger_fill_hover, 4.5},
      {"archive swipe", c.on_accent, c.success_fill, 4.5},
      {"body text", c.text, c.surface, 4.5},
      {"raised body text", c.text, c.surface_raised, 4.5},
      {"secondary text", c.text_secondary, c.surface_alt, 4.5},
      {"error text", c.danger, c.surface, 4.5},
  };
  for (const Pair& pair : pairs) EXPECT_GE(contrast_ratio(pair.text, pair.fill), pair.least) << pair.what;
  EXPECT_NEAR(contrast_ratio(Color::rgb(0xffffff), Color::rgb(0x000000)), 21.0, 1e-9);
}

}  // namespace
}  // namespace vemo::ui
