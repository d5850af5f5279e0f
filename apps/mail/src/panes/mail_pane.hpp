// MailPane: the folder sidebar, the message list and the reading pane, one widget type in three
// kinds. A pane owns no mailbox data: it reads MailState and writes back only through MailState's
// operations and the AppRequests it queues there. At every draw and before every input event it
// rebuilds one list of hit targets, so what is drawn is exactly what can be pressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "doc/mail_records.hpp"
#include "htmlview/html_engine.hpp"
#include "ui/text_renderer.hpp"
#include "ui/widget.hpp"
#include "widgets/text_input.hpp"
#include "widgets/web_view.hpp"

namespace vemo::mail {

struct MailState;
struct VisibleEntry;
struct AccountEntry;

// The sidebar row height of a server folder, and how many of an account's server folders the
// sidebar lists (those that do not stand for a role).
inline constexpr double kServerFolderRow = 32;
std::size_t shown_server_folders(const AccountEntry& account);

enum class PaneKind : std::uint8_t { Sidebar = 0, List = 1, Reader = 2 };

// What a hit target is; the numbers are fixed.
enum class TargetKind : std::uint8_t {
  Compose = 0,         // sidebar
  AccountRow = 1,      // sidebar, account index
  AccountChevron = 2,  // sidebar, account index
  AccountSettings = 3, // sidebar, account index
  AddAccount = 4,      // sidebar
  FolderRow = 5,       // sidebar, account index + folder role (or a server folder of the account)
  MessageRow = 6,      // list, message id
  Star = 7,            // list, message id
  SearchField = 8,     // list
  ClearSearch = 9,     // list
  Refresh = 10,        // list
  BulkToggle = 11,     // list
  SelectAll = 12,      // list (bulk bar)
  BulkAction = 13,     // list (bulk bar), bulk action code
  Reply = 14,          // reader toolbar
  Archive = 15,        // reader toolbar
  Delete = 16,         // reader toolbar
  StarToggle = 17,     // reader toolbar ("Star" / "Starred")
  MarkUnread = 18,     // reader toolbar
  // Not pane targets: reader controls placed while drawing (reader_targets): an attachment's save
  // control, another message of the shown conversation, and the row that shows its earlier ones.
  SaveAttachment = 19,
  ConversationMessage = 20,
  EarlierMessages = 21,
};

// Bulk action codes (payload of TargetKind::BulkAction), as MailState's bulk action takes them.
// MoveTo ("Move to…") opens the folder chooser for the marked messages.
enum class BulkCode : std::uint8_t { Archive = 0, Trash = 1, Purge = 2, MarkRead = 3, MarkUnread = 4, MoveTo = 5 };

struct AccountPayload {
  std::uint64_t account = 0;
  bool operator==(const AccountPayload&) const = default;
};
struct FolderPayload {
  std::uint64_t account = 0;
  FolderRole role = FolderRole::Inbox;
  // Role Custom: the row of the account's server folder at this position of AccountEntry::folders,
  // with its custom folder id.
  std::size_t server = 0;
  std::string custom;
  bool operator==(const FolderPayload&) const = default;
};
// Reader targets produced while drawing: an attachment's save control.
struct AttachmentPayload {
  MessageId message;
  std::size_t index = 0;
  bool operator==(const AttachmentPayload&) const = default;
};

using TargetPayload =
    std::variant<std::monostate, AccountPayload, FolderPayload, MessageId, BulkCode, AttachmentPayload>;

struct HitTarget {
  ui::Rect rect;
  TargetKind kind = TargetKind::Compose;
  TargetPayload payload;

  const MessageId* message() const { return std::get_if<MessageId>(&payload); }
  std::optional<std::uint64_t> account() const;
  bool operator==(const HitTarget&) const = default;
};

// The list's row metrics, measured once per draw from four "Ag" samples and the theme's row
// padding P, line gap G and control padding C.
struct RowMetrics {
  double h1 = 0, h2 = 0, h3 = 0, h4 = 0;  // "Ag" at 13.5 w3, 12.5 w2, 11.5 w0, 13.0 w0
  double row_height = 79;
  double second_line_top = 0;
  double third_line_top = 0;
  double star_center = 59.6875;
  double avatar_radius = 17;
  double control_height = 32;  // H
  double header_height = 56;

  // What the pane uses before its first draw.
  static RowMetrics defaults();
  static RowMetrics measure(ui::TextRenderer& text, const ui::Theme& theme, double text_scale);
};

// A message row as laid out on screen (accessibility, tests).
struct VisibleRow {
  MessageId id;
  std::uint64_t count = 1;  // messages the entry stands for
  ui::Rect rect;
};

class MailPane : public ui::Widget {
 public:
  MailPane(PaneKind kind, std::shared_ptr<MailState> state);
  ~MailPane() override;

  PaneKind kind() const { return kind_; }
  ui::Rect bounds() const { return bounds_; }
  // Places the pane without a layout pass (tests, and owners that place panes by hand).
  void set_bounds(ui::Rect bounds) { bounds_ = bounds; }
  double text_scale() const { return text_scale_; }
  void set_text_scale(double scale) { text_scale_ = scale; }

  // The targets as last built (at the last draw or input event), first to last.
  const std::vector<HitTarget>& hit_targets() const { return targets_; }
  // Reader: the attachment save controls placed by the last draw.
  const std::vector<HitTarget>& reader_targets() const { return reader_targets_; }
  // Rebuilds the targets from the current MailState (done at every draw and input event).
  void rebuild_targets();
  // The target under the point: the last one in the list that contains it.
  const HitTarget* target_at(ui::Point p) const;

  // The measured metrics of the last draw, or the defaults before it.
  RowMetrics row_metrics() const { return metrics_ ? *metrics_ : RowMetrics::defaults(); }
  // Left offset of the header content, clear of the shell's sidebar toggle.
  double header_inset() const;
  // The rectangle of the shell's toggle button as the panes see it.
  ui::Rect nav_button() const;

  // List: the rows on screen at the last target build, top to bottom.
  std::vector<VisibleRow> visible_rows() const;
  // List: the row under the last one that says older messages are on their way, while it shows.
  const std::optional<ui::Rect>& older_row() const { return older_row_; }
  // List: the search field (present in the List pane only).
  const ui::TextInput* search_field() const { return search_field_ ? &*search_field_ : nullptr; }
  // List: the empty state's title and text while the visible sequence is empty, else nothing.
  struct EmptyText {
    std::string_view title;
    std::string_view text;
  };
  std::optional<EmptyText> list_empty_state() const;
  // List: the swipe in progress (message, offset), if any.
  std::optional<std::pair<MessageId, double>> swipe() const;
  // Sidebar: the scroll offset of the accounts and folders (0 unless they overflow the pane).
  double sidebar_scroll() const { return sidebar_scroll_; }
  // List: how far the rows are scrolled, in [0, rows height − rows area height]. The wheel over the
  // rows scrolls them; a selection change scrolls just enough to show the selected row whole; a
  // folder or query change goes back to the top.
  double list_scroll() const { return list_scroll_; }
  // Reader: the badge over a previewed message ("Preview · remains unread" / "Preview · read state
  // unchanged"), or nothing when the selected message is not a preview.
  std::optional<std::string_view> preview_badge() const;
  // Reader: whether the open message may load remote images (reset when the message changes).
  bool remote_images_allowed() const { return remote_images_allowed_; }
  // Reader: how far the shown message is scrolled, in [0, reader_overflow()]. The wheel over it,
  // PageUp/PageDown, Space (Shift+Space up) and Home/End scroll it, also while the list has the
  // keyboard; the offset is kept until another message is shown.
  double reader_scroll() const { return reader_scroll_; }
  // Reader: the HTML view's engine and the area it was drawn in at the last draw (absent while the
  // shown message has no rich view on screen).
  const std::shared_ptr<htmlview::HtmlEngine>& html_engine() const { return html_engine_; }
  std::optional<ui::Rect> html_area() const { return html_area_; }
  // Reader: the banner drawn over the shown message's body ("" for none).
  std::string_view html_banner() const { return html_banner_; }
  // Reader: where the banner switches remote images on and off (absent while it is not shown), and
  // the switch itself (false when there is none).
  std::optional<ui::Rect> remote_images_switch() const { return remote_toggle_area_; }
  bool toggle_remote_images();
  // Reader: the switch has the keyboard focus (Tab reaches it; Space or Enter flips it).
  bool remote_images_switch_focused() const { return remote_switch_focused_ && remote_toggle_area_.has_value(); }
  double reader_overflow() const { return reader_overflow_; }

  // Widget operations.
  std::string_view type_name() const override;
  std::string_view widget_id() const override;
  void sync(ui::SyncContext& ctx) override;
  ui::NodeId build_layout(ui::LayoutTree& tree, const ui::LayoutContext& ctx, ui::LayoutRegistry& registry) override;
  void apply_layout(const ui::LayoutTree& tree, ui::NodeId node, ui::Point origin) override;
  bool needs_redraw() const override;
  void clear_redraw() override;
  bool needs_animation_frame() const override;
  void draw(ui::Painter& painter, const ui::DrawContext& ctx) override;
  void handle_event(const ui::Event& event, ui::EventContext& ctx) override;
  bool hit_test(ui::Point p) const override { return bounds_.contains(p); }
  std::string tooltip_at(ui::Point p) const override;
  ui::CursorShape cursor_at(ui::Point p) const override;

 private:
  struct PressedRow {
    MessageId id;
    double x = 0;
    double y = 0;
  };
  struct Swipe {
    MessageId id;
    double offset = 0;
  };

  void build_sidebar_targets();
  void build_list_targets();
  void build_reader_targets();
  double clamped_scale() const;
  void press(const HitTarget& target, const ui::Event& event, ui::EventContext& ctx);
  bool press_reader_extra(ui::Point p, ui::EventContext& ctx);
  void search_typed(const ui::Event& event, ui::EventContext& ctx);
  void bulk_action(BulkCode code, ui::EventContext& ctx);

  void draw_sidebar(ui::Painter& p, const ui::DrawContext& ctx);
  void draw_server_folder_row(ui::Painter& p, const ui::DrawContext& ctx, const FolderPayload& folder, ui::Rect r);
  void draw_list(ui::Painter& p, const ui::DrawContext& ctx);
  void draw_list_header(ui::Painter& p, const ui::DrawContext& ctx);
  void draw_bulk_bar(ui::Painter& p, const ui::DrawContext& ctx);
  void draw_row(ui::Painter& p, const ui::DrawContext& ctx, const VisibleRow& row);
  void draw_list_empty(ui::Painter& p, const ui::DrawContext& ctx, ui::Rect area);
  void draw_reader(ui::Painter& p, const ui::DrawContext& ctx);
  // The HTML body of the shown message at content offset `y`: the rich view, or the safe text
  // version when the engine cannot show it. Returns the height used.
  double draw_html_body(ui::Painter& p, const ui::DrawContext& ctx, const MailMessage& message, ui::Rect area,
                        double left, double width, double origin, double y);
  void load_html(const MailMessage& message);
  bool press_html_link(ui::Point p);
  bool html_select(const ui::Event& event, ui::EventContext& ctx);
  bool scroll_reader(const ui::Event& event);
  void draw_toolbar(ui::Painter& p, const ui::DrawContext& ctx);

  PaneKind kind_;
  std::shared_ptr<MailState> state_;
  ui::Rect bounds_;
  double text_scale_ = 1.0;
  std::optional<ui::TextInput> search_field_;
  // The HTML body view (created on first need), its engine, what the engine last received
  // (message, block-remote flag), and where it was drawn.
  std::optional<ui::WebView> web_view_;
  std::shared_ptr<htmlview::HtmlEngine> html_engine_;
  std::optional<std::pair<MessageId, bool>> applied_policy_;
  std::optional<ui::Rect> html_area_;
  std::optional<ui::Point> html_select_from_;  // a press in the HTML body, while the button is held
  std::string_view html_banner_;
  bool deterministic_ = false;  // the host wants frames that do not depend on the renderer's speed
  std::optional<RowMetrics> metrics_;
  std::vector<HitTarget> targets_;
  std::vector<HitTarget> reader_targets_;
  std::vector<VisibleRow> rows_;
  std::optional<PressedRow> pressed_row_;
  std::optional<Swipe> swipe_;
  bool animating_ = false;
  bool remote_images_allowed_ = false;
  std::optional<ui::Rect> remote_toggle_area_;
  bool remote_switch_focused_ = false;
  bool remote_switch_key(const ui::Event& event);
  std::optional<MessageId> shown_message_;  // reader: the message the last draw showed
  // Reader scrolling: the offset, how far it could go, and the area the message scrolls in.
  double reader_scroll_ = 0;
  double reader_overflow_ = 0;
  ui::Rect reader_area_;
  bool show_earlier_ = false;  // the shown conversation's earlier messages are all listed
  // The plain-text body laid out in runs of lines, measured once per message, width and scale, so
  // that a frame draws only the runs in view.
  struct BodyRun {
    std::string text;
    double top = 0;
    double height = 0;
  };
  struct BodyLayout {
    MessageId id;
    const char* data = nullptr;
    std::size_t size = 0;
    double width = -1;
    double scale = 0;
    std::vector<BodyRun> runs;
    double height = 0;
  };
  BodyLayout body_layout_;
  const BodyLayout& body_layout(ui::TextRenderer& text, const MailMessage& message, const ui::TextStyle& style,
                                double width);
  std::optional<ui::Rect> hover_;
  bool redraw_ = true;
  // Sidebar: how far the accounts and folders below Compose are scrolled when they overflow the pane.
  double sidebar_scroll_ = 0;
  double sidebar_overflow_ = 0;  // how far they could scroll
  double sidebar_scroll_top() const;
  // List scrolling: the offset, how far it could go, where the rows area starts, and what the
  // offset was last adjusted for (the selection, the folder and the trimmed query).
  double list_scroll_ = 0;
  double list_overflow_ = 0;
  double list_top_ = 0;
  std::optional<MessageId> scrolled_selection_;
  FolderRole scrolled_folder_ = FolderRole::Inbox;
  std::string scrolled_query_;
  void follow_list_changes(const std::vector<VisibleEntry>& entries, double row_height, double area_height);
  std::optional<ui::Rect> older_row_;
  bool loading_older() const;
  // The list header's message count, kept per model revision and folder (counting walks the folder).
  struct FolderCount {
    bool valid = false;
    std::uint64_t revision = 0;
    FolderRole folder = FolderRole::Inbox;
    std::string custom;
    std::size_t count = 0;
  };
  FolderCount folder_count_;
  std::size_t folder_count();
};

}  // namespace vemo::mail
