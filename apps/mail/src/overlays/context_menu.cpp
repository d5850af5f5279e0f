// The message context menu: geometry, key and press rules, drawing, accessibility.
#include "overlays/context_menu.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {

namespace {

// The message action codes the menu's keys and hints refer to.
constexpr std::uint8_t kReply = 0;
// Codes 1 and 2 have no key hint or shortcut here, but glyph_for still gives them their own
// glyphs.
constexpr std::uint8_t kToggleRead = 3;
constexpr std::uint8_t kToggleStar = 4;
constexpr std::uint8_t kArchive = 5;
constexpr std::uint8_t kDelete = 6;

constexpr std::string_view kTitle = "Message actions";
constexpr std::string_view kHelp = "Use Up and Down Arrow to choose an action, Enter to activate, or Escape to close.";

ui::IconName glyph_for(std::uint8_t code) {
  // Indexed directly by action code, so the order must follow the codes. For example, code 6 gives
  // Trash, and any code of 10 or more falls back to Mail.
  static constexpr std::array<ui::IconName, 10> kGlyphs = {
      ui::IconName::Reply,      ui::IconName::ReplyAll, ui::IconName::Forward,
      ui::IconName::MailUnread, ui::IconName::Star,     ui::IconName::Archive,
      ui::IconName::Trash,      ui::IconName::Inbox,    ui::IconName::Junk,
      ui::IconName::Folder,
  };
  return code < kGlyphs.size() ? kGlyphs[code] : ui::IconName::Mail;
}

// ASCII lower case of a one-character text, for the case-insensitive item keys.
char single_lower(std::string_view text) {
  // Anything but exactly one character gives 0, which matches no letter in handle_key. A single
  // non-ASCII byte is returned unchanged.
  if (text.size() != 1) return 0;
  const char c = text[0];
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// An empty hint makes draw skip the hint box and give the label the full row width.
std::string_view context_menu_key_hint(std::uint8_t code) {
  switch (code) {
    case kReply:
      return "R";
    case kToggleRead:
      return "U";
    case kToggleStar:
      return "S";
    case kArchive:
      return "E";
    case kDelete:
      return "Del";
    default:
      return {};
  }
}

double ContextMenu::clamp_scale(double text_scale) {
  // A zero, negative or NaN scale (NaN fails the > test) becomes 1 before clamping. For example,
  // 3.0 gives 2.0 and -1 gives 1.
  if (!(text_scale > 0)) text_scale = 1;
  return std::clamp(text_scale, 0.75, 2.0);
}

ContextMenuGeometry ContextMenu::geometry(ui::Rect window, double text_scale) const {
  ContextMenuGeometry g;
  const double s = clamp_scale(text_scale);
  g.scale = s;
  const double width = 248 * s;
  // Each item takes 36 and the header and bottom padding take 54 (48 above the first row, 6 below
  // the last). For example, 5 items at scale 1 give 234.
  const double height = s * (36 * static_cast<double>(items.size()) + 54);
  // The panel starts at the anchor but is pushed left or up to keep 8 clear of the right or bottom
  // edge. The max comes last, so the 4 margin at the left or top wins in a window too small for
  // the panel. For example, right 1000, width 248 and anchor.x 900 give 744.
  const double left = std::max(std::min(anchor.x, window.right - width - 8), window.left + 4);
  const double top = std::max(std::min(anchor.y, window.bottom - height - 8), window.top + 4);
  g.panel = {left, top, left + width, top + height};
  g.header_glyph = {left + 14 * s, top + 11 * s, left + 30 * s, top + 27 * s};
  g.title_origin = {left + 38 * s, top + 10 * s};
  g.subject_origin = {left + 38 * s, top + 25 * s};
  g.subject_width = width - 48 * s;
  g.hairline_y = top + 41 * s;
  g.items.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Rows are stacked 36·s apart from 48·s below the top, each inset 6·s on both sides.
    const double y = top + 48 * s + 36 * s * static_cast<double>(i);
    g.items.push_back({left + 6 * s, y, left + width - 6 * s, y + 36 * s});
  }
  return g;
}

std::optional<std::size_t> ContextMenu::item_at(ui::Point p, ui::Rect window, double text_scale) const {
  // Geometry is recomputed on each call, so hits match the rows draw places for the same window
  // and scale. The first containing row wins.
  const ContextMenuGeometry g = geometry(window, text_scale);
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    if (g.items[i].contains(p)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> ContextMenu::find(std::uint8_t code) const {
  // Gives the first position of the code. If the menu lacks the action, carry turns the nullopt
  // into a default outcome and nothing is carried out.
  const auto it = std::find(items.begin(), items.end(), code);
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

ContextMenuOutcome ContextMenu::handle_key(const ui::Event& event) {
  using Kind = ContextMenuOutcome::Kind;
  const auto carry = [](std::optional<std::size_t> item) {
    return item ? ContextMenuOutcome{Kind::CarryOut, *item, false} : ContextMenuOutcome{};
  };
  // Reports whether the highlight actually changed. For example, Home while already on item 0
  // gives moved false.
  const auto highlight = [this](std::size_t item) {
    const bool moved = item != highlighted;
    highlighted = item;
    return ContextMenuOutcome{Kind::None, 0, moved};
  };
  // With no items, every event closes the menu.
  if (items.empty()) return {Kind::Close, 0, false};
  const std::size_t last = items.size() - 1;
  // A highlight left out of range, for example after the item list shrank, restarts at 0 before
  // any key uses it.
  if (highlighted > last) highlighted = 0;

  if (event.kind == ui::EventKind::KeyPress) {
    switch (event.key) {
      case ui::Key::Down:
        // Up and Down wrap around. With 4 items, Down from 3 goes to 0 and Up from 0 goes to 3.
        return highlight(highlighted == last ? 0 : highlighted + 1);
      // Tab moves like Down and Shift+Tab like Up, with the same wrap.
      case ui::Key::Tab:
        if (event.mods.shift) return highlight(highlighted == 0 ? last : highlighted - 1);
        return highlight(highlighted == last ? 0 : highlighted + 1);
      case ui::Key::Up:
        return highlight(highlighted == 0 ? last : highlighted - 1);
      case ui::Key::Home:
        return highlight(0);
      case ui::Key::End:
        return highlight(last);
      case ui::Key::Enter:
        return carry(highlighted);
      case ui::Key::Escape:
        return {Kind::Close, 0, false};
      // Delete and Backspace carry out the delete item wherever the highlight is. They do nothing
      // if the menu has no delete item.
      case ui::Key::Delete:
      case ui::Key::Backspace:
        return carry(find(kDelete));
      case ui::Key::Space:
        return carry(highlighted);
      default:
        break;
    }
    // The letter hints, by the key's character (no text is typed while no text field has focus).
    if (!event.mods.plain()) return {};
    // Lower-casing makes R and r the same shortcut. Each letter acts only if its action is in the
    // menu.
    switch (single_lower(ui::shortcut_text(event))) {
      case 'r':
        return carry(find(kReply));
      case 'u':
        return carry(find(kToggleRead));
      case 's':
        return carry(find(kToggleStar));
      case 'e':
        return carry(find(kArchive));
      default:
        return {};
    }
  }
  // Events other than key presses change nothing.
  return {};
}

// A press on a row carries it out without moving the highlight. Any press elsewhere, on the header
// included, closes the menu.
ContextMenuOutcome ContextMenu::handle_press(ui::Point p, ui::Rect window, double text_scale) const {
  if (const auto item = item_at(p, window, text_scale)) {
    return {ContextMenuOutcome::Kind::CarryOut, *item, false};
  }
  return {ContextMenuOutcome::Kind::Close, 0, false};
}

void ContextMenu::draw(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window,
                       std::optional<std::string_view> subject, std::span<const std::string> labels) const {
  const ContextMenuGeometry g = geometry(window, ctx.text_scale);
  const ui::Colors& c = ctx.theme.colors;
  const double s = g.scale;
  ui::TextRenderer& tr = p.text();

  // The shadow is painted before the card so the card covers it.
  p.shadow(g.panel, 10, 18, c.shadow, 0, 6);
  p.card(g.panel, 10, c.surface_overlay, c.panel_border);
  ui::Icon::draw(p, ui::IconName::Mail, g.header_glyph, c.text_secondary);
  tr.draw_elided(p, kTitle, g.title_origin, 12.5, 2, c.text, g.panel.right - 10 * s - g.title_origin.x);
  // Without a subject, the second line repeats the title.
  tr.draw_elided(p, subject ? *subject : kTitle, g.subject_origin, 10.5, 0, c.text_secondary, g.subject_width);
  // The hairline is rounded to a whole pixel row so it stays crisp.
  p.separator(g.panel.left + 1, g.panel.right - 1, std::round(g.hairline_y), c.separator);

  const ui::TextStyle label_style{12.5, 0};
  const ui::TextStyle hint_style{10.5, 1};
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    const ui::Rect r = g.items[i];
    const bool hot = i == highlighted;
    if (hot) p.fill_rounded_rect(r, 6, c.selection);
    const double glyph = 16 * s;
    // The glyph is centred vertically in its row, with its top rounded to a whole pixel.
    const ui::Rect glyph_box = ui::Rect::from_xywh(r.left + 10 * s, std::round(r.top + (r.height() - glyph) / 2), glyph, glyph);
    // The delete glyph always uses the danger colour. Other glyphs brighten only on the
    // highlighted row.
    const bool destructive = items[i] == kDelete;
    ui::Icon::draw(p, glyph_for(items[i]), glyph_box, destructive ? c.danger : (hot ? c.text : c.text_secondary));
    const std::string_view hint = context_menu_key_hint(items[i]);
    double label_right = r.right - 10 * s;
    if (!hint.empty()) {
      // The hint width is rounded up plus 2, and the label then stops 8·s before the hint so the
      // two never overlap.
      const double hint_w = std::ceil(tr.measure(hint, hint_style).width) + 2;
      const ui::Rect hint_box{r.right - 10 * s - hint_w, r.top, r.right - 10 * s, r.bottom};
      tr.draw_in(p, hint, hint_box, hint_style, c.text_tertiary, ui::Align::End);
      label_right = hint_box.left - 8 * s;
    }
    // Missing labels draw as empty text instead of indexing past the span.
    const std::string_view label = i < labels.size() ? std::string_view(labels[i]) : std::string_view{};
    tr.draw_in(p, label, {r.left + 36 * s, r.top, label_right, r.bottom}, label_style, c.text);
  }
}

std::string ContextMenu::control_id(std::size_t item) const {
  // Ids combine the message id text and the row index, so they change if the item order changes.
  return "mail.context:" + message_id_text(message) + ":" + std::to_string(item);
}

// Gives one MenuItem per geometry row, with the same rectangles as draw and the selected flag on
// the highlighted row. A missing label becomes an empty name.
ui::AccessNode ContextMenu::accessibility(ui::Rect window, double text_scale, std::span<const std::string> labels) const {
  const ContextMenuGeometry g = geometry(window, text_scale);
  ui::AccessNode menu(ui::Role::Menu, std::string(kTitle), g.panel);
  menu.description = std::string(kHelp);
  for (std::size_t i = 0; i < g.items.size(); ++i) {
    const std::string label = i < labels.size() ? labels[i] : std::string{};
    menu.children.push_back(
        ui::AccessNode(ui::Role::MenuItem, label, g.items[i], control_id(i)).with_selected(i == highlighted));
  }
  return menu;
}

}  // namespace vemo::mail
