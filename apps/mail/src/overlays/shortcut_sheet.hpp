// The keyboard-shortcut sheet: a modal reference of the main view's shortcuts, drawn in a
// ModalFrame. Wide form (label and key chip side by side) when 620 × the text scale fits in the
// window, compact form (key chip under the label) otherwise; it scrolls when the window is short.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"
#include "widgets/modal_frame.hpp"

namespace vemo::ui {
class Painter;
}

namespace vemo::mail {

struct ShortcutRow {
  std::string_view label;
  std::string_view keys;
};

// The rows in the order shown.
std::span<const ShortcutRow> shortcut_rows();

class ShortcutSheet {
 public:
  static constexpr std::string_view kWideTitle = "Keyboard shortcuts";
  static constexpr std::string_view kCompactTitle = "Shortcuts";
  static constexpr std::string_view kNote = "Opening marks mail read. Preview is explicitly read-state neutral.";
  static constexpr std::string_view kFooter = "Mail\u2019s shortcuts use the same actions as buttons and menus.";
  static constexpr std::string_view kAccessLabel = "Mail keyboard shortcuts";
  static constexpr std::string_view kAccessDescription =
      "Shortcut reference. Open marks the selected message read; Preview keeps its unread state.";

  ShortcutSheet();

  bool is_open() const { return open_; }
  // Opens at its top.
  void open();
  void close();
  bool needs_relayout() const { return relayout_; }

  // Places the sheet for this window and text scale; lays out again only when either changed
  // since the last call or a relayout is pending.
  void set_window_rect(ui::Rect window, double text_scale);
  bool wide() const { return wide_; }
  ui::Rect frame_rect() const { return frame_.frame_rect(); }
  ui::Rect content_rect() const { return frame_.content_rect(); }
  double scroll_offset() const { return scroll_; }
  double max_scroll() const;
  std::optional<std::size_t> hovered() const { return hovered_; }
  // The row rectangle in window coordinates at the current scroll offset.
  ui::Rect row_rect(std::size_t i) const;

  // While open, every event belongs to the sheet: Escape or the text "?" closes it, a press outside
  // the frame closes it, the wheel scrolls and pointer motion updates the hover. Answers whether
  // anything changed (redraw).
  bool handle_event(const ui::Event& event);

  // Lays out for `window` and the context's text scale, then draws backdrop and rows.
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window);
  ui::AccessNode accessibility() const;
  std::optional<ui::Rect> modal_region() const;

 private:
  double row_height() const;
  double footer_height() const;
  double intro_height() const;
  // The scrolled area: the content rectangle widened into the frame's side padding.
  ui::Rect clip_rect() const;
  double content_height() const;
  void clamp_scroll();

  ui::ModalFrame frame_;
  ui::Rect window_;
  std::string_view subtitle_ = kNote;
  double text_scale_ = 1;
  double scroll_ = 0;
  std::optional<std::size_t> hovered_;
  bool open_ = false;
  bool relayout_ = true;
  bool wide_ = true;
  bool placed_ = false;
};

}  // namespace vemo::mail
