// The confirmation of a destructive action another program invoked: the permanent-deletion style
// dialog naming the action and what it acts on. Nothing changes unless the user allows it; Escape
// or Cancel refuses. Enter does not allow it: the dialog appears unasked, and a key meant for
// something else must not delete mail.
#pragma once

#include <string>

#include "overlays/purge_confirmation.hpp"

namespace vemo::mail {

struct InvocationConfirmation {
  std::string action_label;    // "Delete permanently"
  std::string resource_label;  // "Quarterly report"

  static constexpr const char* kTitle = "Allow this change?";
  static constexpr const char* kConfirmId = "mail.invocation:confirm";
  static constexpr const char* kCancelId = "mail.invocation:cancel";

  // "A program asks to “Delete permanently” “Quarterly report”."
  std::string request_line() const;

  ConfirmationOutcome handle_key(const ui::Event& event) const;
  ConfirmationOutcome handle_press(ui::Point p, ui::Rect window, double text_scale) const;
  ui::Rect panel(ui::Rect window, double text_scale) const;
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window) const;
  ui::AccessNode accessibility(ui::Rect window, double text_scale) const;

 private:
  ConfirmationTexts texts() const;
};

}  // namespace vemo::mail
