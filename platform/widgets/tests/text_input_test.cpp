// TextInput editing, selection, word movement, clipboard, IME composition and password masking.
#include "widgets/text_input.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <vector>

#include "fake_host.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui {
namespace {

using testing::FakeHost;

struct Field {
  FakeHost host;
  UiContext ui;
  TextInput input;
  double now = 100;

  explicit Field(TextInput in = TextInput::local(), Rect bounds = Rect::from_xywh(10, 10, 300, 34))
      : input(std::move(in)) {
    input.set_bounds(bounds);
    send(Event::pointer_press({bounds.left + 2, bounds.center().y}));
    send(Event::pointer_release({bounds.left + 2, bounds.center().y}));
    now += 5;  // keep the next press from counting as a double press
  }
  bool send(const Event& e) {
    ui.now = now;
    EventContext ctx(host, ui, nullptr);
    input.handle_event(e, ctx);
    return ctx.handled;
  }
  void type(std::string_view text) { send(Event::text_input(std::string(text))); }
  bool key(Key k, Modifiers m = {}) { return send(Event::key_press(k, m)); }
  bool chord(std::string_view ch, Modifiers m = {.control = true}) {
    return send(Event::key_press(Key::Character, m, false, std::string(ch)));
  }
  std::string selected() const { return input.selected_text(); }
};

constexpr Modifiers kShift{.shift = true};
constexpr Modifiers kCtrl{.control = true};
constexpr Modifiers kCtrlShift{.shift = true, .control = true};

TEST(TextInputTest, TypingMovingAndDeletingRespectCharacterBoundaries) {
  Field f;
  EXPECT_TRUE(f.input.focused());
  EXPECT_TRUE(f.host.text_input_on);
  // "é" as e + combining acute, and a thumbs-up with a skin tone: one character each.
  f.type("cafe\u0301 \U0001F44D\U0001F3FD!");
  EXPECT_TRUE(f.input.take_changed());
  f.key(Key::Left);
  f.key(Key::Left);
  EXPECT_EQ(f.input.caret(), std::string("cafe\u0301 ").size());
  f.key(Key::Left, kShift);
  f.key(Key::Left, kShift);
  EXPECT_EQ(f.selected(), "e\u0301 ");
  f.key(Key::Backspace);
  EXPECT_EQ(f.input.text(), "caf\U0001F44D\U0001F3FD!");
  f.key(Key::Delete);
  EXPECT_EQ(f.input.text(), "caf!");
  f.key(Key::End);
  f.key(Key::Backspace);
  f.key(Key::Home);
  f.key(Key::Delete);
  EXPECT_EQ(f.input.text(), "af");
}

TEST(TextInputTest, WordMovementAndWordDeletion) {
  struct Case {
    std::string text;
    std::size_t from;
    bool forward;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"one two  three", 0, true, 3},     {"one two  three", 3, true, 7},
      {"one two  three", 14, false, 9},   {"one two  three", 9, false, 4},
      {"one two  three", 5, false, 4},    {"mail@example.org x", 0, true, 4},
      {"  lead", 0, true, 6},             {"", 0, true, 0},
  };
  for (const Case& c : cases) {
    Field f;
    f.input.set_text(c.text);
    f.input.set_selection(c.from, c.from);
    f.key(c.forward ? Key::Right : Key::Left, kCtrl);
    EXPECT_EQ(f.input.caret(), c.expected) << "'" << c.text << "' from " << c.from;
  }
  Field f;
  f.input.set_text("hello brave new world");
  f.key(Key::Backspace, kCtrl);
  EXPECT_EQ(f.input.text(), "hello brave new ");
  f.key(Key::Home);
  f.key(Key::Delete, kCtrl);
  EXPECT_EQ(f.input.text(), " brave new ");
  f.key(Key::Right, kCtrlShift);
  EXPECT_EQ(f.selected(), " brave");
}

TEST(TextInputTest, ClipboardCopyCutPasteAndSingleLinePaste) {
  Field f;
  f.type("alpha beta");
  f.chord("a");
  f.chord("c");
  EXPECT_EQ(f.host.clip, "alpha beta");
  f.key(Key::End);
  f.key(Key::Left, kCtrlShift);
  f.chord("x");
  EXPECT_EQ(f.host.clip, "beta");
  EXPECT_EQ(f.input.text(), "alpha ");
  f.host.clip = "one\r\ntwo\tthree\x07";
  f.chord("v");
  EXPECT_EQ(f.input.text(), "alpha one two three");
  // Shift+Insert pastes too; text typed with Control held is a shortcut, not text.
  f.host.clip = "!";
  f.key(Key::Insert, kShift);
  f.send(Event::text_input("z", kCtrl));
  EXPECT_EQ(f.input.text(), "alpha one two three!");
}

TEST(TextInputTest, UndoAndRedoStepThroughEditGroups) {
  Field f;
  f.type("hello");
  f.type(" ");
  f.type("world");
  f.key(Key::Left);
  f.key(Key::Backspace);  // "hello worl|d" → "hello word"
  f.chord("a");
  f.host.clip = "X";
  f.chord("v");
  EXPECT_EQ(f.input.text(), "X");
  f.chord("z");
  EXPECT_EQ(f.input.text(), "hello word");
  EXPECT_EQ(f.selected(), "hello word");  // the selection comes back with the text
  f.chord("z");
  EXPECT_EQ(f.input.text(), "hello world");
  f.chord("z");  // the typing before the caret move was one step
  EXPECT_EQ(f.input.text(), "");
  EXPECT_FALSE(f.chord("z") == false);
  EXPECT_EQ(f.input.text(), "");
  f.chord("z", kCtrlShift);
  f.chord("y");
  EXPECT_EQ(f.input.text(), "hello word");
  f.type("!");  // a new edit drops what could be redone
  f.chord("y");
  EXPECT_EQ(f.input.text(), "!");
  EXPECT_TRUE(f.input.take_changed());
}

TEST(TextInputTest, PlaceholderComesFromTheCatalogue) {
  TextInput t = TextInput::local();
  t.with_placeholder_key("mail-compose-placeholder-to");
  EXPECT_EQ(t.placeholder(), "recipients");
  EXPECT_EQ(t.accessibility().label, "recipients");
  t.with_placeholder("Write your message\u2026");
  EXPECT_EQ(t.placeholder(), "Write your message\u2026");
}

TEST(TextInputTest, MultiLineKeepsLineBreaksAndMovesByLine) {
  TextInput body = TextInput::local();
  body.with_multiline(true);
  Field f(std::move(body), Rect::from_xywh(0, 0, 400, 200));
  f.type("first line");
  EXPECT_FALSE(f.key(Key::Enter) == false);
  f.type("second\nthird line here");
  EXPECT_EQ(f.input.text(), "first line\nsecond\nthird line here");
  f.input.set_selection(3, 3);  // "fir|st"
  f.key(Key::Down);
  EXPECT_GT(f.input.caret(), 11u);  // somewhere inside "second"
  EXPECT_LT(f.input.caret(), 17u);
  f.key(Key::Down);
  EXPECT_GT(f.input.caret(), 18u);  // inside "third line here"
  f.key(Key::Up, kShift);
  f.key(Key::Up, kShift);
  EXPECT_EQ(f.input.caret(), 3u);  // back where it started: the column is remembered
  EXPECT_FALSE(f.input.selection().empty());
  f.input.set_selection(14, 14);
  f.key(Key::End);
  EXPECT_EQ(f.input.caret(), 17u);  // end of "second"
  f.key(Key::Home);
  EXPECT_EQ(f.input.caret(), 11u);
  f.key(Key::End, kCtrl);
  EXPECT_EQ(f.input.caret(), f.input.text().size());
  f.key(Key::Down);
  EXPECT_EQ(f.input.caret(), f.input.text().size());
}

TEST(TextInputTest, SingleLineLeavesEnterTabAndArrowsToItsOwner) {
  Field f;
  f.type("x");
  EXPECT_FALSE(f.key(Key::Enter));
  EXPECT_TRUE(f.input.take_submitted());
  EXPECT_FALSE(f.key(Key::Tab));
  EXPECT_FALSE(f.key(Key::Up));
  EXPECT_EQ(f.input.text(), "x");
  // Plain character keys are consumed so that owners' single-key shortcuts stay quiet.
  EXPECT_TRUE(f.send(Event::key_press(Key::Character, {}, false, "e")));
}

TEST(TextInputTest, ImeCompositionIsShownUntilCommitted) {
  Field f;
  f.type("ab");
  f.key(Key::Left, kShift);
  f.send(Event::composition("ni", 2));
  EXPECT_EQ(f.input.composition(), "ni");
  EXPECT_EQ(f.input.text(), "a");  // the selection gives way to the composition
  f.send(Event::composition("nih", 3));
  f.send(Event::text_input("\u4f60"));
  EXPECT_EQ(f.input.composition(), "");
  EXPECT_EQ(f.input.text(), "a\u4f60");
  // A cancelled composition leaves the text alone.
  f.send(Event::composition("x", 1));
  f.send(Event::composition("", 0));
  EXPECT_EQ(f.input.text(), "a\u4f60");
}

TEST(TextInputTest, PointerPlacesCaretSelectsByDragAndByWord) {
  Field f;
  f.input.set_text("hello world again");
  const Rect b = f.input.bounds();
  const double y = b.center().y;
  f.send(Event::pointer_press({b.right - 2, y}));
  f.send(Event::pointer_release({b.right - 2, y}));
  EXPECT_EQ(f.input.caret(), f.input.text().size());
  f.now += 5;
  f.send(Event::pointer_press({b.left + 11, y}));
  EXPECT_EQ(f.input.caret(), 0u);
  f.send(Event::pointer_move({b.right - 2, y}));
  f.send(Event::pointer_release({b.right - 2, y}));
  EXPECT_EQ(f.selected(), "hello world again");
  f.now += 5;
  // A double press (counted by the field itself) selects the word under the pointer.
  const Point word{b.left + 10 + 60, y};
  f.send(Event::pointer_press(word));
  f.send(Event::pointer_release(word));
  f.now += 0.1;
  f.send(Event::pointer_press(word));
  f.send(Event::pointer_release(word));
  EXPECT_EQ(f.selected(), "world");
  // Presses with typing or another field's focus between them are single presses however quick:
  // the caret is placed and the next text is added, not put over a selected word.
  f.now += 5;
  f.send(Event::pointer_press(word));
  f.send(Event::pointer_release(word));
  f.type("X");
  f.now += 0.1;
  f.send(Event::pointer_press(word));
  EXPECT_EQ(f.selected(), "");
  f.input.set_focused(false);
  f.input.set_focused(true);
  f.now += 0.1;
  f.send(Event::pointer_press(word));
  EXPECT_EQ(f.selected(), "");
  // A press outside gives the focus up.
  f.send(Event::pointer_press({b.right + 50, y}));
  EXPECT_FALSE(f.input.focused());
  EXPECT_FALSE(f.host.text_input_on);
}

TEST(TextInputTest, PasswordIsMaskedAndNeverLeavesTheField) {
  Field f(TextInput::local(InputKind::Password, "", "Account password"));
  f.type("hunter2 x");
  f.chord("a");
  f.chord("c");
  f.chord("x");
  EXPECT_EQ(f.host.clip, "");
  EXPECT_EQ(f.input.text(), "hunter2 x");
  const AccessNode node = f.input.accessibility();
  EXPECT_EQ(node.role, Role::PasswordInput);
  EXPECT_FALSE(node.value.has_value());
  EXPECT_EQ(node.label, "Account password");
  f.key(Key::End);
  f.key(Key::Left, kCtrl);
  EXPECT_EQ(f.input.caret(), 0u);  // word movement reveals no word structure

  // Drawn, the password looks exactly like a field holding one bullet per character.
  auto render = [](TextInput& input) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 54);
    cairo_t* cr = cairo_create(surface);
    TextRenderer text;
    UiContext ui;
    {
      Painter p(cr, text, 1.0);
      input.draw(p, ui);
    }
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(surface) * 54);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return bytes;
  };
  TextInput masked = TextInput::local(InputKind::Password, "s\u00e9cr\u00e8t", "");
  TextInput bullets = TextInput::local(InputKind::Text, "\u2022\u2022\u2022\u2022\u2022\u2022", "");
  masked.set_bounds(Rect::from_xywh(10, 10, 300, 34));
  bullets.set_bounds(Rect::from_xywh(10, 10, 300, 34));
  EXPECT_EQ(render(masked), render(bullets));
}

TEST(TextInputTest, SetTextRepairsInputAndSemanticActionsReachTheField) {
  TextInput t = TextInput::local(InputKind::Email, std::string("a\xff" "b\nc"), "you@example.org");
  EXPECT_EQ(t.text(), "a\uFFFDb c");
  EXPECT_EQ(t.kind(), InputKind::Email);
  EXPECT_EQ(static_cast<int>(InputKind::Password), 9);
  t.with_control_id("form:email").with_label("Email");
  FakeHost host;
  UiContext ui;
  EventContext ctx(host, ui, nullptr);
  EXPECT_FALSE(t.perform_semantic_action("other", SemanticAction::set_value("x"), ctx));
  EXPECT_TRUE(t.perform_semantic_action("form:email", SemanticAction::set_value("me@example.org"), ctx));
  EXPECT_EQ(t.text(), "me@example.org");
  EXPECT_TRUE(t.take_changed());
  EXPECT_TRUE(t.perform_semantic_action("form:email", {SemanticActionKind::Focus, {}}, ctx));
  EXPECT_TRUE(t.focused());
  EXPECT_TRUE(host.text_input_on);
  const AccessNode node = t.accessibility();
  EXPECT_EQ(node.value, "me@example.org");
  EXPECT_EQ(node.description, "you@example.org");
  // A moved field keeps its state; the one it came from is empty again.
  TextInput moved = std::move(t);
  EXPECT_EQ(moved.text(), "me@example.org");
  EXPECT_EQ(t.text(), "");  // NOLINT: checking the moved-from state on purpose
}

}  // namespace
}  // namespace vemo::ui
