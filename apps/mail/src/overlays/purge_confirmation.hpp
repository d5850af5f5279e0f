// The permanent-deletion confirmation: a small dialog over a scrim asking whether the selected
// trashed messages should be deleted for good. Geometry, key and press rules, drawing and its
// accessibility node; the application carries out the purge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {
class Painter;
}

namespace vemo::mail {

enum class ConfirmationOutcome : std::uint8_t { None, Confirm, Cancel };

struct PurgeConfirmationGeometry {
  ui::Rect panel;
  ui::Rect glyph;
  ui::Rect cancel;
  ui::Rect confirm;
};

// The texts and controls of a confirmation dialog drawn in the permanent-deletion style.
struct ConfirmationTexts {
  std::string title;
  std::string line;
  std::string second_line;
  std::string description;  // the dialog's accessibility description
  std::string confirm_label;
  std::string confirm_id;
  std::string cancel_id;
};
void draw_confirmation(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window, const ConfirmationTexts& texts);
ui::AccessNode confirmation_accessibility(ui::Rect window, double text_scale, const ConfirmationTexts& texts);

struct PurgeConfirmation {
  std::size_t count = 0;  // messages to delete

  static constexpr const char* kTitle = "Delete permanently?";
  static constexpr const char* kConfirmId = "mail.bulk-purge:confirm";
  static constexpr const char* kCancelId = "mail.bulk-purge:cancel";

  PurgeConfirmationGeometry geometry(ui::Rect window, double text_scale) const;

  // "{n} trashed message(s) will be removed from this mailbox."
  std::string count_line() const;
  // The dialog's accessibility description (names the server as well).
  std::string description() const;

  // Key and text events (every one is taken): Enter confirms, Escape cancels, others do nothing.
  ConfirmationOutcome handle_key(const ui::Event& event) const;
  // A press on one of the two buttons.
  ConfirmationOutcome handle_press(ui::Point p, ui::Rect window, double text_scale) const;

  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window) const;
  ui::AccessNode accessibility(ui::Rect window, double text_scale) const;

 private:
  ConfirmationTexts texts() const;
};

}  // namespace vemo::mail
