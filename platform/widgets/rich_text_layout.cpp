// Pango-backed rich text: attributes per span byte range over one PangoLayout created from the
// text renderer's shared context, so measurements and glyphs match the rest of the toolkit.
#include "widgets/rich_text_layout.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "ui/paint.hpp"
#include "widgets/char_boundary.hpp"

namespace vemo::ui {

// Owns one reference to the PangoLayout, released on destruction; it cannot be copied. text is the
// concatenated, UTF-8-valid text of all spans, and Pango's indices are byte offsets into it.
struct RichTextLayout::Impl {
  PangoLayout* layout = nullptr;
  std::string text;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (layout) g_object_unref(layout);
  }
};

namespace {

// Pango measures in units of PANGO_SCALE per pixel, so values are divided by kScale for pixels and
// multiplied for Pango.
constexpr double kScale = PANGO_SCALE;

// Maps 0..1 to 16 bits with rounding, clamping outside values. For example, 0.5 becomes 32768.
guint16 channel(double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); }

// The list takes ownership of the attribute; the range is in bytes.
void add_attr(PangoAttrList* list, PangoAttribute* attr, std::size_t start, std::size_t end) {
  attr->start_index = static_cast<guint>(start);
  attr->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, attr);
}

void add_color(PangoAttrList* list, Color c, std::size_t start, std::size_t end) {
  add_attr(list, pango_attr_foreground_new(channel(c.r), channel(c.g), channel(c.b)), start, end);
  // Alpha is added only for translucent colours. A fully transparent colour still gets 1 out of
  // 65535 rather than 0.
  if (c.a < 1.0) add_attr(list, pango_attr_foreground_alpha_new(std::max<guint16>(channel(c.a), 1)), start, end);
}

// Replaces invalid UTF-8 so Pango never sees it (it would refuse the whole text).
std::string valid_utf8(std::string_view s) {
  // Valid input is copied as is. Otherwise glib replaces bad sequences, which can change the byte
  // length.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

TextStyle typography_role(const Typography& type, int role, int weight) {
  const double sizes[] = {type.caption, type.small, type.body, type.body_large, type.title, type.heading, type.display};
  // Role indexes caption through display, clamped; for example, role 9 gives display. Weight is
  // clamped to 0..3.
  return TextStyle{sizes[std::clamp(role, 0, 6)], std::clamp(weight, 0, 3)};
}

RichTextLayout::RichTextLayout() = default;

RichTextLayout RichTextLayout::shape_styled(TextRenderer& renderer, std::span<const RichSpan> spans,
                                            const TextStyle& base, Color color, double wrap_width,
                                            Color link_color) {
  auto impl = std::make_shared<Impl>();
  auto* ctx = static_cast<PangoContext*>(renderer.pango_context());
  // Built from the renderer's shared context. The base font is set on the layout, and per-span
  // font attributes override it.
  impl->layout = pango_layout_new(ctx);

  PangoAttrList* attrs = pango_attr_list_new();
  const std::string base_font = renderer.font_description(base);
  PangoFontDescription* base_desc = pango_font_description_from_string(base_font.c_str());
  pango_layout_set_font_description(impl->layout, base_desc);
  pango_font_description_free(base_desc);

  for (const RichSpan& span : spans) {
    // Offsets are taken after validation so attribute ranges match the bytes actually in text.
    // Empty spans add no attributes.
    const std::size_t start = impl->text.size();
    impl->text += valid_utf8(span.text);
    const std::size_t end = impl->text.size();
    if (start == end) continue;
    if (span.bold || span.italic) {
      TextStyle s = base;
      // Bold raises the weight to 3, the top of the clamp range, and never lowers it.
      if (span.bold) s.weight = std::max(s.weight, 3);
      if (span.italic) s.italic = true;
      PangoFontDescription* d = pango_font_description_from_string(renderer.font_description(s).c_str());
      add_attr(attrs, pango_attr_font_desc_new(d), start, end);
      pango_font_description_free(d);
    }
    if (span.underline || span.link) add_attr(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), start, end);
    // Colour precedence is the span's own colour, then link_color for links, then the base colour.
    // Links are always underlined.
    add_color(attrs, span.color.value_or(span.link ? link_color : color), start, end);
  }
  pango_layout_set_text(impl->layout, impl->text.data(), static_cast<int>(impl->text.size()));
  pango_layout_set_attributes(impl->layout, attrs);
  // The layout holds its own reference to the list, so this one is dropped.
  pango_attr_list_unref(attrs);
  // Without a positive width, lines break only at newlines. The wrap width is floored to whole
  // Pango units.
  if (wrap_width > 0) {
    pango_layout_set_width(impl->layout, static_cast<int>(std::floor(wrap_width * kScale)));
    pango_layout_set_wrap(impl->layout, PANGO_WRAP_WORD_CHAR);
  }
  RichTextLayout out;
  out.impl_ = std::move(impl);
  return out;
}

RichTextLayout RichTextLayout::shape_plain(TextRenderer& text, std::string_view plain, const TextStyle& base,
                                           Color color, double wrap_width) {
  // One span with default formatting, so the default link colour is never used.
  const RichSpan span{std::string(plain)};
  return shape_styled(text, std::span<const RichSpan>(&span, 1), base, color, wrap_width);
}

const std::string& RichTextLayout::text() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

std::size_t RichTextLayout::hit(Point local) const {
  if (!impl_) return 0;
  PangoLayout* l = impl_->layout;
  // Clamp vertically into the text so points above/below land on the first/last line.
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  const double max_y = std::max(0.0, logical.height / kScale - 0.5);
  // Points above or below the text land on the first or last line. Non-finite coordinates become
  // 0, and x is clamped to ±1e6, so scaled by PANGO_SCALE it stays within int range (about
  // 1.02e9).
  const double y = std::clamp(std::isfinite(local.y) ? local.y : 0.0, 0.0, max_y);
  const double x = std::isfinite(local.x) ? std::clamp(local.x, -1e6, 1e6) : 0.0;
  int index = 0;
  int trailing = 0;
  pango_layout_xy_to_index(l, static_cast<int>(x * kScale), static_cast<int>(y * kScale), &index, &trailing);
  std::size_t pos = static_cast<std::size_t>(std::max(index, 0));
  const std::string& t = impl_->text;
  // trailing counts characters past the hit index. For example, hitting the right half of a
  // two-byte "é" at 0 gives trailing 1 and pos 2. The result is then snapped back to a character
  // boundary.
  for (int i = 0; i < trailing && pos < t.size(); ++i) pos = g_utf8_next_char(t.data() + pos) - t.data();
  pos = std::min(pos, t.size());
  if (!is_char_boundary(t, pos)) pos = prev_char_boundary(t, pos);
  return pos;
}

CaretGeometry RichTextLayout::caret_geometry(std::size_t index) const {
  if (!impl_) return {};
  const std::string& t = impl_->text;
  index = std::min(index, t.size());
  // Clamped and snapped like hit, so mid-character indices give the preceding caret. Only the
  // strong cursor is used.
  if (!is_char_boundary(t, index)) index = prev_char_boundary(t, index);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(impl_->layout, static_cast<int>(index), &strong, nullptr);
  return {strong.x / kScale, strong.y / kScale, strong.height / kScale};
}

std::vector<Rect> RichTextLayout::selection_rects(std::size_t start, std::size_t end) const {
  std::vector<Rect> out;
  if (!impl_) return out;
  const std::string& t = impl_->text;
  // Reversed ranges are accepted; each line yields at most one rect, the union of its x ranges.
  if (start > end) std::swap(start, end);
  start = std::min(start, t.size());
  end = std::min(end, t.size());
  if (start == end) return out;
  PangoLayoutIter* it = pango_layout_get_iter(impl_->layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    const std::size_t ls = static_cast<std::size_t>(line->start_index);
    const std::size_t le = ls + static_cast<std::size_t>(line->length);
    // The line's extent including its terminating newline, if any.
    std::size_t le_full = le;
    // Counting the newline lets a selection that covers only the break still reach this line.
    if (le_full < t.size() && t[le_full] == '\n') ++le_full;
    if (end <= ls || start >= le_full) continue;
    PangoRectangle line_rect;
    pango_layout_iter_get_line_extents(it, nullptr, &line_rect);
    const double top = line_rect.y / kScale;
    const double bottom = (line_rect.y + line_rect.height) / kScale;
    int* ranges = nullptr;
    int n = 0;
    // The range is clipped to the line's own bytes before asking for x ranges.
    pango_layout_line_get_x_ranges(line, static_cast<int>(std::max(start, ls)), static_cast<int>(std::min(end, le)),
                                   &ranges, &n);
    double left = 0;
    double right = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const double a = ranges[2 * i] / kScale;
      const double b = ranges[2 * i + 1] / kScale;
      if (!any) {
        left = a;
        right = b;
        any = true;
      } else {
        left = std::min(left, a);
        right = std::max(right, b);
      }
    }
    g_free(ranges);
    // When the selection runs past the line into its newline, the box extends 6 pixels past the
    // caret at the line end. This also happens on a line whose selected text is empty.
    const bool covers_break = end > le && le_full > le;
    if (covers_break) {
      // Show the selected line break as a narrow box after the text.
      const double x_end = caret_geometry(le).x;
      if (!any) {
        left = x_end;
        right = x_end;
        any = true;
      }
      right = std::max(right, x_end) + 6;
    }
    // Zero-width results are dropped.
    if (any && right > left) out.push_back({left, top, right, bottom});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

double RichTextLayout::height() const {
  if (!impl_) return 0;
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return logical.height / kScale;
}

double RichTextLayout::width() const {
  if (!impl_) return 0;
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return logical.width / kScale;
}

// Pango reports the first line's baseline.
double RichTextLayout::baseline() const {
  return impl_ ? pango_layout_get_baseline(impl_->layout) / kScale : 0;
}

int RichTextLayout::line_count() const { return impl_ ? pango_layout_get_line_count(impl_->layout) : 0; }

int RichTextLayout::line_of(std::size_t index) const {
  if (!impl_) return 0;
  int line = 0;
  int x = 0;
  pango_layout_index_to_line_x(impl_->layout, static_cast<int>(std::min(index, impl_->text.size())), FALSE, &line,
                               &x);
  // The index is clamped to the text; a negative line from Pango becomes 0.
  return std::max(line, 0);
}

std::size_t RichTextLayout::line_start(int line) const {
  if (!impl_) return 0;
  PangoLayoutLine* l = pango_layout_get_line_readonly(impl_->layout, line);
  // A line past the end yields the text size.
  return l ? static_cast<std::size_t>(l->start_index) : impl_->text.size();
}

std::size_t RichTextLayout::line_end(int line) const {
  if (!impl_) return 0;
  PangoLayoutLine* l = pango_layout_get_line_readonly(impl_->layout, line);
  return l ? static_cast<std::size_t>(l->start_index + l->length) : impl_->text.size();
}

void RichTextLayout::draw(Painter& p, Point top_left) const {
  // An empty layout draws nothing. cairo state is saved and restored so the moved current point
  // does not leak to the caller.
  if (!impl_ || impl_->text.empty()) return;
  cairo_t* cr = p.native();
  cairo_save(cr);
  cairo_move_to(cr, top_left.x, top_left.y);
  pango_cairo_show_layout(cr, impl_->layout);
  cairo_restore(cr);
}

}  // namespace vemo::ui
