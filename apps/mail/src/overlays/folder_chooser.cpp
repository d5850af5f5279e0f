// The "Move to…" folder chooser: choices, geometry, keys and pointer, drawing, accessibility.
#include "overlays/folder_chooser.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

// Panel width at text scale 1; geometry narrows it to the window width less 32 so a small window
// keeps a margin.
constexpr double kWidth = 360;
constexpr double kRow = 34;
// Height of the title block above the list at scale 1; geometry adds 12 more below the list, so
// the panel is (58 + 12) × scale taller than its list.
constexpr double kHeader = 58;
constexpr double kIndent = 16;
// Indentation stops growing past this depth, so a depth-9 folder is indented like a depth-6 one.
constexpr std::size_t kDeepest = 6;
// How many enabled choices Page Up and Page Down move over.
constexpr double kPageRows = 8;

// The four standard places get their own icon; custom folders and any other role share the plain
// folder icon.
ui::IconName glyph_for(FolderRole role) {
  switch (role) {
    case FolderRole::Inbox: return ui::IconName::Inbox;
    case FolderRole::Archive: return ui::IconName::Archive;
    case FolderRole::Junk: return ui::IconName::Junk;
    case FolderRole::Trash: return ui::IconName::Trash;
    default: return ui::IconName::Folder;
  }
}

// Lower case for typing ahead: ASCII and the Latin-1 capitals (À–Þ but ×), which cover the
// folder names typed most; other characters compare as they are.
std::string fold(std::string_view text) {
  // Folding keeps the byte count unchanged, so type_ahead can compare the lengths of folded text
  // and of typed_.
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      // The byte after 0xC3 is skipped either way, so it is never read again as a lead byte or an
      // ASCII letter.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<FolderChoice> FolderChooser::choices_for(const std::vector<ServerFolder>& folders,
                                                     std::optional<std::pair<FolderRole, std::string>> from) {
  std::vector<FolderChoice> out;
  // True only for the folder the messages are in: the role must match, and for custom folders the
  // id as well.
  const auto here = [&](FolderRole role, std::string_view custom) {
    return from && from->first == role && (role != FolderRole::Custom || from->second == custom);
  };
  for (FolderRole role : {FolderRole::Inbox, FolderRole::Archive, FolderRole::Junk, FolderRole::Trash}) {
    // The four standard places always come first, disabled only where the messages already are;
    // with `from` empty all four stay enabled.
    out.push_back({role, {}, std::string(folder_role_title(role)), 0, !here(role, {})});
  }
  for (const ServerFolder& folder : folders) {
    // Server folders that carry a role are left out because the standard entries above already
    // stand for them.
    if (folder.role) continue;
    const std::string id = server_folder_id(folder.mailbox);
    out.push_back({FolderRole::Custom, id, folder.name, folder.depth, folder.selectable && !here(FolderRole::Custom, id)});
  }
  return out;
}

FolderChooser::FolderChooser(std::vector<MessageId> messages, std::vector<FolderChoice> choices)
    : messages_(std::move(messages)), choices_(std::move(choices)) {
  // Starting at the last index with step +1 makes the search begin at index 0, so the first
  // enabled choice is highlighted; with none enabled the highlight stays empty.
  highlighted_ = next_enabled(choices_.size() - 1, +1);
}

double FolderChooser::clamp_scale(double text_scale) {
  // Zero, negative and NaN scales all fall back to 1; the clamp then turns 3 into 2 and 0.5 into
  // 0.75.
  if (!(text_scale > 0)) text_scale = 1;
  return std::clamp(text_scale, 0.75, 2.0);
}

FolderChooserGeometry FolderChooser::geometry(ui::Rect window, double text_scale) const {
  FolderChooserGeometry g;
  const double s = clamp_scale(text_scale);
  g.scale = s;
  const double width = std::max(0.0, std::min(kWidth * s, window.width() - 32));
  const double rows = kRow * s * static_cast<double>(choices_.size());
  // The list always has room for at least one row. Example: scale 1, five choices, 800×600 window:
  // rows 170, room 600 − 64 − 70 = 466, so the list is 170 high, the panel 240, and it sits at
  // left 220, top 180.
  const double room = std::max(kRow * s, window.height() - 64 - (kHeader + 12) * s);
  const double list_height = std::min(rows, room);
  const double height = (kHeader + 12) * s + list_height;
  const double left = std::round(window.left + (window.width() - width) / 2);
  const double top = std::round(window.top + std::max(16.0, (window.height() - height) / 2));
  g.panel = {left, top, left + width, top + height};
  g.title_origin = {left + 18 * s, top + 14 * s};
  g.subtitle_origin = {left + 18 * s, top + 34 * s};
  g.list = {left + 6 * s, top + kHeader * s, left + width - 6 * s, top + kHeader * s + list_height};
  g.choices.reserve(choices_.size());
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    // Rows move up by scroll_, so some lie above or below the list; drawing and accessibility skip
    // those.
    const double y = g.list.top + kRow * s * static_cast<double>(i) - scroll_;
    g.choices.push_back({g.list.left, y, g.list.right, y + kRow * s});
  }
  return g;
}

std::optional<std::size_t> FolderChooser::choice_at(ui::Point p, ui::Rect window, double text_scale) const {
  const FolderChooserGeometry g = geometry(window, text_scale);
  // The list is tested first so a row scrolled under the header or below the list cannot be hit.
  if (!g.list.contains(p)) return std::nullopt;
  for (std::size_t i = 0; i < g.choices.size(); ++i) {
    if (g.choices[i].contains(p)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FolderChooser::next_enabled(std::size_t from, int step) const {
  const std::size_t n = choices_.size();
  for (std::size_t k = 1; k <= n; ++k) {
    // A step back adds n − k % n, which is −k modulo n; at k = n this adds n, so `from` itself is
    // checked last. Example: n = 5, from 0, step −1 → index 4 first. The unsigned sum wraps modulo
    // n, so from = size − 1 with step +1 checks index 0 first.
    const std::size_t i = (from + n + static_cast<std::size_t>(step > 0 ? k : n - k % n)) % n;
    if (choices_[i].enabled) return i;
  }
  return std::nullopt;
}

bool FolderChooser::highlight(std::size_t choice) {
  // An out-of-range or disabled choice leaves the highlight unchanged; a valid one is set without
  // scrolling and without clearing typed_.
  if (choice >= choices_.size() || !choices_[choice].enabled) return false;
  highlighted_ = choice;
  return true;
}

double FolderChooser::max_scroll(ui::Rect window, double text_scale) const {
  const FolderChooserGeometry g = geometry(window, text_scale);
  return std::max(0.0, kRow * g.scale * static_cast<double>(choices_.size()) - g.list.height());
}

void FolderChooser::scroll_into_view(ui::Rect window, double text_scale) {
  if (!highlighted_) return;
  const FolderChooserGeometry g = geometry(window, text_scale);
  const double row = kRow * g.scale;
  // Offset of the highlighted row's top from the start of the list. Example: row 34, list 170,
  // highlight 10, scroll 0: 340 + 34 > 170, so scroll becomes 374 − 170 = 204.
  const double top = row * static_cast<double>(*highlighted_);
  if (top < scroll_) scroll_ = top;
  if (top + row > scroll_ + g.list.height()) scroll_ = top + row - g.list.height();
  scroll_ = std::clamp(scroll_, 0.0, max_scroll(window, text_scale));
}

FolderChooserOutcome FolderChooser::move_to(std::size_t choice, ui::Rect window, double text_scale) {
  const bool moved = highlighted_ != choice;
  const double before = scroll_;
  highlighted_ = choice;
  scroll_into_view(window, text_scale);
  // Asks for a redraw when the highlight or the scroll changed; typed_ is left alone so type_ahead
  // can keep growing it.
  return {FolderChooserOutcome::Kind::None, 0, moved || before != scroll_};
}

FolderChooserOutcome FolderChooser::type_ahead(std::string_view text, ui::Rect window, double text_scale) {
  const std::string folded = fold(text);
  const auto find = [&](const std::string& prefix, bool from_current) -> std::optional<std::size_t> {
    const std::size_t n = choices_.size();
    const std::size_t start = highlighted_ ? *highlighted_ : 0;
    // from_current checks the highlighted choice itself first, so a longer prefix that still
    // matches keeps the highlight where it is.
    for (std::size_t k = from_current ? 0 : 1; k <= n; ++k) {
      const std::size_t i = (start + k) % n;
      if (choices_[i].enabled && fold(choices_[i].label).starts_with(prefix)) return i;
    }
    return std::nullopt;
  };
  typed_ += folded;
  // A continued prefix searches from the current choice, a fresh one from the next. If the whole
  // prefix fails, only the new text is tried from the next choice: typing "a" twice cycles through
  // the names starting with "a".
  std::optional<std::size_t> found = find(typed_, typed_.size() > folded.size());
  if (!found) {
    typed_ = folded;
    found = find(typed_, false);
  }
  // With no match typed_ keeps only the latest text and nothing redraws.
  if (!found) return {FolderChooserOutcome::Kind::None, 0, false};
  return move_to(*found, window, text_scale);
}

FolderChooserOutcome FolderChooser::handle_event(const ui::Event& event, ui::Rect window, double text_scale) {
  using Kind = FolderChooserOutcome::Kind;
  const auto choose = [&]() {
    return highlighted_ ? FolderChooserOutcome{Kind::Choose, *highlighted_, false} : FolderChooserOutcome{};
  };
  const auto step = [&](int by, int times = 1) {
    if (!highlighted_) return FolderChooserOutcome{};
    std::size_t at = *highlighted_;
    for (int i = 0; i < times; ++i) {
      const auto next = next_enabled(at, by);
      if (!next) break;
      // Paging stops at the ends instead of wrapping.
      if (times > 1 && ((by > 0 && *next < at) || (by < 0 && *next > at))) break;
      at = *next;
    }
    return move_to(at, window, text_scale);
  };
  if (event.kind == ui::EventKind::KeyPress) {
    // Any key other than a character ends type-ahead. Character presses fall to the default case,
    // because their text arrives as a Text event.
    if (event.key != ui::Key::Character) typed_.clear();
    switch (event.key) {
      case ui::Key::Escape: return {Kind::Close, 0, false};
      case ui::Key::Enter: return choose();
      case ui::Key::Down: return step(+1);
      case ui::Key::Up: return step(-1);
      case ui::Key::Tab: return step(event.mods.shift ? -1 : +1);
      case ui::Key::PageDown: return step(+1, static_cast<int>(kPageRows));
      case ui::Key::PageUp: return step(-1, static_cast<int>(kPageRows));
      case ui::Key::Home: {
        const auto first = next_enabled(choices_.size() - 1, +1);
        return first ? move_to(*first, window, text_scale) : FolderChooserOutcome{};
      }
      case ui::Key::End: {
        // Stepping back from index 0 checks the last choice first, so this finds the last enabled
        // one.
        const auto last = next_enabled(0, -1);
        return last ? move_to(*last, window, text_scale) : FolderChooserOutcome{};
      }
      default: return {};
    }
  }
  if (event.kind == ui::EventKind::Text) {
    // Space chooses only when no name is being typed; otherwise it joins the typed name, since
    // folder names may contain spaces.
    if (event.text == " " && typed_.empty()) return choose();
    if (!event.text.empty() && event.mods.plain()) return type_ahead(event.text, window, text_scale);
    return {};
  }
  if (event.kind == ui::EventKind::PointerPress) {
    const FolderChooserGeometry g = geometry(window, text_scale);
    if (!g.panel.contains(event.position)) return {Kind::Close, 0, false};
    const auto at = choice_at(event.position, window, text_scale);
    // A press on an enabled row chooses it directly, whatever is highlighted; presses on the
    // header, a disabled row or the panel's empty area do nothing.
    if (at && choices_[*at].enabled) return {Kind::Choose, *at, false};
    return {};
  }
  if (event.kind == ui::EventKind::PointerMove) {
    const auto at = choice_at(event.position, window, text_scale);
    // Hovering moves the highlight onto enabled rows and ends type-ahead, but does not scroll;
    // leaving the list keeps the last highlight.
    if (at && choices_[*at].enabled && at != highlighted_) {
      highlighted_ = at;
      typed_.clear();
      return {Kind::None, 0, true};
    }
    return {};
  }
  if (event.kind == ui::EventKind::Wheel) {
    const double before = scroll_;
    // Positive pixels.y scrolls toward the top; the highlight may end up off screen.
    scroll_ = std::clamp(scroll_ - event.pixels.y, 0.0, max_scroll(window, text_scale));
    return {Kind::None, 0, before != scroll_};
  }
  return {};
}

void FolderChooser::draw(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect window, std::string_view subtitle) const {
  const FolderChooserGeometry g = geometry(window, ctx.text_scale);
  const ui::Colors& c = ctx.theme.colors;
  const double s = g.scale;
  ui::TextRenderer& tr = p.text();

  p.fill_rect(window, c.scrim);
  p.shadow(g.panel, 12, 24, c.shadow, 0, 8);
  p.card(g.panel, 12, c.surface_overlay, c.panel_border);
  // Title and subtitle keep an 18 × scale margin on both sides.
  const double text_width = g.panel.width() - 36 * s;
  tr.draw_elided(p, kTitle, g.title_origin, 14 * s, 2, c.text, text_width);
  tr.draw_elided(p, subtitle, g.subtitle_origin, 11 * s, 0, c.text_secondary, text_width);
  p.separator(g.panel.left + 1, g.panel.right - 1, std::round(g.list.top - 4 * s), c.separator);

  p.push_clip(g.list);
  const ui::TextStyle label_style{12.5 * s, 0};
  for (std::size_t i = 0; i < g.choices.size(); ++i) {
    const ui::Rect r = g.choices[i];
    // Rows wholly outside the list are skipped; rows partly inside are cut by the clip.
    if (r.bottom <= g.list.top || r.top >= g.list.bottom) continue;
    const FolderChoice& choice = choices_[i];
    const bool hot = highlighted_ == i;
    if (hot) p.fill_rounded_rect(r, 6, c.selection);
    const double indent = kIndent * s * static_cast<double>(std::min(choice.depth, kDeepest));
    const double glyph = 16 * s;
    const ui::Rect glyph_box =
        ui::Rect::from_xywh(r.left + 10 * s + indent, std::round(r.top + (r.height() - glyph) / 2), glyph, glyph);
    // Disabled rows are drawn in the tertiary colour, the highlighted row in the main text colour,
    // all others in the secondary colour.
    const ui::Color ink = !choice.enabled ? c.text_tertiary : hot ? c.text : c.text_secondary;
    ui::Icon::draw(p, glyph_for(choice.role), glyph_box, ink);
    tr.draw_in(p, choice.label, {glyph_box.right + 10 * s, r.top, r.right - 10 * s, r.bottom}, label_style,
               choice.enabled ? c.text : c.text_tertiary);
  }
  p.pop_clip();
  // A thin indicator of the scroll position while the choices overflow the list.
  const double total = kRow * s * static_cast<double>(choices_.size());
  // Only drawn while the rows overflow the list, which also keeps the divisor below positive.
  if (total > g.list.height() && g.list.height() > 0) {
    // The thumb's height is the visible fraction of the list, at least 20. Example: list 170,
    // total 340 → thumb 85; at scroll 170 its top is list.top + 85.
    const double thumb = std::max(20.0, g.list.height() * g.list.height() / total);
    const double top = g.list.top + (g.list.height() - thumb) * (scroll_ / (total - g.list.height()));
    p.fill_rounded_rect({g.panel.right - 5, top, g.panel.right - 2, top + thumb}, 1.5, c.text_tertiary);
  }
}

// Ids are positions in choices_, so they only refer to the same folder while the choice list is
// unchanged.
std::string FolderChooser::control_id(std::size_t choice) { return "mail.move-to:" + std::to_string(choice); }

ui::AccessNode FolderChooser::accessibility(ui::Rect window, double text_scale) const {
  const FolderChooserGeometry g = geometry(window, text_scale);
  ui::AccessNode dialog(ui::Role::Menu, std::string(kTitle), g.panel);
  dialog.description = std::string(kHelp);
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    // Only what is on screen is published; the keys scroll the rest into view.
    const ui::Rect r = g.choices[i];
    if (r.bottom <= g.list.top || r.top >= g.list.bottom) continue;
    ui::AccessNode item(ui::Role::MenuItem, choices_[i].label, r, control_id(i));
    item.selected = highlighted_ == i;
    item.unavailable = !choices_[i].enabled;
    // Top-level folders get no level text; depth 1 reads as "Level 2".
    if (choices_[i].depth > 0) item.description = "Level " + std::to_string(choices_[i].depth + 1);
    dialog.children.push_back(std::move(item));
  }
  return dialog;
}

}  // namespace vemo::mail
