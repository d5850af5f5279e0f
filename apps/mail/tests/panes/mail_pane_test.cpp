// The three panes: geometry and hit targets, input precedence (star over row, swipe thresholds,
// search typing, bulk bar), tooltips and the list's empty states, driven with real ui::Event values.
#include "panes/mail_pane.hpp"
#include "panes/reader_html.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/mail_state.hpp"
#include "htmlview/html_engine.hpp"
#include "htmlview/tests/solid_png.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

using ui::Event;
using ui::Point;
using ui::Rect;

// A host that ignores cursor, title and text-input calls and keeps the clipboard in `copied`, so a
// test can read what a copy command wrote.
class Host : public ui::HostServices, public ui::Clipboard {
 public:
  Clipboard& clipboard() override { return *this; }
  void start_text_input(Rect) override {}
  void stop_text_input() override {}
  void set_cursor(ui::CursorShape) override {}
  void set_window_title(std::string_view) override {}
  std::string text() override { return copied; }
  void set_text(std::string_view text) override { copied = text; }
  std::string copied;
};

MailMessage message(int n, std::int64_t date, FolderRole folder = FolderRole::Inbox, std::string subject = {}) {
  MailMessage m;
  m.message_id = "<m" + std::to_string(n) + "@example.org>";
  m.id = message_id_from_header(*m.message_id);
  m.date = date;
  m.folder = folder;
  m.subject = subject.empty() ? "Subject " + std::to_string(n) : std::move(subject);
  m.sender = {"sender" + std::to_string(n) + "@example.org", "Sender " + std::to_string(n)};
  m.text_body = "Body of message " + std::to_string(n);
  return m;
}

// The account id is derived from the email, so two accounts built from different addresses never
// share an id.
AccountEntry account(std::string email, bool collapsed = false) {
  AccountEntry e;
  e.id = "account-" + email;
  e.config.email = email;
  e.config.display_name = "Owner of " + email;
  e.collapsed = collapsed;
  return e;
}

// The three panes hold one shared MailState, so a press in one pane changes what the others lay
// out. The host and UI context serve every event sent through send().
struct Panes {
  std::shared_ptr<MailState> state = std::make_shared<MailState>();
  Host host;
  ui::UiContext ui;
  MailPane sidebar{PaneKind::Sidebar, state};
  MailPane list{PaneKind::List, state};
  MailPane reader{PaneKind::Reader, state};

  // The wide arrangement of a 1280 × 800 window.
  Panes() {
    sidebar.set_bounds({0, 0, 260, 800});
    list.set_bounds({260, 0, 600, 800});
    reader.set_bounds({600, 0, 1280, 800});
  }
  void fill(int count, FolderRole folder = FolderRole::Inbox) {
    // Dates run 1000 + i, so message i is newer than message i − 1 and lists first in a
    // newest-first listing.
    for (int i = 0; i < count; ++i) state->mailbox.upsert(message(i, 1000 + i, folder));
  }
  bool send(MailPane& pane, const Event& e) {
    // A fresh EventContext is made for each event, so `handled` reports only this event, and that
    // is what the tests assert on.
    ui::EventContext ctx(host, ui, nullptr);
    pane.handle_event(e, ctx);
    return ctx.handled;
  }
  bool press(MailPane& pane, Point p, ui::PointerButton b = ui::PointerButton::Primary) {
    return send(pane, Event::pointer_press(p, b));
  }
  void type(const std::string& text) {
    // Each character goes as a key press followed by its text input, the pair a platform delivers
    // for a keystroke. Both are always sent to the list pane.
    for (char ch : text) {
      const std::string s(1, ch);
      send(list, Event::key_press(ui::Key::Character, {}, false, s));
      send(list, Event::text_input(s));
    }
  }
  // Targets are rebuilt first so the result follows the current state. nth counts only targets of
  // the given kind; for example, FolderRow with nth 12 is the sixth folder of the second account.
  // When nothing matches, the test is marked failed and a default-constructed target is returned
  // so the caller can go on.
  const HitTarget& target(MailPane& pane, TargetKind kind, std::size_t nth = 0) {
    pane.rebuild_targets();
    for (const HitTarget& t : pane.hit_targets()) {
      if (t.kind == kind && nth-- == 0) return t;
    }
    ADD_FAILURE() << "no target of kind " << static_cast<int>(kind);
    static const HitTarget none;
    return none;
  }
  std::vector<AppRequest::Kind> request_kinds() const {
    // The kinds of the queued requests, in the order the panes queued them.
    std::vector<AppRequest::Kind> out;
    for (const AppRequest& r : state->requests) out.push_back(r.kind());
    return out;
  }
};

// Draws a pane onto an image surface (and writes it as a PNG when VEMO_PANES_SHOT_DIR is set); the
// drawing, for tests that look at its pixels.
std::shared_ptr<cairo_surface_t> render(std::initializer_list<MailPane*> panes, const ui::UiContext& ui, Rect window,
                                        const std::string& name) {
  // The surface is as large as the window, so pane bounds given in window coordinates map straight
  // to pixels.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(window.width()),
                                                        static_cast<int>(window.height()));
  cairo_t* cr = cairo_create(surface);
  {
    ui::TextRenderer text;
    text.set_text_scale(ui.text_scale);
    ui::Painter painter(cr, text, 1.0);
    painter.clear(ui.theme.colors.window_bg);
    for (MailPane* pane : panes) pane->draw(painter, ui);
  }
  cairo_destroy(cr);
  // The flush finishes drawing into the surface memory before it is written as a PNG or read by
  // pixel().
  cairo_surface_flush(surface);
  if (const char* dir = std::getenv("VEMO_PANES_SHOT_DIR")) {
    cairo_surface_write_to_png(surface, (std::filesystem::path(dir) / (name + ".png")).c_str());
  }
  // The shared pointer owns the surface and destroys it with cairo_surface_destroy when the last
  // copy goes.
  return std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
}

// A pixel of a drawing as 0xRRGGBB.
std::uint32_t pixel(const std::shared_ptr<cairo_surface_t>& s, double x, double y) {
  // Rows are stride bytes apart. An ARGB32 pixel read as a native 32-bit word holds alpha in its
  // top byte, and masking it off leaves red, green and blue; for opaque pixels these are the plain
  // colour.
  const unsigned char* row = cairo_image_surface_get_data(s.get()) + static_cast<int>(y) * cairo_image_surface_get_stride(s.get());
  return reinterpret_cast<const std::uint32_t*>(row)[static_cast<int>(x)] & 0xFFFFFF;
}

TEST(MailPane, IdentityPerKind) {
  Panes p;
  EXPECT_EQ(p.sidebar.type_name(), "MailSidebar");
  EXPECT_EQ(p.list.type_name(), "MailList");
  EXPECT_EQ(p.reader.type_name(), "MailReader");
  EXPECT_EQ(p.sidebar.widget_id(), "mail_sidebar");
  EXPECT_EQ(p.list.widget_id(), "mail_list");
  EXPECT_EQ(p.reader.widget_id(), "mail_reader");
}

TEST(MailPane, RowMetricsBeforeAndAfterTheFirstDraw) {
  Panes p;
  // Before any draw, the metrics are fixed defaults. After a draw they come from measured text, so
  // only their relations are checked, such as the star centred on the third line and the header 24
  // taller than a control but at least 56.
  const RowMetrics before = p.list.row_metrics();
  EXPECT_EQ(before.row_height, 79);
  EXPECT_EQ(before.star_center, 59.6875);
  EXPECT_EQ(before.control_height, 32);
  EXPECT_EQ(before.header_height, 56);
  render({&p.list}, p.ui, {0, 0, 1280, 800}, "metrics");
  const RowMetrics after = p.list.row_metrics();
  EXPECT_GE(after.row_height, 78);
  EXPECT_DOUBLE_EQ(after.star_center, after.third_line_top + after.h3 / 2);
  EXPECT_DOUBLE_EQ(after.header_height, std::max(after.control_height + 24, 56.0));
}

TEST(MailPane, HeaderInsetsFollowTheArrangement) {
  Panes p;
  // With the sidebar closed, the list's inset reaches to 4 past the navigation button's right edge
  // in pane coordinates: 44 − 260 + 4 = −212.
  EXPECT_EQ(p.sidebar.header_inset(), 52);  // beside the default 36 × 36 button at (12, 12)
  EXPECT_EQ(p.list.header_inset(), 20);     // wide, sidebar open
  p.state->sidebar_open = false;
  p.state->nav_button_rect = {true, Rect{8, 10, 44, 46}};
  EXPECT_EQ(p.list.header_inset(), 44 - 260 + 4);
  EXPECT_EQ(p.reader.header_inset(), 20);
  p.state->compact = true;
  p.state->detail_open = true;
  EXPECT_EQ(p.reader.header_inset(), 118);
}

TEST(MailPane, SidebarTargetsInOrder) {
  Panes p;
  p.state->accounts = {account("ada@example.org"), account("bob@example.org", true)};
  p.sidebar.rebuild_targets();
  const std::vector<HitTarget>& t = p.sidebar.hit_targets();
  // The count is 15: Compose, then the first account's row, chevron and settings button, its 7
  // folders, the collapsed account's row, chevron and settings button with no folders, and Add
  // account.
  ASSERT_EQ(t.size(), 1u + 3 + 7 + 3 + 1);
  EXPECT_EQ(t[0], (HitTarget{{12, 56, 248, 96}, TargetKind::Compose, {}}));
  EXPECT_EQ(t[1], (HitTarget{{8, 110, 252, 154}, TargetKind::AccountRow, AccountPayload{0}}));
  EXPECT_EQ(t[2], (HitTarget{{8, 110, 36, 154}, TargetKind::AccountChevron, AccountPayload{0}}));
  EXPECT_EQ(t[3], (HitTarget{{216, 117, 246, 147}, TargetKind::AccountSettings, AccountPayload{0}}));
  const std::vector<FolderRole> roles = {FolderRole::Inbox,   FolderRole::Starred, FolderRole::Sent, FolderRole::Drafts,
                                         FolderRole::Archive, FolderRole::Junk,    FolderRole::Trash};
  for (std::size_t i = 0; i < roles.size(); ++i) {
    // Folder rows are 36 high from 160, so the seventh (Trash) spans 376–412. The collapsed
    // account then starts at 412 + 16 = 428.
    const double top = 160 + 36.0 * i;
    EXPECT_EQ(t[4 + i], (HitTarget{{14, top, 250, top + 36}, TargetKind::FolderRow, FolderPayload{0, roles[i]}}));
  }
  // The collapsed second account starts 16 below the last folder row and takes 60.
  EXPECT_EQ(t[11].rect, (Rect{8, 428, 252, 472}));
  // Add account starts 16 below the collapsed account's 472 bottom, at 488, and is 38 high.
  EXPECT_EQ(t[14], (HitTarget{{8, 488, 252, 526}, TargetKind::AddAccount, {}}));
  // The chevron and the settings button lie over the row and win.
  EXPECT_EQ(p.sidebar.target_at({20, 120})->kind, TargetKind::AccountChevron);
  EXPECT_EQ(p.sidebar.target_at({36, 120})->kind, TargetKind::AccountRow);  // right edges are outside
  EXPECT_EQ(p.sidebar.target_at({8, 110})->kind, TargetKind::AccountChevron);  // left and top edges inside
  EXPECT_EQ(p.sidebar.target_at({230, 130})->kind, TargetKind::AccountSettings);
  EXPECT_EQ(p.sidebar.target_at({120, 130})->kind, TargetKind::AccountRow);
}

TEST(MailPane, SidebarPressesActivateAndQueue) {
  Panes p;
  p.state->accounts = {account("ada@example.org"), account("bob@example.org")};
  p.fill(3);
  // The point (100, 70) lies in the Compose rect, 12–248 by 56–96.
  EXPECT_TRUE(p.press(p.sidebar, {100, 70}));
  // Folder rows are numbered across accounts: the second account's rows start at 7, and Junk is
  // fifth from zero in the order above, so nth 12 is bob's Junk.
  EXPECT_TRUE(p.press(p.sidebar, p.target(p.sidebar, TargetKind::FolderRow, 7 + 5).rect.center()));  // bob's Junk
  EXPECT_EQ(p.state->active_account, 1u);
  EXPECT_EQ(p.state->current_folder, FolderRole::Junk);
  EXPECT_TRUE(p.press(p.sidebar, p.target(p.sidebar, TargetKind::AccountSettings, 1).rect.center()));
  EXPECT_TRUE(p.press(p.sidebar, p.target(p.sidebar, TargetKind::AddAccount).rect.center()));
  using K = AppRequest::Kind;
  // Queued in order: Compose gives ComposeNew, the folder press gives Engine then CloseDrawer, the
  // settings button gives an editing OpenAccountSetup for account 1, and Add account gives a
  // non-editing one.
  EXPECT_EQ(p.request_kinds(), (std::vector<K>{K::ComposeNew, K::Engine, K::CloseDrawer, K::OpenAccountSetup,
                                               K::OpenAccountSetup}));
  const auto& edit = std::get<AppRequest::OpenAccountSetup>(p.state->requests[3].value);
  EXPECT_TRUE(edit.edit);
  EXPECT_EQ(edit.index, 1u);
  EXPECT_FALSE(std::get<AppRequest::OpenAccountSetup>(p.state->requests[4].value).edit);
  // The chevron collapses: the folder rows of that account go.
  EXPECT_TRUE(p.press(p.sidebar, p.target(p.sidebar, TargetKind::AccountChevron, 0).rect.center()));
  EXPECT_TRUE(p.state->accounts[0].collapsed);
}

TEST(MailPane, SidebarScrollsOnlyWhenItsRowsOverflow) {
  Panes p;
  p.state->accounts = {account("ada@example.org"), account("bob@example.org")};
  const Rect add_at_rest = p.target(p.sidebar, TargetKind::AddAccount).rect;
  // The wheel's last argument is the pixel delta; −144 would scroll down by 144. At 800 high every
  // row fits, so the event is left unhandled.
  EXPECT_FALSE(p.send(p.sidebar, Event::wheel({100, 300}, {0, -3}, {0, -144})));  // 800 high: everything fits
  p.sidebar.set_bounds({0, 0, 260, 500});
  EXPECT_TRUE(p.send(p.sidebar, Event::wheel({100, 300}, {0, -3}, {0, -144})));
  EXPECT_EQ(p.sidebar.sidebar_scroll(), 144);
  // A far larger wheel is clamped so that Add account ends 12 above the pane's bottom, and every
  // target moves up by exactly the scroll.
  EXPECT_TRUE(p.send(p.sidebar, Event::wheel({100, 300}, {0, -30}, {0, -1440})));
  const Rect add = p.target(p.sidebar, TargetKind::AddAccount).rect;
  EXPECT_EQ(add.bottom, 500 - 12);  // scrolled just far enough
  EXPECT_EQ(add.top, add_at_rest.top - p.sidebar.sidebar_scroll());
  // Rows scrolled under the Compose area cannot be pressed there; Compose can.
  ASSERT_NE(p.sidebar.target_at({100, 90}), nullptr);
  EXPECT_EQ(p.sidebar.target_at({100, 90})->kind, TargetKind::Compose);
  EXPECT_EQ(p.sidebar.target_at({100, 100}), nullptr);  // a folder row lies there, under the Compose area
  // Scrolling back past the top clamps to 0.
  EXPECT_TRUE(p.send(p.sidebar, Event::wheel({100, 300}, {0, 30}, {0, 1440})));
  EXPECT_EQ(p.sidebar.sidebar_scroll(), 0);
}

TEST(MailPane, ListTargetsAndOnlyVisibleRows) {
  Panes p;
  p.fill(25);
  p.list.rebuild_targets();
  // The refresh button is 32 square, 16 in from the pane's right edge at 600.
  EXPECT_EQ(p.target(p.list, TargetKind::Refresh).rect, (Rect{552, 12, 584, 44}));
  EXPECT_EQ(p.target(p.list, TargetKind::BulkToggle).rect, (Rect{280, 12, 312, 44}));
  // The search field has its own row under the header, the pane's width less 16 on each side.
  EXPECT_EQ(p.target(p.list, TargetKind::SearchField).rect, (Rect{276, 52, 584, 84}));
  // The editable field sits inside its target, 30 in on the left and 26 short on the right, the
  // width the clear button takes.
  EXPECT_EQ(p.list.search_field()->bounds(), (Rect{306, 52, 558, 84}));
  // Rows of 79 from 96 until one would start at or below 800: nine of them.
  const std::vector<VisibleRow> rows = p.list.visible_rows();
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].rect, (Rect{260, 96, 600, 175}));
  EXPECT_EQ(rows[8].rect.top, 96 + 8 * 79);
  EXPECT_EQ(rows[0].id, p.state->visible_sequence()[0].id);
  const HitTarget& star = p.target(p.list, TargetKind::Star);
  // The star is 24 square, centred 59.6875 below the row's top (the default star_center) and
  // ending 18 before the pane's right edge.
  EXPECT_EQ(star.rect, (Rect{558, 96 + 59.6875 - 12, 582, 96 + 59.6875 + 12}));
  // A clear button only with a query; scale-following toggle.
  p.state->search_query = "x";
  p.list.set_text_scale(1.5);
  // At scale 1.5 the toggle grows to 48 square (32 × 1.5), and its offset grows from 20 and 12 to
  // 30 and 18.
  EXPECT_EQ(p.target(p.list, TargetKind::BulkToggle).rect, (Rect{290, 18, 338, 66}));
  // The grown toggle pushes the search row down instead of overlapping it.
  const Rect grown = p.target(p.list, TargetKind::SearchField).rect;
  EXPECT_GE(grown.top, 66);
  EXPECT_EQ(p.target(p.list, TargetKind::ClearSearch).rect, (Rect{558, grown.top, 584, grown.bottom}));
  EXPECT_GE(p.list.visible_rows().front().rect.top, grown.bottom);
}

TEST(MailPane, ListScrollsByWheelAndFollowsTheSelection) {
  Panes p;
  p.fill(25);
  std::vector<MessageId> ids;
  for (const VisibleEntry& e : p.state->visible_sequence()) ids.push_back(e.id);
  ASSERT_EQ(ids.size(), 25u);
  p.state->selected = ids[0];
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.list_scroll(), 0);

  // The wheel over the header does nothing; over the rows it scrolls, clamped to the rows' height.
  EXPECT_FALSE(p.send(p.list, Event::wheel({400, 30}, {0, -3}, {0, -144})));
  EXPECT_TRUE(p.send(p.list, Event::wheel({400, 300}, {0, -3}, {0, -144})));
  EXPECT_EQ(p.list.list_scroll(), 144);
  std::vector<VisibleRow> rows = p.list.visible_rows();
  ASSERT_FALSE(rows.empty());
  // At scroll 144, row 0 would span −48 to 31, wholly above the list's top, so it is skipped. Row
  // 1 starts at 96 + 79 − 144 = 31, partly under the header.
  EXPECT_EQ(rows[0].id, ids[1]);  // the first row scrolled wholly away is not laid out
  EXPECT_EQ(rows[0].rect.top, 96 + 79 - 144);
  // Targets name the message under the point, and a partly hidden row ends at the list top.
  ASSERT_NE(p.list.target_at({400, 300}), nullptr);
  // At y 300 the list offset is 300 − 96 + 144 = 348, and 348 / 79 = 4, so the point names ids[4].
  EXPECT_EQ(*p.list.target_at({400, 300})->message(), ids[(300 - 96 + 144) / 79]);
  ASSERT_NE(p.list.target_at({400, 97}), nullptr);
  EXPECT_EQ(*p.list.target_at({400, 97})->message(), ids[1]);
  const HitTarget* header = p.list.target_at({400, 90});
  EXPECT_TRUE(header == nullptr || header->message() == nullptr);
  EXPECT_TRUE(p.send(p.list, Event::wheel({400, 300}, {0, -100}, {0, -4800})));
  // The scroll is clamped at the rows' height less the visible height: 25 × 79 − 704 = 1271. This
  // puts the last row's bottom at 800.
  EXPECT_EQ(p.list.list_scroll(), 25 * 79 - (800 - 96));
  EXPECT_EQ(p.list.visible_rows().back().id, ids[24]);
  EXPECT_EQ(p.list.visible_rows().back().rect.bottom, 800);
  EXPECT_FALSE(p.send(p.list, Event::wheel({400, 300}, {0, -1}, {0, -48})));  // already at the end
  EXPECT_TRUE(p.send(p.list, Event::wheel({400, 300}, {0, 100}, {0, 4800})));
  EXPECT_EQ(p.list.list_scroll(), 0);

  // Stepping past the last whole row scrolls just enough to show the selected one; back up, to the top.
  for (int i = 0; i < 10; ++i) p.state->step_selection(1);
  ASSERT_EQ(p.state->selected, ids[10]);
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.list_scroll(), 11 * 79 - (800 - 96));
  EXPECT_EQ(p.list.visible_rows().back().id, ids[10]);
  EXPECT_EQ(p.list.visible_rows().back().rect.bottom, 800);
  // Stepping back to ids[0] needs the first row whole, so the scroll returns to 0.
  for (int i = 0; i < 10; ++i) p.state->step_selection(-1);
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.list_scroll(), 0);

  // A folder or query change starts at the top again.
  p.send(p.list, Event::wheel({400, 300}, {0, -3}, {0, -144}));
  p.state->current_folder = FolderRole::Archive;
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.list_scroll(), 0);
  p.state->current_folder = FolderRole::Inbox;
  p.list.rebuild_targets();
  p.send(p.list, Event::wheel({400, 300}, {0, -3}, {0, -144}));
  EXPECT_EQ(p.list.list_scroll(), 144);
  p.state->search_query = "Subject";
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.list_scroll(), 0);
}

TEST(MailPane, StarTakesPrecedenceOverTheRow) {
  Panes p;
  p.fill(3);
  // The star target names its row's message, whose id the assertions below follow.
  const HitTarget star = p.target(p.list, TargetKind::Star);
  const MessageId id = *star.message();
  // The star press toggles the star only: the message stays unread and nothing becomes selected.
  EXPECT_TRUE(p.press(p.list, star.rect.center()));
  EXPECT_TRUE(p.state->mailbox.find(id)->starred);
  EXPECT_FALSE(p.state->mailbox.find(id)->read);
  EXPECT_FALSE(p.state->selected.has_value());
  // The row itself opens (and marks read).
  EXPECT_TRUE(p.press(p.list, {300, star.rect.center().y}));
  EXPECT_EQ(p.state->selected, id);
  EXPECT_TRUE(p.state->mailbox.find(id)->read);
}

TEST(MailPane, SwipeThresholds) {
  // move is the pointer's sideways travel after the press and release is where it ends. A swipe
  // starts past 6 pixels, and a release at 72 or more to the left archives while 72 or more to the
  // right trashes.
  struct Case {
    double move;
    double release;
    bool swiping;
    std::optional<FolderRole> folder_after;  // nullopt: unchanged (Inbox)
  };
  const std::vector<Case> cases = {
      {6, 6, false, std::nullopt},
      {7, 7, true, std::nullopt},
      {-71, -71, true, std::nullopt},
      {-72, -72, true, FolderRole::Archive},
      {72, 72, true, FolderRole::Trash},
  };
  for (const Case& c : cases) {
    Panes p;
    p.fill(3);
    // The comma operator rebuilds the targets before the rows are read, so the row comes from the
    // current layout.
    const VisibleRow row = (p.list.rebuild_targets(), p.list.visible_rows()[1]);
    const Point start{400, row.rect.top + 10};
    p.press(p.list, start);
    p.send(p.list, Event::pointer_move({start.x + c.move, start.y}));
    EXPECT_EQ(p.list.swipe().has_value(), c.swiping) << c.move;
    // An animation frame is asked for exactly while a swipe is in progress.
    EXPECT_EQ(p.list.needs_animation_frame(), c.swiping) << c.move;
    p.send(p.list, Event::pointer_release({start.x + c.release, start.y}));
    EXPECT_FALSE(p.list.swipe().has_value());
    EXPECT_EQ(p.state->mailbox.find(row.id)->folder, c.folder_after.value_or(FolderRole::Inbox)) << c.move;
  }
  // Leaving the window mid-swipe snaps back and forgets the press.
  Panes p;
  p.fill(2);
  const VisibleRow row = (p.list.rebuild_targets(), p.list.visible_rows()[0]);
  p.press(p.list, {400, row.rect.top + 10});
  p.send(p.list, Event::pointer_move({300, row.rect.top + 10}));
  // Leaving the window drops the swipe and the press, so the later move starts no swipe and the
  // release moves nothing.
  p.send(p.list, Event{ui::EventKind::PointerLeave});
  EXPECT_FALSE(p.list.swipe().has_value());
  p.send(p.list, Event::pointer_move({290, row.rect.top + 10}));
  EXPECT_FALSE(p.list.swipe().has_value());
  p.send(p.list, Event::pointer_release({290, row.rect.top + 10}));
  EXPECT_EQ(p.state->mailbox.find(row.id)->folder, FolderRole::Inbox);
}

// A row of the conversation list stands for its conversation: a swipe archives or deletes every
// message of it in the listing, as the bulk bar does for a marked conversation. A search match
// stands for itself.
TEST(MailPane, ASwipeActsOnTheRowsWholeConversation) {
  struct Case {
    const char* name;
    FolderRole folder;
    const char* query;
    double release;
    std::optional<FolderRole> after;  // nullopt: removed for good
    // When a query is set, the row stands for its single match, so one message changes rather than
    // three.
    std::size_t acted_on;             // how many of the three messages changed
  };
  const std::vector<Case> cases = {
      {"archive from the Inbox", FolderRole::Inbox, "", -72, FolderRole::Archive, 3},
      {"delete from the Inbox", FolderRole::Inbox, "", 72, FolderRole::Trash, 3},
      {"delete in Trash", FolderRole::Trash, "", 72, std::nullopt, 3},
      {"archive a search match", FolderRole::Inbox, "Subject 2", -72, FolderRole::Archive, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panes p;
    // One conversation of three (m0, a reply m1, its reply m2) and a message of its own.
    std::vector<MessageId> thread;
    for (int i = 0; i < 3; ++i) {
      MailMessage m = message(i, 1000 + i, c.folder);
      // Each reply points at the previous message's header, which threads m0, m1 and m2 into one
      // conversation.
      if (i > 0) m.in_reply_to = "<m" + std::to_string(i - 1) + "@example.org>";
      thread.push_back(m.id);
      p.state->mailbox.upsert(std::move(m));
    }
    // Message 9 is dated 900, older than the conversation's newest (1002), so the conversation's
    // row lists first.
    p.state->mailbox.upsert(message(9, 900, c.folder));
    p.state->current_folder = c.folder;
    p.state->search_query = c.query;
    p.list.rebuild_targets();
    const VisibleRow row = p.list.visible_rows()[0];
    // The conversation's row is keyed by its newest message, m2.
    ASSERT_EQ(row.id, thread.back());
    const Point start{400, row.rect.top + 10};
    p.press(p.list, start);
    p.send(p.list, Event::pointer_move({start.x + c.release, start.y}));
    p.send(p.list, Event::pointer_release({start.x + c.release, start.y}));
    std::size_t acted_on = 0;
    for (const MessageId& id : thread) {
      const MailMessage* m = p.state->mailbox.find(id);
      // A missing message counts as acted on only when the case expects deletion for good. A
      // present one counts when it has left its folder, and then it must be in the expected
      // folder.
      if (m == nullptr ? !c.after : m->folder != c.folder) {
        ++acted_on;
        if (m) { EXPECT_EQ(m->folder, *c.after); }
      }
    }
    EXPECT_EQ(acted_on, c.acted_on);
    // message(9, 0) has the same id as the message stored with date 900.
    EXPECT_EQ(p.state->mailbox.find(message(9, 0).id)->folder, c.folder);  // the other row stays
  }
}

TEST(MailPane, SecondaryPressOpensTheContextMenuOutsideBulkMode) {
  Panes p;
  p.fill(2);
  const VisibleRow row = (p.list.rebuild_targets(), p.list.visible_rows()[0]);
  // The context-menu request carries the row's message and the press point in window coordinates.
  EXPECT_TRUE(p.press(p.list, {320, row.rect.top + 5}, ui::PointerButton::Secondary));
  ASSERT_EQ(p.state->requests.size(), 1u);
  const auto& menu = std::get<AppRequest::ContextMenu>(p.state->requests[0].value);
  EXPECT_EQ(menu.id, row.id);
  EXPECT_EQ(menu.x, 320);
  EXPECT_EQ(menu.y, row.rect.top + 5);
  p.state->requests.clear();
  p.state->set_bulk_mode(true);
  // In bulk mode the secondary press is left unhandled and queues nothing.
  EXPECT_FALSE(p.press(p.list, {320, p.list.visible_rows()[0].rect.top + 5}, ui::PointerButton::Secondary));
  EXPECT_TRUE(p.state->requests.empty());
}

TEST(MailPane, ReaderToolbarWidthsAndShift) {
  struct Case {
    double width;
    bool compact;
    double scale;
    std::vector<double> widths;
    double top;
  };
  const std::vector<double> narrow(5, 38);
  // The narrow and wide layouts switch between widths 479 and 480 of the reader. Compact mode
  // keeps the narrow one, and text scale 1.3 moves the toolbar down from 12 to 68.
  const std::vector<double> wide = {74, 88, 74, 84, 104};  // the star button has room for "Starred"
  const std::vector<Case> cases = {
      {479, false, 1.0, narrow, 12},
      {480, false, 1.0, wide, 12},
      {700, true, 1.0, narrow, 12},
      {700, false, 1.25, wide, 12},
      {700, false, 1.3, wide, 68},
  };
  for (const Case& c : cases) {
    Panes p;
    p.fill(2);
    p.state->selected = p.state->visible_sequence()[0].id;
    p.state->compact = c.compact;
    p.reader.set_bounds({600, 0, 600 + c.width, 800});
    p.reader.set_text_scale(c.scale);
    p.reader.rebuild_targets();
    const std::vector<HitTarget>& t = p.reader.hit_targets();
    ASSERT_EQ(t.size(), 5u);
    // Buttons start 20 inside the pane's left edge at 600, with 8 between them. Their five kinds
    // are consecutive in TargetKind from 14.
    double x = 620;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(t[i].kind, static_cast<TargetKind>(14 + i));
      EXPECT_EQ(t[i].rect, (Rect{x, c.top, x + c.widths[i], c.top + 32})) << c.width << " " << i;
      x += c.widths[i] + 8;
    }
  }
}

TEST(MailPane, ReaderButtonsActOnTheSelectedMessage) {
  Panes p;
  p.fill(2);
  const MessageId id = p.state->visible_sequence()[0].id;
  p.state->selected = id;
  EXPECT_TRUE(p.press(p.reader, p.target(p.reader, TargetKind::StarToggle).rect.center()));
  EXPECT_TRUE(p.state->mailbox.find(id)->starred);
  EXPECT_TRUE(p.press(p.reader, p.target(p.reader, TargetKind::Reply).rect.center()));
  EXPECT_EQ(std::get<AppRequest::Reply>(p.state->requests.back().value).id, id);
  EXPECT_TRUE(p.press(p.reader, p.target(p.reader, TargetKind::Archive).rect.center()));
  EXPECT_EQ(p.state->mailbox.find(id)->folder, FolderRole::Archive);
  // No message selected (or bulk mode): no toolbar.
  p.state->selected.reset();
  p.reader.rebuild_targets();
  EXPECT_TRUE(p.reader.hit_targets().empty());
}

TEST(MailPane, PreviewBadgeUntilTheMessageIsOpened) {
  Panes p;
  p.fill(2);
  const MessageId id = p.state->visible_sequence()[0].id;
  EXPECT_FALSE(p.reader.preview_badge().has_value());
  // preview_message shows the message without marking it read. The badge then reports the read
  // state the preview left alone, and opening the message removes the badge.
  ASSERT_TRUE(p.state->preview_message(id));
  EXPECT_EQ(p.reader.preview_badge(), "Preview · remains unread");
  p.state->mailbox.set_read(id, true);
  EXPECT_EQ(p.reader.preview_badge(), "Preview · read state unchanged");
  ASSERT_TRUE(p.state->open_message(nullptr, id));
  EXPECT_FALSE(p.reader.preview_badge().has_value());
}

TEST(MailPane, TypingInSearchSelectsTheFirstMatchOrNothing) {
  Panes p;
  p.fill(5);
  p.state->mailbox.upsert(message(50, 2000, FolderRole::Archive, "Quarterly spatial review"));
  // The list does not take a character key while the search field is unfocused.
  EXPECT_FALSE(p.send(p.list, Event::key_press(ui::Key::Character, {}, false, "q")));  // not focused: not ours
  EXPECT_TRUE(p.press(p.list, p.target(p.list, TargetKind::SearchField).rect.center()));
  EXPECT_TRUE(p.state->search_active);
  p.type("spatial");
  EXPECT_EQ(p.state->search_query, "spatial");
  // The match is message 50, which is in Archive while the list shows the Inbox, so search reaches
  // beyond the current folder.
  EXPECT_EQ(p.state->selected, message(50, 0).id);
  // "spatialzz" matches nothing, so the selection is cleared and the list shows its no-match empty
  // state.
  p.type("zz");
  EXPECT_FALSE(p.state->selected.has_value());
  ASSERT_TRUE(p.list.list_empty_state().has_value());
  EXPECT_EQ(p.list.list_empty_state()->title, "No matching messages");
  // Clearing empties query and field and ends editing.
  EXPECT_TRUE(p.press(p.list, p.target(p.list, TargetKind::ClearSearch).rect.center()));
  EXPECT_EQ(p.state->search_query, "");
  EXPECT_EQ(p.list.search_field()->text(), "");
  EXPECT_FALSE(p.state->search_active);
}

TEST(MailPane, FocusSearchIsTakenByTheNextDraw) {
  Panes p;
  p.fill(1);
  // focus_search is a request consumed by the list's next draw, which focuses the field and turns
  // search on.
  p.state->focus_search = true;
  render({&p.list}, p.ui, {0, 0, 1280, 800}, "focus");
  EXPECT_FALSE(p.state->focus_search);
  EXPECT_TRUE(p.state->search_active);
  EXPECT_TRUE(p.list.search_field()->focused());
  // Escape leaves the field and keeps the query.
  p.type("s");
  EXPECT_TRUE(p.send(p.list, Event::key_press(ui::Key::Escape)));
  EXPECT_FALSE(p.state->search_active);
  EXPECT_EQ(p.state->search_query, "s");
}

TEST(MailPane, BulkBarOffersPermanentDeletionOnlyForAnAllTrashSelection) {
  Panes p;
  p.state->mailbox.upsert(message(1, 100, FolderRole::Trash));
  p.state->mailbox.upsert(message(2, 101, FolderRole::Trash));
  p.state->mailbox.upsert(message(3, 102, FolderRole::Archive));
  p.state->current_folder = FolderRole::Trash;
  p.state->set_bulk_mode(true);
  // The fifth bulk button is Trash until every marked message is in Trash, and then it is Purge.
  // An empty selection, or one that includes message 3 from Archive, gives Trash.
  auto last_button = [&] { return std::get<BulkCode>(p.target(p.list, TargetKind::BulkAction, 4).payload); };
  EXPECT_EQ(last_button(), BulkCode::Trash);  // empty selection
  EXPECT_EQ(std::get<BulkCode>(p.target(p.list, TargetKind::BulkAction, 3).payload), BulkCode::MoveTo);
  p.state->toggle_bulk_mark(message(1, 0).id);
  EXPECT_EQ(last_button(), BulkCode::Purge);
  p.state->toggle_bulk_mark(message(3, 0).id);
  EXPECT_EQ(last_button(), BulkCode::Trash);
  // Unmarking message 3 leaves only message 1, from Trash, marked, so the fifth button is Purge
  // again.
  p.state->toggle_bulk_mark(message(3, 0).id);
  // Purge asks for confirmation; the rows start below the 140-high bar.
  EXPECT_TRUE(p.press(p.list, p.target(p.list, TargetKind::BulkAction, 4).rect.center()));
  EXPECT_EQ(p.request_kinds(), (std::vector<AppRequest::Kind>{AppRequest::Kind::ConfirmPurge}));
  EXPECT_EQ(p.list.visible_rows()[0].rect.top, 56 + 140);
  // Archive from the bar reports the action and the count.
  p.state->current_folder = FolderRole::Inbox;
  // The marks are now messages 1, 2 and 3, so archiving reports 3.
  p.state->toggle_bulk_mark(message(2, 0).id);
  p.state->toggle_bulk_mark(message(3, 0).id);
  EXPECT_TRUE(p.press(p.list, p.target(p.list, TargetKind::BulkAction, 0).rect.center()));
  EXPECT_EQ(p.state->status, "Archived 3 messages");
  // A row press in bulk mode toggles its mark instead of opening.
  p.state->current_folder = FolderRole::Archive;
  const VisibleRow row = (p.list.rebuild_targets(), p.list.visible_rows()[0]);
  EXPECT_TRUE(p.press(p.list, {300, row.rect.top + 4}));
  EXPECT_TRUE(p.state->is_bulk_marked(row.id));
}

TEST(MailPane, Tooltips) {
  Panes p;
  p.state->accounts = {account("ada@example.org")};
  p.fill(2);
  p.state->mailbox.upsert(message(9, 50, FolderRole::Drafts));
  const HitTarget star = p.target(p.list, TargetKind::Star);
  struct Case {
    MailPane& pane;
    Point at;
    std::string expected;
  };
  p.sidebar.rebuild_targets();
  // The targets are read before the loop, so each case's point comes from the current layout.
  const std::vector<Case> cases = {
      {p.sidebar, {100, 70}, "Compose (C)"},
      {p.sidebar, p.target(p.sidebar, TargetKind::FolderRow).rect.center(), "Open folder"},
      {p.list, star.rect.center(), "Star (S)"},
      {p.list, {300, star.rect.center().y}, "Open message"},
      {p.list, p.target(p.list, TargetKind::Refresh).rect.center(), "Refresh (F5)"},
      {p.list, p.target(p.list, TargetKind::BulkToggle).rect.center(), "Select messages for bulk actions (X)"},
      {p.list, p.target(p.list, TargetKind::SearchField).rect.center(), "Search mail (/ or Ctrl+F)"},
      {p.list, {300, 600}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pane.tooltip_at(c.at), c.expected) << c.expected;
  p.state->toggle_bulk_mode();
  p.list.rebuild_targets();
  EXPECT_EQ(p.list.tooltip_at(p.target(p.list, TargetKind::BulkToggle).rect.center()), "Done selecting messages (Esc)");
  p.state->toggle_bulk_mode();
  p.list.rebuild_targets();
  // The star is toggled on the mailbox directly; the tooltip reads the new state without
  // rebuilding the targets.
  p.state->mailbox.toggle_star(*star.message());
  EXPECT_EQ(p.list.tooltip_at(star.rect.center()), "Unstar (S)");
  p.state->current_folder = FolderRole::Drafts;
  // Message 9 is in Drafts, so its row offers editing rather than opening.
  EXPECT_EQ(p.list.tooltip_at({300, p.target(p.list, TargetKind::MessageRow).rect.center().y}), "Edit draft");
}

TEST(MailPane, EmptyStateTitlesPerCondition) {
  Panes p;
  auto title = [&] {
    const auto e = p.list.list_empty_state();
    return e ? std::string(e->title) : std::string("(rows)");
  };
  // Titles in order: no accounts, then an account with an empty mailbox, then messages that are
  // not in the shown folder. A query of spaces alone counts as no query.
  EXPECT_EQ(title(), "Connect your email");
  p.state->accounts = {account("ada@example.org")};
  EXPECT_EQ(title(), "Your inbox is ready");
  p.fill(2, FolderRole::Archive);
  EXPECT_EQ(title(), "No messages in this folder");
  p.state->search_query = "   ";
  EXPECT_EQ(title(), "No messages in this folder");
  p.state->search_query = "no such text";
  EXPECT_EQ(title(), "No matching messages");
  p.state->search_query.clear();
  p.state->current_folder = FolderRole::Archive;
  EXPECT_EQ(title(), "(rows)");
}

// A message longer than the reader scrolls: the wheel, PageDown/PageUp, Space and Shift+Space,
// Home and End move it within [0, overflow]; the offset stays while the message is shown and starts
// at the top for another one; the attachment below the text comes into reach at the end.
TEST(MailPane, ReaderScrollsALongMessageToItsEnd) {
  Panes p;
  MailMessage longer = message(1, 1000);
  longer.text_body.clear();
  // 5000 lines make the body far taller than the reader. The attachment after the text is laid out
  // only once scrolled into view.
  for (int i = 0; i < 5000; ++i) longer.text_body += "Line " + std::to_string(i) + " of a long message\n";
  longer.attachments.push_back({"end.pdf", "application/pdf", {1, 2, 3}, std::nullopt, 3, true});
  p.state->mailbox.upsert(longer);
  p.state->mailbox.upsert(message(2, 900));
  p.state->selected = longer.id;
  const Rect window{0, 0, 1280, 800};
  render({&p.reader}, p.ui, window, "reader-top");
  const double overflow = p.reader.reader_overflow();
  // reader_overflow is known after the first draw, which measures the text.
  ASSERT_GT(overflow, 5000 * 10.0);
  EXPECT_TRUE(p.reader.reader_targets().empty());  // the attachment is below the area

  ui::Modifiers shift;
  shift.shift = true;
  struct Step {
    Event event;
    // std::signbit is true for −0.0, so those rows expect the scroll at the overflow, the very
    // end.
    double expected;  // negative: -(distance from the end)
    bool handled;
  };
  // A page is the area under the toolbar (800 − 12 − 32 − 8) less 40: 708.
  const double page = 800 - 12 - 32 - 8 - 40;  // the area under the toolbar, less 40
  const Step steps[] = {
      {Event::wheel({900, 400}, {0, -3}, {0, -144}), 144, true},
      {Event::key_press(ui::Key::PageDown), 144 + page, true},
      {Event::key_press(ui::Key::Space), 144 + 2 * page, true},
      {Event::key_press(ui::Key::Space, shift), 144 + page, true},
      {Event::key_press(ui::Key::PageUp), 144, true},
      {Event::key_press(ui::Key::Home), 0, true},
      {Event::wheel({900, 400}, {0, 3}, {0, 144}), 0, false},  // nothing above the top
      {Event::key_press(ui::Key::PageUp), 0, true},             // keys are taken even at an end
      {Event::key_press(ui::Key::End), -0.0, true},
      {Event::wheel({900, 400}, {0, -3}, {0, -144}), -0.0, false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(p.send(p.reader, step.event), step.handled);
    EXPECT_DOUBLE_EQ(p.reader.reader_scroll(), std::signbit(step.expected) ? overflow : step.expected);
  }
  // A draw at the end lays out the attachment, which then becomes the reader's one target.
  render({&p.reader}, p.ui, window, "reader-end");
  ASSERT_EQ(p.reader.reader_targets().size(), 1u);
  EXPECT_EQ(p.reader.reader_targets()[0].payload, TargetPayload(AttachmentPayload{longer.id, 0}));

  // Kept while the same message is shown, from the top for another; not while searching.
  render({&p.reader}, p.ui, window, "reader-end");
  EXPECT_DOUBLE_EQ(p.reader.reader_scroll(), overflow);
  // While search is active the reader leaves keys alone.
  p.state->search_active = true;
  EXPECT_FALSE(p.send(p.reader, Event::key_press(ui::Key::Home)));
  p.state->search_active = false;
  p.state->selected = message(2, 900).id;
  render({&p.reader}, p.ui, window, "reader-other");
  EXPECT_EQ(p.reader.reader_scroll(), 0);
  // The second message is short, so PageDown cannot move it from 0.
  EXPECT_FALSE(p.send(p.reader, Event::key_press(ui::Key::PageDown)) && p.reader.reader_scroll() > 0);
}

// The remote-images switch flips the policy of the shown HTML message and its banner, and every
// showing of a message starts blocked.
TEST(MailPane, TheRemoteImagesSwitchReloadsTheMessageAndIsForgottenWithIt) {
  Panes p;
  MailMessage html = message(1, 1000);
  html.html_body = "<p>Hello <img src=\"https://example.org/pixel.png\"></p>";
  p.state->mailbox.upsert(html);
  p.state->mailbox.upsert(message(2, 900));
  p.state->selected = html.id;
  const Rect window{0, 0, 1280, 800};
  // The loop walks down the reader's middle until the tooltip shows the switch, then presses
  // there. It returns the press's handled flag.
  const auto toggle = [&] {
    for (double y = 0; y < 400; y += 2) {
      if (p.reader.tooltip_at({640, y}) == "Load or block remote images") return p.press(p.reader, {640, y});
    }
    ADD_FAILURE() << "no switch";
    return false;
  };
  render({&p.reader}, p.ui, window, "html-blocked");
  ASSERT_NE(p.reader.html_engine(), nullptr);
  EXPECT_EQ(p.reader.html_banner(), kBannerBlocked);

  // Each press flips the banner: first to loaded, then back to blocked.
  const char* expected[] = {"Remote images loaded", "Remote content blocked · Load images"};
  for (const char* banner : expected) {
    EXPECT_TRUE(toggle());
    render({&p.reader}, p.ui, window, "html-toggled");
    EXPECT_EQ(p.reader.html_banner(), banner);
  }

  EXPECT_TRUE(toggle());
  render({&p.reader}, p.ui, window, "html-allowed");
  EXPECT_TRUE(p.reader.remote_images_allowed());
  // Showing another message and returning starts the HTML one blocked again, even though it was
  // allowed before.
  p.state->selected = message(2, 900).id;
  render({&p.reader}, p.ui, window, "html-other");
  EXPECT_EQ(p.reader.html_banner(), "");  // a plain-text message has no banner
  p.state->selected = html.id;
  render({&p.reader}, p.ui, window, "html-again");
  EXPECT_FALSE(p.reader.remote_images_allowed());
  EXPECT_EQ(p.reader.html_banner(), kBannerBlocked);
}

// The reader showing an HTML message in its rich view, drawn once the renderer has it all.
bool show_html(Panes& p, const std::string& body) {
  // The first draw hands the body to the HTML engine. After waiting up to 20 seconds for it to
  // finish, a second draw lays out the rich view, whose area tells whether it shows.
  MailMessage html = message(1, 1000);
  html.html_body = body;
  p.state->mailbox.upsert(html);
  p.state->selected = html.id;
  const Rect window{0, 0, 1280, 800};
  render({&p.reader}, p.ui, window, "html");
  if (!p.reader.html_engine() || !p.reader.html_engine()->wait_complete(std::chrono::seconds(20))) return false;
  render({&p.reader}, p.ui, window, "html");
  return p.reader.html_area().has_value();
}

// Pictures a message carries itself show in the rich view, however its cid: addresses are written.
TEST(MailPane, TheMessagesOwnPicturesShowInTheRichView) {
  Panes p;
  MailMessage html = message(1, 1000);
  // The first address has an upper-case scheme and percent-encoded angle brackets, and the second
  // differs in case from its part's Content-ID. Both still resolve.
  html.html_body = "<img src='CID:%3Clogo@example.test%3E' width='40' height='40'>"
                   "<img src='cid:Chart@Example.test' width='40' height='40'>";
  const auto part = [](const char* id, double r, double g, double b) {
    const std::string png = htmlview::testing::solid_png(4, 4, r, g, b);
    AttachmentMeta a;
    a.filename = "picture.png";
    a.mime = "image/png";
    a.content.assign(png.begin(), png.end());
    a.size = png.size();
    a.has_content = true;
    a.content_id = id;
    return a;
  };
  html.inline_parts = {part("logo@example.test", 1, 0, 0)};
  // One picture is an inline part and one an attachment; both are found by Content-ID.
  html.attachments = {part("chart@example.test", 0, 0, 1)};  // named by Content-ID, kept as an attachment
  p.state->mailbox.upsert(html);
  p.state->selected = html.id;
  const Rect window{0, 0, 1280, 800};
  render({&p.reader}, p.ui, window, "html-cid");
  ASSERT_NE(p.reader.html_engine(), nullptr);
  ASSERT_TRUE(p.reader.html_engine()->wait_complete(std::chrono::seconds(20)));
  const auto shot = render({&p.reader}, p.ui, window, "html-cid");
  ASSERT_TRUE(p.reader.html_area().has_value());
  const Rect area = *p.reader.html_area();
  // The page's padding (16 on html and body) before the pictures.
  EXPECT_EQ(pixel(shot, area.left + 52, area.top + 52), 0xFF0000u);
  EXPECT_EQ(pixel(shot, area.left + 92, area.top + 52), 0x0000FFu);
}

// A fixed-width message wider than the reader scrolls sideways under a horizontal wheel, and the
// reader does not scroll down for it.
TEST(MailPane, AWideHtmlMessageScrollsSideways) {
  Panes p;
  ASSERT_TRUE(show_html(p, "<div style='width:2400px;height:300px;background:#ff0000'>"
                           "<div style='margin-left:1200px;width:1200px;height:300px;background:#0000ff'></div></div>"));
  ASSERT_GT(p.reader.html_engine()->horizontal_overflow(), 0);
  const Rect area = *p.reader.html_area();
  const Rect window{0, 0, 1280, 800};
  const double y = area.top + 100;
  // Before the sideways scroll the reader's right edge shows the red outer block.
  EXPECT_EQ(pixel(render({&p.reader}, p.ui, window, "wide"), area.right - 4, y), 0xFF0000u);
  // A horizontal wheel of 4000 pixels brings the blue inner block, which starts 1200 in, to that
  // edge. The vertical scroll stays 0.
  EXPECT_TRUE(p.send(p.reader, Event::wheel({area.left + 50, y}, {20, 0}, {4000, 0})));
  EXPECT_EQ(p.reader.reader_scroll(), 0);
  EXPECT_EQ(pixel(render({&p.reader}, p.ui, window, "wide-scrolled"), area.right - 4, y), 0x0000FFu);
}

// A mail link in an HTML message is written in our own composer: the press asks the application.
TEST(MailPane, AMailLinkInAnHtmlMessageAsksForTheComposer) {
  Panes p;
  ASSERT_TRUE(show_html(p, "<p style='font-size:30px'><a href='mailto:ada@example.org?subject=Hi'>Write to Ada</a></p>"));
  std::optional<Point> on_link;
  // The loop searches down the column at x 680 for a point whose tooltip names the link's address.
  for (double y = 0; y < 600 && !on_link; y += 4) {
    if (p.reader.tooltip_at({680, y}).find("ada@example.org") != std::string::npos) on_link = Point{680, y};
  }
  ASSERT_TRUE(on_link);
  EXPECT_TRUE(p.press(p.reader, *on_link));
  // The press queues exactly one OpenMailto carrying the whole link.
  ASSERT_EQ(p.request_kinds(), (std::vector<AppRequest::Kind>{AppRequest::Kind::OpenMailto}));
  EXPECT_EQ(std::get<AppRequest::OpenMailto>(p.state->requests.back().value).link, "mailto:ada@example.org?subject=Hi");
}

// A drag over an HTML message selects its words; Ctrl+C copies them.
TEST(MailPane, DraggingOverAnHtmlMessageSelectsTextThatCtrlCCopies) {
  Panes p;
  ASSERT_TRUE(show_html(p, "<p style='font-size:30px;line-height:50px;margin:0'>Alpha<br>beta</p>"));
  const Rect area = *p.reader.html_area();
  // Lines are 50 high. The 32 of padding puts the first line's middle near 60 and the second's
  // near 110.
  const double line = area.top + 60, next_line = area.top + 110;  // of 50 each, below the padding
  EXPECT_TRUE(p.press(p.reader, {area.left + 60, line}));
  p.send(p.reader, Event::pointer_move({area.left + 60, next_line}));
  p.send(p.reader, Event::pointer_release({area.left + 60, next_line}));
  EXPECT_TRUE(p.send(p.reader, Event::key_press(ui::Key::Character, {.control = true}, false, "c")));
  // The two lines of the selection are joined with a newline.
  EXPECT_EQ(p.host.copied, "Alpha\nbeta");
  // A new press without a drag clears the selection, so Ctrl+C is left unhandled.
  EXPECT_TRUE(p.press(p.reader, {area.left + 60, line}));  // a press without a drag selects nothing
  EXPECT_FALSE(p.send(p.reader, Event::key_press(ui::Key::Character, {.control = true}, false, "c")));
}

TEST(MailPane, DrawsEveryPaneInEveryState) {
  Panes p;
  p.state->accounts = {account("ada@example.org"), account("bob@example.org", true)};
  p.fill(30);
  MailMessage thread_start = message(100, 900, FolderRole::Inbox, "Launch plan");
  MailMessage reply = message(101, 950, FolderRole::Inbox, "Re: Launch plan");
  reply.in_reply_to = thread_start.message_id;
  reply.attachments.push_back({"plan.pdf", "application/pdf", {1, 2, 3}, std::nullopt, 48213, true});
  p.state->mailbox.upsert(thread_start);
  p.state->mailbox.upsert(reply);
  p.state->now_minutes = 1030;
  p.state->selected = reply.id;
  p.state->preview = reply.id;
  const Rect window{0, 0, 1280, 800};
  render({&p.sidebar, &p.list, &p.reader}, p.ui, window, "wide");
  // The conversation's other message opens from its row; the attachment is the reply's own.
  ASSERT_EQ(p.reader.reader_targets().size(), 2u);
  EXPECT_EQ(p.reader.reader_targets()[0].kind, TargetKind::ConversationMessage);
  EXPECT_EQ(*p.reader.reader_targets()[0].message(), thread_start.id);
  EXPECT_EQ(p.reader.reader_targets()[1].payload, TargetPayload(AttachmentPayload{reply.id, 0}));
  p.state->set_bulk_mode(true);
  p.state->toggle_bulk_mark(reply.id);
  render({&p.sidebar, &p.list, &p.reader}, p.ui, window, "wide-bulk");
  p.state->set_bulk_mode(false);
  p.state->search_query = "nothing like this";
  render({&p.list}, p.ui, window, "list-empty");
  // The last draw uses a larger text scale, so every pane lays out again with grown metrics.
  p.ui.text_scale = 1.5;
  p.state->search_query.clear();
  render({&p.sidebar, &p.list, &p.reader}, p.ui, window, "wide-large-text");
}

}  // namespace
}  // namespace vemo::mail
