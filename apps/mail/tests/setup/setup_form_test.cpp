// The account setup form on its own: reading the fields, the focus ring, the TLS and sign-in
// choices, the built-in provider table, validation before any verification starts, the sign-in
// refusals, the control identifiers, the geometry at small sizes and what scrolling shows.
#include "setup/setup_form.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/paint.hpp"
#include "ui/memory_host.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {
namespace {

using NullHost = ui::MemoryHost;

// Turns network discovery off so provider guesses stay offline, and reads the OAuth client id from
// `client`, which is empty until a test sets it.
struct FormTest : ::testing::Test {
  FormTest() {
    form.network_discovery = false;
    form.client_id = [this](OAuthProvider) { return client; };
  }
  // Returns whether the form handled the named control; the action defaults to activate.
  bool control(std::string_view name, ui::SemanticAction action = ui::SemanticAction::activate()) {
    ui::EventContext ctx(host, ui, nullptr);
    return form.perform_control(name, action, ctx);
  }
  // Key presses and text go through handle_event against the fixed 1100 by 780 window.
  void key(ui::Key k, ui::Modifiers mods = {}) {
    ui::EventContext ctx(host, ui, nullptr);
    form.handle_event(ui::Event::key_press(k, mods), ctx, window);
  }
  void type(std::string_view text) {
    ui::EventContext ctx(host, ui, nullptr);
    form.handle_event(ui::Event::text_input(std::string(text)), ctx, window);
  }
  SetupForm form;
  NullHost host;
  ui::UiContext ui;
  ui::Rect window{0, 0, 1100, 780};
  std::optional<std::string> client;
};

TEST_F(FormTest, PortsThatDoNotParseReadAsTheDefaults) {
  struct Case {
    const char* imap;
    const char* smtp;
    std::uint16_t imap_port;
    std::uint16_t smtp_port;
  };
  // Out-of-range, empty, non-numeric and negative text read as 993 and 465, surrounding spaces are
  // trimmed, and 0 reads as 0 so save can refuse it.
  const Case cases[] = {
      {"70000", "70000", 993, 465}, {"0", "0", 0, 0},         {" 143 ", "587 ", 143, 587},
      {"", "", 993, 465},           {"99a", "-25", 993, 465}, {"65535", "1", 65535, 1},
  };
  form.open_add();
  for (const Case& c : cases) {
    form.set_text(kFieldImapPort, c.imap);
    form.set_text(kFieldSmtpPort, c.smtp);
    const StoredConfig config = form.read();
    EXPECT_EQ(config.imap_port, c.imap_port) << c.imap;
    EXPECT_EQ(config.smtp_port, c.smtp_port) << c.smtp;
  }
}

TEST_F(FormTest, PortZeroIsRefusedBeforeAnyVerificationStarts) {
  form.open_add();
  form.set_text(kFieldEmail, "ada@example.org");
  form.set_text(kFieldUsername, "ada");
  form.set_text(kFieldImapHost, "imap.example.org");
  form.set_text(kFieldSmtpHost, "smtp.example.org");
  form.set_text(kFieldImapPort, "0");
  // Every field but the IMAP port is valid, so port 0 alone stops the save.
  form.save();
  EXPECT_FALSE(form.verifying());
  EXPECT_EQ(form.error().value_or(""), "Port must be 1-65535");
  // take_status yields the same sentence as the error line.
  EXPECT_EQ(form.take_status().value_or(""), "Port must be 1-65535");
  EXPECT_TRUE(form.is_open());
  // No request is queued, so nothing is verified and nothing is saved.
  EXPECT_TRUE(form.take_requests().empty());
  // Nothing typed is lost.
  EXPECT_EQ(form.text(kFieldEmail), "ada@example.org");
}

TEST_F(FormTest, TabWalksTheFieldsAndSkipsThePasswordInOAuthMode) {
  form.open_add();
  EXPECT_EQ(form.focused(), std::optional<std::size_t>(kFieldEmail));
  std::vector<std::size_t> seen;
  // Focus starts on field 1, so eight Tabs visit 2 through 7 and wrap to 0 and 1: there are eight
  // fields, and Shift-Tab from 1 lands on the display name at 0.
  for (int i = 0; i < 8; ++i) {
    key(ui::Key::Tab);
    seen.push_back(*form.focused());
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 0, 1}));
  key(ui::Key::Tab, {.shift = true});
  EXPECT_EQ(form.focused(), std::optional<std::size_t>(kFieldDisplayName));

  // In OAuth mode Tab from the username skips field 3, the password, in both directions.
  ASSERT_TRUE(control("auth-oauth"));
  form.focus(kFieldUsername);
  key(ui::Key::Tab);
  EXPECT_EQ(form.focused(), std::optional<std::size_t>(kFieldImapHost));
  key(ui::Key::Tab, {.shift = true});
  EXPECT_EQ(form.focused(), std::optional<std::size_t>(kFieldUsername));
  // The hidden password field refuses both activation and a set_value, while field 2 still
  // responds.
  EXPECT_FALSE(control("field:3"));
  EXPECT_FALSE(control("field:3", ui::SemanticAction::set_value("secret")));
  EXPECT_TRUE(control("field:2"));
}

TEST_F(FormTest, EnterMovesOnAndSavesOnTheLastField) {
  form.open_add();
  // Enter on the email field moves to the username like Tab would.
  key(ui::Key::Enter);
  EXPECT_EQ(form.focused(), std::optional<std::size_t>(kFieldUsername));
  // The SMTP port is the last field, so Enter there tries to save.
  form.focus(kFieldSmtpPort);
  key(ui::Key::Enter);
  // The empty form fails validation: the first message shows and the form stays.
  EXPECT_EQ(form.error().value_or(""), "Enter a valid email address");
  EXPECT_TRUE(form.is_open());
}

TEST_F(FormTest, TlsTogglesRewriteThePorts) {
  form.open_add();
  // IMAP TLS starts on; activating it turns it off and sets 143, and Toggle turns it back on with
  // 993.
  ASSERT_TRUE(control("imap-tls"));
  EXPECT_FALSE(form.imap_tls());
  EXPECT_EQ(form.text(kFieldImapPort), "143");
  ASSERT_TRUE(control("imap-tls", {ui::SemanticActionKind::Toggle, {}}));
  EXPECT_EQ(form.text(kFieldImapPort), "993");
  // SMTP TLS also starts on: off gives 587, on again gives 465.
  ASSERT_TRUE(control("smtp-tls"));
  EXPECT_EQ(form.text(kFieldSmtpPort), "587");
  ASSERT_TRUE(control("smtp-tls"));
  EXPECT_EQ(form.text(kFieldSmtpPort), "465");
  EXPECT_TRUE(form.read().smtp_tls);
}

TEST_F(FormTest, TypingAGmailAddressFillsTheProviderAndSwitchesToOAuth) {
  form.open_add();
  // Typed one character at a time, as a user would, so the guess fires as soon as the domain is
  // complete.
  for (char c : std::string("ada@gmail.com")) type(std::string(1, c));
  EXPECT_TRUE(form.oauth());
  EXPECT_EQ(form.provider_guess(), std::optional<OAuthProvider>(OAuthProvider::google));
  EXPECT_FALSE(form.text(kFieldImapHost).empty());
  EXPECT_EQ(form.text(kFieldImapPort), "993");
  EXPECT_EQ(form.text(kFieldUsername), "ada@gmail.com");
  // The display name comes from the address's local part.
  EXPECT_EQ(form.text(kFieldDisplayName), "ada");
  // OAuth mode stores no password.
  EXPECT_EQ(form.read().password, "");

  // What discovery filled follows the address as it changes; the user's own edits stay.
  form.set_text(kFieldDisplayName, "Ada Lovelace");
  form.set_text(kFieldEmail, "ada@outlook.com");
  // The username and SMTP port follow the new address, while the display name set by hand stays.
  EXPECT_EQ(form.text(kFieldUsername), "ada@outlook.com");
  EXPECT_EQ(form.text(kFieldSmtpPort), "587");
  EXPECT_EQ(form.text(kFieldDisplayName), "Ada Lovelace");
  EXPECT_EQ(form.provider_guess(), std::optional<OAuthProvider>(OAuthProvider::microsoft));
}

TEST_F(FormTest, DiscoveryLeavesWhatTheUserChangedAlone) {
  form.open_add();
  form.set_text(kFieldDisplayName, "Ada Lovelace");
  form.set_text(kFieldSmtpHost, "mail.relay.test");
  // Activating the toggle turns TLS off, so the port is now 143.
  ASSERT_TRUE(control("imap-tls"));  // the user chose plain IMAP on 143
  // Choosing Password by hand keeps OAuth off when a Gmail address appears later.
  ASSERT_TRUE(control("auth-password"));
  form.set_text(kFieldEmail, "ada@gmail.com");
  EXPECT_FALSE(form.oauth());
  EXPECT_EQ(form.text(kFieldDisplayName), "Ada Lovelace");
  EXPECT_EQ(form.text(kFieldSmtpHost), "mail.relay.test");
  // Even the untouched IMAP host stays empty here.
  EXPECT_EQ(form.text(kFieldImapHost), "");
  EXPECT_EQ(form.text(kFieldImapPort), "143");
  EXPECT_FALSE(form.imap_tls());
}

TEST_F(FormTest, CommitWithoutATableEntryUsesTheBuiltInGuessOffline) {
  form.open_add();
  form.set_text(kFieldEmail, "ada@example.org");
  // set_text does not guess while the field is being typed.
  EXPECT_EQ(form.text(kFieldImapHost), "");  // typing mode never guesses
  key(ui::Key::Tab);                          // leaving the field commits
  EXPECT_FALSE(form.discovering());
  // Offline, the guess puts imap. and smtp. in front of the domain: example.org gives
  // imap.example.org.
  EXPECT_EQ(form.text(kFieldImapHost), "imap.example.org");
  EXPECT_EQ(form.text(kFieldSmtpHost), "smtp.example.org");
}

TEST_F(FormTest, SignInRefusals) {
  form.open_add();
  // With no address, sign_in returns the refusal and also shows it on the error line.
  EXPECT_EQ(form.sign_in().value_or(""), "Enter a Gmail or Outlook address to sign in");
  EXPECT_EQ(form.error().value_or(""), "Enter a Gmail or Outlook address to sign in");

  form.set_text(kFieldEmail, "ada@outlook.com");
  // Outlook without a client id returns no value: the refusal appears only on the error line, and
  // no request is queued.
  EXPECT_EQ(form.sign_in(), std::nullopt);  // the error line only
  EXPECT_EQ(form.error().value_or(""),
            "Microsoft sign-in isn\u2019t available here yet. Choose Password to continue with an app password.");
  EXPECT_TRUE(form.take_requests().empty());

  // With a client id set, activating the sign-in control queues one SignIn request for the address
  // and its provider.
  client = "client-id";
  form.set_error(std::nullopt);
  EXPECT_TRUE(control("oauth-sign-in"));
  auto requests = form.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto* sign_in = std::get_if<SetupRequest::SignIn>(&requests[0].value);
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->address, "ada@outlook.com");
  EXPECT_EQ(sign_in->provider, OAuthProvider::microsoft);
}

TEST_F(FormTest, ControlsNeedAnOpenFormAndRemoveNeedsEditMode) {
  // A closed form refuses every control, including setting a field's value.
  EXPECT_FALSE(control("save"));
  EXPECT_FALSE(control("field:1", ui::SemanticAction::set_value("x@y.z")));
  form.open_add();
  EXPECT_FALSE(control("remove"));
  // Only fields 0 to 7 exist, trailing characters after the index are refused, and Save does not
  // accept a Toggle action.
  EXPECT_FALSE(control("field:8"));
  EXPECT_FALSE(control("field:1x"));
  EXPECT_FALSE(control("save", {ui::SemanticActionKind::Toggle, {}}));
  StoredConfig config;
  config.email = "ada@example.org";
  // The index passed to open_edit is carried back in the Remove request.
  form.open_edit(2, config);
  EXPECT_TRUE(control("remove"));
  auto requests = form.take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<SetupRequest::Remove>(requests[0].value).index, 2u);
  EXPECT_TRUE(control("cancel"));
  EXPECT_FALSE(form.is_open());
}

TEST_F(FormTest, EscapeAndAPressOutsideCloseWithoutRequests) {
  form.open_add();
  key(ui::Key::Escape);
  EXPECT_FALSE(form.is_open());
  form.open_add();
  ui::EventContext ctx(host, ui, nullptr);
  // A press at (5, 5) lies outside the panel and closes the form like Escape.
  form.handle_event(ui::Event::pointer_press({5, 5}, ui::PointerButton::Primary), ctx, window);
  EXPECT_FALSE(form.is_open());
  EXPECT_TRUE(form.take_requests().empty());
}

// The form stays usable in a narrow window and with large text: every field and button lies
// inside the panel and nothing overlaps.
TEST_F(FormTest, GeometryFitsNarrowWindowsAndLargeText) {
  struct Case {
    double width, height, text_scale;
    bool edit;
    bool oauth;
  };
  // Narrow windows pair with edit mode, OAuth and scales up to 2.0 to crowd the panel.
  const Case cases[] = {{1100, 780, 1.0, false, false}, {420, 760, 1.0, true, false}, {420, 760, 1.5, true, true},
                        {560, 860, 1.5, false, true},   {1280, 800, 2.0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " @" << c.text_scale);
    StoredConfig config;
    if (c.edit)
      form.open_edit(0, config);
    else
      form.open_add();
    if (c.oauth) { ASSERT_TRUE(control("auth-oauth")); }
    // The text scale is read from the UI context by geometry.
    ui.text_scale = c.text_scale;
    const ui::Rect win{0, 0, c.width, c.height};
    const SetupGeometry g = form.geometry(win, ui);
    EXPECT_LE(g.panel.width(), 660);
    // The panel stays 48 pixels shorter than the window, with half a pixel allowed for rounding.
    EXPECT_LE(g.panel.height(), c.height - 48 + 0.5);
    std::vector<ui::Rect> boxes;
    // Empty rectangles are fields not laid out in this mode and are left out of the checks.
    for (const ui::Rect& r : g.fields)
      if (!r.empty()) boxes.push_back(r);
    boxes.push_back(g.imap_tls);
    boxes.push_back(g.smtp_tls);
    boxes.push_back(g.auth_group);
    if (c.oauth) boxes.push_back(g.oauth_button);
    for (const ui::Rect& r : boxes) {
      EXPECT_GE(r.left, g.panel.left + 1);
      EXPECT_LE(r.right, g.panel.right - 1);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        const ui::Rect& a = boxes[i];
        const ui::Rect& b = boxes[j];
        // Strict comparisons mean boxes that only share an edge do not count as overlapping.
        const bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        EXPECT_FALSE(overlap) << i << " and " << j;
      }
    std::vector<ui::Rect> buttons = {g.cancel, g.save};
    if (c.edit) buttons.push_back(g.remove);
    for (const ui::Rect& r : buttons) {
      EXPECT_GE(r.left, g.panel.left + 1);
      EXPECT_LE(r.right, g.panel.right - 1);
      EXPECT_LE(r.bottom, g.panel.bottom);
      EXPECT_GE(r.width(), 40);
    }
    EXPECT_LE(g.cancel.right, g.save.left);
    // Remove sits either left of Cancel or on a row above it.
    if (c.edit) { EXPECT_TRUE(g.remove.right <= g.cancel.left || g.remove.bottom <= g.cancel.top); }
  }
}

TEST_F(FormTest, TheWheelScrollsByFortyPixelsALineWithinTheContent) {
  form.open_add();
  const ui::Rect small{0, 0, 560, 420};
  ui::EventContext ctx(host, ui, nullptr);
  const SetupGeometry g = form.geometry(small, ui);
  // More than one line of scroll room is needed for the first step to show.
  ASSERT_GT(g.max_scroll, 40);
  // One line down, -1 step with a -48 pixel delta, moves the scroll to 40: forty pixels a line.
  form.handle_event(ui::Event::wheel({280, 200}, {0, -1}, {0, -48}), ctx, small);
  EXPECT_EQ(form.scroll(), 40);
  // Five lines back would give 40 - 200 = -160, clamped to 0.
  form.handle_event(ui::Event::wheel({280, 200}, {0, 5}, {0, 240}), ctx, small);
  EXPECT_EQ(form.scroll(), 0);
  // A hundred lines down stops at max_scroll.
  form.handle_event(ui::Event::wheel({280, 200}, {0, -100}, {0, -4800}), ctx, small);
  EXPECT_EQ(form.scroll(), g.max_scroll);
}

// A failed verification's sentence is scrolled into view in a small window, unless that would hide
// the focused field.
TEST_F(FormTest, ANewErrorLineIsScrolledIntoViewWithTheFocusedField) {
  struct Case {
    std::size_t focus;
    bool error_shown;
  };
  // With focus low in the form, on the SMTP port or the IMAP host, the error is scrolled into
  // view; with focus on the top field it is not, so the field stays visible.
  const Case cases[] = {{kFieldSmtpPort, true}, {kFieldImapHost, true}, {kFieldDisplayName, false}};
  const ui::Rect small{0, 0, 420, 780};
  ui.text_scale = 1.5;
  // The form is drawn into an off-screen surface so that drawing can adjust the scroll.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 780);
  cairo_t* cr = cairo_create(surface);
  ui::TextRenderer text;
  text.set_text_scale(ui.text_scale);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    form.open_add();
    ASSERT_TRUE(form.focus(c.focus));
    {
      ui::Painter painter(cr, text, 1.0);
      // The first draw lays the form out with the focused field before any error exists.
      form.draw(painter, ui, small);
    }
    form.set_error("Couldn\u2019t connect to IMAP. Check the server, port, and TLS settings, then try again.");
    {
      ui::Painter painter(cr, text, 1.0);
      // The second draw sees the new error line and scrolls toward it.
      form.draw(painter, ui, small);
    }
    const SetupGeometry g = form.geometry(small, ui);
    EXPECT_GT(g.max_scroll, 0);
    // The error counts as shown when its bottom edge lies inside the visible content area.
    EXPECT_EQ(g.error.bottom <= g.content.bottom, c.error_shown);
    EXPECT_GE(g.fields[c.focus].top, g.content.top);
    // In every case the focused field stays wholly visible.
    EXPECT_LE(g.fields[c.focus].bottom, g.content.bottom);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace vemo::mail
