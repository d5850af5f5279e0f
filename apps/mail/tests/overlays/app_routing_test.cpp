// The mail window's input routing on a preview MailApp: control identifiers (malformed ones change
// nothing), the global shortcuts, the context menu, the permanent-deletion confirmation and the
// accessibility tree of the main view.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "ui/harness.hpp"

namespace vemo::mail {
namespace {

using ui::Event;
using ui::Key;
using ui::SemanticAction;
using ui::SemanticActionKind;

class NullHost : public ui::HostServices, public ui::Clipboard {
 public:
  ui::Clipboard& clipboard() override { return *this; }
  void start_text_input(ui::Rect) override {}
  void stop_text_input() override {}
  void set_cursor(ui::CursorShape) override {}
  void set_window_title(std::string_view) override {}
  std::string text() override { return {}; }
  void set_text(std::string_view) override {}
};

// What a refused identifier must leave alone.
struct Snapshot {
  std::uint64_t revision;
  std::optional<MessageId> selected;
  bool bulk_mode;
  std::vector<MessageId> bulk_selection;
  std::optional<std::string> status;
  FolderRole folder;
  std::size_t active;
  std::size_t requests;
  bool menu;
  bool confirmation;
  std::vector<bool> collapsed;
  bool operator==(const Snapshot&) const = default;
};

struct Fixture {
  NullHost host;
  ui::UiContext ui;
  std::unique_ptr<MailApp> app = std::make_unique<MailApp>(sample_state(), std::nullopt, AppStorage::none());
  MailState& st = *app->state;

  Fixture() { app->window = {0, 0, 1280, 800}; }

  bool act(std::string_view id, SemanticActionKind kind = SemanticActionKind::Activate, std::string text = {}) {
    ui::EventContext ctx(host, ui, nullptr);
    return app->perform_semantic_action(id, SemanticAction{kind, std::move(text)}, ctx);
  }
  bool send(const Event& e) {
    ui::EventContext ctx(host, ui, nullptr);
    app->handle_event(e, ctx);
    return ctx.handled;
  }
  // A character key as the window delivers it while no text field has focus: the key press alone.
  void type(const std::string& ch, ui::Modifiers mods = {}) { send(Event::key_press(Key::Character, mods, false, ch)); }
  Snapshot snapshot() const {
    std::vector<bool> collapsed;
    for (const AccountEntry& a : st.accounts) collapsed.push_back(a.collapsed);
    return {st.mailbox.revision(), st.selected, st.bulk_mode, st.bulk_selection, st.status, st.current_folder,
            st.active_account, st.requests.size(), app->context_menu.has_value(), app->purge_confirmation.has_value(),
            collapsed};
  }
  MessageId visible(std::size_t i) const { return st.visible_sequence().at(i).id; }
  const MailMessage& message(const MessageId& id) const { return *st.mailbox.find(id); }
};

TEST(ControlRoutingTest, MalformedOrUnmetIdentifiersAreNotHandledAndChangeNothing) {
  Fixture f;
  ASSERT_GE(f.st.accounts.size(), 2u);
  ASSERT_TRUE(f.st.selected.has_value());
  const std::string selected = message_id_text(*f.st.selected);
  const std::string other = message_id_text(f.visible(1));
  f.st.accounts[1].collapsed = true;

  const std::vector<std::pair<std::string, SemanticActionKind>> cases = {
      {"mail.message:not-a-uuid", SemanticActionKind::Activate},
      {"mail.message:" + selected + "x", SemanticActionKind::Activate},
      {"mail.message:" + selected, SemanticActionKind::Focus},
      {"mail.message:00000000-0000-4000-8000-000000000000", SemanticActionKind::Activate},
      {"mail.account:1x", SemanticActionKind::Activate},
      {"mail.account:-1", SemanticActionKind::Activate},
      {"mail.account: 1", SemanticActionKind::Activate},
      {"mail.account:99", SemanticActionKind::Activate},
      {"mail.account:1", SemanticActionKind::Collapse},  // already collapsed
      {"mail.account:0", SemanticActionKind::Expand},    // already expanded
      {"mail.folder:0:spam", SemanticActionKind::Activate},
      {"mail.folder:0:Junk", SemanticActionKind::Activate},
      {"mail.folder:1:junk", SemanticActionKind::Activate},  // collapsed account
      {"mail.folder:0", SemanticActionKind::Activate},
      {"mail.reader:" + other + ":archive", SemanticActionKind::Activate},  // not the selected message
      {"mail.reader:" + selected + ":explode", SemanticActionKind::Activate},
      {"mail.reader:" + selected + ":save-attachment:0", SemanticActionKind::Activate},  // has none
      {"mail.bulk:archive", SemanticActionKind::Activate},  // outside bulk mode
      {"mail.bulk:select-all", SemanticActionKind::Activate},
      {"mail.bulk:purge", SemanticActionKind::Activate},
      {"mail.bulk:toggle", SemanticActionKind::Focus},
      {"mail.context:" + selected + ":0", SemanticActionKind::Activate},  // no menu open
      {"mail.bulk-purge:confirm", SemanticActionKind::Activate},          // no confirmation open
      {"mail.compose:send", SemanticActionKind::Activate},                // no composer open
      {"mail.setup:field:1", SemanticActionKind::Focus},                  // no setup form open
      {"mail.nothing:1", SemanticActionKind::Activate},
      {"mail.bulk", SemanticActionKind::Activate},
      {"mail.", SemanticActionKind::Activate},
      {"mail.message:" + selected, SemanticActionKind::Increment},
  };
  for (const auto& [id, kind] : cases) {
    const Snapshot before = f.snapshot();
    EXPECT_FALSE(f.act(id, kind)) << id;
    EXPECT_EQ(f.snapshot(), before) << id;
  }

  // With the setup form open in OAuth mode the password field is not addressable; others are.
  f.app->setup.open_add();
  f.app->setup.set_oauth(true);
  EXPECT_FALSE(f.act("mail.setup:field:3", SemanticActionKind::Focus));
  EXPECT_FALSE(f.act("mail.setup:field:8", SemanticActionKind::Focus));
  EXPECT_TRUE(f.act("mail.setup:field:2", SemanticActionKind::Focus));
  EXPECT_EQ(f.app->setup.focused(), 2u);
  EXPECT_TRUE(f.act("mail.setup:imap-tls", SemanticActionKind::Toggle));
  EXPECT_EQ(f.app->setup.text(5), f.app->setup.imap_tls() ? "993" : "143");
  EXPECT_TRUE(f.act("mail.setup:cancel"));
  EXPECT_FALSE(f.app->setup.is_open());
}

TEST(ControlRoutingTest, IdentifiersReachAccountsFoldersReaderAndBulkActions) {
  Fixture f;
  EXPECT_TRUE(f.act("mail.folder:0:junk"));
  EXPECT_EQ(f.st.current_folder, FolderRole::Junk);

  EXPECT_TRUE(f.act("mail.account:1", SemanticActionKind::Collapse));
  EXPECT_TRUE(f.st.accounts[1].collapsed);
  EXPECT_TRUE(f.act("mail.account:1", SemanticActionKind::Expand));
  EXPECT_TRUE(f.act("mail.account:1"));
  EXPECT_EQ(f.st.active_index(), 1u);
  EXPECT_EQ(f.st.current_folder, FolderRole::Inbox);
  EXPECT_TRUE(f.act("mail.account:0"));

  // The reader's controls act on the selected message only.
  const MessageId id = *f.st.selected;
  const bool starred = f.message(id).starred;
  EXPECT_TRUE(f.act("mail.reader:" + message_id_text(id) + ":star"));
  EXPECT_EQ(f.message(id).starred, !starred);
  EXPECT_TRUE(f.act("mail.reader:" + message_id_text(id) + ":archive"));
  EXPECT_EQ(f.message(id).folder, FolderRole::Archive);

  // Bulk: marking through the message identifiers, then archiving with the result message; once
  // nothing is left to change the same identifier is not handled.
  EXPECT_TRUE(f.act("mail.bulk:toggle"));
  EXPECT_FALSE(f.act("mail.bulk:archive"));  // nothing marked
  const MessageId a = f.visible(0);
  const MessageId b = f.visible(1);
  EXPECT_TRUE(f.act("mail.message:" + message_id_text(a)));
  EXPECT_TRUE(f.act("mail.message:" + message_id_text(b)));
  EXPECT_EQ(f.st.bulk_selection, (std::vector<MessageId>{a, b}));
  EXPECT_TRUE(f.act("mail.bulk:read"));
  EXPECT_TRUE(f.act("mail.bulk:archive"));
  EXPECT_EQ(f.st.status, "Archived 2 messages");
  EXPECT_EQ(f.message(a).folder, FolderRole::Archive);

  // Outside bulk mode a message identifier opens the message and marks it read.
  EXPECT_TRUE(f.act("mail.bulk:toggle"));
  const MessageId next = f.visible(0);
  f.st.mailbox.set_read(next, false);
  EXPECT_TRUE(f.act("mail.message:" + message_id_text(next)));
  EXPECT_EQ(f.st.selected, next);
  EXPECT_TRUE(f.message(next).read);
}

TEST(ShortcutTest, GlobalShortcutsFollowTheirConditions) {
  Fixture f;
  const MessageId first = *f.st.selected;

  // While the search field is edited, typing "e" archives nothing.
  f.st.search_active = true;
  f.type("e");
  EXPECT_EQ(f.message(first).folder, FolderRole::Inbox);
  f.st.search_active = false;

  // "P" previews without changing the read state; Down moves the selection without reading.
  f.st.mailbox.set_read(first, false);
  f.type("p", {.shift = true});
  EXPECT_EQ(f.st.status, "Previewing without changing this message\u2019s read state");
  EXPECT_EQ(f.st.preview, first);
  EXPECT_FALSE(f.message(first).read);
  f.send(Event::key_press(Key::Down));
  EXPECT_EQ(f.st.selected, f.visible(1));
  f.send(Event::key_press(Key::Up));
  EXPECT_EQ(f.st.selected, first);

  // Enter opens (and reads); "s" stars; "u" marks unread; "e" archives.
  f.send(Event::key_press(Key::Enter));
  EXPECT_TRUE(f.message(first).read);
  const bool starred = f.message(first).starred;
  f.type("s");
  EXPECT_EQ(f.message(first).starred, !starred);
  f.type("u");
  EXPECT_FALSE(f.message(first).read);
  f.type("e");
  EXPECT_EQ(f.message(first).folder, FolderRole::Archive);

  // A repeated key does nothing; Ctrl+F asks for the search field; "?" opens the sheet, which
  // then takes every event until Escape.
  const std::optional<MessageId> before = f.st.selected;
  f.send(Event::key_press(Key::Down, {}, true));
  EXPECT_EQ(f.st.selected, before);
  f.type("f", {.control = true});
  EXPECT_TRUE(f.st.focus_search);
  f.type("/", {.shift = true});
  EXPECT_TRUE(f.app->shortcut_sheet.is_open());
  f.type("x");
  EXPECT_FALSE(f.st.bulk_mode);
  f.send(Event::key_press(Key::Escape));
  EXPECT_FALSE(f.app->shortcut_sheet.is_open());

  // Bulk mode: "x" enters it, Ctrl+A selects all, Escape leaves it and clears the marks.
  f.type("x");
  EXPECT_TRUE(f.st.bulk_mode);
  f.type("a", {.control = true});
  EXPECT_EQ(f.st.bulk_selection.size(), f.st.visible_sequence().size());
  f.send(Event::key_press(Key::Escape));
  EXPECT_FALSE(f.st.bulk_mode);
  EXPECT_TRUE(f.st.bulk_selection.empty());
}

TEST(ContextMenuRoutingTest, KeysWrapAndItemsRunOrReportAGoneMessage) {
  Fixture f;
  const MessageId id = f.visible(0);
  f.app->open_context_menu(id, 300, 200);
  ASSERT_TRUE(f.app->context_menu.has_value());
  const std::size_t count = f.app->context_menu->items.size();
  EXPECT_EQ(count, 9u);  // an Inbox message has no "Move to Inbox"

  f.send(Event::key_press(Key::Up));
  EXPECT_EQ(f.app->context_menu->highlighted, count - 1);
  f.send(Event::key_press(Key::Down));
  EXPECT_EQ(f.app->context_menu->highlighted, 0u);
  EXPECT_TRUE(f.act("mail.context:" + message_id_text(id) + ":4", SemanticActionKind::Focus));
  EXPECT_EQ(f.app->context_menu->highlighted, 4u);
  EXPECT_FALSE(f.act("mail.context:" + message_id_text(id) + ":9", SemanticActionKind::Focus));
  f.type("x");  // swallowed
  EXPECT_FALSE(f.st.bulk_mode);
  ASSERT_TRUE(f.app->context_menu.has_value());

  // Enter carries out the highlighted star toggle and closes the menu.
  const bool starred = f.message(id).starred;
  f.send(Event::key_press(Key::Enter));
  EXPECT_FALSE(f.app->context_menu.has_value());
  EXPECT_EQ(f.message(id).starred, !starred);

  // The item's message has gone meanwhile.
  f.app->open_context_menu(id, 300, 200);
  f.st.mailbox.remove(id);
  f.type("e");
  EXPECT_FALSE(f.app->context_menu.has_value());
  EXPECT_EQ(f.st.status, "That message is no longer available.");

  // A press outside the menu closes it and reaches nothing else.
  f.app->open_context_menu(f.visible(0), 300, 200);
  EXPECT_TRUE(f.send(Event::pointer_press({1200, 780})));
  EXPECT_FALSE(f.app->context_menu.has_value());
}

TEST(PurgeConfirmationRoutingTest, EnterPurgesOtherKeysKeepItOpen) {
  Fixture f;
  const MessageId a = f.visible(0);
  const MessageId b = f.visible(1);
  f.st.mailbox.set_folder(a, FolderRole::Trash);
  f.st.mailbox.set_folder(b, FolderRole::Trash);
  ASSERT_TRUE(f.act("mail.folder:0:trash"));
  ASSERT_TRUE(f.act("mail.bulk:toggle"));
  ASSERT_TRUE(f.act("mail.bulk:select-all"));
  ASSERT_EQ(f.st.bulk_selection.size(), 2u);

  f.send(Event::key_press(Key::Delete, {.shift = true}));
  ASSERT_TRUE(f.app->purge_confirmation.has_value());
  EXPECT_EQ(f.app->purge_confirmation->count, 2u);
  f.type("y");
  f.send(Event::key_press(Key::Down));
  EXPECT_TRUE(f.app->purge_confirmation.has_value());
  EXPECT_TRUE(f.st.mailbox.contains(a));
  f.send(Event::key_press(Key::Enter));
  EXPECT_FALSE(f.app->purge_confirmation.has_value());
  EXPECT_FALSE(f.st.mailbox.contains(a));
  EXPECT_FALSE(f.st.mailbox.contains(b));
  EXPECT_EQ(f.st.status, "Permanently deleted 2 trashed messages");
}

TEST(PurgeConfirmationRoutingTest, ConfirmingAfterTheSelectionChangedDeletesNothing) {
  Fixture f;
  const MessageId a = f.visible(0);
  f.st.mailbox.set_folder(a, FolderRole::Trash);
  ASSERT_TRUE(f.act("mail.folder:0:trash"));
  ASSERT_TRUE(f.act("mail.bulk:toggle"));
  ASSERT_TRUE(f.act("mail.message:" + message_id_text(a)));
  ASSERT_TRUE(f.act("mail.bulk:purge"));
  ASSERT_TRUE(f.app->purge_confirmation.has_value());
  EXPECT_TRUE(f.act("mail.bulk-purge:cancel"));
  EXPECT_FALSE(f.app->purge_confirmation.has_value());
  EXPECT_TRUE(f.st.mailbox.contains(a));

  ASSERT_TRUE(f.act("mail.bulk:purge"));
  f.st.mailbox.remove(a);
  EXPECT_TRUE(f.act("mail.bulk-purge:confirm"));
  EXPECT_EQ(f.st.status, "Nothing was deleted; the selected messages changed before confirmation");
}

// The server's folders in the sidebar and "Move to…" from the context menu, the bulk bar and the
// keyboard, down to the folder's own list.
TEST(FolderChooserRoutingTest, ServerFoldersAreListedChosenAndMovedInto) {
  Fixture f;
  const std::string email = f.st.accounts[0].config.email;
  f.st.set_server_folders(nullptr, email,
                          {{"INBOX", "INBOX", "INBOX", 0, FolderRole::Inbox, true},
                           {"Projets", "Projets", "Projets", 0, std::nullopt, false},
                           {"Projets/&AMk-t&AOk- 2003", "Été 2003", "Projets / Été 2003", 1, std::nullopt, true},
                           {"&ZeVnLIqe-", "日本語", "日本語", 0, std::nullopt, true}});
  const std::string ete = "mail.folder:0:" + server_folder_id("Projets/&AMk-t&AOk- 2003");
  // Published nested under their parent; the parent cannot be opened.
  ui::AccessNode root = f.app->accessibility();
  const ui::AccessNode* parent = root.find_label("Projets");
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(parent->control_id.empty());
  EXPECT_TRUE(parent->unavailable);
  ASSERT_EQ(parent->children.size(), 1u);
  EXPECT_EQ(parent->children[0].control_id, ete);
  EXPECT_FALSE(f.act("mail.folder:0:" + server_folder_id("Projets")));
  EXPECT_FALSE(f.act("mail.folder:0:imap:Nowhere"));

  // Context menu → "Move to…" → the chooser, which takes the keyboard: type to find, Enter moves.
  const MessageId id = *f.st.selected;
  f.app->open_context_menu(id, 100, 100);
  const std::size_t move_to = *f.app->context_menu->find(static_cast<std::uint8_t>(MessageAction::MoveTo));
  ASSERT_TRUE(f.act("mail.context:" + message_id_text(id) + ":" + std::to_string(move_to)));
  ASSERT_TRUE(f.app->folder_chooser.has_value());
  EXPECT_FALSE(f.app->context_menu.has_value());
  EXPECT_NE(f.app->accessibility().find_control(FolderChooser::control_id(5)), nullptr);
  // The chooser has text input on (see MailApp::sync): the key comes with its typed text.
  f.type("é");
  f.send(Event::text_input("é"));
  f.send(Event::key_press(Key::F5));  // swallowed: no refresh, the chooser stays
  EXPECT_TRUE(f.app->folder_chooser.has_value());
  f.send(Event::key_press(Key::Enter));
  EXPECT_FALSE(f.app->folder_chooser.has_value());
  EXPECT_EQ(f.message(id).folder, FolderRole::Custom);
  EXPECT_EQ(f.st.status, "Moved 1 message to Été 2003");

  ASSERT_TRUE(f.act(ete));
  EXPECT_EQ(f.st.current_folder, FolderRole::Custom);
  ASSERT_EQ(f.st.visible_sequence().size(), 1u);
  EXPECT_EQ(f.visible(0), id);

  // The bulk bar's "Move to…" moves every marked message; the chooser's control does the same.
  ASSERT_TRUE(f.act("mail.folder:0:inbox"));
  ASSERT_TRUE(f.act("mail.bulk:toggle"));
  const MessageId a = f.visible(0);
  const MessageId b = f.visible(1);
  ASSERT_TRUE(f.act("mail.message:" + message_id_text(a)));
  ASSERT_TRUE(f.act("mail.message:" + message_id_text(b)));
  ASSERT_TRUE(f.act("mail.bulk:move"));
  ASSERT_TRUE(f.app->folder_chooser.has_value());
  EXPECT_FALSE(f.act(FolderChooser::control_id(0)));  // Inbox: where they are
  ASSERT_TRUE(f.act(FolderChooser::control_id(6)));   // 日本語
  EXPECT_EQ(f.message(a).custom_folder, server_folder_id("&ZeVnLIqe-"));
  EXPECT_EQ(f.message(b).custom_folder, server_folder_id("&ZeVnLIqe-"));
  EXPECT_TRUE(f.st.bulk_selection.empty());
  EXPECT_EQ(f.st.status, "Moved 2 messages to 日本語");

  // Escape closes without moving.
  ASSERT_TRUE(f.st.bulk_mode);
  ASSERT_TRUE(f.act("mail.message:" + message_id_text(f.visible(0))));
  ASSERT_TRUE(f.act("mail.bulk:move"));
  const std::uint64_t revision = f.st.mailbox.revision();
  f.send(Event::key_press(Key::Escape));
  EXPECT_FALSE(f.app->folder_chooser.has_value());
  EXPECT_EQ(f.st.mailbox.revision(), revision);
}

TEST(AccessibilityTest, RootFollowsTheOpenOverlayAndTheWelcomeScreen) {
  Fixture f;
  f.app->syncing = true;
  ui::AccessNode root = f.app->accessibility();
  EXPECT_EQ(root.label, "Mail");
  EXPECT_EQ(root.description, "Current view: folders, message list, and reading pane");
  ASSERT_FALSE(root.children.empty());
  EXPECT_EQ(root.children[0].label, "Syncing mail");
  EXPECT_EQ(root.children[0].role, ui::Role::BusyIndicator);

  f.st.compact = true;
  f.st.sidebar_open = false;
  f.st.detail_open = true;
  root = f.app->accessibility();
  EXPECT_EQ(root.description, "Current view: reading pane");
  EXPECT_EQ(root.find_control("mail.bulk:toggle"), nullptr);  // the list is covered by the reader
  EXPECT_EQ(root.find_label("Mail folders"), nullptr);

  f.app->purge_confirmation = PurgeConfirmation{1};
  root = f.app->accessibility();
  EXPECT_EQ(root.label, "Delete permanently?");
  EXPECT_NE(root.find_control("mail.bulk-purge:confirm"), nullptr);
  f.app->shortcut_sheet.open();
  EXPECT_EQ(f.app->accessibility().label, "Mail keyboard shortcuts");

  // Without an account the welcome screen is the whole tree and its button is its own.
  Fixture empty;
  empty.st.accounts.clear();
  EXPECT_EQ(empty.app->accessibility().find_control("mail.add-account")->label, "Add account");
  EXPECT_TRUE(empty.act("mail.add-account"));
  EXPECT_FALSE(empty.app->setup.reopen_requested);
  EXPECT_TRUE(empty.app->setup.is_open());
  EXPECT_EQ(empty.app->setup.mode(), SetupMode::Add);
  EXPECT_FALSE(f.act("mail.add-account"));  // accounts exist: no welcome screen
}

// The main view's tree through the harness, as the accessibility dump shows it.
TEST(AccessibilityTest, MainViewTreeNamesItsControls) {
  std::shared_ptr<MailState> state = sample_state();
  const MessageId selected = *state->selected;
  const std::string id = message_id_text(selected);
  const std::string script =
      "expect-label Mail\n"
      "expect-label Mail folders\n"
      "expect-control mail.account:0\n"
      "expect-control mail.folder:0:junk\n"
      "expect-control mail.bulk:toggle\n"
      "expect-label Select messages for bulk actions\n"
      "expect-control mail.message:" + id + "\n"
      "expect-selected mail.message:" + id + "\n"
      "expect-control mail.reader:" + id + ":archive\n"
      "expect-label Toggle read; previewing without changing its read state\n"
      "activate mail.bulk:toggle\n"
      "expect-label Done selecting messages\n"
      "expect-control mail.bulk:delete\n"
      "expect-no-control mail.bulk:purge\n"
      "expect-no-control mail.reader:" + id + ":archive\n"
      "activate mail.bulk:toggle\n"
      "type ?\n"
      "expect-label Mail keyboard shortcuts\n"
      "expect-label Close this reference\n"
      "key Escape\n"
      "expect-no-label Mail keyboard shortcuts\n"
      "press 400 100 secondary\n"
      "expect-label Message actions\n"
      "expect-control mail.context:" + id + ":0\n"
      "key Escape\n"
      "click 460 68\n"
      "type zzzzqqq\n"
      "expect-label No matching messages\n";
  ui::detail::HarnessOptions options;
  const ui::detail::HarnessOutcome outcome =
      ui::detail::run_headless_script(std::make_unique<MailApp>(state, std::nullopt, AppStorage::none()), script, "tree.script", options);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
}

// A message whose Subject header is empty or blank is named "(no subject)" in the list and the
// reader, never by an empty label.
TEST(AccessibilityTest, ABlankSubjectIsNamedNoSubject) {
  for (const std::string blank : {"", "   ", "\xc2\xa0"}) {
    std::shared_ptr<MailState> state = sample_state();
    MailMessage changed = *state->mailbox.find(*state->selected);
    changed.subject = blank;
    state->mailbox.upsert(changed);
    const std::string id = message_id_text(changed.id);
    // The row and the reader's body are both named by it: gone from the list, it still names the body.
    const std::string script =
        "expect-control mail.message:" + id + "\n"
        "expect-label (no subject)\n"
        "activate mail.reader:" + id + ":archive\n"
        "expect-no-control mail.message:" + id + "\n"
        "expect-no-label (no subject)\n";
    ui::detail::HarnessOptions options;
    const ui::detail::HarnessOutcome outcome = ui::detail::run_headless_script(
        std::make_unique<MailApp>(state, std::nullopt, AppStorage::none()), script, "blank.script", options);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.message;
  }
}

}  // namespace
}  // namespace vemo::mail
