// The confirmation of another program's destructive action: texts, key and press rules.
#include "overlays/invocation_confirmation.hpp"

namespace vemo::mail {

namespace {

// Labels come from mail (subjects): one line's worth is enough to recognise them.
std::string shortened(const std::string& text) {
  // Both labels are cut to 80 bytes at most.
  constexpr std::size_t kLimit = 80;
  if (text.size() <= kLimit) return text;
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

}  // namespace

std::string InvocationConfirmation::request_line() const {
  return "A program asks to “" + shortened(action_label) + "”: “" + shortened(resource_label) + "”.";
}

// The description joins the request line and the reassurance into one sentence for assistive
// tools.
ConfirmationTexts InvocationConfirmation::texts() const {
  return {kTitle,
          request_line(),
          "Nothing changes unless you allow it.",
          request_line() + " Nothing changes unless you allow it.",
          "Allow",
          kConfirmId,
          kCancelId};
}

ConfirmationOutcome InvocationConfirmation::handle_key(const ui::Event& event) const {
  // Auto-repeat is ignored here as well, so a held Escape does not cancel a dialog that appeared
  // while it was held.
  if (event.kind == ui::EventKind::KeyPress && !event.repeat && event.key == ui::Key::Escape)
    return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

ConfirmationOutcome InvocationConfirmation::handle_press(ui::Point p, ui::Rect window, double text_scale) const {
  // Borrows the permanent-deletion layout; its geometry ignores the count, so these rectangles
  // match what draw_confirmation places.
  const PurgeConfirmationGeometry g = PurgeConfirmation{}.geometry(window, text_scale);
  if (g.confirm.contains(p)) return ConfirmationOutcome::Confirm;
  if (g.cancel.contains(p)) return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

ui::Rect InvocationConfirmation::panel(ui::Rect window, double text_scale) const {
  return PurgeConfirmation{}.geometry(window, text_scale).panel;
}

void InvocationConfirmation::draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window) const {
  draw_confirmation(painter, ctx, window, texts());
}

ui::AccessNode InvocationConfirmation::accessibility(ui::Rect window, double text_scale) const {
  return confirmation_accessibility(window, text_scale, texts());
}

}  // namespace vemo::mail
