#include "widgets/shaping.hpp"

#include <cmath>

namespace vemo::ui::detail {

TextRenderer& shaping_renderer(double text_scale) {
  // Never destroyed: widgets may shape text while static objects are torn down at exit.
  static TextRenderer* renderer = new TextRenderer();
  if (!(text_scale > 0) || !std::isfinite(text_scale)) text_scale = 1.0;
  if (renderer->text_scale() != text_scale) renderer->set_text_scale(text_scale);
  return *renderer;
}

}  // namespace vemo::ui::detail
