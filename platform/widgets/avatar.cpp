// Initials avatars.
#include "widgets/avatar.hpp"

#include <glib.h>

#include <array>
#include <cmath>

#include "ui/text_renderer.hpp"
#include "widgets/char_boundary.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {

// Muted colours that keep white initials legible on the dark theme.
constexpr std::array<uint32_t, 10> kPalette = {0x3b6fd8, 0x2f8f6f, 0x9a5bd1, 0xc2583d, 0x2b8fa8,
                                               0xb0487a, 0x6d7d2c, 0xc08a1e, 0x5a64c8, 0x4d8c45};

// Letters and digits start words; characters that are neither these nor a listed separator change
// nothing, so "O'Neil" counts as two words.
bool starts_word(gunichar c) { return g_unichar_isalnum(c); }

}  // namespace

Avatar::Avatar(std::string name, double radius) : name_(std::move(name)), radius_(radius) {}

Avatar& Avatar::with_image(std::shared_ptr<const Image> image) {
  image_ = std::move(image);
  return *this;
}
void Avatar::set_name(std::string name) { name_ = std::move(name); }

// Invalid UTF-8 is repaired first because the loop below steps by character boundaries and decodes
// each character.
std::string Avatar::initials(std::string_view name) {
  std::string source(name);
  if (!g_utf8_validate(source.data(), static_cast<gssize>(source.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(source.data(), static_cast<gssize>(source.size()));
    source = fixed;
    g_free(fixed);
  }
  // An address contributes its local part, whose words are separated by . _ - +.
  const std::size_t at = source.find('@');
  const bool address = at != std::string::npos && source.find(' ') == std::string::npos;
  if (address) source.resize(at);

  std::string out;
  int taken = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < source.size() && taken < 2;) {
    const std::size_t next = next_char_boundary(source, i);
    const gunichar c = g_utf8_get_char(source.data() + i);
    if (starts_word(c)) {
      if (!in_word) {
        // Uppercases exactly one character's bytes; the upper form may be more than one byte or
        // character.
        gchar* up = g_utf8_strup(source.data() + i, static_cast<gssize>(next - i));
        out += up;
        g_free(up);
        ++taken;
      }
      in_word = true;
    } else if (g_unichar_isspace(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '"' || c == '\'' ||
               c == '(' || c == '<') {
      in_word = false;
    }
    i = next;
  }
  // A name with no letter or digit, including an empty one, gets "?".
  return out.empty() ? "?" : out;
}

// 32-bit FNV-1a over the bytes with ASCII letters lower-cased, so "Ann" and "ann" share a colour;
// non-ASCII bytes are hashed as they are, and the hash modulo 10 picks the palette entry.
Color Avatar::color_for(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : name) {
    h ^= static_cast<unsigned char>(g_ascii_tolower(static_cast<gchar>(ch)));
    h *= 16777619u;
  }
  return Color::rgb(kPalette[h % kPalette.size()]);
}

void Avatar::draw_at(Painter& p, std::string_view name, Point center, double radius) {
  // Also rejects a NaN radius, since every comparison with NaN is false.
  if (!(radius > 0)) return;
  p.fill_circle(center, radius, color_for(name));
  const std::string text = initials(name);
  // The avatar has a fixed size, so its initials do not follow the text scale.
  const double scale = p.text().text_scale() > 0 ? p.text().text_scale() : 1.0;
  // Dividing by the scale cancels the renderer's multiplication: radius 16, two initials, scale
  // 1.25 gives 16 × 0.72 / 1.25 = 9.216, drawn at 11.52 = 0.72 × 16. `text.size()` counts bytes,
  // so 0.85 applies only to a one-byte result such as "?" or a single ASCII letter.
  const double size = std::max(1.0, radius * (text.size() > 1 ? 0.72 : 0.85) / scale);
  const Rect box{center.x - radius, center.y - radius, center.x + radius, center.y + radius};
  // Weight 2 is semibold on the toolkit's 0-3 scale; `draw_in` centres the initials both ways in
  // the circle's bounding square.
  p.text().draw_in(p, text, box, TextStyle{size, 2}, Color{1, 1, 1, 0.96}, Align::Center);
}

void Avatar::draw_image_or_initials(Painter& p, const ImageView* image, std::string_view name, Point center,
                                    double radius) {
  if (image && !image->empty()) {
    p.draw_image(*image, {center.x - radius, center.y - radius, center.x + radius, center.y + radius}, true);
    return;
  }
  draw_at(p, name, center, radius);
}

// The node's fixed size is the diameter, taken from the radius given at construction or set by the
// last `apply_layout`.
NodeId Avatar::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  return detail::registered_leaf(tree, registry, *this, Style::fixed(2 * radius_, 2 * radius_));
}

void Avatar::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  const Rect r = tree.rect(node, origin);
  center_ = r.center();
  // The radius follows the laid-out rectangle: a 40 × 30 box gives a circle of radius 15 centred
  // in it.
  radius_ = std::min(r.width(), r.height()) / 2;
}

Size Avatar::measure(Size, Size, TextRenderer&) { return {2 * radius_, 2 * radius_}; }

void Avatar::draw(Painter& p, const DrawContext&) {
  // A view is built only for an image with positive dimensions and pixel data; otherwise the
  // initials are drawn.
  if (image_ && image_->width > 0 && image_->height > 0 && !image_->pixels.empty()) {
    const ImageView view{image_->width, image_->height, image_->stride, image_->pixels.data()};
    draw_image_or_initials(p, &view, name_, center_, radius_);
    return;
  }
  draw_image_or_initials(p, nullptr, name_, center_, radius_);
}

AccessNode Avatar::accessibility() const {
  return AccessNode(Role::Image, name_,
                    {center_.x - radius_, center_.y - radius_, center_.x + radius_, center_.y + radius_});
}

// Hits only inside the circle, boundary included, not in the corners of its bounding square.
bool Avatar::hit_test(Point p) const {
  const double dx = p.x - center_.x;
  const double dy = p.y - center_.y;
  return dx * dx + dy * dy <= radius_ * radius_;
}

}  // namespace vemo::ui
