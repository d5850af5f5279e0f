// The question asked before an account is removed: the permanent-deletion style dialog naming the
// account's address. Enter or "Remove" removes it, Escape or Cancel keeps it. Its texts come from
// the message catalogue.
#pragma once

#include <cstddef>
#include <string>

#include "overlays/purge_confirmation.hpp"

namespace vemo::mail {

struct AccountRemovalConfirmation {
  std::size_t index = 0;  // the account's place in the list when the question was asked
  std::string address;

  static constexpr const char* kConfirmId = "mail.account-remove:confirm";
  static constexpr const char* kCancelId = "mail.account-remove:cancel";

  // "Remove {address}?"
  std::string title() const;
  // "Its mail stays on the server; this computer forgets it."
  static std::string consequence();

  ConfirmationOutcome handle_key(const ui::Event& event) const;
  ConfirmationOutcome handle_press(ui::Point p, ui::Rect window, double text_scale) const;
  ui::Rect panel(ui::Rect window, double text_scale) const;
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window) const;
  ui::AccessNode accessibility(ui::Rect window, double text_scale) const;

 private:
  ConfirmationTexts texts() const;
};

}  // namespace vemo::mail
