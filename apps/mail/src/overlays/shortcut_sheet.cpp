// The keyboard-shortcut sheet: layout in a ModalFrame, scrolling, hover, drawing, accessibility.
#include "overlays/shortcut_sheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {

namespace {

constexpr std::array<ShortcutRow, 11> kRows = {{
    {"Open selected message (marks it read)", "Enter"},
    {"Preview selected message (keeps unread)", "P"},
    {"Browse selected message", "\u2191 / \u2193"},
    {"Search mail", "/ or Cmd/Ctrl-F"},
    {"Compose", "C"},
    {"Reply / star / archive", "R / S / E"},
    {"Mark unread / move to Trash", "U / Delete"},
    {"Select messages / select all", "X / Cmd/Ctrl-A"},
    {"Permanently delete selected Trash", "Shift-Delete"},
    {"Refresh current folder", "F5"},
    {"Close this reference", "Esc"},
}};

constexpr double kLabelSize = 12;
constexpr double kKeySize = 11;
constexpr double kFooterSize = 11.5;

}  // namespace

std::span<const ShortcutRow> shortcut_rows() { return kRows; }

ShortcutSheet::ShortcutSheet() : frame_(std::string(kWideTitle)) {}

void ShortcutSheet::open() {
  open_ = true;
  scroll_ = 0;
  hovered_.reset();
  relayout_ = true;
}

void ShortcutSheet::close() {
  open_ = false;
  hovered_.reset();
}

// Wide rows hold label and key chip on one line, compact rows stack them, so compact rows are
// taller; both grow with the text scale and are rounded to whole pixels, e.g. scale 1.5 gives
// round(40.5) = 41 wide or round(64.5) = 65 compact.
double ShortcutSheet::row_height() const { return std::round((wide_ ? 27 : 43) * text_scale_); }

// The closing line under the rows: the sentence the header does not already show, up to two lines.
double ShortcutSheet::footer_height() const { return std::round(14 + (wide_ ? 1 : 2) * 16 * text_scale_); }

// The compact frame is too narrow for its subtitle on one line, so the sentence opens the content
// area instead, wrapped over up to two lines.
double ShortcutSheet::intro_height() const { return wide_ ? 0 : std::round(10 + 2 * 15 * text_scale_); }

// Total scrollable height: the compact intro, all rows and the footer. At scale 1 that is 0 + 11 ×
// 27 + 30 = 327 wide and 40 + 11 × 43 + 46 = 559 compact.
double ShortcutSheet::content_height() const {
  return intro_height() + row_height() * static_cast<double>(kRows.size()) + footer_height();
}

// A zero, negative or NaN scale falls back to 1. The choice of wide or compact form decides the
// title, the subtitle and the content height, so it is made before the frame is laid out; e.g. at
// scale 1.25 the wide form needs a window at least 775 wide.
void ShortcutSheet::set_window_rect(ui::Rect window, double text_scale) {
  if (!(text_scale > 0)) text_scale = 1;
  if (placed_ && !relayout_ && window == window_ && text_scale == text_scale_) return;
  window_ = window;
  text_scale_ = text_scale;
  wide_ = 620 * text_scale <= window.width();
  frame_.set_title(std::string(wide_ ? kWideTitle : kCompactTitle));
  // Remembers the sentence shown in the header (wide) or at the top of the content (compact) so
  // accessibility() can expose it.
  subtitle_ = wide_ ? kNote : kFooter;
  frame_.set_subtitle(wide_ ? std::string(kNote) : std::string());
  frame_.layout(window, (wide_ ? 548 : 338) * text_scale, content_height(), 700, text_scale);
  placed_ = true;
  relayout_ = false;
  // A new layout may shrink the content rectangle, so an offset that was valid before can now lie
  // past the end.
  clamp_scroll();
}

// How far the content can scroll; zero when everything fits, so the offset then stays at 0.
double ShortcutSheet::max_scroll() const {
  return std::max(0.0, content_height() - frame_.content_rect().height());
}

void ShortcutSheet::clamp_scroll() { scroll_ = std::clamp(scroll_, 0.0, max_scroll()); }

// Rows reach 8 into the frame's padding on both sides so that their texts line up with the title
// while the hover highlight keeps a margin around them.
ui::Rect ShortcutSheet::row_rect(std::size_t i) const {
  const ui::Rect content = frame_.content_rect();
  // Row i starts below the compact intro, moved up by the scroll offset; e.g. compact at scale 1,
  // row 2 starts at content.top + 40 + 86 − scroll_.
  const double top = content.top + intro_height() - scroll_ + row_height() * static_cast<double>(i);
  return {content.left - 8, top, content.right + 8, top + row_height()};
}

bool ShortcutSheet::handle_event(const ui::Event& event) {
  if (!open_) return false;
  switch (event.kind) {
    case ui::EventKind::KeyPress:
      if (event.key == ui::Key::Escape || ui::shortcut_text(event) == "?") {
        close();
        return true;
      }
      return false;
    case ui::EventKind::PointerPress:
      if (!frame_.frame_rect().contains(event.position)) {
        close();
        return true;
      }
      return false;
    case ui::EventKind::Wheel: {
      // A pixel delta wins; otherwise line steps are turned into pixels. Scrolling down (negative
      // dy) raises the offset.
      const double dy = event.pixels.y != 0 ? event.pixels.y : event.lines.y * ui::kWheelLinePixels;
      const double before = scroll_;
      scroll_ -= dy;
      clamp_scroll();
      // At either end the clamp undoes the step, so no redraw is asked for.
      return scroll_ != before;
    }
    case ui::EventKind::PointerMove:
    case ui::EventKind::PointerLeave: {
      std::optional<std::size_t> hover;
      // A leave event, or a point outside the clipped area (rows scrolled under the header),
      // clears the hover.
      const bool inside = event.kind == ui::EventKind::PointerMove && clip_rect().contains(event.position);
      for (std::size_t i = 0; inside && i < kRows.size(); ++i) {
        if (row_rect(i).contains(event.position)) hover = i;
      }
      // Reports a change only when the hovered row differs, so plain motion inside one row causes
      // no redraw.
      if (hover == hovered_) return false;
      hovered_ = hover;
      return true;
    }
    default:
      return false;
  }
}

void ShortcutSheet::draw(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window) {
  if (!open_) return;
  // Layout runs here on every draw, so the frame and rows always match the current window and
  // scale before anything is painted.
  set_window_rect(window, ctx.text_scale);
  frame_.paint_backdrop(p, ctx.theme);
  const ui::Colors& c = ctx.theme.colors;
  ui::TextRenderer& tr = p.text();
  const ui::Rect content = frame_.content_rect();
  // The backdrop is painted even when the frame leaves no room for content.
  if (content.empty()) return;
  const double ts = text_scale_;
  const double chip_h = std::round(20 * ts);

  const ui::Rect clip = clip_rect();
  p.push_clip(clip);
  // The compact intro sits above the rows and moves with the scroll offset like them.
  if (!wide_) {
    tr.draw_wrapped(p, kFooter, {content.left, content.top - scroll_}, {kFooterSize, 0}, c.text_secondary,
                    content.width(), 2);
  }
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const ui::Rect r = row_rect(i);
    // Rows wholly outside the clip are skipped; partly visible ones are drawn and cut by the clip.
    if (r.bottom <= clip.top || r.top >= clip.bottom) continue;
    if (hovered_ == i) p.fill_rounded_rect(r, ctx.theme.spacing.radius_sm, c.lift(0.35));
    // 16 adds 8 of padding on each side of the key text, matching chip.inset(8, 0) below.
    const double key_w = std::ceil(tr.measure(kRows[i].keys, kKeySize, 1).width + 16);
    ui::Rect chip;
    if (wide_) {
      // Wide: the chip is right-aligned 8 inside the row and centred vertically; the label takes
      // what is left, up to 12 before the chip. Its bottom is set after the branch.
      chip = {r.right - 8 - key_w, std::round(r.top + (r.height() - chip_h) / 2), r.right - 8, 0};
      tr.draw_in(p, kRows[i].label, {r.left + 8, r.top, chip.left - 12, r.bottom}, {kLabelSize, 0}, c.text);
    } else {
      const double label_h = tr.line_height(kLabelSize, 0);
      tr.draw_elided(p, kRows[i].label, {r.left + 8, r.top + 4}, kLabelSize, 0, c.text, r.width() - 16);
      // Compact: the label is elided on its own line and the chip goes 3 below it, never wider
      // than the row less 16.
      chip = {r.left + 8, std::round(r.top + 4 + label_h + 3), std::min(r.right - 8, r.left + 8 + key_w), 0};
    }
    chip.bottom = chip.top + chip_h;
    p.fill_rounded_rect(chip, ctx.theme.spacing.radius_sm, c.surface_raised);
    p.stroke_rounded_rect(chip, ctx.theme.spacing.radius_sm, c.border);
    tr.draw_in(p, kRows[i].keys, chip.inset(8, 0), {kKeySize, 1}, c.text_secondary, ui::Align::Center);
    // No separator under the last row; it is half a pixel above the row's bottom edge.
    if (i + 1 < kRows.size()) p.separator(r.left + 8, r.right - 8, r.bottom - 0.5, c.separator.faded(0.5));
  }
  // The top of a row one past the last, i.e. the last row's bottom, plus 10.
  const double footer_top = row_rect(kRows.size()).top + 10;
  // The footer shows whichever sentence the header or intro does not: kFooter in the wide form,
  // kNote in the compact one.
  tr.draw_wrapped(p, wide_ ? kFooter : kNote, {content.left, footer_top}, {kFooterSize, 0}, c.text_tertiary,
                  content.width(), 2);
  p.pop_clip();

  // A thin scroll indicator in the right padding while the rows do not all fit.
  if (const double range = max_scroll(); range > 0) {
    const double track = clip.height();
    // Thumb length is track × track / (track + range), at least 24; e.g. track 400 and range 159
    // give about 286, and track − thumb is split in proportion to scroll_ / range.
    const double thumb = std::max(24.0, track * track / (track + range));
    const double top = clip.top + (track - thumb) * (scroll_ / range);
    p.pill({frame_.frame_rect().right - 9, top, frame_.frame_rect().right - 5, top + thumb}, c.text_tertiary.faded(0.6));
  }
}

ui::AccessNode ShortcutSheet::accessibility() const {
  ui::AccessNode sheet(ui::Role::Dialog, std::string(kAccessLabel), frame_.frame_rect());
  sheet.description = std::string(kAccessDescription);
  sheet.children.emplace_back(ui::Role::Heading, frame_.title(), frame_.header_rect());
  sheet.children.emplace_back(ui::Role::Label, std::string(subtitle_), frame_.header_rect());
  const ui::Rect content = clip_rect();
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    // Each row is a label whose value is its keys, with bounds cut to the scrolled area.
    sheet.children.push_back(ui::AccessNode(ui::Role::Label, std::string(kRows[i].label), row_rect(i).intersect(content))
                                 .with_value(std::string(kRows[i].keys)));
  }
  return sheet;
}

ui::Rect ShortcutSheet::clip_rect() const {
  const ui::Rect content = frame_.content_rect();
  return {content.left - 8, content.top, content.right + 8, content.bottom};
}

std::optional<ui::Rect> ShortcutSheet::modal_region() const {
  // Only an open sheet claims a modal region.
  if (!open_) return std::nullopt;
  return frame_.frame_rect();
}

}  // namespace vemo::mail
