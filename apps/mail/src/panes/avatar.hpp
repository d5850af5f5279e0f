// The sender and account avatar: the address's Gravatar picture when the image store has one,
// otherwise the toolkit's initials avatar.
#pragma once

#include <string>
#include <string_view>

namespace vemo::ui {
class Painter;
class ImageStore;
}  // namespace vemo::ui

namespace vemo::mail {

// "https://www.gravatar.com/avatar/<md5 hex of the trimmed, lower-cased address>?s=96&d=404".
// The service answers "not found" for an address without a picture, so the store remembers "no
// image" and the initials stay.
std::string gravatar_url(std::string_view address);

// Draws the picture scaled into the square of side 2·radius around (cx, cy), clipped to the circle,
// or the initials of `display_name` (the address when the name is empty) while there is none.
void draw_avatar(ui::Painter& painter, const ui::ImageStore& images, std::string_view address,
                 std::string_view display_name, double cx, double cy, double radius);

}  // namespace vemo::mail
