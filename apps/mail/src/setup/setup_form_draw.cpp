// The account setup form's geometry, drawing and accessibility tree. Text measurements are cached
// per text scale and layout pass, because the form measures many labels every frame.
#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/catalog.hpp"
#include "setup/setup_form.hpp"
#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/button.hpp"
#include "widgets/toggle.hpp"
#include "widgets/toggle_group.hpp"

namespace vemo::mail {

namespace {

using ui::EmbeddedCatalog;
using ui::Rect;

// The panel's inner padding on every side: geometry adds it above the heading, below the footer
// and left of every row, so the inner width is the panel width minus twice this.
constexpr double kPad = 24;
constexpr double kLabelGap = 6;
constexpr double kRowGap = 14;
constexpr double kColumnGap = 16;
constexpr double kServerGap = 12;
// The switch size at text scale 1; draw multiplies both sides by the text scale and metrics keeps
// the TLS column at least this wide times the scale.
constexpr double kSwitchWidth = 40;
constexpr double kSwitchHeight = 22;

// Each style is a size and a weight; metrics reads them as `size` and `weight` for line heights.
const ui::TextStyle kHeading{17, 3};
const ui::TextStyle kSubtitle{11.5, 0};
const ui::TextStyle kLabel{12.5, 2};
const ui::TextStyle kSmallLabel{11, 2};
const ui::TextStyle kNote{10.5, 0};
const ui::TextStyle kError{12.5, 0};
const ui::TextStyle kHint{11, 0};

// With no guess the catalogue's fallback name is used; otherwise only google is told apart, and
// any other provider reads as "Microsoft".
std::string provider_name(std::optional<OAuthProvider> provider) {
  if (!provider) return EmbeddedCatalog::t("mail-setup-oauth-provider-fallback");
  return *provider == OAuthProvider::google ? "Google" : "Microsoft";
}

std::string oauth_button_label(std::optional<OAuthProvider> provider) {
  return EmbeddedCatalog::t_args("mail-setup-oauth-sign-in", {{"provider", provider_name(provider)}});
}

}  // namespace

// Builds the measurements lazily and rebuilds them only when the text scale or the layout revision
// changes, so repeated calls in one frame share one set. A scale of zero or less counts as 1.
const SetupForm::Metrics& SetupForm::metrics(const ui::UiContext& ctx) const {
  if (!metrics_) metrics_ = std::make_unique<Metrics>();
  Metrics& m = *metrics_;
  const double scale = ctx.text_scale > 0 ? ctx.text_scale : 1.0;
  if (m.valid && m.text_scale == scale && m.layout_revision == ctx.layout_revision) return m;
  m.valid = true;
  m.text_scale = scale;
  m.layout_revision = ctx.layout_revision;
  m.text.set_text_scale(scale);
  // Forces geometry to re-measure the wrapped subtitle and note at the new scale: no real inner
  // width is -1, so the next width comparison always fails.
  m.subtitle_width = m.note_width = -1;

  ui::TextRenderer& t = m.text;
  m.heading_h = t.line_height(kHeading.size, kHeading.weight);
  m.label_h = t.line_height(kLabel.size, kLabel.weight);
  m.small_label_h = t.line_height(kSmallLabel.size, kSmallLabel.weight);
  m.hint_h = t.line_height(kHint.size, kHint.weight);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ui::TextInput probe = ui::TextInput::local();
  // The field height comes from a fresh text input's own measurement, rounded up, so the rows fit
  // the widget that is drawn in them.
  m.field_h = std::ceil(probe.measure({nan, nan}, {nan, nan}, t).height);
  const ui::Theme& theme = ctx.theme;
  const ui::Size cancel = ui::Button::natural_size(t, theme, EmbeddedCatalog::t("mail-setup-cancel"));
  // Buttons are never lower than a field, so a footer row is at least as tall as a text field.
  m.button_h = std::max(m.field_h, std::ceil(cancel.height));
  m.cancel_w = std::ceil(cancel.width);
  m.remove_w = std::ceil(ui::Button::natural_size(t, theme, EmbeddedCatalog::t("mail-setup-remove")).width);
  m.save_w = 0;
  // The primary button is sized for the widest of the three labels it can show, so its width does
  // not jump when it switches to "verifying" or "finding provider".
  for (const char* key : {"mail-setup-save", "mail-setup-verifying", "mail-setup-finding-provider"})
    m.save_w = std::max(m.save_w, std::ceil(ui::Button::natural_size(t, theme, EmbeddedCatalog::t(key)).width));
  // Wide enough for the largest port number, five digits at size 13 plus 28 of padding, or for the
  // port label if that is wider.
  m.port_w = std::ceil(std::max(t.measure("65535", 13).width + 28, t.measure(EmbeddedCatalog::t("mail-setup-label-port"), kSmallLabel).width));
  m.tls_w = std::ceil(std::max(kSwitchWidth * scale, t.measure(EmbeddedCatalog::t("mail-setup-tls"), kSmallLabel).width));
  const double option = std::max(t.measure(EmbeddedCatalog::t("mail-setup-auth-password"), 13).width,
                                 t.measure(EmbeddedCatalog::t("mail-setup-auth-oauth"), 13).width);
  // Two equal segments, each the wider option label plus 36.
  m.auth_w = std::ceil(2 * (option + 36));
  // Geometry indexes this array with the provider's enum value and uses 2 for no guess, so the
  // order here must follow that enum: google, then microsoft, then the fallback.
  const std::array<std::optional<OAuthProvider>, 3> providers = {OAuthProvider::google, OAuthProvider::microsoft,
                                                                 std::nullopt};
  for (std::size_t i = 0; i < providers.size(); ++i)
    m.oauth_w[i] = std::ceil(ui::Button::natural_size(t, theme, oauth_button_label(providers[i])).width);
  return m;
}

// Runs the whole layout and keeps only the panel rectangle.
ui::Rect SetupForm::panel(ui::Rect window, const ui::UiContext& ctx) const { return geometry(window, ctx).panel; }

// Lays every row out relative to a content origin, then places the panel and footer in window
// coordinates and shifts the rows by the scroll. Though const, it updates the mutable metrics
// cache with the wrapped subtitle and note heights.
SetupGeometry SetupForm::geometry(ui::Rect window, const ui::UiContext& ctx) const {
  SetupGeometry g;
  const Metrics& m = metrics(ctx);
  ui::TextRenderer& t = metrics_->text;
  // The clamped scale only sets the thresholds for two columns and stacked server rows; the
  // measurements themselves use the unclamped scale.
  const double scale = std::clamp(ctx.text_scale > 0 ? ctx.text_scale : 1.0, 0.75, 2.0);
  // The panel keeps 24 on each side of the window and is at most 660 wide, never negative. A
  // window 800 wide gives 660 and an inner width of 612; a window 500 wide gives 452 and 404.
  const double pw = std::max(0.0, std::min(window.width() - 48, 660.0));
  const double iw = std::max(0.0, pw - 2 * kPad);
  // Two columns need 500 scaled of inner width. Since the inner width tops out at 612, scale 1 can
  // go wide, but from scale 1.23 on (1.25 would need 625) the form always uses one column.
  const bool wide = iw >= 500 * scale;
  // An inner width of 612 gives half = floor(596 / 2) = 298.
  const double half = std::floor((iw - kColumnGap) / 2);

  // Positions relative to the content origin (x: the inner left edge, y: the first row's top).
  double y = 0;
  g.heading = Rect::from_xywh(0, y, iw, m.heading_h);
  y += m.heading_h;
  if (mode_ == SetupMode::Add) {
    // The subtitle is wrapped and measured again only when the inner width changed since the last
    // measurement.
    if (m.subtitle_width != iw) {
      metrics_->subtitle_width = iw;
      metrics_->subtitle_h = t.measure_wrapped(EmbeddedCatalog::t("mail-setup-subtitle-add"), kSubtitle, iw).height;
    }
    y += 4;
    g.subtitle = Rect::from_xywh(0, y, iw, metrics_->subtitle_h);
    y += metrics_->subtitle_h;
  }
  y += 18;

  // One labelled row: label, a 6 gap, then the field.
  const double row_h = m.label_h + kLabelGap + m.field_h;
  auto place = [&](std::size_t field, double x, double w, double top, double label_h) {
    g.labels[field] = Rect::from_xywh(x, top, w, label_h);
    g.fields[field] = Rect::from_xywh(x, top + label_h + kLabelGap, w, m.field_h);
  };

  // Name and address.
  if (wide) {
    place(kFieldDisplayName, 0, half, y, m.label_h);
    // The right column takes what remains after the floor, so an odd width goes to it: an inner
    // width of 613 gives 298 and 299.
    place(kFieldEmail, half + kColumnGap, iw - half - kColumnGap, y, m.label_h);
    y += row_h + kRowGap;
  } else {
    place(kFieldDisplayName, 0, iw, y, m.label_h);
    y += row_h + kRowGap;
    place(kFieldEmail, 0, iw, y, m.label_h);
    y += row_h + kRowGap;
  }

  // Sign-in choice, and with OAuth the provider's button and its note.
  g.sign_in_label = Rect::from_xywh(0, y, iw, m.label_h);
  y += m.label_h + kLabelGap;
  // At least 200 wide, but never wider than the inner width.
  const double auth_w = std::min(iw, std::max(m.auth_w, 200.0));
  g.auth_group = Rect::from_xywh(0, y, auth_w, m.field_h);
  if (oauth_) {
    // With no provider guess the fallback button, index 2, is measured.
    const std::size_t which = provider_ ? static_cast<std::size_t>(*provider_) : 2;
    const double button_w = std::min(iw, m.oauth_w[which]);
    // The provider button sits right of the segmented control when both fit; otherwise it goes to
    // its own row 8 below.
    if (auth_w + kColumnGap + button_w <= iw) {
      g.oauth_button = Rect::from_xywh(auth_w + kColumnGap, y, button_w, m.field_h);
      y += m.field_h;
    } else {
      y += m.field_h + 8;
      g.oauth_button = Rect::from_xywh(0, y, button_w, m.field_h);
      y += m.field_h;
    }
    const bool available = oauth_available();
    // Two different note texts exist, so the wrapped height is stale when either the width or the
    // availability changes.
    if (m.note_width != iw || m.note_available != available) {
      metrics_->note_width = iw;
      metrics_->note_available = available;
      metrics_->note_h = t.measure_wrapped(EmbeddedCatalog::t(available ? "mail-setup-oauth-note-available"
                                                                        : "mail-setup-oauth-note-unavailable"),
                                           kNote, iw)
                             .height;
    }
    y += 6;
    g.oauth_note = Rect::from_xywh(0, y, iw, metrics_->note_h);
    y += metrics_->note_h;
  } else {
    y += m.field_h;
  }
  y += kRowGap;

  // Login.
  if (oauth_) {
    place(kFieldUsername, 0, wide ? half : iw, y, m.label_h);
    y += row_h + kRowGap;
  } else if (wide) {
    place(kFieldUsername, 0, half, y, m.label_h);
    place(kFieldPassword, half + kColumnGap, iw - half - kColumnGap, y, m.label_h);
    y += row_h + kRowGap;
  } else {
    place(kFieldUsername, 0, iw, y, m.label_h);
    y += row_h + kRowGap;
    place(kFieldPassword, 0, iw, y, m.label_h);
    y += row_h + kRowGap;
  }

  // Servers: host, port and TLS on one row, or the host above port and TLS when narrow.
  const double host_w = iw - m.port_w - m.tls_w - 2 * kServerGap;
  // Below 150 scaled of host width, each server takes two rows.
  const bool stacked = host_w < 150 * scale;
  auto server = [&](std::size_t host, std::size_t port, Rect& tls) {
    if (stacked) {
      place(host, 0, iw, y, m.label_h);
      // Only 0.6 of the row gap (8.4) separates the host from its port, so the pair reads as one
      // server.
      y += row_h + kRowGap * 0.6;
      place(port, 0, m.port_w, y, m.label_h);
      // The TLS rectangle spans the label and the field height; draw puts the "TLS" label in the
      // top part and centres the switch in the rest.
      tls = Rect::from_xywh(m.port_w + kServerGap, y, m.tls_w, row_h);
    } else {
      place(host, 0, host_w, y, m.label_h);
      place(port, host_w + kServerGap, m.port_w, y, m.label_h);
      tls = Rect::from_xywh(host_w + m.port_w + 2 * kServerGap, y, m.tls_w, row_h);
    }
    y += row_h + kRowGap;
  };
  server(kFieldImapHost, kFieldImapPort, g.imap_tls);
  server(kFieldSmtpHost, kFieldSmtpPort, g.smtp_tls);

  // The error line's room is kept while there is no error, so that an error appearing moves
  // nothing (the buttons stay under the pointer); a longer error makes the panel grow downwards.
  constexpr double kErrorLine = 36;
  // An error taller than the reserved line adds its excess here, and only that excess moves the
  // hint and the buttons.
  double error_extra = 0;
  if (error_) {
    // Leaves room for the 10 left padding, the 16 icon, the 8 gap and the 10 right padding that
    // draw uses, so the measured height matches the drawn wrap.
    const double text_w = std::max(0.0, iw - 20 - 16 - 8);
    // The text height plus 8 above and 8 below. For example, a 40-high text gives a 56-high box
    // and 20 of extra.
    const double h = t.measure_wrapped(*error_, kError, text_w).height + 16;
    g.error = Rect::from_xywh(0, y, iw, std::max(h, kErrorLine));
    error_extra = g.error.height() - kErrorLine;
  }
  y += kErrorLine + 10 + error_extra;
  g.hint = Rect::from_xywh(0, y, iw, m.hint_h);
  // These 16 under the hint are the spacing that the scroll range leaves out.
  y += m.hint_h + 16;

  // Buttons: save on the right, cancel before it, remove on the left. A button that does not fit
  // beside the ones after it goes to a row above, so each keeps its whole label.
  const double save_w = std::min(iw, m.save_w);
  const double cancel_w = std::min(iw, m.cancel_w);
  const bool removable = mode_ == SetupMode::Edit;
  const double remove_w = std::min(iw, m.remove_w);
  // Each button's row is decided from the right. Example: with an inner width of 404, save 120,
  // cancel 90 and remove 100, cancel fits beside save (220) and remove beside both (100 + 24 + 220
  // = 344), so there is one row. With 300, remove needs a row of its own: two rows, and the footer
  // is 2 button heights plus 10.
  const bool cancel_beside = save_w + 10 + cancel_w <= iw;
  const double cancel_row_w = cancel_beside ? save_w + 10 + cancel_w : cancel_w;
  const bool remove_alone = removable && remove_w + 24 + cancel_row_w > iw;
  const int rows = 1 + (cancel_beside ? 0 : 1) + (remove_alone ? 1 : 0);
  const double footer_h = rows * m.button_h + (rows - 1) * 10;
  const double content_h = kPad + y + footer_h + kPad;
  g.content_height = content_h;
  // Centred as if the error took one line; what it takes more goes below.
  const double centred_h = std::max(0.0, std::min(content_h - error_extra, window.height() - 48));
  const double left = std::round(window.left + (window.width() - pw) / 2);
  const double top = std::round(window.top + (window.height() - centred_h) / 2);
  // The panel is as tall as its content but stops 24 above the window's bottom; what does not fit
  // scrolls.
  const double ph = std::max(0.0, std::min(content_h, window.bottom - 24 - top));
  g.panel = {left, top, left + pw, top + ph};

  const double x0 = left + kPad;
  // The footer hangs from the panel's bottom, so the buttons do not scroll with the rows.
  g.footer = {x0, g.panel.bottom - kPad - footer_h, x0 + iw, g.panel.bottom - kPad};
  const double row_top = g.footer.bottom - m.button_h;
  g.save = {g.footer.right - save_w, row_top, g.footer.right, g.footer.bottom};
  // When cancel cannot sit beside save, it moves one button row plus 10 up, to the right edge.
  const double cancel_top = cancel_beside ? row_top : row_top - 10 - m.button_h;
  const double cancel_right = cancel_beside ? g.save.left - 10 : g.footer.right;
  g.cancel = {cancel_right - cancel_w, cancel_top, cancel_right, cancel_top + m.button_h};
  if (removable)
    g.remove = Rect::from_xywh(x0, remove_alone ? g.footer.top : cancel_top, remove_w, m.button_h);

  // The scrolled rows end 8 above the buttons; the last row's 16 of spacing may run under them.
  g.content = {g.panel.left, g.panel.top, g.panel.right, std::max(g.panel.top, g.footer.top - 8)};
  // The scrolled extent is the padding plus all rows, less the hint's trailing 16, plus the 8 kept
  // above the buttons. When it fits in the content area the range is 0.
  g.max_scroll = std::max(0.0, (kPad + y - 16 + 8) - g.content.height());
  // Only a clamped copy is used here; draw writes the clamped value back into scroll_.
  const double scroll = std::clamp(scroll_, 0.0, g.max_scroll);
  const double y0 = top + kPad - scroll;
  // Empty rectangles are left at zero so hidden parts stay empty. The panel, footer and buttons
  // are already in window coordinates and are not shifted.
  auto shift = [&](Rect& r) {
    if (!r.empty()) r = r.translated(x0, y0);
  };
  shift(g.heading);
  shift(g.subtitle);
  for (Rect& r : g.labels) shift(r);
  for (Rect& r : g.fields) shift(r);
  shift(g.sign_in_label);
  shift(g.auth_group);
  shift(g.oauth_button);
  shift(g.oauth_note);
  shift(g.imap_tls);
  shift(g.smtp_tls);
  shift(g.error);
  shift(g.hint);
  return g;
}

// Each text input gets the rectangle it is drawn in; a hidden field gets an empty one.
void SetupForm::place_fields(const SetupGeometry& g) {
  for (std::size_t i = 0; i < kSetupFieldCount; ++i) fields_[i].set_bounds(g.fields[i]);
}

// The scroll corrections come first because they change scroll_; the layout is then computed with
// the corrected scroll and the fields are placed before they are drawn.
void SetupForm::draw(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window) {
  if (!open_) return;
  if (scroll_to_focus_) scroll_into_view(window, ctx);
  // An error that differs from the one last drawn is scrolled into view before this frame's
  // layout.
  if (error_ != drawn_error_) scroll_error_into_view(window, ctx);
  const SetupGeometry g = geometry(window, ctx);
  scroll_ = std::clamp(scroll_, 0.0, g.max_scroll);
  place_fields(g);
  const ui::Colors& c = ctx.theme.colors;
  ui::TextRenderer& tr = p.text();

  // The scrim covers the whole window, even when the panel has no room.
  p.fill_rect(window, c.scrim);
  if (g.panel.empty()) return;
  // The panel is opaque: its shadow is drawn only in the four bands around it where it shows.
  {
    // The shadow is clipped to the ring between the panel grown by 48 and the panel shrunk by 16,
    // so it is never painted deep under the opaque panel. The 16 matches the corner radius, so the
    // rounded corners still show their shadow.
    const Rect inner = g.panel.inset(16);
    const Rect outer = g.panel.inset(-48);
    for (const Rect band : {Rect{outer.left, outer.top, outer.right, inner.top},
                            Rect{outer.left, inner.bottom, outer.right, outer.bottom},
                            Rect{outer.left, inner.top, inner.left, inner.bottom},
                            Rect{inner.right, inner.top, outer.right, inner.bottom}}) {
      p.push_clip(band);
      p.shadow(g.panel, 16, 32, c.shadow, 0, 10);
      p.pop_clip();
    }
  }
  p.fill_rounded_rect(g.panel, 16, c.surface_overlay);
  p.stroke_rounded_rect(g.panel, 16, c.panel_border, 1);
  // A second hairline 1 outside the border, with radius 17 so that it stays concentric with the
  // panel's 16.
  p.stroke_rounded_rect(g.panel.inset(-1), 17, c.shadow.faded(0.5), 1);

  // Clipped to the content area with the panel's radius, so scrolled rows are cut off above the
  // buttons.
  p.push_clip(g.content, 16);
  tr.draw_in(p, EmbeddedCatalog::t(mode_ == SetupMode::Add ? "mail-setup-heading-add" : "mail-setup-heading-edit"),
             g.heading, kHeading, c.text);
  if (!g.subtitle.empty()) {
    tr.draw_wrapped(p, EmbeddedCatalog::t("mail-setup-subtitle-add"), {g.subtitle.left, g.subtitle.top}, kSubtitle,
                    c.text_secondary, g.subtitle.width());
  }

  for (std::size_t i = 0; i < kSetupFieldCount; ++i) {
    if (g.fields[i].empty()) continue;
    // Both ports share one label; the chain's last branch is reached only by the SMTP host.
    const bool port = i == kFieldImapPort || i == kFieldSmtpPort;
    const std::string label =
        port ? EmbeddedCatalog::t("mail-setup-label-port")
             : EmbeddedCatalog::t(i == kFieldDisplayName  ? "mail-setup-label-display-name"
                                  : i == kFieldEmail      ? "mail-setup-label-email"
                                  : i == kFieldUsername   ? "mail-setup-label-username"
                                  : i == kFieldPassword   ? "mail-setup-label-password"
                                  : i == kFieldImapHost   ? "mail-setup-label-imap-host"
                                                          : "mail-setup-label-smtp-host");
    const bool focused = focused_ == i;
    tr.draw_in(p, label, g.labels[i], port ? kSmallLabel : kLabel, focused ? c.text : c.text_secondary);
    // A ring 2 outside the focused field, with the radius increased by 2 to stay concentric with
    // it.
    if (focused) p.stroke_rounded_rect(g.fields[i].inset(-2), ctx.theme.spacing.radius_sm + 2, c.focus.faded(0.35), 3);
    fields_[i].draw(p, ctx);
  }

  // Sign-in choice.
  tr.draw_in(p, EmbeddedCatalog::t("mail-setup-label-sign-in"), g.sign_in_label, kLabel, c.text_secondary);
  const std::optional<ui::Point> pointer = ctx.pointer;
  std::optional<std::size_t> auth_hover;
  // The hovered segment is the half of the control the pointer is over: the right half, 1, is
  // OAuth, matching the option order below.
  if (pointer && g.auth_group.contains(*pointer))
    auth_hover = pointer->x >= (g.auth_group.left + g.auth_group.right) / 2 ? 1 : 0;
  ui::ToggleGroup::paint(p, ctx.theme, g.auth_group,
                         {EmbeddedCatalog::t("mail-setup-auth-password"), EmbeddedCatalog::t("mail-setup-auth-oauth")},
                         oauth_ ? 1 : 0, auth_hover);
  if (oauth_) {
    ui::ButtonLook look{ui::ButtonKind::Secondary};
    look.hovered = pointer && g.oauth_button.contains(*pointer);
    ui::Button::paint(p, ctx.theme, g.oauth_button, oauth_button_label(provider_), look);
    const bool available = oauth_available();
    tr.draw_wrapped(p,
                    EmbeddedCatalog::t(available ? "mail-setup-oauth-note-available"
                                                 : "mail-setup-oauth-note-unavailable"),
                    {g.oauth_note.left, g.oauth_note.top}, kNote, available ? c.text_tertiary : c.warning,
                    g.oauth_note.width());
  }

  // TLS switches, under their "TLS" labels and level with the port fields.
  const std::string tls = EmbeddedCatalog::t("mail-setup-tls");
  // The TLS labels take the IMAP port label's height so they line up with the port labels in the
  // same rows.
  const double label_h = g.labels[kFieldImapPort].height();
  for (const auto& [rect, on] : {std::pair{g.imap_tls, imap_tls_}, std::pair{g.smtp_tls, smtp_tls_}}) {
    tr.draw_in(p, tls, {rect.left, rect.top, rect.right, rect.top + label_h}, kSmallLabel, c.text_secondary);
    const double field_top = rect.top + label_h + kLabelGap;
    const double field_h = rect.bottom - field_top;
    // The switch grows with the text around it.
    const double sw = std::round(kSwitchWidth * metrics(ctx).text_scale);
    const double sh = std::round(kSwitchHeight * metrics(ctx).text_scale);
    const Rect track = Rect::from_xywh(rect.left, field_top + (field_h - sh) / 2, sw, sh);
    ui::Toggle::paint_switch(p, ctx.theme, track, on, pointer && rect.contains(*pointer));
  }

  if (error_ && !g.error.empty()) {
    p.fill_rounded_rect(g.error, 8, c.danger.faded(0.12));
    p.stroke_rounded_rect(g.error, 8, c.danger.faded(0.45), 1);
    // These offsets repeat the ones geometry measured with, so the text wraps into the height that
    // was reserved.
    const double text_left = g.error.left + 10 + 16 + 8;
    const double text_w = std::max(0.0, g.error.right - 10 - text_left);
    const double text_h = tr.measure_wrapped(*error_, kError, text_w).height;
    // The text keeps at least 8 from the top and is centred when the box is taller, as with the 36
    // minimum.
    const double text_top = g.error.top + std::max(8.0, (g.error.height() - text_h) / 2);
    const double line_h = tr.line_height(kError.size, kError.weight);
    // The icon is centred on the first line of text, not on the whole box.
    ui::Icon::draw(p, ui::IconName::Error, Rect::from_xywh(g.error.left + 10, text_top + (line_h - 16) / 2, 16, 16),
                   c.danger);
    tr.draw_wrapped(p, *error_, {text_left, text_top}, kError, c.text, text_w);
  }
  tr.draw_in(p, EmbeddedCatalog::t("mail-setup-hint-verified"), g.hint, kHint, c.text_tertiary);
  p.pop_clip();

  // The buttons stay in place while the fields scroll; a hairline marks the edge when they do, and
  // a thumb in the panel's right margin tells how much more there is.
  if (g.max_scroll > 0) {
    p.separator(g.panel.left + 1, g.panel.right - 1, g.content.bottom, c.separator);
    const double track = g.content.height() - 16;
    // The thumb is track² / (track + max scroll) long, at least 24. A 300 track with 300 to scroll
    // gives 150, and its top moves over the remaining 150 in proportion to the scroll.
    const double thumb = std::max(24.0, track * track / (track + g.max_scroll));
    const double top = g.content.top + 8 + (track - thumb) * (scroll_ / g.max_scroll);
    p.pill({g.panel.right - 10, top, g.panel.right - 6, top + thumb}, c.text_tertiary.faded(0.6));
  }
  ui::ButtonLook cancel{ui::ButtonKind::Secondary};
  cancel.hovered = pointer && g.cancel.contains(*pointer);
  ui::Button::paint(p, ctx.theme, g.cancel, EmbeddedCatalog::t("mail-setup-cancel"), cancel);
  if (!g.remove.empty()) {
    ui::ButtonLook remove_look{ui::ButtonKind::Destructive};
    remove_look.hovered = pointer && g.remove.contains(*pointer);
    ui::Button::paint(p, ctx.theme, g.remove, EmbeddedCatalog::t("mail-setup-remove"), remove_look);
  }
  ui::ButtonLook save_look{ui::ButtonKind::Primary};
  save_look.hovered = pointer && g.save.contains(*pointer);
  // The primary button is disabled while either worker runs, and its label tells which one is
  // running.
  save_look.enabled = !verifying() && !discovering();
  ui::Button::paint(p, ctx.theme, g.save, setup_primary_label(verifying(), discovering()), save_look);
  // The fields' and the form's own redraw flags are cleared only after a complete paint; the early
  // return for an empty panel leaves them set.
  for (ui::TextInput& f : fields_) f.clear_redraw();
  redraw_ = false;
}

// Builds the tree from the same layout as draw. Hidden fields are left out, and the controls carry
// the "mail.setup:" identifiers that perform_control takes.
ui::AccessNode SetupForm::accessibility(ui::Rect window, const ui::UiContext& ctx) const {
  using ui::AccessNode;
  using ui::Role;
  const SetupGeometry g = geometry(window, ctx);
  AccessNode dialog(Role::Dialog, "Mail account setup", g.panel);
  dialog.children.emplace_back(
      Role::Heading,
      EmbeddedCatalog::t(mode_ == SetupMode::Add ? "mail-setup-heading-add" : "mail-setup-heading-edit"), g.heading);
  for (std::size_t i = 0; i < kSetupFieldCount; ++i) {
    if (g.fields[i].empty()) continue;
    AccessNode node = fields_[i].accessibility();
    node.bounds = g.fields[i];
    node.focused = focused_ == i;
    dialog.children.push_back(std::move(node));
  }
  const double mid = (g.auth_group.left + g.auth_group.right) / 2;
  // The segmented control is split at its midpoint, as the hover test in draw splits it.
  dialog.children.push_back(AccessNode(Role::RadioButton, "Password sign-in",
                                       Rect{g.auth_group.left, g.auth_group.top, mid, g.auth_group.bottom},
                                       "mail.setup:auth-password")
                                .with_checked(!oauth_));
  dialog.children.push_back(AccessNode(Role::RadioButton, "OAuth sign-in",
                                       Rect{mid, g.auth_group.top, g.auth_group.right, g.auth_group.bottom},
                                       "mail.setup:auth-oauth")
                                .with_checked(oauth_));
  // The provider button is always listed but marked unavailable without OAuth; its rectangle is
  // empty then.
  AccessNode sign_in(Role::Button, "Sign in with provider", g.oauth_button, "mail.setup:oauth-sign-in");
  sign_in.description = oauth_button_label(provider_);
  sign_in.unavailable = !oauth_;
  dialog.children.push_back(std::move(sign_in));
  dialog.children.push_back(
      AccessNode(Role::Switch, "IMAP TLS", g.imap_tls, "mail.setup:imap-tls").with_checked(imap_tls_));
  dialog.children.push_back(
      AccessNode(Role::Switch, "SMTP TLS", g.smtp_tls, "mail.setup:smtp-tls").with_checked(smtp_tls_));
  if (error_) dialog.children.emplace_back(Role::Alert, *error_, g.error);
  dialog.children.push_back(AccessNode(Role::Button, "Save and verify", g.save, "mail.setup:save")
                                .with_description(setup_primary_label(verifying(), discovering())));
  dialog.children.emplace_back(Role::Button, "Cancel", g.cancel, "mail.setup:cancel");
  // Remove is listed only in edit mode, where geometry gives it a rectangle.
  if (mode_ == SetupMode::Edit) dialog.children.emplace_back(Role::Button, "Remove account", g.remove, "mail.setup:remove");
  return dialog;
}

}  // namespace vemo::mail
