// Gravatar addresses and avatar drawing.
#include "panes/avatar.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "desktop/image_store.hpp"
#include "ui/paint.hpp"
#include "widgets/avatar.hpp"

namespace vemo::mail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns the digest as lower-case hex, high nibble first (32 characters for MD5), or an empty
// string when the digest call fails.
std::string md5_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string gravatar_url(std::string_view address) {
  std::string normal(trim(address));
  // Lower-cased byte by byte; the unsigned char cast keeps bytes above 127 valid input for
  // tolower.
  for (char& c : normal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "https://www.gravatar.com/avatar/" + md5_hex(normal) + "?s=96&d=404";
}

void draw_avatar(ui::Painter& painter, const ui::ImageStore& images, std::string_view address,
                 std::string_view display_name, double cx, double cy, double radius) {
  // A blank display name falls back to the address for the initials; a non-blank one is passed
  // untrimmed.
  const std::string_view name = trim(display_name).empty() ? address : display_name;
  const std::shared_ptr<const ui::Image> image = images.get(gravatar_url(address));
  // Only an image with a positive size is drawn; otherwise the initials avatar is used. The view
  // borrows the pixels, which the shared pointer keeps alive for this call.
  if (image && image->width > 0 && image->height > 0) {
    const ui::ImageView view{image->width, image->height, image->stride, image->pixels.data()};
    ui::Avatar::draw_image_or_initials(painter, &view, name, {cx, cy}, radius);
    return;
  }
  ui::Avatar::draw_at(painter, name, {cx, cy}, radius);
}

}  // namespace vemo::mail
