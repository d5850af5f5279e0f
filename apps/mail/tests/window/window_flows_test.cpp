// The mail window as a user meets it: the real program on an X server of its own, typed at and
// clicked on through XTest, read back through its state dump and the X server's pixels. One flow
// per screen: the main view with every shortcut of the shortcut sheet and the overlays, the
// composer, the account setup form and the HTML reader; and the window's identity and first frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "ui/testing/real_window.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;
using ui::testing::RealWindow;
using ui::testing::WindowProgram;
using ui::testing::WindowState;

// Sample messages of the preview scenarios.
constexpr const char* kPriority = "09e507db-f075-fb19-aa9f-1e0b9e592b50";  // "Priority display + error detection"
constexpr const char* kNewsletter = "a1dd3d64-9dd1-2a1c-6a8c-33a14d10b2ad";  // the HTML newsletter

std::string message_control(const std::string& id) { return "mail.message:" + id; }
std::string reader_control(const std::string& id, const std::string& name) {
  return "mail.reader:" + id + ":" + name;
}

// The message the reader shows, from its star switch's identifier ("" for none).
std::string shown_message(const nlohmann::json& node) {
  if (auto it = node.find("control_id"); it != node.end()) {
    const std::string id = it->get<std::string>();
    constexpr std::string_view kPrefix = "mail.reader:";
    if (id.starts_with(kPrefix) && id.ends_with(":star")) return id.substr(kPrefix.size(), id.size() - kPrefix.size() - 5);
  }
  if (auto it = node.find("children"); it != node.end()) {
    for (const auto& child : *it)
      if (std::string found = shown_message(child); !found.empty()) return found;
  }
  return {};
}

bool checked(const WindowState& s, const std::string& control) {
  const nlohmann::json* node = s.control(control);
  return node && node->value("checked", false);
}

class MailWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vemo-mail-window-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
  }
  void TearDown() override {
    window_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Starts the mail program (the launcher, as the desktop does) with `args`.
  void open(std::vector<std::string> args) {
    WindowProgram program;
    program.program = VEMO_MAIL_BINARY;
    program.args = std::move(args);
    program.env = {{"XDG_CONFIG_HOME", home_ + "/config"}, {"XDG_DATA_HOME", home_ + "/data"},
                   {"XDG_STATE_HOME", home_ + "/state"},   {"XDG_CACHE_HOME", home_ + "/cache"},
                   {"TZ", "UTC"}};
    auto started = RealWindow::start(program);
    ASSERT_TRUE(started) << started.error().message;
    window_ = std::move(*started);
  }

  // Waits for `done`, failing the test with `what` and the window's last state otherwise.
  WindowState expect(const std::string& what, const std::function<bool(const WindowState&)>& done) {
    auto s = window_->wait_for(done);
    EXPECT_TRUE(s) << what << ": " << (s ? std::string() : s.error().message);
    return s ? *s : WindowState{};
  }

  WindowState now() {
    auto s = window_->state();
    EXPECT_TRUE(s) << (s ? std::string() : s.error().message);
    return s ? *s : WindowState{};
  }

  // Clicks the centre of the node of `control`.
  void click_control(const std::string& control, int button = 1) {
    const WindowState s = expect("the control " + control + " is shown", [&](const WindowState& st) {
      return st.has_control(control);
    });
    const nlohmann::json* node = s.control(control);
    ASSERT_NE(node, nullptr);
    const auto [x, y] = WindowState::centre(*node);
    window_->click(x, y, button);
  }

  std::string home_;
  std::unique_ptr<RealWindow> window_;
};

// The class the shell matches with the launcher, and a first frame that is never a black window.
TEST_F(MailWindow, MatchesItsDesktopEntryAndNeverShowsABlackWindow) {
  open({"--scenario", "wide"});
  std::ifstream entry(std::string(VEMO_SOURCE_DIR) + "/apps/mail/data/io.vemo.mail.desktop.in");
  std::string line, wm_class;
  while (std::getline(entry, line))
    if (line.starts_with("StartupWMClass=")) wm_class = line.substr(15);
  ASSERT_FALSE(wm_class.empty());
  EXPECT_EQ(window_->window_class().second, wm_class);

  ASSERT_TRUE(window_->first_screenshot().has_value());
  const ui::testing::Screenshot& first = *window_->first_screenshot();
  std::size_t black = 0;
  for (std::uint32_t p : first.pixels) black += p == 0 ? 1 : 0;
  EXPECT_LT(black, first.pixels.size() / 100) << "the window was black when it appeared";
}

// Every row of the shortcut sheet, and the context menu's letters, from the X keyboard of a window
// in which no text field has the focus.
TEST_F(MailWindow, EveryShortcutWorksFromTheKeyboard) {
  open({"--scenario", "wide"});
  const std::string priority = kPriority;
  click_control(message_control(priority));
  WindowState s = expect("clicking a row shows its message", [&](const WindowState& st) {
    return shown_message(st.tree) == priority;
  });
  EXPECT_FALSE(s.text_input);

  // S stars, U marks unread, Enter opens (and reads), P previews.
  const bool starred = checked(s, reader_control(priority, "star"));
  window_->key("s");
  expect("s toggles the star", [&](const WindowState& st) { return checked(st, reader_control(priority, "star")) != starred; });
  window_->key("u");
  expect("u marks unread", [&](const WindowState& st) { return !checked(st, reader_control(priority, "read")); });
  window_->key("Enter");
  expect("Enter opens and reads", [&](const WindowState& st) { return checked(st, reader_control(priority, "read")); });
  window_->key("p");
  expect("p previews", [](const WindowState& st) {
    return st.status == "Previewing without changing this message\u2019s read state";
  });

  // Down and Up browse.
  window_->key("Down");
  s = expect("Down moves the selection", [&](const WindowState& st) {
    return !shown_message(st.tree).empty() && shown_message(st.tree) != priority;
  });
  window_->key("Up");
  expect("Up moves it back", [&](const WindowState& st) { return shown_message(st.tree) == priority; });

  // ? opens the sheet, which takes every key until Esc closes it.
  window_->key("?");
  expect("? opens the sheet", [](const WindowState& st) { return st.has_label("Keyboard shortcuts"); });
  window_->key("x");
  window_->key("Escape");
  s = expect("Esc closes the sheet", [](const WindowState& st) { return !st.has_label("Keyboard shortcuts"); });
  EXPECT_TRUE(s.has_label("Select messages for bulk actions")) << "x reached the list behind the sheet";

  // C composes, R replies; Esc discards.
  window_->key("c");
  s = expect("c opens the composer", [](const WindowState& st) { return st.has_label("Compose email"); });
  EXPECT_TRUE(s.text_input) << "the composer's first field takes typing";
  EXPECT_EQ(s.value("mail.compose:subject"), "");
  window_->key("Escape");
  expect("Esc closes the composer", [](const WindowState& st) { return !st.has_label("Compose email"); });
  window_->key("r");
  s = expect("r opens a reply", [](const WindowState& st) { return st.has_label("Compose email"); });
  EXPECT_TRUE(s.value("mail.compose:subject").starts_with("Re: ")) << s.value("mail.compose:subject");
  window_->key("Escape");
  expect("Esc closes the reply", [](const WindowState& st) { return !st.has_label("Compose email"); });

  // / and Ctrl+F focus the search field; typing there edits the search, not the mail.
  window_->key("/");
  expect("/ focuses the search field", [](const WindowState& st) { return st.text_input; });
  window_->type("e");
  window_->key("BackSpace");
  window_->key("Escape");
  s = expect("Esc leaves the search field", [](const WindowState& st) { return !st.text_input; });
  EXPECT_TRUE(s.has_control(message_control(priority))) << "typing e in the search field archived";
  window_->key("Ctrl+f");
  expect("Ctrl+F focuses the search field", [](const WindowState& st) { return st.text_input; });
  window_->key("Escape");
  expect("Esc leaves the search field", [](const WindowState& st) { return !st.text_input; });

  // E archives, Delete moves to Trash.
  click_control(message_control(priority));
  expect("the row is shown again", [&](const WindowState& st) { return shown_message(st.tree) == priority; });
  window_->key("e");
  s = expect("e archives", [&](const WindowState& st) { return !st.has_control(message_control(priority)); });
  const std::string next = shown_message(s.tree);
  ASSERT_FALSE(next.empty());
  window_->key("Delete");
  expect("Delete moves to Trash", [&](const WindowState& st) { return !st.has_control(message_control(next)); });

  // (F5 needs a live account: window_live_test.cpp.)

  // X selects messages, Ctrl+A all of them, Esc leaves.
  window_->key("x");
  expect("x enters bulk mode", [](const WindowState& st) { return st.has_label("Done selecting messages"); });
  window_->key("Ctrl+a");
  expect("Ctrl+A selects all", [](const WindowState& st) {
    const nlohmann::json* archive = st.control("mail.bulk:archive");
    return archive && !archive->value("unavailable", false);
  });
  window_->key("Escape");
  expect("Esc leaves bulk mode", [](const WindowState& st) { return st.has_label("Select messages for bulk actions"); });

  // Shift+Delete asks before deleting selected Trash for good.
  click_control("mail.folder:0:trash");
  expect("the Trash is shown", [&](const WindowState& st) { return st.has_control(message_control(next)); });
  window_->key("x");
  window_->key("Ctrl+a");
  window_->key("Shift+Delete");
  expect("Shift+Delete asks first", [](const WindowState& st) { return st.has_label("Delete permanently?"); });
  window_->key("Escape");
  expect("Esc keeps the mail", [&](const WindowState& st) {
    return !st.has_label("Delete permanently?") && st.has_control(message_control(next));
  });
  window_->key("Escape");
  expect("Esc leaves bulk mode", [](const WindowState& st) { return st.has_label("Select messages for bulk actions"); });

  // The context menu's letters: s stars the row's message and closes the menu.
  click_control("mail.folder:0:inbox");
  click_control(message_control(kNewsletter));
  s = expect("the newsletter is shown", [&](const WindowState& st) { return shown_message(st.tree) == kNewsletter; });
  const bool newsletter_starred = checked(s, reader_control(kNewsletter, "star"));
  click_control(message_control(kNewsletter), 3);
  expect("a secondary click opens the menu", [](const WindowState& st) { return st.has_label("Reply all"); });
  window_->key("s");
  expect("s in the menu stars", [&](const WindowState& st) {
    return !st.has_label("Reply all") && checked(st, reader_control(kNewsletter, "star")) != newsletter_starred;
  });
}

// Typing in the composer goes on across clicks from field to field and Shift+Tab back.
TEST_F(MailWindow, ComposerKeepsTypingAcrossFieldChanges) {
  open({"--scenario", "wide"});
  window_->key("c");
  expect("c opens the composer", [](const WindowState& st) { return st.has_label("Compose email"); });

  // Keys pressed before the window has turned text input on for a field carry no text, as with any
  // X client: each click waits until the field has the focus and takes text.
  const auto focus = [&](const std::string& control) {
    click_control(control);
    expect(control + " takes text", [&](const WindowState& st) { return st.focused(control) && st.text_input; });
  };
  focus("mail.compose:to");
  window_->type("ann@example.org");
  focus("mail.compose:subject");
  window_->type("Plans");
  window_->key("Shift+Tab");
  expect("Shift+Tab goes back to To", [](const WindowState& st) {
    return st.focused("mail.compose:to") && st.text_input;
  });
  window_->type(", bob@example.org");
  focus("mail.compose:body");
  window_->type("See you at 10?");
  focus("mail.compose:subject");
  window_->type(" for Monday");

  const WindowState s = expect("everything typed is in the fields", [](const WindowState& st) {
    return st.value("mail.compose:subject") == "Plans for Monday";
  });
  EXPECT_TRUE(s.text_input);
  EXPECT_EQ(s.value("mail.compose:to"), "ann@example.org, bob@example.org");
  EXPECT_EQ(s.value("mail.compose:body"), "See you at 10?");
}

// The setup form keeps its buttons where they were when an error appears, and drops the error once
// the field it is about is edited.
TEST_F(MailWindow, SetupErrorMovesNoButtonAndGoesWhenItsFieldIsEdited) {
  open({"--scenario", "firstrun"});
  click_control("mail.add-account");
  WindowState s = expect("the setup form opens", [](const WindowState& st) { return st.has_control("mail.setup:save"); });
  const nlohmann::json save_before = s.control("mail.setup:save")->at("bounds");
  const nlohmann::json cancel_before = s.control("mail.setup:cancel")->at("bounds");

  click_control("mail.setup:save");
  s = expect("an empty form is refused", [](const WindowState& st) { return st.has_label("Enter a valid email address"); });
  EXPECT_EQ(s.control("mail.setup:save")->at("bounds"), save_before);
  EXPECT_EQ(s.control("mail.setup:cancel")->at("bounds"), cancel_before);

  click_control("mail.setup:field:1");
  window_->type("ada");
  expect("editing the address drops its error", [](const WindowState& st) {
    return !st.has_label("Enter a valid email address") && st.value("mail.setup:field:1") == "ada";
  });
}

// The HTML reader's remote-content switch is a control with its state, reached by keyboard too.
TEST_F(MailWindow, HtmlReaderOffersTheRemoteImagesSwitch) {
  open({"--scenario", "html_mail"});
  const std::string control = reader_control(kNewsletter, "remote-images");
  WindowState s = expect("the switch is shown", [&](const WindowState& st) { return st.has_control(control); });
  EXPECT_FALSE(checked(s, control));
  EXPECT_EQ(s.control(control)->value("label", ""), "Remote content blocked \u00b7 Load images");
  EXPECT_EQ(s.control(control)->value("description", ""), "Load or block remote images");
  // From the keyboard: Tab reaches it, Space flips it.
  window_->key("Tab");
  expect("Tab gives the switch the focus", [&](const WindowState& st) { return st.focused(control); });
  window_->key("Space");
  s = expect("Space loads images", [&](const WindowState& st) { return checked(st, control); });
  EXPECT_EQ(s.control(control)->value("label", ""), "Remote images loaded");
  // And with the pointer.
  click_control(control);
  expect("clicking it blocks them again", [&](const WindowState& st) { return !checked(st, control); });
}

// A narrow window shows one pane at a time, a wide one all three.
TEST_F(MailWindow, ResizesToTheNarrowArrangement) {
  open({"--scenario", "wide"});
  window_->resize(560, 760);
  expect("a narrow window shows one pane", [](const WindowState& st) {
    const std::string view = st.tree.value("description", "");
    return view == "Current view: message list" || view == "Current view: folder drawer";
  });
  window_->resize(1200, 800);
  expect("a wide one all three panes", [](const WindowState& st) {
    return st.tree.value("description", "") == "Current view: folders, message list, and reading pane";
  });
}

}  // namespace
}  // namespace vemo::mail
