// The main view's overlays on their own: placement, key rules, texts, tones and that each draws.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlays/context_menu.hpp"
#include "overlays/folder_chooser.hpp"
#include "overlays/purge_confirmation.hpp"
#include "overlays/shortcut_sheet.hpp"
#include "overlays/status_toast.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

using ui::Event;
using ui::Key;
using ui::Rect;
using Kind = ContextMenuOutcome::Kind;

// The 1280 × 800 window at the origin that most geometry, key and accessibility checks here share.
const Rect kWindow{0, 0, 1280, 800};

// Builds a menu for one fixed message id, which comes back in the accessibility control ids as
// mail.context:<id>:<index>; the anchor defaults to (100, 100) and the trailing 0 is passed as is.
ContextMenu menu_with(std::vector<std::uint8_t> items, ui::Point anchor = {100, 100}) {
  return ContextMenu{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), std::move(items), anchor, 0};
}

// Item codes for an Inbox message: every code from 0 to 8 except 7, which the drawing test's label
// list names Move to Inbox.
const std::vector<std::uint8_t> kInboxItems = {0, 1, 2, 3, 4, 5, 6, 8};
// All nine codes, used where a menu with Move to Inbox is needed and for the tallest panel.
const std::vector<std::uint8_t> kArchiveItems = {0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(ContextMenuTest, StaysInsideTheWindowAndScalesWithText) {
  // Anchored at the bottom-right corner it is pushed up and left to end 8 inside the window.
  const ContextMenu corner = menu_with(kArchiveItems, {1280, 800});
  // At scale 1 the panel is 248 wide and each item row 36 high, with 54 more for the header above
  // the rows and the padding below them.
  const ContextMenuGeometry g = corner.geometry(kWindow, 1.0);
  EXPECT_EQ(g.panel.right, 1272);
  EXPECT_EQ(g.panel.bottom, 792);
  EXPECT_EQ(g.panel.width(), 248);
  // Nine rows give 9 × 36 + 54 = 378, so the panel runs from top 414 to bottom 792 and from left
  // 1024 to right 1272.
  EXPECT_EQ(g.panel.height(), 36 * 9 + 54);
  // The first row is inset 6 on each side and starts 48 below the panel's top: left 1030, top 414
  // + 48 = 462, right 1266, bottom 498.
  EXPECT_EQ(g.items[0], (Rect{1024 + 6, 792 - 378 + 48, 1272 - 6, 792 - 378 + 84}));

  // Above the top-left corner it sits 4 inside; the scale is clamped to [0.75, 2].
  const ContextMenu outside = menu_with(kInboxItems, {-50, -50});
  // Scale 3 is clamped to 2, doubling both sizes: width 496 and height 2 × (8 × 36 + 54) = 684,
  // which still fits below the top edge at 4.
  EXPECT_EQ(outside.geometry(kWindow, 3.0).panel, (Rect{4, 4, 4 + 496, 4 + 2 * (36 * 8 + 54)}));
  // Scale 0.5 is clamped up to 0.75, so the width is 248 × 0.75 = 186.
  EXPECT_EQ(outside.geometry(kWindow, 0.5).panel.width(), 248 * 0.75);

  const ContextMenu m = menu_with(kInboxItems, {100, 100});
  // Rows start at 100 + 48 = 148; y = 221 falls in the row spanning 220 to 256, the third one,
  // index 2.
  EXPECT_EQ(m.item_at({110, 100 + 48 + 36 * 2 + 1}, kWindow, 1.0), 2u);
  EXPECT_EQ(m.item_at({110, 100 + 20}, kWindow, 1.0), std::nullopt);  // the header is no item
  // y = 149 is just inside the first row, so the press carries out item 0 with the outcome's flag
  // false.
  EXPECT_EQ(m.handle_press({110, 100 + 48 + 1}, kWindow, 1.0), (ContextMenuOutcome{Kind::CarryOut, 0, false}));
  // The Inbox panel spans x 100 to 348 and y 100 to 442, so a press at (900, 700) lies outside it
  // and closes the menu.
  EXPECT_EQ(m.handle_press({900, 700}, kWindow, 1.0).kind, Kind::Close);
}

TEST(ContextMenuTest, KeysMoveTheHighlightWithWrappingAndCarryOutItems) {
  // One key case: the highlight before the event, the event, the outcome expected from handle_key
  // and the highlight expected after it.
  struct Case {
    std::size_t start;
    Event event;
    ContextMenuOutcome outcome;
    std::size_t highlighted;
  };
  // Index 7, the eighth and last Inbox item.
  const std::size_t last = kInboxItems.size() - 1;
  // Up, Down and Tab wrap around the ends, and the flag is true only when the highlight moved,
  // which is why Home on item 0 gives false. Enter and Space carry out the highlighted index.
  // Delete and Backspace carry out 6, and the letters r, shift-u, s and e carry out 0, 3, 4 and 5,
  // all without moving the highlight. Other keys change nothing.
  const std::vector<Case> cases = {
      {0, Event::key_press(Key::Up), {Kind::None, 0, true}, last},
      {last, Event::key_press(Key::Down), {Kind::None, 0, true}, 0},
      {last, Event::key_press(Key::Tab), {Kind::None, 0, true}, 0},
      {3, Event::key_press(Key::Home), {Kind::None, 0, true}, 0},
      {3, Event::key_press(Key::End), {Kind::None, 0, true}, last},
      {0, Event::key_press(Key::Home), {Kind::None, 0, false}, 0},
      {4, Event::key_press(Key::Enter), {Kind::CarryOut, 4, false}, 4},
      {2, Event::key_press(Key::Space), {Kind::CarryOut, 2, false}, 2},
      {2, Event::key_press(Key::Escape), {Kind::Close, 0, false}, 2},
      {0, Event::key_press(Key::Delete), {Kind::CarryOut, 6, false}, 0},
      {0, Event::key_press(Key::Backspace), {Kind::CarryOut, 6, false}, 0},
      {0, Event::key_press(Key::Character, {}, false, "r"), {Kind::CarryOut, 0, false}, 0},
      {0, Event::key_press(Key::Character, {.shift = true}, false, "u"), {Kind::CarryOut, 3, false}, 0},
      {0, Event::key_press(Key::Character, {}, false, "s"), {Kind::CarryOut, 4, false}, 0},
      {0, Event::key_press(Key::Character, {}, false, "e"), {Kind::CarryOut, 5, false}, 0},
      {5, Event::key_press(Key::Character, {}, false, "x"), {Kind::None, 0, false}, 5},  // swallowed
      {5, Event::key_press(Key::F5), {Kind::None, 0, false}, 5},         // swallowed
      {5, Event::text_input("r"), {}, 5},  // typed text is not a hint: the key press is
  };
  for (const Case& c : cases) {
    // A fresh menu per case, so no highlight carries over; highlighted is a public field and is
    // set directly.
    ContextMenu m = menu_with(kInboxItems);
    m.highlighted = c.start;
    // The key name and text go into the failure message, because several cases share a key.
    EXPECT_EQ(m.handle_key(c.event), c.outcome) << ui::key_name(c.event.key) << " " << c.event.text;
    EXPECT_EQ(m.highlighted, c.highlighted) << ui::key_name(c.event.key) << " " << c.event.text;
  }

  // An item the menu lacks is not carried out: "Move to Inbox" is absent for Inbox messages and
  // a menu without Delete ignores the Delete key.
  ContextMenu no_delete = menu_with({0, 3, 4});
  // Codes {0, 3, 4} hold neither 6 nor 5, so Delete and e, which the table maps to those codes,
  // give Kind::None.
  EXPECT_EQ(no_delete.handle_key(Event::key_press(Key::Delete)).kind, Kind::None);
  EXPECT_EQ(no_delete.handle_key(Event::key_press(Key::Character, {}, false, "e")).kind, Kind::None);
  // find gives no value for a code the menu lacks; in the archive list code 7 sits at index 7.
  EXPECT_EQ(menu_with(kInboxItems).find(7), std::nullopt);
  EXPECT_EQ(menu_with(kArchiveItems).find(7), 7u);
}

TEST(ContextMenuTest, AccessibilityNamesEveryItemByMessageAndIndex) {
  // Two items; with the second highlighted, only its child should be marked selected.
  ContextMenu m = menu_with({0, 5});
  m.highlighted = 1;
  // The caller supplies the labels, one per item here, and the children take them in order.
  const std::vector<std::string> labels = {"Reply", "Archive"};
  const ui::AccessNode node = m.accessibility(kWindow, 1.0, labels);
  EXPECT_EQ(node.label, "Message actions");
  EXPECT_EQ(node.description, "Use Up and Down Arrow to choose an action, Enter to activate, or Escape to close.");
  ASSERT_EQ(node.children.size(), 2u);
  // The child id joins the menu's message id with the item's index, 1 here, not its code 5.
  EXPECT_EQ(node.children[1].control_id, "mail.context:0f8fad5b-d9cb-469f-a165-70867728950e:1");
  EXPECT_EQ(node.children[1].label, "Archive");
  EXPECT_TRUE(node.children[1].selected);
  EXPECT_FALSE(node.children[0].selected);
}

TEST(PurgeConfirmationTest, TextsCountTheMessages) {
  // count_line picks the singular "message" for 1 and the plural for 2.
  EXPECT_EQ(PurgeConfirmation{1}.count_line(), "1 trashed message will be removed from this mailbox.");
  EXPECT_EQ(PurgeConfirmation{2}.count_line(), "2 trashed messages will be removed from this mailbox.");
  // The description continues the count line with the server wording, and the title is a question.
  const ui::AccessNode node = PurgeConfirmation{2}.accessibility(kWindow, 1.0);
  EXPECT_EQ(node.label, "Delete permanently?");
  EXPECT_EQ(node.description,
            "2 trashed messages will be removed from this mailbox and cannot be recovered from the server.");
  // Two children, Cancel first, each with a control id under mail.bulk-purge.
  ASSERT_EQ(node.children.size(), 2u);
  EXPECT_EQ(node.children[0].label, "Cancel");
  EXPECT_EQ(node.children[0].control_id, "mail.bulk-purge:cancel");
  EXPECT_EQ(node.children[1].label, "Delete permanently");
  EXPECT_EQ(node.children[1].control_id, "mail.bulk-purge:confirm");
}

TEST(PurgeConfirmationTest, EnterConfirmsEscapeCancelsAndOtherKeysDoNothing) {
  const PurgeConfirmation c{3};
  // Only Enter and Escape act; a typed letter gives None, whether it arrives as a key press or as
  // text input.
  EXPECT_EQ(c.handle_key(Event::key_press(Key::Enter)), ConfirmationOutcome::Confirm);
  EXPECT_EQ(c.handle_key(Event::key_press(Key::Escape)), ConfirmationOutcome::Cancel);
  EXPECT_EQ(c.handle_key(Event::key_press(Key::Character, {}, false, "y")), ConfirmationOutcome::None);
  EXPECT_EQ(c.handle_key(Event::text_input("y")), ConfirmationOutcome::None);
  // Enter is also ignored when key_press's third argument is true.
  EXPECT_EQ(c.handle_key(Event::key_press(Key::Enter, {}, true)), ConfirmationOutcome::None);

  const PurgeConfirmationGeometry g = c.geometry(kWindow, 1.0);
  // At scale 1 the panel is 420 × 206 and centred: left (1280 − 420) / 2 = 430, top (800 − 206) /
  // 2 = 297.
  EXPECT_EQ(g.panel, (Rect{430, 297, 850, 503}));
  // The presses use the button rectangles from the same geometry, so each click lands exactly on
  // its button.
  EXPECT_EQ(c.handle_press(g.confirm.center(), kWindow, 1.0), ConfirmationOutcome::Confirm);
  EXPECT_EQ(c.handle_press(g.cancel.center(), kWindow, 1.0), ConfirmationOutcome::Cancel);
  // A press on the panel away from both buttons does nothing; in particular, it does not cancel.
  EXPECT_EQ(c.handle_press(g.panel.center(), kWindow, 1.0), ConfirmationOutcome::None);
  // A small window shrinks the panel to 40 less than the window and keeps the buttons inside it.
  const PurgeConfirmationGeometry small = c.geometry({0, 0, 300, 200}, 2.0);
  // 300 − 40 = 260 wide and 200 − 40 = 160 high, still centred, so the panel is 20 from every
  // edge.
  EXPECT_EQ(small.panel, (Rect{20, 20, 280, 180}));
  // These two checks bound only the outer edges: cancel's left and confirm's right stay within the
  // panel.
  EXPECT_GE(small.cancel.left, small.panel.left);
  EXPECT_LE(small.confirm.right, small.panel.right);
}

TEST(StatusToastTest, ToneFollowsTheFirstMatchingWord) {
  using ui::toast::Tone;
  // Matching ignores case ("IMAP ERROR") and accepts both the typographic and the plain apostrophe
  // in couldn't. "offline" gives a warning even in a sentence with "isn't". Syncing, Connecting
  // and Opening give progress, and anything else, the empty text included, is neutral.
  const std::vector<std::pair<std::string, Tone>> cases = {
      {"Sync failed: the server closed the connection", Tone::Error},
      {"Couldn\u2019t reach the server", Tone::Error},
      {"couldn't save the draft", Tone::Error},
      {"IMAP ERROR while fetching", Tone::Error},
      {"Working offline", Tone::Warning},
      {"Mail sync isn't available offline", Tone::Warning},
      {"Syncing Inbox\u2026", Tone::Progress},
      {"Connecting to imap.example.org", Tone::Progress},
      {"Opening message", Tone::Progress},
      {"Archived 2 messages", Tone::Neutral},
      {"", Tone::Neutral},
  };
  // The text is streamed into the failure message so that a failing row is named.
  for (const auto& [text, tone] : cases) EXPECT_EQ(toast_tone(text), tone) << text;
}

TEST(ShortcutSheetTest, FormFollowsWindowWidthTimesTextScale) {
  // A fresh sheet, opened before it is sized.
  ShortcutSheet sheet;
  sheet.open();
  // The wide form needs the window width to reach 620 × text scale, which is 930 here.
  sheet.set_window_rect({0, 0, 900, 800}, 1.5);  // 620 × 1.5 = 930 > 900
  EXPECT_FALSE(sheet.wide());
  // The compact form uses the short title and the footer constant, where the wide form below uses
  // longer texts.
  EXPECT_EQ(sheet.accessibility().children[0].label, "Shortcuts");
  EXPECT_EQ(sheet.accessibility().children[1].label, ShortcutSheet::kFooter);
  // A width exactly equal to 620 × 1.5 = 930 already counts as wide.
  sheet.set_window_rect({0, 0, 930, 800}, 1.5);
  EXPECT_TRUE(sheet.wide());
  sheet.set_window_rect(kWindow, 1.0);
  EXPECT_TRUE(sheet.wide());
  // At 1280 wide and scale 1, the wide frame is 548 wide.
  EXPECT_EQ(sheet.frame_rect().width(), 548);

  const ui::AccessNode node = sheet.accessibility();
  EXPECT_EQ(node.label, "Mail keyboard shortcuts");
  EXPECT_EQ(node.description,
            "Shortcut reference. Open marks the selected message read; Preview keeps its unread state.");
  EXPECT_EQ(node.children[0].label, "Keyboard shortcuts");
  EXPECT_EQ(node.children[1].label, "Opening marks mail read. Preview is explicitly read-state neutral.");
  // After the title and the footer comes one child per shortcut row, with the action as label and
  // the key as value.
  ASSERT_EQ(node.children.size(), 2 + shortcut_rows().size());
  EXPECT_EQ(node.children[2].label, "Open selected message (marks it read)");
  EXPECT_EQ(node.children[2].value, "Enter");
  EXPECT_EQ(node.children.back().label, "Close this reference");
  EXPECT_EQ(node.children.back().value, "Esc");
}

TEST(ShortcutSheetTest, ScrollsHoversAndCloses) {
  ShortcutSheet sheet;
  sheet.open();
  // 400 × 360 is below 620, so the sheet takes its compact form, and it leaves rows below the
  // fold, so max_scroll is positive.
  sheet.set_window_rect({0, 0, 400, 360}, 1.0);  // compact and too short for all rows
  ASSERT_GT(sheet.max_scroll(), 0);
  // A downward turn of three steps, 144 pixels, moves the offset down by 144, clamped to
  // max_scroll; handle_event returns true because the offset changed.
  EXPECT_TRUE(sheet.handle_event(Event::wheel({200, 200}, {0, -3}, {0, -144})));
  EXPECT_EQ(sheet.scroll_offset(), std::min(144.0, sheet.max_scroll()));
  // A far larger turn stops at max_scroll, and the opposite turn stops at 0.
  sheet.handle_event(Event::wheel({200, 200}, {0, -100}, {0, -4800}));
  EXPECT_EQ(sheet.scroll_offset(), sheet.max_scroll());
  sheet.handle_event(Event::wheel({200, 200}, {0, 100}, {0, 4800}));
  EXPECT_EQ(sheet.scroll_offset(), 0);

  // The rectangle is taken after the offset is back at 0, so it matches the row the pointer hits.
  const ui::Point in_row = sheet.row_rect(1).center();
  EXPECT_TRUE(sheet.handle_event(Event::pointer_move(in_row)));
  EXPECT_EQ(sheet.hovered(), 1u);
  // A second move inside the same row changes nothing and returns false, so the return value
  // follows hover changes.
  EXPECT_FALSE(sheet.handle_event(Event::pointer_move(in_row)));

  // A press inside the frame keeps it; outside, Escape and "?" close it; reopening starts at the top.
  sheet.handle_event(Event::wheel({200, 200}, {0, -1}, {0, -48}));
  // A press inside the frame is not consumed and leaves the sheet open.
  EXPECT_FALSE(sheet.handle_event(Event::pointer_press(sheet.frame_rect().center())));
  EXPECT_TRUE(sheet.is_open());
  // A press at (1, 1), outside the frame, closes the sheet and is consumed.
  EXPECT_TRUE(sheet.handle_event(Event::pointer_press({1, 1})));
  EXPECT_FALSE(sheet.is_open());
  sheet.open();
  // open resets the offset, which was 48 before the sheet closed.
  EXPECT_EQ(sheet.scroll_offset(), 0);
  // Shift with "/" is the "?" key, and it closes the sheet.
  EXPECT_TRUE(sheet.handle_event(Event::key_press(Key::Character, {.shift = true}, false, "/")));
  EXPECT_FALSE(sheet.is_open());
  sheet.open();
  // An unrelated letter is not consumed and leaves the sheet open.
  EXPECT_FALSE(sheet.handle_event(Event::key_press(Key::Character, {}, false, "x")));
  EXPECT_TRUE(sheet.handle_event(Event::key_press(Key::Escape)));
  EXPECT_FALSE(sheet.is_open());
  // Once closed, the sheet claims no modal region.
  EXPECT_EQ(sheet.modal_region(), std::nullopt);
}

// Every overlay draws without touching pixels outside the window, at a small and a large size.
// The folders of a server with a nested, partly unselectable hierarchy, for "Move to…".
std::vector<ServerFolder> server_folders_fixture() {
  // Each entry gives the raw server name, the label, the path text, the depth, the role and a last
  // flag. The flag is false only for "Projets", which the chooser shows as off, and INBOX and
  // Trash carry roles.
  return {
      {"INBOX", "INBOX", "INBOX", 0, FolderRole::Inbox, true},
      {"Projets", "Projets", "Projets", 0, std::nullopt, false},
      {"Projets/Alpha", "Alpha", "Projets / Alpha", 1, std::nullopt, true},
      {"Projets/&AMk-t&AOk- 2003", "Été 2003", "Projets / Été 2003", 1, std::nullopt, true},
      {"Trash", "Trash", "Trash", 0, FolderRole::Trash, true},
      {"&ZeVnLIqe-", "日本語", "日本語", 0, std::nullopt, true},
  };
}

TEST(FolderChooserTest, ChoicesAreTheStandardPlacesThenTheServerFolders) {
  // The messages being moved come from Inbox, given as the role with an empty custom id.
  const auto choices = FolderChooser::choices_for(server_folders_fixture(), std::pair{FolderRole::Inbox, std::string()});
  std::vector<std::string> seen;
  for (const FolderChoice& c : choices) {
    // Each choice becomes "(off) " when disabled, one ">" per depth level and then the label, so
    // one vector comparison checks order, nesting and availability.
    seen.push_back(std::string(c.enabled ? "" : "(off) ") + std::string(c.depth, '>') + c.label);
  }
  // The four standard places come first, with Inbox off because the messages are already there.
  // The server's INBOX and Trash, which have roles, do not appear again, and the rest keep server
  // order and depth.
  EXPECT_EQ(seen, (std::vector<std::string>{"(off) Inbox", "Archive", "Junk", "Trash", "(off) Projets", ">Alpha",
                                            ">Été 2003", "日本語"}));
  // Index 6 is "Été 2003": a server folder's choice has the Custom role and an id made from its
  // raw server name.
  EXPECT_EQ(choices[6].role, FolderRole::Custom);
  EXPECT_EQ(choices[6].custom, server_folder_id("Projets/&AMk-t&AOk- 2003"));
  // Messages from different folders: every place can be chosen.
  EXPECT_TRUE(FolderChooser::choices_for({}, std::nullopt)[0].enabled);
  // Messages already in a server folder: that one is off.
  const auto from_here = FolderChooser::choices_for(
      server_folders_fixture(), std::pair{FolderRole::Custom, server_folder_id("&ZeVnLIqe-")});
  // Here the source is the last server folder, so the last choice is off and Inbox is on again.
  EXPECT_FALSE(from_here.back().enabled);
  EXPECT_TRUE(from_here[0].enabled);
}

TEST(FolderChooserTest, KeysSkipWhatCannotBeChosenAndTypingFindsAFolder) {
  using K = FolderChooserOutcome::Kind;
  // A named sequence of events, the highlight expected after it and the outcome of its last event,
  // which stays default when there are none.
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<std::size_t> highlighted;
    FolderChooserOutcome last;
  };
  // Typing arrives as text input events, while navigation keys are key presses with at most shift
  // set.
  const auto text = [](const char* t) { return Event::text_input(t); };
  const auto key = [](Key k, bool shift = false) {
    ui::Modifiers mods;
    mods.shift = shift;
    return Event::key_press(k, mods);
  };
  // Indices are 0 Inbox (off), 1 Archive, 2 Junk, 3 Trash, 4 Projets (off), 5 Alpha, 6 Été 2003
  // and 7 日本語. Three Downs from 1 go to 2, 3 and then past 4 to 5, and Up, Home or End never land
  // on 0. Typing é matches Été at 6 without regard to case; t extends the prefix without moving,
  // so the last redraw flag is false.
  const std::vector<Case> cases = {
      {"opens on the first choice that can be taken", {}, 1, {}},
      {"down skips the unselectable parent", {key(Key::Down), key(Key::Down), key(Key::Down)}, 5, {K::None, 0, true}},
      {"up from the first wraps to the last", {key(Key::Up)}, 7, {K::None, 0, true}},
      {"shift-tab goes back like up", {key(Key::Tab), key(Key::Tab, true)}, 1, {K::None, 0, true}},
      {"home and end", {key(Key::End), key(Key::Home)}, 1, {K::None, 0, true}},
      {"page down stops at the end", {key(Key::PageDown)}, 7, {K::None, 0, true}},
      {"typing a name's first letters", {text("é"), text("t")}, 6, {K::None, 0, false}},
      {"typing is case-blind and goes on from the highlight", {text("J")}, 2, {K::None, 0, true}},
      {"typing what nothing starts with keeps the highlight", {text("z")}, 1, {K::None, 0, false}},
      {"enter chooses", {key(Key::Down), key(Key::Enter)}, 2, {K::Choose, 2, false}},
      {"space chooses", {text(" ")}, 1, {K::Choose, 1, false}},
      {"escape closes", {key(Key::Escape)}, 1, {K::Close, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh chooser from the same fixture with Inbox as the source, so it opens
    // on Archive.
    FolderChooser chooser({}, FolderChooser::choices_for(server_folders_fixture(), std::pair{FolderRole::Inbox, std::string()}));
    FolderChooserOutcome last;
    // Only the last outcome is kept for the comparison.
    for (const Event& e : c.events) last = chooser.handle_event(e, kWindow, 1.0);
    EXPECT_EQ(chooser.highlighted(), c.highlighted);
    EXPECT_EQ(last, c.last);
  }
}

TEST(FolderChooserTest, PointerChoosesScrollsAndClosesOutside) {
  std::vector<ServerFolder> many = server_folders_fixture();
  // Forty more choosable top-level folders make the list much longer than the window.
  for (int i = 0; i < 40; ++i) many.push_back({"F" + std::to_string(i), "F" + std::to_string(i), "", 0, std::nullopt, true});
  const Rect small{0, 0, 560, 400};
  // There is no common source, so Inbox is enabled too, and only "Projets" stays off.
  FolderChooser chooser({}, FolderChooser::choices_for(many, std::nullopt));
  const FolderChooserGeometry g = chooser.geometry(small, 1.0);
  // The panel keeps at least 16 from the top and the bottom of the 560 × 400 window.
  EXPECT_GE(g.panel.top, 16);
  EXPECT_LE(g.panel.bottom, small.bottom - 16);
  // 4 standard places, 4 fixture folders and 40 added folders make 48 choices; 34 × 48 = 1632 is
  // far taller than the list.
  EXPECT_LT(g.list.height(), 34.0 * static_cast<double>(chooser.choices().size()));  // it scrolls

  using K = FolderChooserOutcome::Kind;
  // A press on the centre of choice 2, Junk, chooses it at once.
  EXPECT_EQ(chooser.handle_event(Event::pointer_press(g.choices[2].center()), small, 1.0),
            (FolderChooserOutcome{K::Choose, 2, false}));
  EXPECT_EQ(chooser.handle_event(Event::pointer_press(g.choices[4].center()), small, 1.0).kind, K::None);  // "Projets"
  // A press at (4, 4) lies outside the panel and closes the chooser.
  EXPECT_EQ(chooser.handle_event(Event::pointer_press({4, 4}), small, 1.0).kind, K::Close);
  // Hovering moves the highlight to the choice under the pointer and asks for a redraw.
  EXPECT_TRUE(chooser.handle_event(Event::pointer_move(g.choices[3].center()), small, 1.0).redraw);
  EXPECT_EQ(chooser.highlighted(), 3u);

  // The wheel scrolls within bounds; keys bring the highlight into view.
  EXPECT_TRUE(chooser.handle_event(Event::wheel(g.list.center(), {0, -3}, {0, -90}), small, 1.0).redraw);
  EXPECT_EQ(chooser.scroll(), 90);
  // End highlights the last choice and scrolls it into view; a fresh geometry checks this with
  // half a unit of rounding slack.
  chooser.handle_event(Event::key_press(Key::End), small, 1.0);
  const FolderChooserGeometry end = chooser.geometry(small, 1.0);
  EXPECT_LE(end.choices.back().bottom, end.list.bottom + 0.5);
  EXPECT_GE(end.choices.back().top, end.list.top);
  // Only the choices on screen are published, each with its control.
  const ui::AccessNode node = chooser.accessibility(small, 1.0);
  EXPECT_EQ(node.label, "Move to…");
  ASSERT_FALSE(node.children.empty());
  EXPECT_LT(node.children.size(), chooser.choices().size());
  EXPECT_EQ(node.children.back().control_id, FolderChooser::control_id(chooser.choices().size() - 1));
  EXPECT_TRUE(node.children.back().selected);
}

TEST(OverlayDrawingTest, EveryOverlayDrawsAtSmallAndLargeSizes) {
  // One large window at scale 1 and one small window at text scale 2, where the panels must shrink
  // or clamp.
  for (const auto& [w, h, scale] : std::vector<std::tuple<int, int, double>>{{1280, 800, 1.0}, {360, 300, 2.0}}) {
    // Each size draws into a window-sized ARGB32 image surface, so no display is needed.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    ui::TextRenderer text;
    // The text renderer and the UI context get the same scale, so measuring and layout agree.
    text.set_text_scale(scale);
    ui::UiContext ctx;
    ctx.text_scale = scale;
    const Rect window{0, 0, static_cast<double>(w), static_cast<double>(h)};
    {
      // The painter lives in the inner block, so it is destroyed before cr and the surface are
      // released below.
      ui::Painter p(cr, text, 1.0);
      const std::vector<std::string> labels = {"Reply", "Reply all", "Forward", "Mark read", "Star",
                                               "Archive", "Delete", "Move to Inbox", "Mark as junk"};
      // Anchored at the bottom-right corner, so the clamping path is the one drawn.
      ContextMenu m = menu_with(kArchiveItems, {window.right, window.bottom});
      // Drawn once with a subject line and once without one.
      m.draw(p, ctx, window, std::string_view("Quarterly numbers"), labels);
      m.draw(p, ctx, window, std::nullopt, labels);
      PurgeConfirmation{2}.draw(p, ctx, window);
      FolderChooser({}, FolderChooser::choices_for(server_folders_fixture(), std::nullopt)).draw(p, ctx, window, "2 messages");
      // draw_status_toast returns the toast's rectangle, which must not be empty.
      EXPECT_FALSE(draw_status_toast(p, ctx.theme, window, "Archived 2 messages").empty());
      ShortcutSheet sheet;
      sheet.draw(p, ctx, window);  // closed: draws nothing, places nothing
      EXPECT_TRUE(sheet.frame_rect().empty());
      sheet.open();
      // Once the sheet is open, drawing it places the frame.
      sheet.draw(p, ctx, window);
      EXPECT_FALSE(sheet.frame_rect().empty());
      // The frame stays within the window's left and bottom edges, even at 360 × 300 and scale 2.
      EXPECT_GE(sheet.frame_rect().left, 0);
      EXPECT_LE(sheet.frame_rect().bottom, h);
    }
    // Released in the reverse order of creation.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

}  // namespace
}  // namespace vemo::mail
