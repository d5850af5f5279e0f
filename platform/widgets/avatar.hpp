// Avatar: a round picture of a person — their image when one is given, otherwise up to two
// initials on a colour chosen from the name (the same name always gets the same colour).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/image_store.hpp"
#include "ui/paint.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {

class Avatar : public Widget {
 public:
  explicit Avatar(std::string name, double radius = 18);

  Avatar& with_image(std::shared_ptr<const Image> image);
  void set_name(std::string name);
  const std::string& name() const { return name_; }
  void set_center(Point center) { center_ = center; }
  Point center() const { return center_; }
  double radius() const { return radius_; }

  // The initials drawn for a display name or address: the first letters of the first two words
  // ("Ada Lovelace" → "AL"); for an address the part before "@" ("grace.hopper@…" → "GH"); "?"
  // when there is no letter or digit. Upper-cased; whole characters, never split.
  static std::string initials(std::string_view name);
  // The background colour for a name.
  static Color color_for(std::string_view name);
  // Draws the initials avatar centred at `center`.
  static void draw_at(Painter& p, std::string_view name, Point center, double radius);
  // Draws `image` clipped to the circle when it has pixels, otherwise the initials avatar.
  static void draw_image_or_initials(Painter& p, const ImageView* image, std::string_view name, Point center,
                                     double radius);

  // Widget operations.
  std::string_view type_name() const override { return "Avatar"; }
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  Size measure(Size known, Size available, TextRenderer& text) override;
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  bool hit_test(Point p) const override;

 private:
  std::string name_;
  double radius_;
  Point center_;
  std::shared_ptr<const Image> image_;
};

}  // namespace vemo::ui
