// The avatar: the Gravatar picture address, the picture once loaded, the initials otherwise.
#include "panes/avatar.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "desktop/image_store.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

TEST(Avatar, GravatarAddressIsTheDigestOfTheTrimmedLowerCaseAddress) {
  // A fixed hex digest for that address, with s=96 asking for a 96-pixel picture and d=404 for a
  // not-found answer in place of a default image.
  EXPECT_EQ(gravatar_url("myemailaddress@example.com"),
            "https://www.gravatar.com/avatar/0bc83cb571cd1c50ba6f3e8a78ef1346?s=96&d=404");
  // Surrounding spaces and tabs are trimmed and the case is folded before the digest.
  EXPECT_EQ(gravatar_url("  MyEmailAddress@Example.com \t"), gravatar_url("myemailaddress@example.com"));
  EXPECT_NE(gravatar_url("a@example.com"), gravatar_url("b@example.com"));
}

// A 96 × 96 PNG of one colour.
std::vector<std::uint8_t> solid_png(double r, double g, double b) {
  // 96 × 96 matches the size asked for in the address.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 96);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::vector<std::uint8_t> bytes;
  // The lambda captures nothing, so it converts to cairo's write function pointer; the vector
  // travels through the closure pointer.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(out);
        v->insert(v->end(), data, data + length);
        // Returning success lets cairo go on writing the whole PNG.
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

// The pixel at the avatar's centre after drawing it on black.
std::uint32_t centre_pixel(const ui::ImageStore& store, std::string_view address) {
  // A 40 × 40 surface, with the avatar drawn around its centre at (20, 20).
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
  cairo_t* cr = cairo_create(surface);
  {
    // The renderer and the painter sit in an inner block, so they are gone before the surface is
    // flushed and read.
    ui::TextRenderer text;
    ui::Painter painter(cr, text, 1.0);
    painter.clear({0, 0, 0, 1});
    draw_avatar(painter, store, address, "Ada Lovelace", 20, 20, 17);
  }
  cairo_surface_flush(surface);
  // Row 20 starts 20 strides into the data, because a stride can be larger than the width × 4.
  const auto* row = cairo_image_surface_get_data(surface) + 20 * cairo_image_surface_get_stride(surface);
  const std::uint32_t pixel = reinterpret_cast<const std::uint32_t*>(row)[20];
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // In ARGB32 each pixel is a native 32-bit word with alpha in the top byte, so the mask keeps
  // only red, green and blue.
  return pixel & 0xffffff;
}

TEST(Avatar, PictureWhenTheStoreHasOneElseInitials) {
  const std::string with_picture = gravatar_url("ada@example.org");
  // The store's fetcher returns a red PNG for Ada's Gravatar address and nothing for any other.
  const ui::ImageStore store([with_picture](const std::string& address) -> std::optional<std::vector<std::uint8_t>> {
    if (address == with_picture) return solid_png(1, 0, 0);
    return std::nullopt;  // the service's "not found"
  });
  // The padded, mixed-case address maps to the same URL, but the first draw only starts the load,
  // so the initials show.
  const std::uint32_t initials = centre_pixel(store, "  Ada@Example.org ");  // still loading
  EXPECT_NE(initials, 0xff0000u);
  (void)store.get(gravatar_url("nobody@example.org"));
  // Polls at most 500 times, 10 ms apart, five seconds in all.
  for (int i = 0; i < 500 && store.pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store.pending(), 0u);
  // Once loaded, the centre is pure red.
  EXPECT_EQ(centre_pixel(store, "  Ada@Example.org "), 0xff0000u);
  // A miss keeps the initials disc.
  EXPECT_NE(centre_pixel(store, "nobody@example.org"), 0xff0000u);
  EXPECT_NE(centre_pixel(store, "nobody@example.org"), 0u);  // the initials disc, not nothing
}

}  // namespace
}  // namespace vemo::mail
