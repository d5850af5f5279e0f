// The question asked before an account is removed: texts, key and press rules.
#include "overlays/account_removal_confirmation.hpp"

#include "desktop/catalog.hpp"

namespace vemo::mail {

// Fills the catalogue entry's "address" argument with this question's address.
std::string AccountRemovalConfirmation::title() const {
  return ui::EmbeddedCatalog::t_args("mail-account-remove-title", {{"address", address}});
}

std::string AccountRemovalConfirmation::consequence() { return ui::EmbeddedCatalog::t("mail-account-remove-consequence"); }

// The fourth text joins title and consequence with one space, the third is left empty, and the
// confirm and cancel ids are the class constants.
ConfirmationTexts AccountRemovalConfirmation::texts() const {
  return {title(),
          consequence(),
          "",
          title() + " " + consequence(),
          ui::EmbeddedCatalog::t("mail-account-remove-confirm"),
          kConfirmId,
          kCancelId};
}

// Enter confirms and Escape cancels. Key releases and every other key give None, so the caller
// keeps the question open.
ConfirmationOutcome AccountRemovalConfirmation::handle_key(const ui::Event& event) const {
  // A held key's auto-repeat never confirms.
  if (event.kind != ui::EventKind::KeyPress || event.repeat) return ConfirmationOutcome::None;
  if (event.key == ui::Key::Enter) return ConfirmationOutcome::Confirm;
  if (event.key == ui::Key::Escape) return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

// Hit-tests against PurgeConfirmation's geometry for the same window and text scale. A press on
// the panel but outside both buttons gives None, not Cancel.
ConfirmationOutcome AccountRemovalConfirmation::handle_press(ui::Point p, ui::Rect window, double text_scale) const {
  const PurgeConfirmationGeometry g = PurgeConfirmation{}.geometry(window, text_scale);
  if (g.confirm.contains(p)) return ConfirmationOutcome::Confirm;
  if (g.cancel.contains(p)) return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

// Uses the same geometry source as handle_press, so the panel and the button rectangles agree.
ui::Rect AccountRemovalConfirmation::panel(ui::Rect window, double text_scale) const {
  return PurgeConfirmation{}.geometry(window, text_scale).panel;
}

// Drawing and accessibility both rebuild texts() on each call.
void AccountRemovalConfirmation::draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window) const {
  draw_confirmation(painter, ctx, window, texts());
}

ui::AccessNode AccountRemovalConfirmation::accessibility(ui::Rect window, double text_scale) const {
  return confirmation_accessibility(window, text_scale, texts());
}

}  // namespace vemo::mail
