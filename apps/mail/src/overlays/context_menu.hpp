// The message context menu: the open menu's record (which message, which actions, where, which
// item is highlighted), its geometry, its key and press rules and its drawing. The application
// decides which items a message gets and carries an item out; this type only places and routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc/mail_records.hpp"
#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {
class Painter;
}

namespace vemo::mail {

// What a key or a press on an open menu asks of the application.
struct ContextMenuOutcome {
  enum class Kind : std::uint8_t {
    None,     // swallowed (or the highlight moved): the menu stays open
    Close,    // close the menu, nothing carried out
    CarryOut  // close the menu and carry out item `item`
  };
  Kind kind = Kind::None;
  std::size_t item = 0;
  bool redraw = false;  // the highlight moved

  bool operator==(const ContextMenuOutcome&) const = default;
};

// The placed menu: panel, header and item rectangles for one window and text scale.
struct ContextMenuGeometry {
  double scale = 1;  // the text scale clamped to [0.75, 2]
  ui::Rect panel;
  ui::Rect header_glyph;
  ui::Point title_origin;
  ui::Point subject_origin;
  double subject_width = 0;
  double hairline_y = 0;
  std::vector<ui::Rect> items;
};

struct ContextMenu {
  MessageId message;
  std::vector<std::uint8_t> items;  // message action codes (0 reply … 9 move to…), in menu order
  ui::Point anchor;
  std::size_t highlighted = 0;

  // The text scale clamped to the range the menu is drawn at.
  static double clamp_scale(double text_scale);
  ContextMenuGeometry geometry(ui::Rect window, double text_scale) const;
  // The item under the point, if any.
  std::optional<std::size_t> item_at(ui::Point p, ui::Rect window, double text_scale) const;
  // The position of the item with this message action code (0–8, the codes of MailState's
  // MessageAction), if the menu has it.
  std::optional<std::size_t> find(std::uint8_t code) const;

  // Key and text events (every one is taken while the menu is open). Moves the highlight itself.
  ContextMenuOutcome handle_key(const ui::Event& event);
  // A pointer press: on an item carries it out, anywhere else closes.
  ContextMenuOutcome handle_press(ui::Point p, ui::Rect window, double text_scale) const;

  // `subject` is the message's subject, or none when the message is gone; `labels` holds one label
  // per item.
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window, std::optional<std::string_view> subject,
            std::span<const std::string> labels) const;

  // "mail.context:{message}:{item}".
  std::string control_id(std::size_t item) const;
  // The "Message actions" node with its help text and one item per entry of `labels`.
  ui::AccessNode accessibility(ui::Rect window, double text_scale, std::span<const std::string> labels) const;
};

// The key hint shown at the right of an item ("R", "Del", …; empty for none).
std::string_view context_menu_key_hint(std::uint8_t code);

}  // namespace vemo::mail
