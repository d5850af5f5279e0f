// MailPane: geometry, hit targets, input and tooltips of the three panes (drawing is in
// mail_pane_draw.cpp).
#include "panes/mail_pane.hpp"

#include <algorithm>
#include <cmath>

#include "core/mail_state.hpp"
#include "desktop/link.hpp"
#include "doc/detail/unicode_text.hpp"
#include "ui/layout.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/nav_shell.hpp"

namespace vemo::mail {

namespace {

// Horizontal distance in pixels before a press on a list row is treated as a swipe.
constexpr double kSwipeStart = 6;       // horizontal travel before a row press becomes a swipe
constexpr double kSwipeCommit = 72;     // release offset that archives (−) or deletes (+)
constexpr double kToolbarHeight = 32;
constexpr double kToolbarGap = 8;
constexpr double kToolbarNarrow = 38;
// Above this clamped text scale the reader toolbar moves down by kToolbarShift pixels.
constexpr double kToolbarShiftScale = 1.25;  // above this text scale the toolbar moves down
constexpr double kToolbarShift = 56;
// Below this reader width, or in compact mode, every toolbar button is kToolbarNarrow wide.
constexpr double kReaderNarrowWidth = 480;

// The sidebar's folder rows, in their order (Junk before Trash).
constexpr std::array<FolderRole, 7> kSidebarFolders = {FolderRole::Inbox,   FolderRole::Starred, FolderRole::Sent,
                                                       FolderRole::Drafts,  FolderRole::Archive, FolderRole::Junk,
                                                       FolderRole::Trash};

}  // namespace

// Server folders that carry a role are shown among the standard rows, so only those without one
// get rows of their own; the count sets the sidebar's content height.
std::size_t shown_server_folders(const AccountEntry& account) {
  return static_cast<std::size_t>(std::count_if(account.folders.begin(), account.folders.end(),
                                                [](const ServerFolder& f) { return !f.role; }));
}

// Account index of account and folder targets, empty for every other payload; press() dereferences
// it only for account targets.
std::optional<std::uint64_t> HitTarget::account() const {
  if (const auto* a = std::get_if<AccountPayload>(&payload)) return a->account;
  if (const auto* f = std::get_if<FolderPayload>(&payload)) return f->account;
  return std::nullopt;
}

RowMetrics RowMetrics::defaults() {
  // Consistent with the fixed values used before the first draw: row 79, star centre 59.6875,
  // control height 32, header 56.
  RowMetrics m;
  m.h1 = 17;
  m.h2 = 15;
  m.h3 = 15.375;
  m.h4 = 16;
  // 12 + 17 + 4 = 33, then 33 + 15 + 4 = 52, and the star centre is 52 + 15.375 / 2 = 59.6875.
  m.second_line_top = 12 + m.h1 + 4;
  m.third_line_top = m.second_line_top + m.h2 + 4;
  m.star_center = m.third_line_top + m.h3 / 2;
  m.row_height = 79;
  m.avatar_radius = 17;
  m.control_height = 32;
  m.header_height = 56;
  return m;
}

RowMetrics RowMetrics::measure(ui::TextRenderer& text, const ui::Theme& theme, double text_scale) {
  RowMetrics m;
  m.h1 = text.measure("Ag", 13.5, 3).height;
  m.h2 = text.measure("Ag", 12.5, 2).height;
  m.h3 = text.measure("Ag", 11.5, 0).height;
  m.h4 = text.measure("Ag", 13.0, 0).height;
  const double p = theme.spacing.row_padding;
  const double g = theme.spacing.line_gap;
  const double c = theme.spacing.control_padding;
  const double scale = std::max(text_scale, 1.0);
  // The row is the tallest of the three text lines with padding and gaps, 78, and room for the
  // avatar (34 × scale) with padding; e.g. padding 12 at scale 2 gives at least 92.
  m.row_height = std::max({std::round(p + m.h1 + g + m.h2 + g + m.h3 + p), 78.0, std::round(2 * p + 34 * scale)});
  m.second_line_top = p + m.h1 + g;
  m.third_line_top = p + m.h1 + g + m.h2 + g;
  m.star_center = m.third_line_top + m.h3 / 2;
  // Scale is never below 1 here, so the avatar and row floor never shrink under small text.
  m.avatar_radius = 17 * scale;
  m.control_height = std::max(2 * c + m.h4, 32.0);
  // The header keeps 24 around the control and is never under 56.
  m.header_height = std::max(m.control_height + 24, 56.0);
  return m;
}

MailPane::MailPane(PaneKind kind, std::shared_ptr<MailState> state) : kind_(kind), state_(std::move(state)) {
  // Only the list pane owns a search field; every use below checks it first.
  if (kind_ == PaneKind::List) {
    search_field_.emplace(ui::TextInput::local());
    search_field_->with_placeholder_key("mail-search-placeholder")
        .with_multiline(false)
        .with_kind(ui::InputKind::Search)
        .with_frame(false)
        .with_label("Search mail");
  }
}

MailPane::~MailPane() = default;

std::string_view MailPane::type_name() const {
  switch (kind_) {
    case PaneKind::Sidebar: return "MailSidebar";
    case PaneKind::List: return "MailList";
    case PaneKind::Reader: return "MailReader";
  }
  // Reached only for an enum value outside the three kinds.
  return "MailPane";
}

std::string_view MailPane::widget_id() const {
  switch (kind_) {
    case PaneKind::Sidebar: return "mail_sidebar";
    case PaneKind::List: return "mail_list";
    case PaneKind::Reader: return "mail_reader";
  }
  return {};
}

// ---- geometry --------------------------------------------------------------------------------

double MailPane::clamped_scale() const {
  // Non-positive and NaN scales fall back to 1; others are held to 0.5..4.
  if (!(text_scale_ > 0)) return 1.0;
  return std::clamp(text_scale_, 0.5, 4.0);
}

ui::Rect MailPane::nav_button() const {
  // The shell's published button rectangle wins; otherwise a 36-pixel square 12 in from the pane's
  // top-left corner.
  if (state_->nav_button_rect.present) return state_->nav_button_rect.rect;
  return {bounds_.left + 12, bounds_.top + 12, bounds_.left + 48, bounds_.top + 48};
}

double MailPane::header_inset() const {
  // With the default button: 48 − 0 + 4 = 52 from the pane's left edge.
  const double beside_button = nav_button().right - bounds_.left + 4;
  switch (kind_) {
    case PaneKind::Sidebar: return beside_button;
    case PaneKind::List: return (state_->compact || !state_->sidebar_open) ? beside_button : 20;
    case PaneKind::Reader:
      // Beside the shell's menu button (12 + 36 + 8) and its back button, whose label grows with the text.
      return (state_->compact && state_->detail_open) ? 56 + ui::NavShell::back_button_width(clamped_scale()) + 8 : 20;
  }
  return 20;
}

// Targets and rows are derived from the bounds and the state alone, so they are thrown away and
// rebuilt; handle_event() does this before every hit test.
void MailPane::rebuild_targets() {
  targets_.clear();
  rows_.clear();
  switch (kind_) {
    case PaneKind::Sidebar: build_sidebar_targets(); break;
    case PaneKind::List: build_list_targets(); break;
    case PaneKind::Reader: build_reader_targets(); break;
  }
}

double MailPane::sidebar_scroll_top() const { return nav_button().bottom + 56; }

void MailPane::build_sidebar_targets() {
  const ui::Rect b = bounds_;
  const double n = nav_button().bottom;
  // Compose stays fixed under the nav button; it is pushed first, but target_at() still lets it
  // win in the band above the scrolled area.
  targets_.push_back({{b.left + 12, n + 8, b.right - 12, n + 48}, TargetKind::Compose, {}});
  // Accounts and folders scroll (below Compose) only when they do not fit.
  double content = 38;
  for (const AccountEntry& entry : state_->accounts) {
    // Collapsed accounts take 60; expanded ones take a 50 header, seven 36 standard rows, 16 below
    // and a row per shown server folder.
    content += entry.collapsed ? 60 : 50 + 36 * 7 + 16 + kServerFolderRow * shown_server_folders(entry);
  }
  sidebar_overflow_ = std::max(0.0, n + 62 + content + 12 - b.bottom);
  // Clamping to the new overflow pulls the offset back after a collapse or a taller window.
  sidebar_scroll_ = std::clamp(sidebar_scroll_, 0.0, sidebar_overflow_);
  double y = n + 62 - sidebar_scroll_;
  for (std::size_t i = 0; i < state_->accounts.size(); ++i) {
    const AccountPayload account{i};
    // Chevron and settings are pushed after the row they lie on, so the reverse scan in
    // target_at() finds them first.
    targets_.push_back({{b.left + 8, y, b.right - 8, y + 44}, TargetKind::AccountRow, account});
    targets_.push_back({{b.left + 8, y, b.left + 36, y + 44}, TargetKind::AccountChevron, account});
    targets_.push_back({{b.right - 44, y + 7, b.right - 14, y + 37}, TargetKind::AccountSettings, account});
    if (state_->accounts[i].collapsed) {
      y += 60;
      continue;
    }
    double row = y + 50;
    for (FolderRole role : kSidebarFolders) {
      targets_.push_back({{b.left + 14, row, b.right - 10, row + 36}, TargetKind::FolderRow, FolderPayload{i, role}});
      row += 36;
    }
    // The server's own folders below the standard ones, nested by their depth.
    const std::vector<ServerFolder>& folders = state_->accounts[i].folders;
    for (std::size_t f = 0; f < folders.size(); ++f) {
      if (folders[f].role) continue;
      targets_.push_back({{b.left + 14, row, b.right - 10, row + kServerFolderRow},
                          TargetKind::FolderRow,
                          FolderPayload{i, FolderRole::Custom, f, server_folder_id(folders[f].mailbox)}});
      row += kServerFolderRow;
    }
    y = row + 16;
  }
  targets_.push_back({{b.left + 8, y, b.right - 8, y + 38}, TargetKind::AddAccount, {}});
}

namespace {

// The bulk bar's buttons: two columns; "Move to…" and the Trash/purge button on the last row.
struct BulkButton {
  TargetKind kind;
  BulkCode code;
  int row;
  int column;
  int span;
};
constexpr std::array<BulkButton, 6> kBulkButtons = {{
    {TargetKind::SelectAll, BulkCode::Archive, 0, 0, 1},
    {TargetKind::BulkAction, BulkCode::Archive, 0, 1, 1},
    {TargetKind::BulkAction, BulkCode::MarkRead, 1, 0, 1},
    {TargetKind::BulkAction, BulkCode::MarkUnread, 1, 1, 1},
    {TargetKind::BulkAction, BulkCode::MoveTo, 2, 0, 1},
    {TargetKind::BulkAction, BulkCode::Trash, 2, 1, 1},
}};

// "Delete permanently" replaces "Move to Trash" when the whole, non-empty selection is in Trash.
bool all_selected_in_trash(const MailState& state) { return std::holds_alternative<std::size_t>(state.check_purge()); }

}  // namespace

// Targets are pushed in drawing order; target_at() scans backwards, so a later target (the star,
// the clear button) beats the row or field under it.
void MailPane::build_list_targets() {
  const ui::Rect b = bounds_;
  const RowMetrics m = row_metrics();
  const double s = clamped_scale();
  const double h = m.control_height;
  const double inset = header_inset();
  const MailState& st = *state_;
  // The search row starts a little above the header's end (the header's own bottom padding) and
  // leaves a gap before the first row.
  constexpr double kSearchRowOverlap = 4;
  constexpr double kSearchRowGap = 12;

  const ui::Rect refresh{b.right - 16 - h, b.top + 12, b.right - 16, b.top + 12 + h};
  targets_.push_back({refresh, TargetKind::Refresh, {}});
  // The toggle's position and size are scaled with the text; the refresh button uses the control
  // height instead.
  targets_.push_back({ui::Rect::from_xywh(b.left + inset * s, b.top + 12 * s, 32 * s, 32 * s), TargetKind::BulkToggle, {}});

  // The toggle grows with the text scale; what follows the header starts below it.
  double list_top = b.top + std::max(m.header_height, 56 * s);
  if (st.bulk_mode) {
    const ui::Rect bar{b.left, list_top, b.right, list_top + 140 * s};
    const double left = bar.left + 16;
    // Buttons use at most 420 of the width; e.g. a 300-wide pane gives width 268 and columns of
    // 130.
    const double width = std::max(0.0, std::min(bar.width() - 32, 420.0));
    const double column = (width - 8) / 2;
    const bool purge = all_selected_in_trash(st);
    for (const BulkButton& button : kBulkButtons) {
      const double x = left + button.column * (column + 8);
      const double y = bar.top + 14 * s + button.row * 40 * s;
      const double w = button.span == 2 ? width : column;
      TargetPayload payload;
      // Only bulk actions carry a code; Trash becomes Purge while the whole selection is in Trash.
      if (button.kind == TargetKind::BulkAction) {
        payload = (button.code == BulkCode::Trash && purge) ? BulkCode::Purge : button.code;
      }
      targets_.push_back({{x, y, x + w, y + 32 * s}, button.kind, payload});
    }
    list_top = bar.bottom;
  } else {
    // The search field has a row of its own under the header, so the folder's name and count keep
    // the header's whole width at every window size and text scale.
    const double top = list_top - kSearchRowOverlap;
    const ui::Rect field{b.left + 16, top, std::max(b.left + 16, b.right - 16), top + h};
    targets_.push_back({field, TargetKind::SearchField, {}});
    if (!st.search_query.empty()) {
      targets_.push_back({{field.right - 26, field.top, field.right, field.bottom}, TargetKind::ClearSearch, {}});
    }
    // The editable part leaves 30 at the left and the 26 of the clear button at the right.
    if (search_field_) search_field_->set_bounds({field.left + 30, field.top, field.right - 26, field.bottom});
    list_top = field.bottom + kSearchRowGap;
  }

  // Only the rows that show in the rows area (from the list top to the pane bottom) exist: the first
  // one follows from the offset, so the cost is that of the visible rows.
  const std::vector<VisibleEntry>& entries = st.visible_sequence();
  const double rh = m.row_height;
  list_top_ = list_top;
  follow_list_changes(entries, rh, b.bottom - list_top);
  // E.g. rh 79 and scroll 200: first is row 2, starting at list_top + 158 − 200 = list_top − 42,
  // partly visible, so it is kept.
  const std::size_t first = rh > 0 ? static_cast<std::size_t>(std::floor(list_scroll_ / rh)) : 0;
  double y = list_top + static_cast<double>(first) * rh - list_scroll_;
  for (std::size_t i = first; i < entries.size() && y < b.bottom; ++i, y += rh) {
    const VisibleEntry& entry = entries[i];
    const ui::Rect row{b.left, y, b.right, y + rh};
    // A row ending exactly at the list top is not visible and gets no entry.
    if (row.bottom <= list_top) continue;
    rows_.push_back({entry.id, entry.count, row});
    // Targets are cut at the list top, so a row scrolled partly away never reaches under the header.
    targets_.push_back({{row.left, std::max(row.top, list_top), row.right, row.bottom}, TargetKind::MessageRow, entry.id});
    // A 24-square star target 18 in from the right edge, centred on the third text line.
    const ui::Rect star{b.right - 42, y + m.star_center - 12, b.right - 18, y + m.star_center + 12};
    if (star.bottom > list_top) {
      targets_.push_back({{star.left, std::max(star.top, list_top), star.right, star.bottom}, TargetKind::Star, entry.id});
    }
  }
  older_row_.reset();
  // Where a row after the last entry would start; it exists only while older mail loads and any
  // part of it is in the rows area, clipped to it.
  const double older_top = list_top + static_cast<double>(entries.size()) * rh - list_scroll_;
  if (loading_older() && older_top < b.bottom && older_top + rh > list_top)
    older_row_ = ui::Rect{b.left, std::max(older_top, list_top), b.right, std::min(older_top + rh, b.bottom)};
}

bool MailPane::loading_older() const {
  const std::optional<OlderMailKey> key = state_->older_key();
  return key && state_->older.loading(*key);
}

// Keeps the list offset coherent with what the list shows: reset on a new folder or query, pinned
// to the end while older mail loads, and moved so a newly selected row is in view.
void MailPane::follow_list_changes(const std::vector<VisibleEntry>& entries, double row_height, double area_height) {
  const MailState& st = *state_;
  const std::string_view query = detail::trim_white_space(st.search_query);
  // The query is compared trimmed, so adding a space does not jump back to the top.
  if (st.current_folder != scrolled_folder_ || query != scrolled_query_) {
    scrolled_folder_ = st.current_folder;
    scrolled_query_.assign(query);
    list_scroll_ = 0;
  }
  // While older messages load, a row under the last one says so; a list shown to its end shows it.
  const bool loading = loading_older();
  const double rows = static_cast<double>(entries.size()) + (loading ? 1 : 0);
  list_overflow_ = std::max(0.0, rows * row_height - area_height);
  // Keeps the loading row in view when the user had already reached the end.
  if (loading && state_->older.end_shown) list_scroll_ = list_overflow_;
  if (st.selected != scrolled_selection_) {
    scrolled_selection_ = st.selected;
    // Walks the sequence only when the selection changed (a step, a click, a reset).
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const VisibleEntry& e) { return st.selected && e.id == *st.selected; });
    if (it != entries.end()) {
      const double top = static_cast<double>(it - entries.begin()) * row_height;
      // E.g. rows 79, area 300, selection at index 5 with scroll 0: top is 395 and 474 > 300, so
      // the offset becomes 174.
      if (top + row_height > list_scroll_ + area_height) list_scroll_ = top + row_height - area_height;
      if (top < list_scroll_) list_scroll_ = top;
    }
  }
  list_scroll_ = std::clamp(list_scroll_, 0.0, list_overflow_);
  // Within half a pixel counts as the end; an empty list never has a shown end.
  state_->older.end_shown = !entries.empty() && list_scroll_ + 0.5 >= list_overflow_;
  state_->older.end_revision = st.mailbox.revision();
}

void MailPane::build_reader_targets() {
  const MailState& st = *state_;
  // No toolbar in bulk mode or without a selected message.
  if (st.bulk_mode || st.selected_message() == nullptr) return;
  const bool narrow = st.compact || bounds_.width() < kReaderNarrowWidth;
  static constexpr std::array<std::pair<TargetKind, double>, 5> kButtons = {{
      {TargetKind::Reply, 74},
      {TargetKind::Archive, 88},
      {TargetKind::Delete, 74},
      {TargetKind::StarToggle, 84},  // room for "Starred"
      {TargetKind::MarkUnread, 104},
  }};
  // Large text moves the toolbar down; buttons follow each other left to right, 8 apart.
  const double top = bounds_.top + 12 + (clamped_scale() > kToolbarShiftScale ? kToolbarShift : 0);
  double x = bounds_.left + header_inset();
  for (const auto& [kind, wide] : kButtons) {
    // E.g. wide with inset 20: Reply spans 20..94 and Archive 102..190.
    const double w = narrow ? kToolbarNarrow : wide;
    targets_.push_back({{x, top, x + w, top + kToolbarHeight}, kind, {}});
    x += w + kToolbarGap;
  }
}

const HitTarget* MailPane::target_at(ui::Point p) const {
  if (!bounds_.contains(p)) return nullptr;
  // In the sidebar the band above the scrolled area shows only Compose, so accounts scrolled under
  // it are not hit.
  const bool above_scroll = kind_ == PaneKind::Sidebar && p.y < sidebar_scroll_top();
  for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) {
    if (above_scroll && it->kind != TargetKind::Compose) continue;  // scrolled under the Compose area
    if (it->rect.contains(p)) return &*it;
  }
  return nullptr;
}

std::vector<VisibleRow> MailPane::visible_rows() const { return rows_; }

std::optional<MailPane::EmptyText> MailPane::list_empty_state() const {
  const MailState& st = *state_;
  if (!st.visible_sequence().empty()) return std::nullopt;
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  // A query of only white space does not count as a search.
  const bool searching = !std::all_of(st.search_query.begin(), st.search_query.end(), blank);
  // Order matters: the loading text is shown even for an empty mailbox, but not while a search is
  // on.
  if (!searching && st.folder_loading(st.current_folder, st.current_custom)) {
    return EmptyText{"Loading messages…", "Fetching this folder from the server for the first time."};
  }
  if (st.mailbox.size() == 0 && st.accounts.empty()) {
    return EmptyText{"Connect your email", "Use Add account in the sidebar to start sending and receiving messages."};
  }
  if (st.mailbox.size() == 0) return EmptyText{"Your inbox is ready", "New messages will appear here after the next sync."};
  if (searching) {
    return EmptyText{"No matching messages", "Try another sender, subject, or keyword."};
  }
  return EmptyText{"No messages in this folder", "Messages moved here will appear in this list."};
}

std::optional<std::string_view> MailPane::preview_badge() const {
  const MailState& st = *state_;
  const MailMessage* selected = st.selected_message();
  // Shown only while the selected message is the one being previewed.
  if (selected == nullptr || !st.preview || *st.preview != selected->id) return std::nullopt;
  return selected->read ? std::string_view("Preview · read state unchanged") : std::string_view("Preview · remains unread");
}

std::optional<std::pair<MessageId, double>> MailPane::swipe() const {
  if (!swipe_) return std::nullopt;
  return std::make_pair(swipe_->id, swipe_->offset);
}

// ---- widget plumbing -------------------------------------------------------------------------

void MailPane::sync(ui::SyncContext& ctx) {
  // Reads whether the host runs deterministically before forwarding the sync to the owned
  // children.
  deterministic_ = ctx.host().deterministic();
  if (search_field_) search_field_->sync(ctx);
  if (web_view_) web_view_->sync(ctx);
}

ui::NodeId MailPane::build_layout(ui::LayoutTree& tree, const ui::LayoutContext& ctx, ui::LayoutRegistry& registry) {
  text_scale_ = ctx.text_scale;
  // The pane fills the space it is given; without a node nothing is registered and an empty id is
  // returned.
  auto node = tree.new_leaf(ui::Style::fill());
  if (!node) return ui::NodeId{};
  // Registration is what makes apply_layout() receive this node's rectangle.
  registry.add(*node, this);
  return *node;
}

void MailPane::apply_layout(const ui::LayoutTree& tree, ui::NodeId node, ui::Point origin) {
  const ui::Rect next = tree.rect(node, origin);
  // Only a change of bounds asks for a redraw.
  if (next != bounds_) redraw_ = true;
  bounds_ = next;
}

bool MailPane::needs_redraw() const {
  // The pane needs a redraw when it or either owned child asks for one.
  return redraw_ || (search_field_ && search_field_->needs_redraw()) || (web_view_ && web_view_->needs_redraw());
}

void MailPane::clear_redraw() {
  redraw_ = false;
  if (search_field_) search_field_->clear_redraw();
  if (web_view_) web_view_->clear_redraw();
}

bool MailPane::needs_animation_frame() const {
  if (animating_) return true;
  if (search_field_ && search_field_->needs_animation_frame()) return true;
  return web_view_ && web_view_->needs_animation_frame();
}

// ---- input -----------------------------------------------------------------------------------

namespace {

std::string link_scheme(std::string_view href) {
  const std::size_t colon = href.find(':');
  // Without a colon there is no scheme, and the empty result fails every check in
  // is_followable_link().
  if (colon == std::string_view::npos) return {};
  std::string scheme(href.substr(0, colon));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme;
}

// Links in a message are followed only to web pages and mail addresses.
bool is_followable_link(std::string_view href) {
  const std::string scheme = link_scheme(href);
  // Both the scheme list and the link library's own check must pass.
  return (scheme == "http" || scheme == "https" || scheme == "mailto") && ui::link::is_openable(href);
}

// A link's target as a tooltip: control characters dropped, long addresses cut.
std::string link_label(std::string_view href) {
  std::string out;
  for (char ch : href) {
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) out += ch;
    // At 300 bytes the last non-ASCII character, complete or not, is dropped with its continuation
    // bytes, so no partial UTF-8 sequence comes before the ellipsis.
    if (out.size() >= 300) {
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
      out += "…";
      break;
    }
  }
  return out;
}

bool is_keyboard(const ui::Event& e) {
  // Key, text and composition events all count as typing.
  return e.is_key() || e.kind == ui::EventKind::Text || e.kind == ui::EventKind::Composition;
}

void mark_handled(MailState& state, ui::EventContext& ctx) {
  // Sets the shared state's redraw flag as well as the context's, and stops the event here.
  state.needs_redraw = true;
  ctx.request_redraw();
  ctx.set_handled();
}

}  // namespace

// Rebuilds targets first so hit tests match the current bounds and state, then tries the handlers
// in a fixed order: HTML selection, HTML hover, wheel per pane, keyboard, motion, leave, release,
// press. Each branch returns, so one event reaches one of them.
void MailPane::handle_event(const ui::Event& event, ui::EventContext& ctx) {
  text_scale_ = ctx.text_scale();
  rebuild_targets();
  MailState& st = *state_;

  if (kind_ == PaneKind::Reader && html_select(event, ctx)) return;
  // The HTML body sees pointer motion first; the wheel scrolls the reader with the body in it.
  if (kind_ == PaneKind::Reader && web_view_ && html_area_ && event.kind == ui::EventKind::PointerMove &&
      html_area_->contains(event.position)) {
    web_view_->handle_event(event, ctx);
    // Motion the body does not take falls through to hover and swipes.
    if (ctx.handled) return;
  }

  if (kind_ == PaneKind::Sidebar && event.kind == ui::EventKind::Wheel && bounds_.contains(event.position)) {
    const double before = sidebar_scroll_;
    // Only the pixel delta scrolls the sidebar; the rebuild that follows clamps it to the
    // overflow.
    sidebar_scroll_ = std::max(0.0, sidebar_scroll_ - event.pixels.y);
    rebuild_targets();  // clamps to the overflow
    if (sidebar_scroll_ != before) mark_handled(st, ctx);
    return;
  }

  if (kind_ == PaneKind::List && event.kind == ui::EventKind::Wheel && bounds_.contains(event.position) &&
      event.position.y >= list_top_) {
    const double before = list_scroll_;
    list_scroll_ = std::clamp(list_scroll_ - event.pixels.y, 0.0, list_overflow_);
    if (list_scroll_ != before) {
      // The rows moved under the pointer, so the old hover rectangle no longer matches a row.
      hover_.reset();
      rebuild_targets();
      mark_handled(st, ctx);
    }
    return;
  }

  if (kind_ == PaneKind::Reader && event.kind == ui::EventKind::Wheel && bounds_.contains(event.position)) {
    // Sideways over a fixed-width HTML message wider than the reader: the message scrolls.
    if (web_view_ && html_area_ && html_area_->contains(event.position) && html_engine_ &&
        html_engine_->horizontal_overflow() > 0 && (event.pixels.x != 0 || event.mods.shift)) {
      web_view_->handle_event(event, ctx);
      mark_handled(st, ctx);
      return;
    }
    if (scroll_reader(event)) mark_handled(st, ctx);
    return;
  }

  if (is_keyboard(event)) {
    // Keys reach the search field only while search is active; the pane does not mark other keys
    // handled, so they go on to the shortcuts.
    if (kind_ == PaneKind::List && st.search_active && search_field_) search_typed(event, ctx);
    if (kind_ == PaneKind::Reader && (remote_switch_key(event) || scroll_reader(event))) mark_handled(st, ctx);
    return;
  }

  if (event.kind == ui::EventKind::PointerMove) {
    if (kind_ == PaneKind::List && pressed_row_) {
      const double dx = event.position.x - pressed_row_->x;
      // Once a swipe started it keeps following the pointer, even back within kSwipeStart.
      if (swipe_ || std::abs(dx) > kSwipeStart) {
        swipe_ = Swipe{pressed_row_->id, dx};
        animating_ = true;
        mark_handled(st, ctx);
        return;
      }
    }
    if (search_field_ && search_field_->focused()) search_field_->handle_event(event, ctx);
    // Hover feedback (rows, buttons) follows the pointer.
    const HitTarget* over = target_at(event.position);
    const std::optional<ui::Rect> hovered = over ? std::optional<ui::Rect>(over->rect) : std::nullopt;
    if (hovered != hover_) {
      hover_ = hovered;
      redraw_ = true;
      ctx.request_redraw();
    }
    return;
  }

  if (event.kind == ui::EventKind::PointerLeave) {
    // A press whose release will not come here is forgotten; a swipe snaps back.
    pressed_row_.reset();
    if (swipe_) {
      swipe_.reset();
      animating_ = false;
      redraw_ = true;
      ctx.request_redraw();
    }
    if (hover_) {
      hover_.reset();
      redraw_ = true;
      ctx.request_redraw();
    }
    return;
  }

  if (event.kind == ui::EventKind::PointerRelease) {
    if (kind_ != PaneKind::List) return;
    pressed_row_.reset();
    if (swipe_) {
      const Swipe ended = *swipe_;
      swipe_.reset();
      animating_ = false;
      // E.g. offset −80 archives, +90 deletes, and −40 only snaps back.
      if (ended.offset <= -kSwipeCommit) {
        st.row_action(ctx.document(), ended.id, MessageAction::Archive);
      } else if (ended.offset >= kSwipeCommit) {
        st.row_action(ctx.document(), ended.id, MessageAction::Delete);
      }
      mark_handled(st, ctx);
      return;
    }
    if (search_field_ && search_field_->focused()) search_field_->handle_event(event, ctx);
    return;
  }

  if (event.kind != ui::EventKind::PointerPress || !bounds_.contains(event.position)) return;

  if (event.button == ui::PointerButton::Secondary) {
    // The context menu is for list targets with a message (rows and stars), and not in bulk mode.
    if (kind_ != PaneKind::List || st.bulk_mode) return;
    const HitTarget* target = target_at(event.position);
    if (target == nullptr || target->message() == nullptr) return;
    st.queue(AppRequest::ContextMenu{*target->message(), event.position.x, event.position.y});
    mark_handled(st, ctx);
    return;
  }
  if (event.button != ui::PointerButton::Primary) return;

  // Reader controls placed while drawing are tried before the toolbar targets.
  if (kind_ == PaneKind::Reader && press_reader_extra(event.position, ctx)) {
    mark_handled(st, ctx);
    return;
  }
  const HitTarget* target = target_at(event.position);
  if (target == nullptr) return;
  const HitTarget pressed = *target;  // a copy: the operations below may change what the targets show
  press(pressed, event, ctx);
  mark_handled(st, ctx);
}

// Text selection in the HTML body: a drag from a press selects words, Ctrl+C copies them.
bool MailPane::html_select(const ui::Event& event, ui::EventContext& ctx) {
  if (!html_engine_) return false;
  switch (event.kind) {
    case ui::EventKind::PointerPress:
      if (event.button != ui::PointerButton::Primary || !html_area_ || !html_area_->contains(event.position) ||
          html_engine_->link_at(event.position)) {
        return false;
      }
      html_engine_->clear_selection();
      html_select_from_ = event.position;
      mark_handled(*state_, ctx);
      return true;
    case ui::EventKind::PointerMove:
      if (!html_select_from_) return false;
      html_engine_->select(*html_select_from_, event.position);
      mark_handled(*state_, ctx);
      return true;
    case ui::EventKind::PointerRelease:
    case ui::EventKind::PointerLeave:
      // Ends the drag but answers false, so the release also reaches the rest of handle_event().
      html_select_from_.reset();
      return false;
    case ui::EventKind::KeyPress:
      if (event.key == ui::Key::Character && event.mods.command_or_control() && !event.mods.alt &&
          (event.text == "c" || event.text == "C")) {
        const std::string text = html_engine_->selected_text();
        // With nothing selected the key is left for other handlers.
        if (text.empty()) return false;
        ctx.set_clipboard_text(text);
        mark_handled(*state_, ctx);
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool MailPane::press_html_link(ui::Point p) {
  if (!html_area_ || !html_area_->contains(p) || !html_engine_) return false;
  const std::optional<std::string> href = html_engine_->link_at(p);
  if (!href) return false;
  if (!is_followable_link(*href)) return true;  // a press on any other link does nothing
  if (link_scheme(*href) == "mailto") {
    state_->queue(AppRequest::OpenMailto{*href});  // written here, in our own composer
    return true;
  }
  if (auto opened = ui::link::try_os_open(*href); !opened) {
    // A failed open is reported on the status line.
    state_->queue(AppRequest::Status{"Couldn’t open the link: " + opened.error().message});
  }
  return true;
}

bool MailPane::toggle_remote_images() {
  // Only works while a switch is on screen; flipping it clears the applied policy.
  if (!remote_toggle_area_) return false;
  remote_images_allowed_ = !remote_images_allowed_;
  applied_policy_.reset();
  return true;
}

// The remote-images switch from the keyboard: Tab gives it the focus and takes it away again,
// Space or Enter flips it, Escape leaves it.
bool MailPane::remote_switch_key(const ui::Event& event) {
  if (event.kind != ui::EventKind::KeyPress || !event.mods.plain() || !remote_toggle_area_) return false;
  const MailState& st = *state_;
  // Works only while the reader shows the selected message outside bulk mode and search.
  if (st.bulk_mode || st.search_active || !shown_message_ || st.selected != shown_message_) return false;
  switch (event.key) {
    case ui::Key::Tab:
      // Shift+Tab is not taken while the switch is unfocused, so it is never entered backwards.
      if (event.mods.shift && !remote_switch_focused_) return false;
      remote_switch_focused_ = !remote_switch_focused_;
      redraw_ = true;
      return true;
    case ui::Key::Escape:
      if (!remote_switch_focused_) return false;
      remote_switch_focused_ = false;
      redraw_ = true;
      return true;
    case ui::Key::Space:
    case ui::Key::Enter:
      if (!remote_switch_focused_) return false;
      redraw_ = true;
      return toggle_remote_images();
    default:
      return false;
  }
}

bool MailPane::press_reader_extra(ui::Point p, ui::EventContext& ctx) {
  if (remote_toggle_area_ && remote_toggle_area_->contains(p)) return toggle_remote_images();
  if (press_html_link(p)) return true;
  // Reverse order: the last placed control wins where two overlap.
  for (auto it = reader_targets_.rbegin(); it != reader_targets_.rend(); ++it) {
    if (!it->rect.contains(p)) continue;
    if (const auto* a = std::get_if<AttachmentPayload>(&it->payload)) {
      state_->queue(AppRequest::SaveAttachment{a->message, a->index});
      return true;
    }
    if (it->kind == TargetKind::EarlierMessages) {
      show_earlier_ = true;
      return true;
    }
    if (const MessageId* id = it->message()) {
      state_->open_message(ctx.document(), *id);
      return true;
    }
  }
  return false;
}

bool MailPane::scroll_reader(const ui::Event& event) {
  const MailState& st = *state_;
  if (st.bulk_mode || st.search_active || !shown_message_ || st.selected != shown_message_) return false;
  // A page is the area less 40, but at least half of it; e.g. 600 gives 560, 60 gives 30.
  const double page = std::max(reader_area_.height() - 40, reader_area_.height() * 0.5);
  double target = reader_scroll_;
  if (event.kind == ui::EventKind::Wheel) {
    target -= event.pixels.y;
  } else if (event.kind == ui::EventKind::KeyPress && !event.mods.command_or_control() && !event.mods.alt) {
    switch (event.key) {
      case ui::Key::PageDown: target += page; break;
      case ui::Key::PageUp: target -= page; break;
      case ui::Key::Space: target += event.mods.shift ? -page : page; break;
      case ui::Key::Home: target = 0; break;
      case ui::Key::End: target = reader_overflow_; break;
      default: return false;
    }
  } else {
    return false;
  }
  const double before = reader_scroll_;
  reader_scroll_ = std::clamp(target, 0.0, reader_overflow_);
  if (reader_scroll_ != before) {
    hover_.reset();
    redraw_ = true;
  }
  // Keys that scroll are taken even at either end, so Space types nothing and steps nothing.
  return event.kind != ui::EventKind::Wheel || reader_scroll_ != before;
}

void MailPane::press(const HitTarget& target, const ui::Event& event, ui::EventContext& ctx) {
  MailState& st = *state_;
  qdoc::Document* doc = ctx.document();
  const std::optional<std::uint64_t> account = target.account();
  switch (target.kind) {
    case TargetKind::Compose:
      st.queue(AppRequest::ComposeNew{});
      break;
    case TargetKind::AccountRow:
      // The account payload is present for every account target, so the dereference holds here.
      st.choose_account(static_cast<std::size_t>(*account));
      st.queue(AppRequest::CloseDrawer{});
      break;
    case TargetKind::AccountChevron:
      st.toggle_collapsed(static_cast<std::size_t>(*account));
      break;
    case TargetKind::AccountSettings:
      st.queue(AppRequest::OpenAccountSetup{true, static_cast<std::size_t>(*account)});
      break;
    case TargetKind::AddAccount:
      st.queue(AppRequest::OpenAccountSetup{false, 0});
      break;
    case TargetKind::FolderRow: {
      const auto& folder = std::get<FolderPayload>(target.payload);
      if (folder.role == FolderRole::Custom) {
        const AccountEntry* account = folder.account < st.accounts.size() ? &st.accounts[folder.account] : nullptr;
        // The index is checked against the live list, which may have changed since the targets
        // were built.
        const bool selectable = account && folder.server < account->folders.size() &&
                                account->folders[folder.server].selectable;
        if (!selectable) break;  // \Noselect: shown for its children, not opened
        st.choose_custom_folder(static_cast<std::size_t>(folder.account), folder.custom);
      } else {
        st.choose_folder(static_cast<std::size_t>(folder.account), folder.role);
      }
      st.queue(AppRequest::CloseDrawer{});
      break;
    }
    case TargetKind::MessageRow: {
      const MessageId id = *target.message();
      // Opening a row ends search editing; the query itself stays.
      st.search_active = false;
      if (search_field_) search_field_->blur(ctx);
      if (st.bulk_mode) {
        st.toggle_bulk_mark(id);
        break;
      }
      const MailMessage* message = st.mailbox.find(id);
      if (message != nullptr && message->folder == FolderRole::Drafts) {
        st.queue(AppRequest::EditDraft{id});
      } else {
        st.open_message(doc, id);
      }
      // Recorded after opening, so a drag starting on this row can become a swipe.
      pressed_row_ = PressedRow{id, event.position.x, event.position.y};
      break;
    }
    case TargetKind::Star:
      st.toggle_star(doc, *target.message());
      break;
    case TargetKind::SearchField:
      st.search_active = true;
      if (search_field_) {
        search_field_->focus(ctx);
        // Focus first, then the same press goes to the field so the caret lands where it was
        // clicked.
        search_field_->handle_event(event, ctx);  // places the caret
      }
      break;
    case TargetKind::ClearSearch:
      st.search_query.clear();
      st.search_active = false;
      if (search_field_) {
        search_field_->clear();
        search_field_->blur(ctx);
      }
      break;
    case TargetKind::Refresh:
      st.queue_refresh();
      break;
    case TargetKind::BulkToggle:
      st.toggle_bulk_mode();
      // Entering bulk mode takes the focus off the search field.
      if (st.bulk_mode && search_field_) search_field_->blur(ctx);
      break;
    case TargetKind::SelectAll:
      st.select_all();
      break;
    case TargetKind::BulkAction:
      bulk_action(std::get<BulkCode>(target.payload), ctx);
      break;
    case TargetKind::Reply:
      if (st.selected) st.queue(AppRequest::Reply{*st.selected});
      break;
    case TargetKind::Archive:
      if (st.selected) st.message_action(doc, *st.selected, MessageAction::Archive);
      break;
    case TargetKind::Delete:
      if (st.selected) st.message_action(doc, *st.selected, MessageAction::Delete);
      break;
    case TargetKind::StarToggle:
      if (st.selected) st.message_action(doc, *st.selected, MessageAction::ToggleStar);
      break;
    case TargetKind::MarkUnread:
      if (st.selected) st.set_read(doc, *st.selected, false);
      break;
    case TargetKind::SaveAttachment:
      if (const auto* a = std::get_if<AttachmentPayload>(&target.payload)) {
        st.queue(AppRequest::SaveAttachment{a->message, a->index});
      }
      break;
    case TargetKind::ConversationMessage:
    case TargetKind::EarlierMessages:
      break;  // reader controls placed while drawing: press_reader_extra
  }
}

void MailPane::bulk_action(BulkCode code, ui::EventContext& ctx) {
  MailState& st = *state_;
  if (code == BulkCode::Purge) {
    st.queue(AppRequest::ConfirmPurge{});
    return;
  }
  if (code == BulkCode::MoveTo) {
    // The folder chooser gets the current selection; with none nothing happens.
    if (!st.bulk_selection.empty()) st.queue(AppRequest::ChooseFolder{st.bulk_selection});
    return;
  }
  // The cast relies on the remaining codes sharing their values with BulkAction.
  const auto action = static_cast<BulkAction>(code);
  const std::size_t count = st.bulk_action(ctx.document(), action);
  // The status line changes only when there is a message for this action and count.
  if (std::optional<std::string> text = bulk_result_message(action, count)) st.status = std::move(*text);
}

void MailPane::search_typed(const ui::Event& event, ui::EventContext& ctx) {
  MailState& st = *state_;
  // Escape leaves the field (the query stays), so the keyboard shortcuts work again.
  if (event.is_key_press(ui::Key::Escape)) {
    st.search_active = false;
    search_field_->blur(ctx);
    mark_handled(st, ctx);
    return;
  }
  search_field_->handle_event(event, ctx);
  // The query follows the field's text after every keystroke.
  st.set_search_query(search_field_->text());
  mark_handled(st, ctx);
}

// ---- tooltips and cursor ---------------------------------------------------------------------

namespace {

std::string_view bulk_tooltip(BulkCode code) {
  switch (code) {
    case BulkCode::Archive: return "Archive selected messages (E)";
    case BulkCode::Trash: return "Move selected messages to Trash (Delete)";
    case BulkCode::Purge: return "Delete selected trashed messages permanently (Shift+Delete)";
    case BulkCode::MarkRead: return "Mark selected messages read";
    case BulkCode::MarkUnread: return "Mark selected messages unread";
    case BulkCode::MoveTo: return "Move selected messages to a folder";
  }
  return {};
}

}  // namespace

std::string MailPane::tooltip_at(ui::Point p) const {
  if (kind_ == PaneKind::Reader) {
    // Reader-only controls are checked before the common targets.
    if (remote_toggle_area_ && remote_toggle_area_->contains(p)) return "Load or block remote images";
    if (html_area_ && html_area_->contains(p) && html_engine_) {
      if (std::optional<std::string> href = html_engine_->link_at(p)) return link_label(*href);
    }
    for (const HitTarget& t : reader_targets_) {
      if (!t.rect.contains(p)) continue;
      if (t.kind == TargetKind::ConversationMessage) return "Open message";
      if (t.kind == TargetKind::EarlierMessages) return "Show earlier messages";
      // Any other reader control is an attachment.
      return "Save attachment";
    }
  }
  const HitTarget* target = target_at(p);
  if (target == nullptr) return {};
  const MailState& st = *state_;
  auto starred = [&](const MessageId* id) {
    const MailMessage* m = id ? st.mailbox.find(*id) : nullptr;
    return m != nullptr && m->starred;
  };
  switch (target->kind) {
    case TargetKind::Compose: return "Compose (C)";
    case TargetKind::AccountRow: return "Open account";
    case TargetKind::AccountChevron: return "Expand or collapse account";
    case TargetKind::AccountSettings: return "Account settings";
    case TargetKind::AddAccount: return "Add account";
    case TargetKind::FolderRow: return "Open folder";
    case TargetKind::MessageRow: {
      const MailMessage* m = st.mailbox.find(*target->message());
      return (m != nullptr && m->folder == FolderRole::Drafts) ? "Edit draft" : "Open message";
    }
    case TargetKind::Star: return starred(target->message()) ? "Unstar (S)" : "Star (S)";
    case TargetKind::StarToggle:
      // The toolbar star tooltip follows the selected message's current star state.
      return starred(st.selected ? &*st.selected : nullptr) ? "Unstar (S)" : "Star (S)";
    case TargetKind::SearchField: return "Search mail (/ or Ctrl+F)";
    case TargetKind::ClearSearch: return "Clear search";
    case TargetKind::Refresh: return "Refresh (F5)";
    case TargetKind::BulkToggle:
      return st.bulk_mode ? "Done selecting messages (Esc)" : "Select messages for bulk actions (X)";
    case TargetKind::SelectAll: return "Select all visible messages";
    case TargetKind::BulkAction: return std::string(bulk_tooltip(std::get<BulkCode>(target->payload)));
    case TargetKind::Reply: return "Reply (R)";
    case TargetKind::Archive: return "Archive (E)";
    case TargetKind::Delete: return "Delete (Delete)";
    case TargetKind::MarkUnread: return "Mark unread (U)";
    case TargetKind::SaveAttachment: return "Save attachment";
    case TargetKind::ConversationMessage: return "Open message";
    case TargetKind::EarlierMessages: return "Show earlier messages";
  }
  return {};
}

ui::CursorShape MailPane::cursor_at(ui::Point p) const {
  const HitTarget* target = target_at(p);
  // The search field gets a text cursor; every other target gets the pointer.
  if (target != nullptr && target->kind == TargetKind::SearchField) return ui::CursorShape::Text;
  if (target != nullptr) return ui::CursorShape::Pointer;
  for (const HitTarget& t : reader_targets_) {
    if (t.rect.contains(p)) return ui::CursorShape::Pointer;
  }
  if (remote_toggle_area_ && remote_toggle_area_->contains(p)) return ui::CursorShape::Pointer;
  if (html_area_ && html_area_->contains(p) && html_engine_ && html_engine_->link_at(p)) return ui::CursorShape::Pointer;
  return ui::CursorShape::Default;
}

}  // namespace vemo::mail
