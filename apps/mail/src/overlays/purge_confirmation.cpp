// The permanent-deletion confirmation: geometry, texts, key and press rules, drawing.
#include "overlays/purge_confirmation.hpp"

#include <algorithm>
#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/button.hpp"

namespace vemo::mail {

namespace {

// Inner margin of the panel, used for the glyph, the texts and the buttons' right edge.
constexpr double kPad = 24;
constexpr std::string_view kSecondLine = "This cannot be undone or recovered from the server.";

// Example: 1 → "1 trashed message", 0 → "0 trashed messages".
std::string counted(std::size_t count) {
  return std::to_string(count) + " trashed " + (count == 1 ? "message" : "messages");
}

}  // namespace

PurgeConfirmationGeometry PurgeConfirmation::geometry(ui::Rect window, double text_scale) const {
  PurgeConfirmationGeometry g;
  // The panel is at most 420 × 206 and stays 20 inside each edge of a smaller window; only the
  // buttons follow the text scale.
  const double w = std::max(0.0, std::min(window.width() - 40, 420.0));
  const double h = std::max(0.0, std::min(window.height() - 40, 206.0));
  const double left = std::round(window.left + (window.width() - w) / 2);
  const double top = std::round(window.top + (window.height() - h) / 2);
  g.panel = {left, top, left + w, top + h};
  g.glyph = ui::Rect::from_xywh(left + kPad, top + kPad + 2, 28, 28);

  // Buttons sit in the bottom-right corner; they shrink (cancel first keeps its share) when the
  // panel is too narrow for their natural widths.
  const double s = std::clamp(text_scale > 0 ? text_scale : 1.0, 0.75, 2.0);
  // Example: scale 1 → 36 high, scale 2 → 52.
  const double button_h = std::max(36.0, std::round(20 + 16 * s));
  const double gap = 10;
  double cancel_w = std::round(92 * s);
  double confirm_w = std::round(164 * s);
  const double room = std::max(0.0, w - 2 * kPad - gap);
  if (cancel_w + confirm_w > room) {
    // Both widths are scaled by the same factor. Example: a 420 panel at scale 2 gives 184 + 328 =
    // 512 against room 362, so the buttons become 130 and 231.
    const double f = room / (cancel_w + confirm_w);
    cancel_w = std::floor(cancel_w * f);
    confirm_w = std::floor(confirm_w * f);
  }
  const double bottom = g.panel.bottom - 20;
  // On a very short panel the buttons never rise above its top.
  const double button_top = std::max(g.panel.top, bottom - button_h);
  g.confirm = {g.panel.right - kPad - confirm_w, button_top, g.panel.right - kPad, bottom};
  g.cancel = {g.confirm.left - gap - cancel_w, button_top, g.confirm.left - gap, bottom};
  return g;
}

std::string PurgeConfirmation::count_line() const { return counted(count) + " will be removed from this mailbox."; }

std::string PurgeConfirmation::description() const {
  return counted(count) + " will be removed from this mailbox and cannot be recovered from the server.";
}

ConfirmationOutcome PurgeConfirmation::handle_key(const ui::Event& event) const {
  // A held key's auto-repeat never confirms a destructive action.
  if (event.kind != ui::EventKind::KeyPress || event.repeat) return ConfirmationOutcome::None;
  if (event.key == ui::Key::Enter) return ConfirmationOutcome::Confirm;
  if (event.key == ui::Key::Escape) return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

ConfirmationOutcome PurgeConfirmation::handle_press(ui::Point p, ui::Rect window, double text_scale) const {
  const PurgeConfirmationGeometry g = geometry(window, text_scale);
  if (g.confirm.contains(p)) return ConfirmationOutcome::Confirm;
  // Presses elsewhere, the scrim included, neither confirm nor cancel.
  if (g.cancel.contains(p)) return ConfirmationOutcome::Cancel;
  return ConfirmationOutcome::None;
}

ConfirmationTexts PurgeConfirmation::texts() const {
  return {kTitle, count_line(), std::string(kSecondLine), description(), "Delete permanently", kConfirmId, kCancelId};
}

void PurgeConfirmation::draw(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window) const {
  draw_confirmation(p, ctx, window, texts());
}

ui::AccessNode PurgeConfirmation::accessibility(ui::Rect window, double text_scale) const {
  return confirmation_accessibility(window, text_scale, texts());
}

void draw_confirmation(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window, const ConfirmationTexts& texts) {
  // Every confirmation shares this layout, so each caller's handle_press matches what is drawn
  // here.
  const PurgeConfirmationGeometry g = PurgeConfirmation{}.geometry(window, ctx.text_scale);
  const ui::Colors& c = ctx.theme.colors;
  ui::TextRenderer& tr = p.text();
  p.fill_rect(window, c.scrim);
  // A window too small for a panel gets only the scrim.
  if (g.panel.empty()) return;
  p.shadow(g.panel, 16, 28, c.shadow, 0, 8);
  p.fill_rounded_rect(g.panel, 16, c.surface_overlay);
  p.stroke_rounded_rect(g.panel, 16, c.panel_border, 1);

  p.fill_circle(g.glyph.center(), 20, c.danger.faded(0.16));
  ui::Icon::draw(p, ui::IconName::Warning, g.glyph.inset(4), c.danger);

  // The texts start 16 to the right of the warning glyph and end at the panel's right margin.
  const double text_left = g.glyph.right + 16;
  const double text_width = std::max(0.0, g.panel.right - kPad - text_left);
  // The texts never run into the buttons, however large the text scale.
  p.push_clip({g.panel.left, g.panel.top, g.panel.right, std::max(g.panel.top, g.cancel.top - 6)});
  double y = g.panel.top + kPad;
  y += tr.draw_wrapped(p, texts.title, {text_left, y}, ui::TextStyle{20, 2}, c.text, text_width, 1).height + 8;
  y += tr.draw_wrapped(p, texts.line, {text_left, y}, ui::TextStyle{13, 0}, c.text, text_width, 2).height + 4;
  tr.draw_wrapped(p, texts.second_line, {text_left, y}, ui::TextStyle{13, 0}, c.text_secondary, text_width, 2);
  p.pop_clip();

  const std::optional<ui::Point> pointer = ctx.pointer;
  ui::ButtonLook cancel_look{ui::ButtonKind::Secondary};
  // With no pointer in the context neither button looks hovered.
  cancel_look.hovered = pointer && g.cancel.contains(*pointer);
  ui::ButtonLook confirm_look{ui::ButtonKind::Destructive};
  confirm_look.hovered = pointer && g.confirm.contains(*pointer);
  ui::Button::paint(p, ctx.theme, g.cancel, "Cancel", cancel_look);
  ui::Button::paint(p, ctx.theme, g.confirm, texts.confirm_label, confirm_look);
}

ui::AccessNode confirmation_accessibility(ui::Rect window, double text_scale, const ConfirmationTexts& texts) {
  const PurgeConfirmationGeometry g = PurgeConfirmation{}.geometry(window, text_scale);
  return ui::AccessNode(ui::Role::Dialog, texts.title, g.panel)
      .with_description(texts.description)
      .with_children({ui::AccessNode(ui::Role::Button, "Cancel", g.cancel, texts.cancel_id),
                      ui::AccessNode(ui::Role::Button, texts.confirm_label, g.confirm, texts.confirm_id)});
}

}  // namespace vemo::mail
