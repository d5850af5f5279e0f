// The composer panel on its own: placement, the format switch, the link prompt, keyboard editing
// of the rich body through events, control names and what reaches the application as outcomes.
#include "compose/composer.hpp"

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/tests/fake_host.hpp"

namespace vemo::mail {
namespace {

using ui::Event;
using ui::Key;
using ui::SemanticAction;
using ui::SemanticActionKind;

using MemoryHost = ui::testing::FakeHost;

// Each test starts from a rich-format composer, opened empty and placed in a 1180 by 820 window at
// scale 1. It comes with a fake host whose clipboard the tests read and set.
struct Fixture {
  MemoryHost host;
  ui::UiContext ui;
  Composer composer{ComposeFormat::Rich};

  Fixture() {
    composer.open_new();
    composer.place({0, 0, 1180, 820}, 1);
  }
  // A fresh EventContext is built for every event over the same host and ui. Anything kept from
  // one event to the next therefore lives in the composer, the host or ui.
  ComposerOutcome send(const Event& e) {
    ui::EventContext ctx(host, ui, nullptr);
    return composer.handle_event(e, ctx);
  }
  // Drives a control by its name, the way assistive technology would, without pointer coordinates.
  // The text argument carries the value for SetValue actions.
  ComposerOutcome act(std::string_view name, SemanticActionKind kind = SemanticActionKind::Activate,
                      std::string text = {}) {
    ui::EventContext ctx(host, ui, nullptr);
    return composer.perform_control(name, SemanticAction{kind, std::move(text)}, ctx);
  }
  // Sends one text event per byte, so multi-byte UTF-8 would arrive split. The tests type only
  // ASCII through it.
  void type(std::string_view text) {
    for (char c : text) send(Event::text_input(std::string(1, c)));
  }
  void key(Key k, ui::Modifiers mods = {}, std::string ch = {}) { send(Event::key_press(k, mods, false, ch)); }
  // Control held with a character key, as for the shortcuts Ctrl+A, Ctrl+B, Ctrl+C, Ctrl+V and
  // Ctrl+X below.
  void ctrl(const char* ch) {
    ui::Modifiers m;
    m.control = true;
    key(Key::Character, m, ch);
  }
};

TEST(ComposerPlacement, Table) {
  struct Case {
    ui::Rect window;
    double scale;
    ui::Rect panel;
  };
  // In 1180 by 820 at scale 1 the panel is 560 by 460 and centred: (1180 - 560) / 2 = 310 and (820
  // - 460) / 2 = 180. In 1280 by 800 at scale 2 it is 1120 by 768, centred at 80 and 16. In 560 by
  // 860 at scale 1.5 it is 528 wide, leaving 16 on each side, and 690 tall from 85.
  const Case cases[] = {
      {{0, 0, 400, 300}, 1, {10, 8, 390, 348}},
      {{0, 0, 1280, 800}, 2, {80, 16, 1200, 784}},
      {{0, 0, 1180, 820}, 1, {310, 180, 870, 640}},
      {{0, 0, 560, 860}, 1.5, {16, 85, 544, 775}},
  };
  for (const Case& c : cases) {
    Composer composer;
    composer.open_new();
    composer.place(c.window, c.scale);
    EXPECT_EQ(composer.panel(), c.panel) << c.window.width() << "x" << c.window.height() << " @" << c.scale;
    // Kept until the composer opens again.
    composer.place({0, 0, 2000, 2000}, c.scale);
    EXPECT_EQ(composer.panel(), c.panel);
  }
}

// The window stays the same and only the scale changes. That alone makes place compute the panel
// again, unlike the size change in the table above.
TEST(ComposerPlacement, ANewTextScalePlacesThePanelAgain) {
  Composer composer;
  composer.open_new();
  composer.place({0, 0, 560, 860}, 1.0);
  composer.place({0, 0, 560, 860}, 1.5);
  EXPECT_EQ(composer.panel(), (ui::Rect{16, 85, 544, 775}));
  // The body keeps room for several lines of the larger text.
  EXPECT_GT(composer.control_rect("body").height(), 200);
}

TEST(ComposerPlacement, NarrowPanelKeepsEveryControlInside) {
  for (double scale : {1.0, 1.5}) {
    Composer composer;
    composer.open_new();
    // One attachment with a 150-character name, to check that its chip and remove button still fit
    // inside the narrow panel.
    composer.set_attachments({{"mail-attachment:blake3:" + std::string(64, 'a'), std::string(150, 'n'), "text/plain", 3}});
    composer.place({0, 0, 560, 860}, scale);
    const ui::Rect panel = composer.panel();
    for (const char* name : {"to", "subject", "body", "send", "save", "discard", "attach", "bold", "link", "format",
                             "cc-bcc", "chip:0", "remove:0"}) {
      const ui::Rect r = composer.control_rect(name);
      EXPECT_FALSE(r.empty()) << name;
      EXPECT_TRUE(r.left >= panel.left && r.right <= panel.right && r.top >= panel.top && r.bottom <= panel.bottom)
          << name << " at scale " << scale;
    }
  }
}

TEST(ComposerBody, TypingFormattingAndTheFormatSwitch) {
  Fixture f;
  f.composer.focus("body");
  f.type("Hello world");
  // Select "world" with Shift+Left and make it bold.
  ui::Modifiers shift;
  shift.shift = true;
  // The cursor ends after "world", so five Shift+Left presses select exactly its five characters.
  for (int i = 0; i < 5; ++i) f.key(Key::Left, shift);
  f.ctrl("b");
  EXPECT_EQ(f.composer.content().html_body, "<p>Hello <b>world</b></p>");
  f.key(Key::End);
  f.key(Key::Enter);
  // In the rich body "> " is typed as plain text, and the plain body shows it unchanged.
  f.type("> quoted");
  EXPECT_EQ(f.composer.content().body, "Hello world\n> quoted");

  // To plain text and back: the "> " line comes back as a quote.
  EXPECT_EQ(f.act("format"), ComposerOutcome::Redraw);
  EXPECT_EQ(f.composer.format(), ComposeFormat::Text);
  EXPECT_EQ(f.composer.content().body, "Hello world\n> quoted");
  EXPECT_EQ(f.composer.content().html_body, std::nullopt);
  EXPECT_EQ(f.composer.focused(), "body");
  // In plain text the bold control has nothing to act on and reports None, not Redraw.
  EXPECT_EQ(f.act("bold"), ComposerOutcome::None);
  f.act("format");
  // Back in rich format, the line starting with "> " becomes a blockquote without its marker. The
  // bold on "world" is gone, since the plain text kept no formatting.
  EXPECT_EQ(f.composer.content().html_body, "<p>Hello world</p><blockquote>quoted</blockquote>");
}

TEST(ComposerBody, ClipboardInTheRichBody) {
  Fixture f;
  f.composer.focus("body");
  f.type("one two");
  // Ctrl+A selects the whole body and Ctrl+C puts it on the fake host's clipboard.
  f.ctrl("a");
  f.ctrl("c");
  EXPECT_EQ(f.host.clip, "one two");
  f.key(Key::End);
  // The pasted text begins with a newline, so it starts a new line after the existing one.
  f.host.clip = "\nthree";
  f.ctrl("v");
  EXPECT_EQ(f.composer.content().body, "one two\nthree");
  ui::Modifiers shift;
  shift.shift = true;
  // Shift+Home selects only back to the start of the current line. The cut therefore takes "three"
  // and leaves the newline before it.
  f.key(Key::Home, shift);
  f.ctrl("x");
  EXPECT_EQ(f.host.clip, "three");
  EXPECT_EQ(f.composer.content().body, "one two\n");
}

TEST(ComposerLinkPrompt, AddCancelAndEscape) {
  Fixture f;
  f.composer.focus("body");
  f.type("see ");
  EXPECT_EQ(f.act("link"), ComposerOutcome::Redraw);
  EXPECT_TRUE(f.composer.prompt_open());
  EXPECT_EQ(f.composer.focused(), "prompt");
  f.type("example.org");
  f.key(Key::Enter);
  EXPECT_FALSE(f.composer.prompt_open());
  EXPECT_EQ(f.composer.focused(), "body");
  EXPECT_EQ(f.composer.content().html_body,
            "<p>see <a href=\"https://example.org\"><u>https://example.org</u></a></p>");

  // Escape with the prompt open closes only the prompt; the next Escape asks to close the composer.
  f.act("link");
  EXPECT_EQ(f.send(Event::key_press(Key::Escape)), ComposerOutcome::Redraw);
  EXPECT_FALSE(f.composer.prompt_open());
  EXPECT_TRUE(f.composer.is_open());
  // An Escape press with the third flag set still returns Redraw and leaves the composer open.
  // Only the next plain press returns Close.
  EXPECT_EQ(f.send(Event::key_press(Key::Escape, {}, true)), ComposerOutcome::Redraw);
  EXPECT_EQ(f.send(Event::key_press(Key::Escape)), ComposerOutcome::Close);

  // An empty address does nothing.
  f.act("link");
  // The prompt's input is set to spaces by name. Adding it leaves the first block with only the
  // one link made above.
  f.act("prompt", SemanticActionKind::SetValue, "   ");
  f.act("prompt-add");
  EXPECT_EQ(f.composer.rich_body().blocks()[0].links.size(), 1u);
}

ui::Point centre(const ui::Rect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

TEST(ComposerLinkPrompt, HoldsTheKeyboardWhileItsButtonsStayClickable) {
  Fixture f;
  f.composer.focus("body");
  f.type("see ");
  f.act("link");
  // Tab, Shift+Tab and a press on another field leave the focus in the prompt; keys and text
  // reach its input.
  ui::Modifiers shift;
  shift.shift = true;
  // Neither Tab direction nor a click on the To field moves the focus out of the open prompt.
  f.key(Key::Tab);
  f.key(Key::Tab, shift);
  f.send(Event::pointer_press(centre(f.composer.control_rect("to"))));
  f.send(Event::pointer_release(centre(f.composer.control_rect("to"))));
  EXPECT_EQ(f.composer.focused(), "prompt");
  f.type("example.orgg");
  f.key(Key::Backspace);
  // The text typed after the click went to the prompt, so the To field stayed empty. Backspace
  // then removed the extra g before Add.
  EXPECT_EQ(f.composer.content().to, "");
  // Its Add button is pressed with the pointer.
  const ui::Rect add = f.composer.control_rect("prompt-add");
  EXPECT_EQ(f.send(Event::pointer_press(centre(add))), ComposerOutcome::Redraw);
  f.send(Event::pointer_release(centre(add)));
  EXPECT_FALSE(f.composer.prompt_open());
  EXPECT_EQ(f.composer.content().html_body, "<p>see <a href=\"https://example.org\"><u>https://example.org</u></a></p>");

  // Its Cancel button too.
  f.act("link");
  f.send(Event::pointer_press(centre(f.composer.control_rect("prompt-cancel"))));
  EXPECT_FALSE(f.composer.prompt_open());
}

TEST(ComposerLinkPrompt, ABlankAddressOnlyClosesThePrompt) {
  const std::string blanks[] = {"", "   ", " \t "};
  for (const std::string& blank : blanks) {
    Fixture f;
    f.composer.focus("subject");
    f.act("link");
    f.act("prompt", SemanticActionKind::SetValue, blank);
    const std::string html = f.composer.content().html_body.value_or("");
    f.key(Key::Enter);
    EXPECT_FALSE(f.composer.prompt_open()) << "'" << blank << "'";
    // Focus started in the subject, so closing on a blank address must not move it to the body.
    // The body's HTML must also stay as it was before Enter.
    EXPECT_NE(f.composer.focused(), "body") << "'" << blank << "'";
    EXPECT_EQ(f.composer.content().html_body.value_or(""), html);
  }
}

TEST(ComposerControls, OutcomesAndRefusedNames) {
  Fixture f;
  ui::Modifiers ctrl;
  ctrl.control = true;
  // Ctrl+Enter asks to send from the keyboard, the same outcome as the send control.
  EXPECT_EQ(f.send(Event::key_press(Key::Enter, ctrl)), ComposerOutcome::Send);
  // "cc" returns None while the Cc and Bcc fields are hidden, and "prompt-add" returns None while
  // no prompt is open. Unknown names are refused the same way.
  const std::pair<const char*, ComposerOutcome> cases[] = {
      {"send", ComposerOutcome::Send},       {"save", ComposerOutcome::SaveDraft},
      {"discard", ComposerOutcome::Discard}, {"attach", ComposerOutcome::Attach},
      {"cc", ComposerOutcome::None},         {"prompt-add", ComposerOutcome::None},
      {"nonsense", ComposerOutcome::None},   {"bold", ComposerOutcome::Redraw},
  };
  for (auto [name, outcome] : cases) EXPECT_EQ(f.act(name), outcome) << name;
  f.act("cc-bcc", SemanticActionKind::Toggle);
  EXPECT_TRUE(f.composer.cc_bcc_shown());
  // The same "cc" name is accepted once the fields are shown. The value carries a CR LF followed
  // by a would-be header.
  EXPECT_EQ(f.act("cc", SemanticActionKind::SetValue, "a@b.example\r\nBcc: x@y"), ComposerOutcome::Redraw);
  // A single-line field cannot carry a line break into a header.
  EXPECT_EQ(f.composer.content().cc.find_first_of("\r\n"), std::string::npos);
}

TEST(ComposerContent, OpenWithRestoresEveryFieldAndTheRichBody) {
  Composer composer;
  DraftData draft;
  draft.to = "a@example.com";
  draft.cc = "c@example.com";
  draft.bcc = "b@example.com";
  draft.subject = "Hi";
  draft.body = "\u2022 one\nplain";
  draft.html_body = "<ul><li><b>one</b></li></ul><p>plain</p>";
  draft.attachments = {{"mail-attachment:blake3:" + std::string(64, 'c'), "a.txt", "text/plain", 1}};
  draft.calendar_ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  draft.in_reply_to = "<parent@example.com>";
  draft.references = "<root@example.com> <parent@example.com>";
  composer.open_with(draft);
  // Cc and Bcc are shown because the draft carries them.
  EXPECT_TRUE(composer.cc_bcc_shown());
  // content() must give back the draft field for field, including attachments, the calendar part
  // and both threading headers.
  EXPECT_EQ(composer.content(), draft);
  EXPECT_TRUE(composer.has_content());
  // Opening new clears every field and hides Cc and Bcc again. It also drops the calendar part and
  // threading headers left by the previous draft.
  composer.open_new();
  EXPECT_FALSE(composer.has_content());
  EXPECT_FALSE(composer.cc_bcc_shown());
  EXPECT_EQ(composer.content().calendar_ics, std::nullopt);
  EXPECT_EQ(composer.content().in_reply_to, std::nullopt);
}

// The panel's pixels, drawn in a window of its own.
std::vector<unsigned char> drawn(Composer& composer) {
  // ARGB32 uses four bytes per pixel. The copy below takes stride times 820 bytes, the whole
  // surface including any row padding.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1180, 820);
  cairo_t* cr = cairo_create(surface);
  ui::TextRenderer text;
  ui::UiContext ctx;
  // Placing here gives every drawing the same window and scale, so two buffers can be compared
  // byte for byte.
  composer.place({0, 0, 1180, 820}, 1);
  {
    // The painter lives in its own scope, so it is gone before the surface is flushed and read.
    ui::Painter p(cr, text, 1.0);
    composer.draw(p, ctx);
  }
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> pixels(data, data + static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) * 820);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pixels;
}

// What the panel shows of the body is the body it holds, which is what Send sends: a composer
// opened again for another message (a forward, a mailto link) never shows the previous body.
TEST(ComposerContent, AComposerOpenedAgainShowsItsNewBody) {
  DraftData first;
  first.subject = "Lunch";
  first.body = "See you at noon";
  first.html_body = "<p>See you at noon</p>";
  DraftData second = first;
  second.subject = "Fwd: Lunch";
  second.body = "Forwarded: the table is booked";
  second.html_body = "<p>Forwarded: the table is booked</p>";

  Composer reused{ComposeFormat::Rich};
  reused.open_with(first);
  // Pixels of the first message: the body that the reopened composer must no longer show.
  const std::vector<unsigned char> first_pixels = drawn(reused);
  // Closing and opening the same object again leaves whatever state a reused composer carries
  // over.
  reused.close();
  reused.open_with(second);
  ASSERT_EQ(reused.content().body, second.body);

  Composer fresh{ComposeFormat::Rich};
  fresh.open_with(second);
  const std::vector<unsigned char> fresh_pixels = drawn(fresh);
  // The two bodies draw differently, so the equality below holds only if the reused composer draws
  // the second body.
  EXPECT_NE(first_pixels, fresh_pixels);
  EXPECT_TRUE(drawn(reused) == fresh_pixels) << "the reopened composer shows another body than it holds";
}

// An invitation that came with the draft shows as a chip of its own beside the attachments, is
// named to assistive technology, and stays whatever is pressed: it is sent as the last part. An
// attachment's chip is removed by its "×".
TEST(ComposerContent, AnInvitationIsShownAndKeptAttachmentsCanBeRemoved) {
  Fixture f;
  DraftData draft;
  draft.to = "ada@example.org";
  draft.body = "Agenda attached";
  draft.calendar_ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const DraftAttachment a{"mail-attachment:blake3:" + std::string(64, 'a'), "a.txt", "text/plain", 1};
  const DraftAttachment b{"mail-attachment:blake3:" + std::string(64, 'b'), "b.pdf", "application/pdf", 2};
  draft.attachments = {a, b};
  f.composer.open_with(draft);
  f.composer.place({0, 0, 1180, 820}, 1);
  (void)drawn(f.composer);
  // The invitation's rectangle is read only after the panel has been drawn once.
  const ui::Rect chip = f.composer.control_rect("invitation");
  ASSERT_FALSE(chip.empty());
  const ui::Rect panel = f.composer.panel();
  EXPECT_TRUE(chip.left >= panel.left && chip.right <= panel.right && chip.top >= panel.top &&
              chip.bottom <= panel.bottom);
  // The invitation chip sits wholly above the Send button.
  EXPECT_LE(chip.bottom, f.composer.control_rect("send").top);
  bool named = false;
  const auto walk = [&](const ui::AccessNode& n, auto&& self) -> void {
    named = named || n.label.starts_with("Invitation");
    for (const auto& c : n.children) self(c, self);
  };
  walk(f.composer.accessibility(), walk);
  EXPECT_TRUE(named);
  // Remove buttons are numbered from 0 by attachment position. With two attachments, index 1 has a
  // button overlapping its chip and index 2 has none.
  EXPECT_TRUE(f.composer.control_rect("remove:1").intersects(f.composer.control_rect("chip:1")));
  EXPECT_TRUE(f.composer.control_rect("remove:2").empty());

  // The first attachment goes by a click on its "×", the second by its accessible button.
  f.send(Event::pointer_press(centre(f.composer.control_rect("remove:0"))));
  f.send(Event::pointer_release(centre(f.composer.control_rect("remove:0"))));
  EXPECT_EQ(f.composer.attachments(), std::vector<DraftAttachment>{b});
  // After the first removal b moved to index 0, so the same name now removes b. With no
  // attachments left, the name does nothing.
  EXPECT_EQ(f.act("remove:0"), ComposerOutcome::Redraw);
  EXPECT_TRUE(f.composer.attachments().empty());
  EXPECT_EQ(f.act("remove:0"), ComposerOutcome::None);

  const ui::Point invitation = centre(f.composer.control_rect("invitation"));
  f.send(Event::pointer_press(invitation));
  f.send(Event::pointer_release(invitation));
  // Clicking the invitation, activating it by name, and pressing Delete and Backspace afterwards
  // all leave the calendar part as it came.
  f.act("invitation");
  f.key(Key::Delete);
  f.key(Key::Backspace);
  EXPECT_EQ(f.composer.content().calendar_ics, draft.calendar_ics);
  // Switching to plain text keeps the calendar part too, and the composer still reports content.
  f.composer.set_format(ComposeFormat::Text);
  EXPECT_EQ(f.composer.content().calendar_ics, draft.calendar_ics);
  EXPECT_TRUE(f.composer.has_content());
}

TEST(ComposerAccessibility, RegionAndControls) {
  Fixture f;
  const ui::AccessNode tree = f.composer.accessibility();
  EXPECT_EQ(tree.label, "Compose email");
  EXPECT_EQ(tree.description, "Email composer");
  std::vector<std::string> ids;
  const auto walk = [&](const ui::AccessNode& n, auto&& self) -> void {
    if (!n.control_id.empty()) ids.push_back(n.control_id);
    for (const auto& c : n.children) self(c, self);
  };
  walk(tree, walk);
  // Each listed control must appear somewhere in the tree with its control_id prefixed by
  // mail.compose:.
  for (const char* name : {"to", "subject", "body", "send", "save", "discard", "attach", "cc-bcc", "format", "bold",
                           "italic", "underline", "heading-1", "heading-2", "bullet", "numbered", "quote", "link"}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), std::string("mail.compose:") + name), ids.end()) << name;
  }
}

}  // namespace
}  // namespace vemo::mail
