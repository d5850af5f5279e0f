// MailPane drawing: the sidebar's accounts and folders, the list's header, bulk bar, rows and empty
// states, and the reader's toolbar, conversation and attachments. Geometry comes from the hit
// targets built in mail_pane.cpp, so what is drawn is what can be pressed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "core/mail_state.hpp"
#include "desktop/format.hpp"
#include "panes/avatar.hpp"
#include "panes/date_label.hpp"
#include "panes/mail_pane.hpp"
#include "panes/reader_html.hpp"
#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/avatar.hpp"
#include "widgets/button.hpp"
#include "widgets/empty_state.hpp"

namespace vemo::mail {

namespace {

using ui::Color;
using ui::IconName;
using ui::Rect;

// Side in pixels of the standard icon box, shared by the sidebar rows, the toolbar buttons, the
// refresh and save controls, and the toolbar's fit test in draw_toolbar.
constexpr double kIcon = 16;
// Shown in the reader in place of any message while bulk selection is on; draw_reader returns
// right after drawing it.
constexpr std::string_view kBulkReaderText =
    "Choose a batch action in the message list. Individual message actions are paused while selecting.";

// Maps each folder role to its sidebar glyph; draw_list_empty also uses it for the current
// folder's empty state.
IconName folder_icon(FolderRole role) {
  switch (role) {
    case FolderRole::Inbox: return IconName::Inbox;
    case FolderRole::Starred: return IconName::Star;
    case FolderRole::Sent: return IconName::Sent;
    case FolderRole::Drafts: return IconName::Drafts;
    case FolderRole::Archive: return IconName::Archive;
    case FolderRole::Trash: return IconName::Trash;
    case FolderRole::Junk: return IconName::Junk;
    case FolderRole::Custom: return IconName::Folder;
  }
  // Reached only for a role value outside the listed enumerators, which then gets the plain folder
  // glyph.
  return IconName::Folder;
}

// A square icon box of side `size` centred in `r`, on whole pixels.
Rect icon_box(Rect r, double size) {
  // Rounds the corner, not the centre, so icons sit on whole pixels. For example, a centre of
  // (50.3, 20.6) with size 16 gives left round(42.3) = 42 and top round(12.6) = 13.
  const ui::Point c = r.center();
  return Rect::from_xywh(std::round(c.x - size / 2), std::round(c.y - size / 2), size, size);
}

// Top of a text line of height `h` centred vertically in [top, bottom).
double centred_top(double top, double bottom, double h) { return std::round(top + (bottom - top - h) / 2); }

// The address's avatar; initials only where the application made no image store.
void avatar(ui::Painter& p, const MailState& st, std::string_view address, std::string_view name, double cx,
            double cy, double radius) {
  // With an image store, draw_avatar receives both address and name. Without one, the initials
  // come from the name, or from the address when the name is empty.
  if (st.image_store) {
    draw_avatar(p, *st.image_store, address, name, cx, cy, radius);
  } else {
    ui::Avatar::draw_at(p, name.empty() ? address : name, {cx, cy}, radius);
  }
}

// False whenever the context has no pointer position, so nothing shows hover while the pointer is
// outside.
bool hovered(const ui::DrawContext& ctx, const Rect& r) { return ctx.pointer && r.contains(*ctx.pointer); }

// The first characters of a body as one line: runs of white space become one space.
std::string preview_line(std::string_view body) {
  // The output is capped at 240 bytes; reserving the smaller of that and the body size avoids
  // growth during the loop.
  std::string out;
  out.reserve(std::min<std::size_t>(body.size(), 240));
  bool space = false;
  // Stops at 240 output bytes, counting the single spaces that stand for collapsed runs, so a long
  // body costs at most one pass over its start.
  for (std::size_t i = 0; i < body.size() && out.size() < 240; ++i) {
    const unsigned char ch = static_cast<unsigned char>(body[i]);
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\f' || ch == '\v') {
      // A space is only remembered once some text exists, so leading white space is dropped.
      // Because a space is written only before the next visible character, trailing white space
      // never appears. For example, "  Hi\n\n there " becomes "Hi there".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(ch);
  }
  // Never end inside a UTF-8 sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  // After the continuation bytes are removed, one byte with the high bit set is also removed. A
  // string that ends in a multi-byte character therefore loses that character whole, cut or not,
  // and ends on an earlier complete character or is empty.
  if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  return out;
}

// A thin indicator of the scroll position along the right edge of `area`.
void scroll_indicator(ui::Painter& p, const ui::Colors& c, Rect area, double offset, double overflow) {
  // There is nothing to indicate when the content fits or the area has no height; this also keeps
  // the division by overflow below away from zero.
  if (overflow <= 0 || area.height() <= 0) return;
  const double total = area.height() + overflow;
  // The thumb is proportional to the visible share of the content, with a floor of 24 px. For
  // example, an area 400 high with overflow 600 gives total 1000 and thumb max(24, 160) = 160.
  const double thumb = std::max(24.0, area.height() * area.height() / total);
  // The thumb travels over the height left after the thumb. Continuing the example, an offset of
  // 300 out of 600 places it 240 × 0.5 = 120 below the area's top.
  const double top = area.top + (area.height() - thumb) * (offset / overflow);
  // A 4-px bar inset 2 from the right edge and 2 at each end of the thumb, in a translucent
  // tertiary text colour.
  p.fill_rounded_rect({area.right - 6, top + 2, area.right - 2, top + thumb - 2}, 2, c.text_tertiary.with_alpha(0.45));
}

// Lists the To addresses, then the Cc addresses, joined by ", " using display_label. The result is
// empty when both lists are empty, and the reader then leaves out its "To" line.
std::string recipients_text(const MailMessage& m) {
  std::string out;
  auto add = [&](const std::vector<MailAddress>& list) {
    for (const MailAddress& a : list) {
      if (!out.empty()) out += ", ";
      out += display_label(a);
    }
  };
  add(m.to);
  add(m.cc);
  return out;
}

// What the reader's toolbar buttons show; one choice for the whole toolbar, so the buttons match.
enum class ToolContent { IconAndLabel, Label, Icon };
// Label size and icon-to-label gap are shared by paint_tool_button and by draw_toolbar's fit test,
// so the chosen ToolContent matches what is actually painted.
constexpr double kToolLabelSize = 12;
constexpr double kToolGap = 5;

// A toolbar-style button: fill, outline, hover lift, and its content.
void paint_tool_button(ui::Painter& p, const ui::DrawContext& ctx, Rect r, IconName icon, std::string_view label,
                       bool active, ToolContent content) {
  // Paint order is fill, then outline, then the hover overlay on top, so hover brightens the whole
  // button including its border area.
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  const double radius = t.spacing.radius_sm;
  p.fill_rounded_rect(r, radius, c.surface_raised);
  p.stroke_rounded_rect(r, radius, c.border);
  if (hovered(ctx, r)) p.fill_rounded_rect(r, radius, c.lift(0.72));
  // An active button (the starred toggle) gets its icon, and a label-only label, in the warning
  // colour.
  const Color fg = active ? c.warning : c.text;
  ui::TextRenderer& tr = p.text();
  if (content == ToolContent::Icon) {
    // Icon-only content ignores the label and centres the standard icon box in the button.
    ui::Icon::draw(p, icon, icon_box(r, kIcon), fg);
    return;
  }
  const ui::TextMetrics m = tr.measure(label, kToolLabelSize, 1);
  if (content == ToolContent::Label) {
    tr.draw(p, label, {std::round(r.center().x - m.width / 2), centred_top(r.top, r.bottom, m.height)},
            kToolLabelSize, 1, fg);
    return;
  }
  // Centres icon, gap and label as one group. For example, a button 100 wide with a 40-px label
  // has a group of 16 + 5 + 40 = 61, so the icon starts 19.5 px in, rounded.
  const double x = std::round(r.left + (r.width() - (kIcon + kToolGap + m.width)) / 2);
  ui::Icon::draw(p, icon, Rect::from_xywh(x, std::round(r.center().y - kIcon / 2), kIcon, kIcon), fg);
  // In the icon-and-label layout an active button keeps the warning colour on the icon only; the
  // label stays in the normal text colour.
  tr.draw(p, label, {x + kIcon + kToolGap, centred_top(r.top, r.bottom, m.height)}, kToolLabelSize, 1,
          active ? c.text : fg);
}

}  // namespace

using ui::Icon;

// Each frame stores the text scale, remeasures list row metrics for a list pane, brings the search
// field in line with MailState, and rebuilds the hit targets. Only then does it draw, so every
// draw_* method reads rects from this frame's layout.
void MailPane::draw(ui::Painter& painter, const ui::DrawContext& ctx) {
  text_scale_ = ctx.text_scale;
  if (kind_ == PaneKind::List) metrics_ = RowMetrics::measure(painter.text(), ctx.theme, text_scale_);
  if (kind_ == PaneKind::List && search_field_) {
    MailState& st = *state_;
    // The search shortcut's request is taken here; in bulk mode there is no field to focus.
    if (st.focus_search) {
      st.focus_search = false;
      if (!st.bulk_mode) st.search_active = true;
    }
    // Bulk mode hides the search field, so search is forced inactive even if it was active before.
    if (st.bulk_mode) st.search_active = false;
    // The field follows state only when the two differ, so calling set_focused and set_text every
    // frame does not disturb an unchanged field.
    if (search_field_->focused() != st.search_active) search_field_->set_focused(st.search_active);
    if (search_field_->text() != st.search_query) search_field_->set_text(st.search_query);
  }
  rebuild_targets();
  // Targets are still rebuilt for an empty pane, but nothing is painted.
  if (bounds_.empty()) return;
  // Every pane kind draws inside its bounds; the matching pop follows the switch.
  painter.push_clip(bounds_);
  switch (kind_) {
    case PaneKind::Sidebar: draw_sidebar(painter, ctx); break;
    case PaneKind::List: draw_list(painter, ctx); break;
    case PaneKind::Reader: draw_reader(painter, ctx); break;
  }
  painter.pop_clip();
}

// ---- sidebar ---------------------------------------------------------------------------------

void MailPane::draw_sidebar(ui::Painter& p, const ui::DrawContext& ctx) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const MailState& st = *state_;
  const Rect b = bounds_;
  // The background fill first, so everything drawn after sits on the surface colour.
  p.fill_rect(b, c.surface);

  const Rect nav = nav_button();
  const double title_h = tr.line_height(t.type.title, 2);
  // The "Mail" title is centred on the nav button's row and elided to leave 12 px at the right
  // edge.
  const double title_x = b.left + header_inset() + 4;
  tr.draw_elided(p, "Mail", {title_x, centred_top(nav.top, nav.bottom, title_h)}, t.type.title, 2, c.text,
                 std::max(0.0, b.right - 12 - title_x));

  // Empty optional when there is no active account; the account and folder highlights below then
  // never match.
  const std::optional<std::size_t> active = st.active_index();
  bool clipped = false;
  for (const HitTarget& target : targets_) {
    const Rect r = target.rect;
    // The first non-Compose target starts a clip that begins at sidebar_scroll_top(), so scrolled
    // rows are cut off below the fixed top part. Once pushed, the clip stays for all later
    // targets, including any later Compose.
    if (target.kind != TargetKind::Compose && !clipped) {
      p.push_clip({b.left, sidebar_scroll_top(), b.right, b.bottom});
      clipped = true;
    }
    switch (target.kind) {
      case TargetKind::Compose: {
        p.pill(r, hovered(ctx, r) ? c.accent_fill_hover : c.accent_fill);
        const ui::TextMetrics m = tr.measure("Compose", t.type.body_large, 2);
        // Centres icon, 8-px gap and label as one group inside the Compose pill.
        const double x = std::round(r.center().x - (kIcon + 8 + m.width) / 2);
        Icon::draw(p, IconName::Compose, Rect::from_xywh(x, std::round(r.center().y - kIcon / 2), kIcon, kIcon),
                   c.on_accent);
        tr.draw(p, "Compose", {x + kIcon + 8, centred_top(r.top, r.bottom, m.height)}, t.type.body_large, 2,
                c.on_accent);
        break;
      }
      case TargetKind::AccountRow: {
        // The account index comes from the target's payload and indexes st.accounts directly.
        const std::size_t i = static_cast<std::size_t>(*target.account());
        const AccountEntry& account = st.accounts[i];
        // The active account gets a raised fill; the hover lift applies only to other rows.
        const bool is_active = active && *active == i;
        if (is_active) {
          p.fill_rounded_rect(r, t.spacing.radius_md, c.surface_raised);
        } else if (hovered(ctx, r)) {
          p.fill_rounded_rect(r, t.spacing.radius_md, c.lift(0.35));
        }
        // Falls back to the email when no display name is set, so the first line is never blank.
        const std::string& name = account.config.display_name.empty() ? account.config.email
                                                                       : account.config.display_name;
        // Avatar of radius 18 centred 50 px in. Text starts at 78, past the avatar's right edge at
        // 68, and 44 px is kept free at the row's right.
        avatar(p, st, account.config.email, name, r.left + 50, r.center().y, 18);
        const double text_left = r.left + 78;
        const double text_right = r.right - 44;
        const double name_h = tr.line_height(t.type.body, 2);
        const double addr_h = tr.line_height(t.type.caption, 0);
        // Name and address are stacked with a 1-px gap, and the pair is centred vertically as one
        // block.
        const double top = centred_top(r.top, r.bottom, name_h + 1 + addr_h);
        tr.draw_elided(p, name, {text_left, top}, t.type.body, 2, c.text, std::max(0.0, text_right - text_left));
        tr.draw_elided(p, account.config.email, {text_left, top + name_h + 1}, t.type.caption, 0, c.text_secondary,
                       std::max(0.0, text_right - text_left));
        break;
      }
      case TargetKind::AccountChevron: {
        // Chevron points right when the account is collapsed and down when it is expanded.
        const bool collapsed = st.accounts[static_cast<std::size_t>(*target.account())].collapsed;
        Icon::draw(p, collapsed ? IconName::ChevronRight : IconName::ChevronDown,
                   Rect::from_xywh(r.left + 7, std::round(r.center().y - 7), 14, 14), c.text_tertiary);
        break;
      }
      case TargetKind::AccountSettings:
        if (hovered(ctx, r)) p.fill_rounded_rect(r, t.spacing.radius_sm, c.lift(0.72));
        Icon::draw(p, IconName::Settings, icon_box(r, kIcon), c.text_secondary);
        break;
      case TargetKind::FolderRow: {
        // Custom-role folders are server folders with depth and selectability, so they get their
        // own painter.
        const auto& folder = std::get<FolderPayload>(target.payload);
        if (folder.role == FolderRole::Custom) {
          draw_server_folder_row(p, ctx, folder, r);
          break;
        }
        // A standard folder is selected only when its account is the active one and its role is
        // the current folder.
        const bool selected = active && *active == folder.account && st.current_folder == folder.role;
        if (selected) {
          p.fill_rounded_rect(r, t.spacing.radius_sm, c.selection);
          // A 3-px accent bar down the left edge, inset 8 px top and bottom, marks the selection
          // besides the fill.
          p.fill_rounded_rect({r.left, r.top + 8, r.left + 3, r.bottom - 8}, 1.5, c.accent);
        } else if (hovered(ctx, r)) {
          p.fill_rounded_rect(r, t.spacing.radius_sm, c.lift(0.35));
        }
        Icon::draw(p, folder_icon(folder.role), Rect::from_xywh(r.left + 14, std::round(r.center().y - 8), kIcon, kIcon),
                   selected ? c.accent : c.text_secondary);
        const double h = tr.line_height(t.type.body, 0);
        // The selected folder's title is drawn at weight 2 in full text colour; others use weight
        // 0 and secondary colour.
        tr.draw_elided(p, folder_role_title(folder.role), {r.left + 42, centred_top(r.top, r.bottom, h)}, t.type.body,
                       selected ? 2 : 0, selected ? c.text : c.text_secondary, std::max(0.0, r.right - 12 - r.left - 42));
        break;
      }
      case TargetKind::AddAccount: {
        if (hovered(ctx, r)) p.fill_rounded_rect(r, t.spacing.radius_md, c.lift(0.35));
        Icon::draw(p, IconName::Add, Rect::from_xywh(r.left + 14, std::round(r.center().y - 8), kIcon, kIcon),
                   c.text_secondary);
        const double h = tr.line_height(t.type.body, 0);
        tr.draw_elided(p, "Add account", {r.left + 40, centred_top(r.top, r.bottom, h)}, t.type.body, 0,
                       c.text_secondary, std::max(0.0, r.right - 12 - r.left - 40));
        break;
      }
      // Other target kinds have no sidebar drawing here.
      default: break;
    }
  }
  // Pops only the clip this loop pushed, keeping pushes and pops balanced when every target was
  // Compose.
  if (clipped) p.pop_clip();
  // More rows below: the list fades out at the bottom edge.
  if (sidebar_scroll_ < sidebar_overflow_) {
    constexpr int kSteps = 8;
    for (int i = 0; i < kSteps; ++i) {
      const double top = b.bottom - 32 + i * 4;
      p.fill_rect({b.left, top, b.right, top + 4}, c.surface.with_alpha((i + 1) / static_cast<double>(kSteps)));
    }
  }
  // Accounts and folders that do not fit scroll; the indicator says so, as the list's does.
  scroll_indicator(p, c, {b.left, sidebar_scroll_top(), b.right, b.bottom}, sidebar_scroll_, sidebar_overflow_);
}

// A server folder: indented by its depth, dimmed and without hover when it cannot be opened.
void MailPane::draw_server_folder_row(ui::Painter& p, const ui::DrawContext& ctx, const FolderPayload& folder, Rect r) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const MailState& st = *state_;
  // An index outside the accounts or their folders draws nothing, rather than reading past either
  // vector.
  if (folder.account >= st.accounts.size() || folder.server >= st.accounts[folder.account].folders.size()) return;
  const ServerFolder& server = st.accounts[folder.account].folders[folder.server];
  const auto active = st.active_index();
  // A server folder is selected only when the current folder is Custom and current_custom equals
  // this row's custom value, on the active account.
  const bool selected = active && *active == folder.account && st.current_folder == FolderRole::Custom &&
                        st.current_custom == folder.custom;
  if (selected) {
    p.fill_rounded_rect(r, t.spacing.radius_sm, c.selection);
    p.fill_rounded_rect({r.left, r.top + 7, r.left + 3, r.bottom - 7}, 1.5, c.accent);
  } else if (server.selectable && hovered(ctx, r)) {
    p.fill_rounded_rect(r, t.spacing.radius_sm, c.lift(0.35));
  }
  constexpr double kIndent = 14;
  constexpr std::size_t kDeepest = 6;
  // Indents by 14 px per level, capped at depth 6. For example, depth 3 moves the icon 42 px in,
  // and depth 10 is drawn like depth 6, at 84 px.
  const double left = r.left + kIndent * static_cast<double>(std::min(server.depth, kDeepest));
  // Accent ink when selected, secondary when selectable, tertiary otherwise; the label below
  // follows the same choice except that the selected label uses text colour.
  const ui::Color ink = selected ? c.accent : server.selectable ? c.text_secondary : c.text_tertiary;
  Icon::draw(p, IconName::Folder, Rect::from_xywh(left + 14, std::round(r.center().y - 8), kIcon, kIcon), ink);
  const double h = tr.line_height(t.type.body, 0);
  tr.draw_elided(p, server.name, {left + 42, centred_top(r.top, r.bottom, h)}, t.type.body, selected ? 2 : 0,
                 selected ? c.text : server.selectable ? c.text_secondary : c.text_tertiary,
                 std::max(0.0, r.right - 12 - left - 42));
}

// ---- list ------------------------------------------------------------------------------------

std::size_t MailPane::folder_count() {
  const MailState& st = *state_;
  // The cache key is the mailbox revision plus the current folder and custom folder. A change to
  // any of them recounts, so the count tracks both mailbox edits and folder switches.
  const std::uint64_t revision = st.mailbox.revision();
  if (!folder_count_.valid || folder_count_.revision != revision || folder_count_.folder != st.current_folder ||
      folder_count_.custom != st.current_custom) {
    // Every listed message belongs to exactly one conversation, and the conversations are cached.
    std::size_t count = 0;
    // Sums the ids of every thread in the current folder.
    for (const MailThread& thread : st.mailbox.threads(st.current_folder, st.current_custom)) count += thread.ids.size();
    // Stores the count with its key; later frames return it without walking the threads.
    folder_count_ = {true, revision, st.current_folder, st.current_custom, count};
  }
  return folder_count_.count;
}

void MailPane::draw_list(ui::Painter& p, const ui::DrawContext& ctx) {
  const ui::Colors& c = ctx.theme.colors;
  const MailState& st = *state_;
  // The list pane's background is the alternate surface; swiped rows repaint this colour over
  // their revealed action.
  p.fill_rect(bounds_, c.surface_alt);
  draw_list_header(p, ctx);
  // The bulk bar is drawn after the header and before the rows; list_top_ places the rows below
  // it.
  if (st.bulk_mode) draw_bulk_bar(p, ctx);
  const Rect area{bounds_.left, list_top_, bounds_.right, bounds_.bottom};
  // With no visible rows the empty state fills the area and there is no clip or scroll indicator.
  if (rows_.empty()) {
    draw_list_empty(p, ctx, area);
    return;
  }
  p.push_clip(area);
  for (const VisibleRow& row : rows_) draw_row(p, ctx, row);
  // When set, the "Loading older messages…" line is drawn in older_row_'s rect inside the row
  // clip, with 24 px of inset each side.
  if (older_row_) {
    ui::TextRenderer& tr = p.text();
    const double h = tr.line_height(ctx.theme.type.body, 0);
    tr.draw_elided(p, "Loading older messages…", {older_row_->left + 24, centred_top(older_row_->top, older_row_->bottom, h)},
                   ctx.theme.type.body, 0, c.text_secondary, std::max(0.0, older_row_->width() - 48));
  }
  p.pop_clip();
  // Drawn after the clip is popped, so the indicator is not cut by the rows' clip.
  scroll_indicator(p, c, area, list_scroll_, list_overflow_);
}

void MailPane::draw_list_header(ui::Painter& p, const ui::DrawContext& ctx) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const MailState& st = *state_;
  // Scale factor for the header's own offsets and radii; the shown code uses it at 10 × s, 26 × s,
  // 8 × s and 9 × s.
  const double s = clamped_scale();
  // A rect stays default-constructed when its target is absent from targets_, for example the
  // clear button.
  Rect toggle, refresh, field, clear;
  for (const HitTarget& target : targets_) {
    if (target.kind == TargetKind::BulkToggle) toggle = target.rect;
    if (target.kind == TargetKind::Refresh) refresh = target.rect;
    if (target.kind == TargetKind::SearchField) field = target.rect;
    if (target.kind == TargetKind::ClearSearch) clear = target.rect;
  }

  // Title and count, in the room between the toggle and the controls on the right.
  const double title_left = toggle.right + 10 * s;
  // Title and count must end 10 px before the refresh button.
  const double right_bound = refresh.left - 10;
  // Bulk mode titles the header "Selected" instead of the folder's title.
  const std::string_view title = st.bulk_mode ? std::string_view("Selected") : st.current_folder_title();
  const double title_h = tr.line_height(t.type.heading, 3);
  // A title cut to its ellipsis alone says nothing; it is left out then.
  const std::string shown = tr.elide(title, t.type.heading, 3, std::max(0.0, right_bound - title_left));
  // The ellipsis "…" takes 3 bytes in UTF-8, so 6 bytes means at least three ASCII letters before
  // it. For example, "Inbox" cut to "In…" is only 5 bytes, so it is hidden and title_end stays at
  // title_left.
  const bool legible = shown == title || shown.size() >= 3 + 3;  // whole, or three letters and "…"
  const double title_end =
      title_left + (legible ? tr.draw(p, shown, {title_left, centred_top(toggle.top, toggle.bottom, title_h)},
                                               t.type.heading, 3, c.text)
                                           .width
                                     : 0);
  // The count is shown only if a 10 × s gap plus 26 × s of room remain before right_bound.
  if (title_end + 10 * s + 26 * s <= right_bound) {
    // Bulk mode counts marked messages; otherwise it shows the cached folder total.
    const std::string count = std::to_string(st.bulk_mode ? st.bulk_selection.size() : folder_count());
    const double count_h = tr.line_height(12, 0);
    // The count sits 1 px below the centred line so that its smaller text lines up with the
    // heading's baseline.
    tr.draw_elided(p, count, {title_end + 10 * s, centred_top(toggle.top, toggle.bottom, count_h) + 1}, 12, 0,
                   c.text_tertiary, right_bound - title_end - 10 * s);
  }

  // The bulk-selection toggle.
  p.fill_rounded_rect(toggle, 8 * s, c.lift(hovered(ctx, toggle) ? 0.72 : 0.35));
  // Toggle outline radius matches the fill at 8 × s; the toggle shows a check in accent colour
  // while bulk mode is on.
  p.stroke_rounded_rect(toggle, 8 * s, c.border);
  Icon::draw(p, st.bulk_mode ? IconName::Check : IconName::SelectionMode, toggle.inset(8 * s),
             st.bulk_mode ? c.accent : c.text_secondary);

  // The search field: our frame and glyph around the toolkit's text input.
  if (!st.bulk_mode && search_field_) {
    // A focused field shows no hover lift and a focus-coloured outline instead.
    const bool focused = search_field_->focused();
    p.fill_rounded_rect(field, 9 * s, c.surface_raised);
    if (!focused && hovered(ctx, field)) p.fill_rounded_rect(field, 9 * s, c.lift(0.35));
    p.stroke_rounded_rect(field, 9 * s, focused ? c.focus : c.border);
    Icon::draw(p, IconName::Search, Rect::from_xywh(field.left + 9, std::round(field.center().y - 7), 14, 14),
               c.text_tertiary);
    // The text input draws inside its own bounds, so long queries are cut at the field's inner
    // edge.
    p.push_clip(search_field_->bounds());
    search_field_->draw(p, ctx);
    p.pop_clip();
    // The clear button is drawn only when its target exists; a missing target leaves an empty
    // rect.
    if (!clear.empty()) {
      if (hovered(ctx, clear)) p.fill_circle(clear.center(), 10, c.lift(0.72));
      Icon::draw(p, IconName::Close, icon_box(clear, 12), c.text_secondary);
    }
  }

  // The refresh button.
  p.fill_rounded_rect(refresh, 8, c.lift(hovered(ctx, refresh) ? 0.72 : 0.35));
  // The refresh button is drawn last in the header, with an unscaled radius of 8.
  p.stroke_rounded_rect(refresh, 8, c.border);
  Icon::draw(p, IconName::Refresh, icon_box(refresh, kIcon), c.text_secondary);
}

void MailPane::draw_bulk_bar(ui::Painter& p, const ui::DrawContext& ctx) {
  const ui::Theme& t = ctx.theme;
  const MailState& st = *state_;
  const RowMetrics m = row_metrics();
  // The bar starts below the header: the row metrics' header height or 56 × s, whichever is
  // larger.
  const double top = bounds_.top + std::max(m.header_height, 56 * clamped_scale());
  // The bar is 140 × s high with separators on its top and bottom edges; the buttons' own rects
  // come from the targets.
  const Rect bar{bounds_.left, top, bounds_.right, top + 140 * clamped_scale()};
  p.separator(bar.left, bar.right, bar.top, t.colors.separator);
  p.separator(bar.left, bar.right, bar.bottom - 1, t.colors.separator);
  // Batch actions are enabled only with at least one message marked; "Select all" is always
  // enabled.
  const bool any = !st.bulk_selection.empty();
  for (const HitTarget& target : targets_) {
    ui::ButtonLook look;
    look.hovered = hovered(ctx, target.rect);
    std::string_view label;
    if (target.kind == TargetKind::SelectAll) {
      label = "Select all";
      look.icon = IconName::SelectionMode;
    } else if (target.kind == TargetKind::BulkAction) {
      look.enabled = any;
      // Each bulk code maps to its label and icon. Only Purge is painted as destructive, and it
      // shares the Trash icon with "Move to Trash".
      switch (std::get<BulkCode>(target.payload)) {
        case BulkCode::Archive: label = "Archive"; look.icon = IconName::Archive; break;
        case BulkCode::MarkRead: label = "Mark read"; look.icon = IconName::Eye; break;
        case BulkCode::MarkUnread: label = "Mark unread"; look.icon = IconName::MailUnread; break;
        case BulkCode::Trash: label = "Move to Trash"; look.icon = IconName::Trash; break;
        case BulkCode::MoveTo: label = "Move to…"; look.icon = IconName::Folder; break;
        case BulkCode::Purge:
          label = "Delete permanently";
          look.icon = IconName::Trash;
          look.kind = ui::ButtonKind::Destructive;
          break;
      }
    } else {
      // Targets other than SelectAll and BulkAction are skipped, so each header control is drawn
      // only by draw_list_header.
      continue;
    }
    ui::Button::paint(p, t, target.rect, label, look);
  }
}

void MailPane::draw_row(ui::Painter& p, const ui::DrawContext& ctx, const VisibleRow& row) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const MailState& st = *state_;
  const MailMessage* message = st.mailbox.find(row.id);
  // A row whose message is no longer in the mailbox is left undrawn.
  if (message == nullptr) return;
  const RowMetrics m = row_metrics();
  const double s = clamped_scale();
  const Rect r = row.rect;
  // Only the row being swiped moves; every other row draws at offset 0.
  const double offset = (swipe_ && swipe_->id == row.id) ? swipe_->offset : 0;
  // Offsets of 1 px or less are treated as no swipe, so a tap's jitter neither reveals an action
  // nor blocks hover.
  const bool swiping = std::abs(offset) > 1;

  if (swiping) {
    // The action behind the row, revealed by the swipe.
    const bool archive = offset < 0;
    p.fill_rect(r, archive ? c.success_fill : c.danger_fill);
    const std::string_view label = archive ? "Archive" : "Delete";
    const double label_h = tr.line_height(12, 2);
    const double glyph_left = archive ? r.right - 90 : r.left + 18;
    Icon::draw(p, archive ? IconName::Archive : IconName::Trash,
               Rect::from_xywh(glyph_left, std::round(r.center().y - 9), 18, 18), c.on_accent);
    tr.draw(p, label, {glyph_left + 24, centred_top(r.top, r.bottom, label_h)}, 12, 2, c.on_accent);
    // The clip keeps the shifted content inside the row. The translate moves it by the swipe
    // offset, and the fresh background fill hides the action under the part that has not moved.
    // Both are undone in reverse order at the end.
    p.push_clip(r);
    p.push_translate(offset, 0);
    p.fill_rect(r, c.surface_alt);
  }

  const bool marked = st.bulk_mode && st.is_bulk_marked(row.id);
  // The open-message highlight shows only outside bulk mode and outside compact layout; bulk marks
  // take its place while selecting.
  const bool open = !st.bulk_mode && !st.compact && st.selected && *st.selected == row.id;
  if (marked || open) {
    p.fill_rect(r, marked ? c.accent.faded(0.24) : c.selection);
    p.fill_rect({r.left, r.top, r.left + 3, r.bottom}, c.accent);
  } else if (!swiping && hovered(ctx, r)) {
    p.fill_rect(r, c.lift(0.35));
  }
  p.separator(r.left, r.right, r.bottom - 1, c.separator);

  const double marker_x = r.left + 12;
  const double radius = m.avatar_radius;
  const double avatar_cx = r.left + 22 + radius;
  // Avatar centre is one row padding plus one radius below the row's top, which also fixes the
  // marker's height.
  const double avatar_cy = r.top + t.spacing.row_padding + radius;
  if (marked) {
    // A marked row shows a 7 × s accent disc with a check at the left edge; otherwise an unread
    // row shows a 4 × s dot in the same place.
    p.fill_circle({marker_x, avatar_cy}, 7 * s, c.accent);
    Icon::draw(p, IconName::Check, icon_box(Rect::from_xywh(marker_x - 5 * s, avatar_cy - 5 * s, 10 * s, 10 * s), 10 * s),
               c.on_accent);
  } else if (!message->read) {
    p.fill_circle({marker_x, avatar_cy}, 4 * s, c.accent);
  }
  avatar(p, st, message->sender.email, display_label(message->sender), avatar_cx, avatar_cy, radius);

  const double inner_right = r.right - 14;
  const double left = avatar_cx + radius + 12;
  const bool unread = !message->read;

  // First line: sender and date.
  const std::string date = compact_date_label(static_cast<std::int64_t>(st.now_minutes), shown_date(*message));
  // The date is measured first, so the sender's name is elided to the room left of it minus a
  // 10-px gap.
  const ui::TextMetrics date_m = tr.measure(date, t.type.small, 0);
  const double line1 = r.top + t.spacing.row_padding;
  // The date uses a smaller line than the sender, so it is lowered by half the height difference
  // (h1 − h3) to sit centred on the first line.
  tr.draw(p, date, {inner_right - date_m.width, line1 + std::round((m.h1 - m.h3) / 2)}, t.type.small, 0,
          unread ? c.text : c.text_secondary);
  // Sender name at weight 3 when unread and 1 when read, so unread rows stand out in the list.
  tr.draw_elided(p, display_label(message->sender), {left, line1}, 13.5, unread ? 3 : 1, c.text,
                 std::max(0.0, inner_right - date_m.width - 10 - left));

  // Second line: subject, and the conversation size in a pill.
  const double line2 = r.top + m.second_line_top;
  // Reserves 48 × s for the count pill when the conversation has two or more messages, and 16 × s
  // otherwise.
  const double subject_room = (row.count >= 2 ? 48 : 16) * s;
  tr.draw_elided(p, shown_subject(*message), {left, line2}, t.type.label, unread ? 2 : 0, unread ? c.text : c.text_secondary,
                 std::max(0.0, inner_right - subject_room - left));
  if (row.count >= 2) {
    const std::string count = std::to_string(row.count);
    const ui::TextMetrics cm = tr.measure(count, t.type.caption, 2);
    // The pill is at least 16 high and at least 4 wider than high. For example, a count 14 wide
    // and 15 high gives ph = 17 and pw = max(21, 26) = 26.
    const double ph = std::max(16.0, cm.height + 2);
    const double pw = std::max(ph + 4, cm.width + 12);
    const Rect pill = Rect::from_xywh(std::round(inner_right - 8 - pw), std::round(line2 + (m.h2 - ph) / 2), pw, ph);
    p.pill(pill, c.surface_raised);
    tr.draw(p, count, {std::round(pill.center().x - cm.width / 2), std::round(pill.center().y - cm.height / 2)},
            t.type.caption, 2, c.text_secondary);
  }

  // Third line: preview, attachment glyph and star.
  const double line3 = r.top + m.third_line_top;
  const bool attachments = !message->attachments.empty();
  // The preview keeps 64 × s free for the attachment glyph and star, or 28 × s for the star alone.
  const double preview_room = (attachments ? 64 : 28) * s;
  tr.draw_elided(p, preview_line(message->text_body), {left, line3}, t.type.small, 0, c.text_tertiary,
                 std::max(0.0, inner_right - preview_room - left));
  const double star_y = r.top + m.star_center;
  if (attachments) {
    // The paper-clip sits 44 px in from the right, left of the star at 24 px, both centred on the
    // row metrics' star line.
    Icon::draw(p, IconName::Attachment, Rect::from_xywh(inner_right - 44, std::round(star_y - 7), 14, 14),
               c.text_tertiary);
  }
  const Rect star = Rect::from_xywh(inner_right - 24, std::round(star_y - 8), 16, 16);
  // The hover circle reacts to a box 4 px larger on each side than the 16-px star.
  if (!swiping && hovered(ctx, star.inset(-4))) p.fill_circle(star.center(), 12, c.lift(0.72));
  Icon::draw(p, message->starred ? IconName::StarFilled : IconName::Star, star,
             message->starred ? c.warning : c.text_tertiary);

  // Undoes the translate and clip pushed at the start of a swipe, in reverse order.
  if (swiping) {
    p.pop_translate();
    p.pop_clip();
  }
}

void MailPane::draw_list_empty(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect area) {
  const std::optional<EmptyText> text = list_empty_state();
  // No empty text means nothing to draw.
  if (!text) return;
  const MailState& st = *state_;
  IconName icon = folder_icon(st.current_folder);
  // An empty mailbox shows a mail glyph when there are no accounts and an inbox glyph otherwise. A
  // search with no hits, told apart by its title, shows the search glyph; any other case uses the
  // current folder's icon.
  if (st.mailbox.size() == 0) icon = st.accounts.empty() ? IconName::Mail : IconName::Inbox;
  else if (text->title == "No matching messages") icon = IconName::Search;
  ui::EmptyState empty{std::string(text->title), std::string(text->text)};
  empty.with_icon(icon);
  empty.set_bounds(area);
  empty.draw(p, ctx);
}

// ---- reader ----------------------------------------------------------------------------------

namespace {

// A glyph in a disc above a centred, wrapped line: the reader's resting states.
void draw_reader_note(ui::Painter& p, const ui::DrawContext& ctx, Rect area, IconName icon, std::string_view text) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  // Text width is at most 420 scaled up by the text scale, never scaled below 1, and at least 40.
  // For example, an area 300 wide at scale 1 gives min(420, 252) = 252, and one 60 wide gives 40.
  const double width = std::max(40.0, std::min(420.0 * std::max(1.0, ctx.text_scale), area.width() - 48));
  const ui::TextStyle style{t.type.body_large, 0};
  const ui::TextMetrics m = tr.measure_wrapped(text, style, width);
  constexpr double kDisc = 64;
  const double total = kDisc + 18 + m.height;
  // Disc, 18-px gap and text are centred as one block, but never closer than 16 px to the area's
  // top when the area is short.
  const double top = std::round(area.top + std::max(16.0, (area.height() - total) / 2));
  const double cx = area.center().x;
  p.fill_circle({cx, top + kDisc / 2}, kDisc / 2, c.surface_raised);
  // A 28-px glyph is centred in the 64-px raised disc, in accent colour.
  Icon::draw(p, icon, Rect::from_xywh(std::round(cx - 14), std::round(top + kDisc / 2 - 14), 28, 28), c.accent);
  tr.draw_wrapped(p, text, {std::round(cx - width / 2), top + kDisc + 18}, style, c.text_secondary, width, 0,
                  ui::Align::Center);
}

}  // namespace

namespace {

// Lines of a body per measured run: few enough that a run in view costs little to draw, many
// enough that a long message needs few runs.
constexpr std::size_t kRunLines = 40;
// A run is closed once it reaches 8192 bytes, and lines longer than this are split before they
// join a run.
constexpr std::size_t kRunBytes = 8192;

// The body cut into runs of whole lines (a line longer than kRunBytes is cut at a space, or at a
// character boundary, so that no run is long).
std::vector<std::string> body_runs(std::string_view body) {
  // Splits a body into runs that body_layout measures one by one, so the reader can skip runs
  // outside the view.
  std::vector<std::string> runs;
  std::string run;
  std::size_t lines = 0;
  const auto flush = [&] {
    // Moves the run out, then clears it and the line count so the next run starts empty.
    runs.push_back(std::move(run));
    run.clear();
    lines = 0;
  };
  while (true) {
    // When there is no newline, substr with npos takes the rest of the body as the last line.
    const std::size_t newline = body.find('\n');
    std::string_view line = body.substr(0, newline);
    while (line.size() > kRunBytes) {
      // Looks for the last space at or before byte 8192. With no space, or a space only at the
      // start, it cuts at 8192 and steps back over UTF-8 continuation bytes so a character is not
      // split.
      std::size_t cut = line.rfind(' ', kRunBytes);
      if (cut == std::string_view::npos || cut == 0) {
        cut = kRunBytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      }
      // Any lines already gathered are closed first, so the long piece becomes a run of its own.
      if (lines > 0) flush();
      run.assign(line.substr(0, cut));
      flush();
      // The cut keeps the space at the start of the remainder, so the text is split but no byte is
      // lost.
      line.remove_prefix(cut);
    }
    // Lines after the first in a run are joined with newlines, rebuilding the original line breaks
    // inside each run.
    if (lines > 0) run += '\n';
    run += line;
    ++lines;
    // Closes a run at 40 lines or 8192 bytes. For example, 100 short lines give runs of 40, 40 and
    // 20 lines.
    if (lines >= kRunLines || run.size() >= kRunBytes) flush();
    // The last line, without a trailing newline, ends the loop; the line just added stays in the
    // run until the final flush.
    if (newline == std::string_view::npos) break;
    body.remove_prefix(newline + 1);
  }
  // Flushes the partial last run.
  if (lines > 0) flush();
  return runs;
}

// The reader's rows for the other messages of a conversation.
constexpr double kConversationRow = 48;
// Folding needs more than three earlier messages. For example, five earlier messages fold into "3
// earlier messages" followed by rows for the last two.
constexpr std::size_t kEarlierShown = 2;  // earlier messages listed before "N earlier messages"

}  // namespace

const MailPane::BodyLayout& MailPane::body_layout(ui::TextRenderer& text, const MailMessage& message,
                                                  const ui::TextStyle& style, double width) {
  // One cached layout per pane, so the reader and the safe text view rebuild it whenever they ask
  // for a different message or width.
  BodyLayout& layout = body_layout_;
  std::string_view body = message.text_body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  // The cache is reused when the message id, the body's data pointer, the trimmed size, the width
  // and the text scale all match. A new body string or a rescaled window therefore remeasures.
  if (layout.id == message.id && layout.data == message.text_body.data() && layout.size == body.size() &&
      layout.width == width && layout.scale == text.text_scale()) {
    return layout;
  }
  // Resets the cache key and clears runs and height before measuring.
  layout = BodyLayout{message.id, message.text_body.data(), body.size(), width, text.text_scale(), {}, 0};
  // An empty or all-white-space body keeps zero runs and zero height; callers show a note in that
  // case.
  if (body.empty()) return layout;
  for (std::string& run : body_runs(body)) {
    const double h = text.measure_wrapped(run, style, width).height;
    // Runs are stacked: each top is the height of all runs before it. For example, heights 300 and
    // 280 give tops 0 and 300 and a total of 580.
    layout.runs.push_back({std::move(run), layout.height, h});
    layout.height += h;
  }
  return layout;
}

void MailPane::draw_reader(ui::Painter& p, const ui::DrawContext& ctx) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const MailState& st = *state_;
  const Rect b = bounds_;
  p.fill_rect(b, c.window_bg);
  // Reader targets and the HTML view's areas are rebuilt every frame, so a control that is not
  // drawn this frame has no hit area.
  reader_targets_.clear();
  remote_toggle_area_.reset();  // set by the HTML body view once it is shown
  html_area_.reset();
  html_banner_ = {};

  // In bulk mode the reader shows only the bulk note, with no toolbar or message.
  if (st.bulk_mode) {
    draw_reader_note(p, ctx, b, IconName::SelectionMode, kBulkReaderText);
    return;
  }
  const std::vector<const MailMessage*>& conversation = st.selected_conversation();
  if (conversation.empty() || st.selected_message() == nullptr) {
    // Forgets the shown message, so the next selection resets the reader's per-message state
    // below.
    shown_message_.reset();
    draw_reader_note(p, ctx, b, IconName::Mail, "Select a conversation to read");
    return;
  }
  const MailMessage& selected = *st.selected_message();
  // A newly shown message starts with remote images blocked, the switch unfocused, the scroll at
  // the top and earlier messages folded.
  if (!shown_message_ || *shown_message_ != selected.id) {
    shown_message_ = selected.id;
    remote_images_allowed_ = false;
    remote_switch_focused_ = false;
    reader_scroll_ = 0;
    show_earlier_ = false;
  }

  draw_toolbar(p, ctx);
  // Narrow readers, under 420 px, use 16-px margins and others 24.
  const double margin = b.width() < 420 ? 16 : 24;
  const double left = b.left + margin;
  const double right = b.right - margin;
  const double width = std::max(0.0, right - left);
  // The message scrolls below the toolbar; everything is placed in content coordinates (0 at the
  // area's top) and drawn only where it meets the area.
  const double area_top = (targets_.empty() ? b.top + 12 : targets_.front().rect.bottom) + 8;
  // The area starts 8 px below the first target (the toolbar) and is clamped to the pane's bottom,
  // so its height never goes negative.
  reader_area_ = Rect{b.left, std::min(area_top, b.bottom), b.right, b.bottom};
  const Rect area = reader_area_;
  // origin turns content y into screen y; content y 0 is at the area's top when reader_scroll_ is
  // 0.
  const double origin = area.top - reader_scroll_;
  // True when the content span [top, bottom) overlaps the area on screen; parts outside are
  // measured but not painted.
  const auto shows = [&](double top, double bottom) { return origin + bottom > area.top && origin + top < area.bottom; };
  p.push_clip(area);
  // Content starts 12 px below the area's top.
  double y = 12;

  // Subject, and the preview badge while this message is previewed.
  const ui::TextStyle subject_style{t.type.display, 3};
  const std::string_view subject = shown_subject(selected);
  const double subject_h = tr.measure_wrapped(subject, subject_style, width).height;
  // The subject's height is always added, even when it is scrolled out, so the layout below does
  // not shift.
  if (shows(y, y + subject_h)) tr.draw_wrapped(p, subject, {left, origin + y}, subject_style, c.text, width);
  y += subject_h;
  if (const std::optional<std::string_view> shown_badge = preview_badge()) {
    const std::string_view badge = *shown_badge;
    const ui::TextMetrics bm = tr.measure(badge, 11, 1);
    // The badge pill sits 8 px under the subject, is 22 px wider than its text up to the full
    // width, and moves y to its bottom.
    const Rect pill = Rect::from_xywh(left, std::round(origin + y + 8), std::min(width, bm.width + 22), bm.height + 8);
    p.pill(pill, c.accent.faded(0.18));
    tr.draw_elided(p, badge, {pill.left + 10, pill.top + 4}, 11, 1, c.accent_hover, pill.width() - 18);
    y = pill.bottom - origin;
  }
  y += 16;

  // The other messages of the conversation, oldest first, as rows that open them; the selected one
  // in its place, whole. Long runs of earlier messages start folded into one row.
  const auto position = std::find(conversation.begin(), conversation.end(), &selected) - conversation.begin();
  // Index of the selected message in the conversation, floored at 0; it is both the count of
  // earlier messages and the selected one's position.
  const std::size_t earlier = static_cast<std::size_t>(std::max<std::ptrdiff_t>(position, 0));
  // Nothing is folded after the user expands earlier messages or when there are three or fewer.
  // Otherwise all but the last two are folded.
  const std::size_t folded = (!show_earlier_ && earlier > kEarlierShown + 1) ? earlier - kEarlierShown : 0;
  const double row_name_h = tr.line_height(t.type.label, 2);
  const double row_text_h = tr.line_height(t.type.small, 0);
  const auto conversation_row = [&](const MailMessage& m) {
    const Rect row{left, origin + y, right, origin + y + kConversationRow - 6};
    if (shows(y, y + kConversationRow)) {
      p.card(row, t.spacing.radius_md, hovered(ctx, row) ? c.surface_raised : c.surface_alt, c.border);
      avatar(p, st, m.sender.email, display_label(m.sender), row.left + 12 + 12, row.center().y, 12);
      const double text_left = row.left + 48;
      const std::string date = long_date_label(shown_date(m));
      const ui::TextMetrics dm = tr.measure(date, t.type.small, 0);
      const double top = centred_top(row.top, row.bottom, row_name_h + row_text_h);
      tr.draw(p, date, {row.right - 12 - dm.width, top}, t.type.small, 0, c.text_secondary);
      tr.draw_elided(p, display_label(m.sender), {text_left, top}, t.type.label, m.read ? 1 : 2, c.text,
                     std::max(0.0, row.right - 24 - dm.width - text_left));
      tr.draw_elided(p, preview_line(m.text_body), {text_left, top + row_name_h}, t.type.small, 0, c.text_tertiary,
                     std::max(0.0, row.right - 12 - text_left));
      // A row's target is added only when it is drawn, and is clipped to the area so presses
      // outside the view do not reach it.
      reader_targets_.push_back({row.intersect(area), TargetKind::ConversationMessage, m.id});
    }
    // y advances whether or not the row is visible, so scrolled-out rows still take their space.
    y += kConversationRow;
  };
  for (std::size_t i = 0; i < earlier; ++i) {
    // At the first earlier message a single 30-px "N earlier messages" row (36-px step) stands for
    // the folded ones.
    if (i == 0 && folded > 0) {
      const Rect row{left, origin + y, right, origin + y + 30};
      if (shows(y, y + 36)) {
        const std::string label = std::to_string(folded) + " earlier messages";
        if (hovered(ctx, row)) p.fill_rounded_rect(row, t.spacing.radius_sm, c.lift(0.35));
        tr.draw_in(p, label, row, {t.type.label, 2}, c.accent, ui::Align::Center);
        reader_targets_.push_back({row.intersect(area), TargetKind::EarlierMessages, {}});
      }
      y += 36;
      // Jumps past the folded messages: with folded = 3, i becomes 2 and the loop's increment
      // lands on message 3.
      i = folded - 1;
      continue;
    }
    conversation_row(*conversation[i]);
  }

  // The selected message: its header card, its body and its own attachments.
  const double name_h = tr.line_height(13.5, 2);
  const double small_h = tr.line_height(t.type.small, 0);
  const double to_h = tr.line_height(11, 0);
  // The header card is at least 62 high. For example, name_h 18 and to_h 14 give 14 + 18 + 4 + 14
  // + 14 = 64.
  const double card_h = std::max(62.0, std::round(14 + name_h + 4 + to_h + 14));
  if (shows(y, y + card_h)) {
    const MailMessage* m = &selected;
    const Rect card{left, origin + y, right, origin + y + card_h};
    p.card(card, t.spacing.radius_md, c.surface_alt, c.border);
    const double cx = card.left + 14 + 17;
    avatar(p, st, m->sender.email, display_label(m->sender), cx, card.center().y, 17);
    const double text_left = cx + 17 + 12;
    const double text_top = centred_top(card.top, card.bottom, name_h + 4 + to_h);
    const std::string date = long_date_label(shown_date(*m));
    const ui::TextMetrics date_m = tr.measure(date, t.type.small, 0);
    const double date_left = card.right - 14 - date_m.width;
    // The date uses the small line height, so it is lowered by half the difference from the name's
    // line to share its centre.
    tr.draw(p, date, {date_left, text_top + std::round((name_h - small_h) / 2)}, t.type.small, 0, c.text_secondary);
    const double line_room = std::max(0.0, date_left - 12 - text_left);
    const ui::TextMetrics nm = tr.draw_elided(p, display_label(m->sender), {text_left, text_top}, 13.5, 2, c.text,
                                              line_room);
    // The address is shown beside the name only when the sender has a non-empty name and more than
    // 8 px remain after it.
    if (m->sender.name && !m->sender.name->empty() && nm.width + 8 < line_room) {
      tr.draw_elided(p, m->sender.email, {text_left + nm.width + 8, text_top + std::round((name_h - small_h) / 2)},
                     t.type.small, 0, c.text_tertiary, line_room - nm.width - 8);
    }
    const std::string to = recipients_text(*m);
    // With no To or Cc recipients the "To" line is left out.
    if (!to.empty()) {
      const ui::TextMetrics tm = tr.draw(p, "To", {text_left, text_top + name_h + 4}, 11, 1, c.text_tertiary);
      tr.draw_elided(p, to, {text_left + tm.width + 6, text_top + name_h + 4}, 11, 0, c.text_secondary,
                     std::max(0.0, card.right - 14 - text_left - tm.width - 6));
    }
  }
  // A 16-px gap separates the header card from the body.
  y += card_h + 16;

  // The body: the HTML view for a message with an HTML body, else the plain-text lines, drawn run by
  // run where they are in view.
  if (selected.html_body) {
    // The HTML view returns how much height it took below y, covering its banner and either the
    // web view or the safe text card.
    y += draw_html_body(p, ctx, selected, area, left, width, origin, y);
  } else {
    const ui::TextStyle body_style{.size = t.type.body, .literal = true};
    // Plain text is drawn at most 720 px wide, so lines stay readable in wide windows.
    const double body_width = std::min(width, 720.0);
    const BodyLayout& body = body_layout(tr, selected, body_style, body_width);
    // Finds the first run whose bottom is below the area's top in body coordinates (reader_scroll_
    // − y), so runs scrolled above are skipped without testing each one.
    const auto first = std::upper_bound(body.runs.begin(), body.runs.end(), reader_scroll_ - y,
                                        [](double top, const BodyRun& run) { return top < run.top + run.height; });
    // Runs are in order, so drawing stops at the first run below the area.
    for (auto run = first; run != body.runs.end() && shows(y + run->top, y + run->top + run->height); ++run) {
      tr.draw_wrapped(p, run->text, {left, origin + y + run->top}, body_style, c.text, body_width);
    }
    // The whole body height is added even though only visible runs were drawn.
    y += body.height;
  }

  // Attachment cards below the body: name, size and a save control.
  const std::vector<AttachmentMeta>& attachments = selected.attachments;
  // A 20-px gap precedes attachments only when there are any.
  if (!attachments.empty()) y += 20;
  const double att_h = 52;
  const double att_w = std::min(280.0, width);
  // Fits as many 280-px cards with 10-px gaps as the width allows, at least one. For example, a
  // width of 600 gives 610 / 290 = 2 per row, and a width of 200 gives one card 200 wide.
  const std::size_t per_row = std::max<std::size_t>(1, static_cast<std::size_t>((width + 10) / (att_w + 10)));
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const AttachmentMeta& a = attachments[i];
    const std::size_t col = i % per_row;
    const std::size_t row = i / per_row;
    const double top = y + row * (att_h + 10);
    if (!shows(top, top + att_h)) continue;
    const Rect card = Rect::from_xywh(left + col * (att_w + 10), origin + top, att_w, att_h);
    p.card(card, t.spacing.radius_md, c.surface_alt, c.border);
    Icon::draw(p, IconName::Attachment, Rect::from_xywh(card.left + 14, std::round(card.center().y - 9), 18, 18),
               c.text_secondary);
    const Rect save = Rect::from_xywh(card.right - 12 - 30, std::round(card.center().y - 15), 30, 30);
    // The download glyph is in full colour only when the attachment has content in hand or a
    // content key.
    const bool available = a.has_content && (!a.content.empty() || a.content_key.has_value());
    if (hovered(ctx, save)) p.fill_rounded_rect(save, t.spacing.radius_sm, c.lift(0.72));
    Icon::draw(p, IconName::Download, icon_box(save, kIcon), available ? c.text : c.text_tertiary);
    const double text_left = card.left + 44;
    const double text_room = std::max(0.0, save.left - 8 - text_left);
    const double label_h = tr.line_height(t.type.label, 2);
    const double size_h = tr.line_height(t.type.caption, 0);
    const double text_top = centred_top(card.top, card.bottom, label_h + 2 + size_h);
    tr.draw_elided(p, a.filename, {text_left, text_top}, t.type.label, 2, c.text, text_room);
    tr.draw_elided(p, ui::format::bytes(a.size), {text_left, text_top + label_h + 2}, t.type.caption, 0,
                   c.text_secondary, text_room);
    // The save target is added only when part of the button is inside the area, and it carries the
    // message id and the attachment's index.
    if (save.intersect(area).height() > 0) {
      reader_targets_.push_back({save.intersect(area), TargetKind::SaveAttachment, AttachmentPayload{selected.id, i}});
    }
  }
  // Adds rows times the 62-px step, less the last gap. For example, three attachments at two per
  // row give 2 × 62 − 10 = 114.
  if (!attachments.empty()) y += ((attachments.size() + per_row - 1) / per_row) * (att_h + 10) - 10;
  y += 16;

  // The later messages of the conversation.
  for (std::size_t i = earlier + 1; i < conversation.size(); ++i) conversation_row(*conversation[i]);
  // An 8-px pad ends the content before the overflow is measured.
  y += 8;
  p.pop_clip();

  // Overflow is how far the content runs past the area; zero means no scrolling.
  reader_overflow_ = std::max(0.0, y - area.height());
  // Clamps the scroll when the content got shorter. The clamp runs after drawing, so this frame
  // used the old value.
  if (reader_scroll_ > reader_overflow_) reader_scroll_ = reader_overflow_;
  scroll_indicator(p, c, area, reader_scroll_, reader_overflow_);
}

void MailPane::load_html(const MailMessage& message) {
  // Remote content is blocked unless the user allowed it for this message.
  const bool block = !remote_images_allowed_;
  // The engine is made on first use and kept; the web view is built once around it.
  if (!html_engine_) html_engine_ = std::make_shared<htmlview::HtmlEngine>();
  if (!web_view_) {
    web_view_.emplace(html_engine_);
    web_view_->with_test_id("mail_html_body");
  }
  std::map<std::string, std::string> parts;
  // The pictures the body shows by Content-ID, and any attachment it names that way too.
  for (const auto* list : {&message.inline_parts, &message.attachments}) {
    for (const AttachmentMeta& a : *list) {
      // Collects parts with a Content-ID and content in hand, inline parts before attachments.
      // emplace keeps the first part on a duplicate id.
      if (a.content_id && !a.content.empty()) parts.emplace(*a.content_id, std::string(a.content.begin(), a.content.end()));
    }
  }
  html_engine_->set_inline_parts(std::move(parts));
  // A message without an HTML body loads the document built from an empty string.
  const std::string document = reader_document(reader_policy(block), message.html_body ? *message.html_body : "");
  // The content rules are sent before the load, so the document loads under the current blocking
  // choice.
  html_engine_->send(ui::web::SetContentRules{{reader_content_rules(block)}});
  html_engine_->send(ui::web::LoadUrl{reader_load_address(document)});
  // Records which message and policy are loaded, so draw_html_body reloads only when either
  // changes.
  applied_policy_ = std::make_pair(message.id, block);
}

double MailPane::draw_html_body(ui::Painter& p, const ui::DrawContext& ctx, const MailMessage& message, Rect area,
                                double left, double width, double origin, double y) {
  const ui::Theme& t = ctx.theme;
  const ui::Colors& c = t.colors;
  ui::TextRenderer& tr = p.text();
  const bool block = !remote_images_allowed_;
  // Reloads when nothing is loaded, the message changed, or remote images were toggled.
  if (!applied_policy_ || applied_policy_->first != message.id || applied_policy_->second != block) load_html(message);
  const auto shows = [&](double top, double bottom) { return origin + bottom > area.top && origin + top < area.bottom; };

  // The engine counts as failed when it is unusable or its load failed; the safe text version is
  // then shown.
  const auto failed = [&] { return !html_engine_->usable() || html_engine_->state() == htmlview::LoadState::Failed; };
  // The banner's text, icon and padding grow with the text scale; when its text is wider than the
  // reader it wraps inside the pill, so its action is never cut off.
  const double ts = tr.text_scale() > 0 ? tr.text_scale() : 1.0;
  // Banner example at text scale 1: a 14-px icon, a text indent of 12 + 14 + 6 = 32, and text_room
  // of the width minus 44.
  const ui::TextStyle banner_style{11.5, 1};
  const double icon_size = std::round(14 * ts);
  const double text_indent = std::round(12 * ts) + icon_size + std::round(6 * ts);
  const double text_room = std::max(0.0, width - text_indent - std::round(12 * ts));
  const auto banner_text = [&] { return failed() ? kBannerSafeText : block ? kBannerBlocked : kBannerAllowed; };
  const double banner_top = y + 8;
  const ui::TextMetrics banner_metrics = tr.measure_wrapped(banner_text(), banner_style, text_room);
  // The banner is at least 28 × ts high and grows with wrapped text plus 12 × ts of padding.
  const double banner_h = std::max(std::round(28 * ts), std::ceil(banner_metrics.height + 12 * ts));
  // Content begins 12 px below the banner.
  const double content_top = banner_top + banner_h + 12;
  if (!failed()) {
    const auto block_rect = [&] {
      // The rect is as tall as the engine's document, so the page is laid out at full height and
      // the reader's scroll moves it.
      return Rect{left, origin + content_top, left + width, origin + content_top + html_engine_->document_height()};
    };
    // The message's text grows with the window's text scale like the rest of the window.
    web_view_->set_viewport(block_rect(), tr.text_scale());
    // In deterministic mode a loading page is waited for, up to 20 seconds, and the viewport is
    // set again so its height matches the loaded document.
    if (deterministic_ && html_engine_->state() == htmlview::LoadState::Loading) {
      html_engine_->wait_complete(std::chrono::seconds(20));
      web_view_->set_viewport(block_rect(), tr.text_scale());
    }
  }
  // Read after the wait, so a load that failed during it shows the safe text version in this same
  // frame.
  const bool rich = !failed();
  html_banner_ = banner_text();

  // The banner: a pill under the header; in the rich view it is the switch.
  const ui::TextMetrics text_m = tr.measure_wrapped(html_banner_, banner_style, text_room);
  // The pill shrinks to its text: indent plus the text's width, capped at text_room, plus right
  // padding, and never wider than the reader.
  const double pill_w = std::min(width, text_indent + std::min(text_room, std::ceil(text_m.width)) + std::round(12 * ts));
  const Rect pill = Rect::from_xywh(left, std::round(origin + banner_top), pill_w, banner_h);
  if (shows(banner_top, banner_top + banner_h)) {
    // Failure shows a warning glyph; rich view shows info while remote content is blocked and a
    // check once it is allowed.
    const IconName glyph = !rich ? IconName::Warning : block ? IconName::Info : IconName::Check;
    const Color tint = !rich ? c.warning : block ? c.accent : c.success;
    // The radius is capped at half of 28 × ts, so a tall wrapped pill keeps rounded corners rather
    // than round ends.
    const double radius = std::min(pill.height(), std::round(28 * ts)) / 2;
    p.fill_rounded_rect(pill, radius, tint.faded(0.16));
    if (rich && hovered(ctx, pill)) p.fill_rounded_rect(pill, radius, c.lift(0.35));
    // Keyboard focus on the switch draws a 2-px accent ring 2 px outside the pill.
    if (rich && remote_switch_focused_) p.stroke_rounded_rect(pill.inset(-2), radius + 2, c.accent, 2);
    Icon::draw(p, glyph,
               Rect::from_xywh(pill.left + std::round(12 * ts), std::round(pill.center().y - icon_size / 2), icon_size,
                               icon_size),
               tint);
    tr.draw_wrapped(p, html_banner_, {pill.left + text_indent, std::round(pill.center().y - text_m.height / 2)},
                    banner_style, c.text, text_room);
  }
  if (rich) {
    // Only the rich view's banner acts as the remote-content switch; the failure banner gets no
    // area.
    remote_toggle_area_ = pill.intersect(area);
    const Rect body = web_view_->viewport();
    // The web view is drawn and given a hit area only when its viewport overlaps the reader area.
    if (body.bottom > area.top && body.top < area.bottom) {
      web_view_->draw(p, ctx);
      html_area_ = body.intersect(area);
    }
    // Returns the height from y to the web view's bottom: banner, gaps and document.
    return content_top - y + body.height();
  }

  // The safe text version: the plain text in a card.
  const ui::TextStyle body_style{t.type.body, 0};
  // The safe text is at least 80 px wide, inset 18 px on each side of its card.
  const double text_width = std::max(80.0, width - 36);
  const BodyLayout& text = body_layout(tr, message, body_style, text_width);
  const double card_top = content_top;
  // With no plain text, the card holds a note, so its height comes from the note instead of the
  // runs.
  const double note_h = text.runs.empty() ? tr.measure_wrapped("This message has no plain-text version.", body_style, text_width).height : 0;
  // The card pads its text by 18 px above and below.
  const double card_h = 18 + (text.runs.empty() ? note_h : text.height) + 18;
  if (shows(card_top, card_top + card_h)) {
    p.card(Rect{left, origin + card_top, left + text_width + 36, origin + card_top + card_h}, 6, c.surface_alt, c.border);
  }
  const double text_top = card_top + 18;
  if (text.runs.empty()) {
    if (shows(text_top, text_top + note_h)) {
      tr.draw_wrapped(p, "This message has no plain-text version.", {left + 18, origin + text_top}, body_style,
                      c.text_tertiary, text_width);
    }
  }
  // Each run is tested for visibility on its own; this view does not search for the first visible
  // run.
  for (const BodyRun& run : text.runs) {
    if (!shows(text_top + run.top, text_top + run.top + run.height)) continue;
    tr.draw_wrapped(p, run.text, {left + 18, origin + text_top + run.top}, body_style, c.text, text_width);
  }
  // Returns the height from y to the card's bottom, banner included.
  return card_top + card_h - y;
}

void MailPane::draw_toolbar(ui::Painter& p, const ui::DrawContext& ctx) {
  const MailMessage* message = state_->selected_message();
  // Without a selected message there is nothing to act on, so the toolbar stays empty.
  if (message == nullptr) return;
  struct Tool {
    Rect rect;
    IconName icon;
    std::string_view label;
    bool active = false;
  };
  std::vector<Tool> tools;
  for (const HitTarget& target : targets_) {
    switch (target.kind) {
      case TargetKind::Reply: tools.push_back({target.rect, IconName::Reply, "Reply"}); break;
      case TargetKind::Archive: tools.push_back({target.rect, IconName::Archive, "Archive"}); break;
      case TargetKind::Delete: tools.push_back({target.rect, IconName::Trash, "Delete"}); break;
      case TargetKind::StarToggle:
        // The layout choice is made with "Star"; "Starred" replaces it only where it fits.
        tools.push_back({target.rect, message->starred ? IconName::StarFilled : IconName::Star, "Star",
                         message->starred});
        break;
      case TargetKind::MarkUnread: tools.push_back({target.rect, IconName::MailUnread, "Mark unread"}); break;
      default: break;
    }
  }
  // Narrow (38-wide) buttons show their icons; wide ones icon and label when every label fits
  // beside its icon, else the labels alone when they all fit, else the icons.
  ui::TextRenderer& tr = p.text();
  // A single failing button switches the whole toolbar to the smaller content, so all buttons
  // match.
  bool with_icons = true;
  bool labels = true;
  for (const Tool& tool : tools) {
    const double w = tr.measure(tool.label, kToolLabelSize, 1).width;
    // Labels need at least 40 px of button and 6 px of padding each side. For example, a 62-px
    // "Mark unread" fits a 90-px button.
    if (tool.rect.width() < 40 || w > tool.rect.width() - 12) labels = false;
    // Icon plus label needs 10 px of padding in total. Continuing the example, 16 + 5 + 62 = 83
    // exceeds 80, so the toolbar shows labels alone.
    if (kIcon + kToolGap + w > tool.rect.width() - 10) with_icons = false;
  }
  const ToolContent content = !labels ? ToolContent::Icon : with_icons ? ToolContent::IconAndLabel : ToolContent::Label;
  for (Tool& tool : tools) {
    if (tool.active) {
      const double w = tr.measure("Starred", kToolLabelSize, 1).width;
      // Room for "Starred" uses the same padding as the chosen layout; in icon-only layout the
      // label is never drawn.
      const double room = tool.rect.width() - (content == ToolContent::IconAndLabel ? kIcon + kToolGap + 10 : 12);
      if (w <= room) tool.label = "Starred";
    }
    // Each button is painted with the shared content choice, its own label and its own active
    // flag.
    paint_tool_button(p, ctx, tool.rect, tool.icon, tool.label, tool.active, content);
  }
}

}  // namespace vemo::mail
