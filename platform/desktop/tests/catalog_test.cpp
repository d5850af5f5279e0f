// The Fluent-subset reader and the embedded "en-US" catalogue.
#include "desktop/catalog.hpp"

#include <gtest/gtest.h>

namespace vemo::ui {
namespace {

// The exact text size pins the embedded source, so any edit to the catalogue must also update this
// number; the key list must match the file's own order.
TEST(EmbeddedCatalog, SourceIsTheEnUsCatalogueWithEveryMessageInOrder) {
  const auto& sources = EmbeddedCatalog::sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].locale, "en-US");
  EXPECT_EQ(sources[0].text.size(), 2596u);

  auto catalog = FluentCatalog::parse(sources[0].text);
  EXPECT_TRUE(catalog.issues().empty());
  const std::vector<std::string> expected_keys = {
      "mail-search-placeholder", "mail-setup-heading-add", "mail-setup-heading-edit", "mail-setup-subtitle-add",
      "mail-setup-label-display-name", "mail-setup-label-email", "mail-setup-label-username",
      "mail-setup-label-password", "mail-setup-label-imap-host", "mail-setup-label-smtp-host",
      "mail-setup-label-port", "mail-setup-label-sign-in", "mail-setup-auth-password", "mail-setup-auth-oauth",
      "mail-setup-oauth-sign-in", "mail-setup-oauth-provider-fallback", "mail-setup-oauth-note-available",
      "mail-setup-oauth-note-unavailable", "mail-setup-tls", "mail-setup-hint-verified", "mail-setup-save",
      "mail-setup-verifying", "mail-setup-finding-provider", "mail-setup-cancel", "mail-setup-remove",
      "mail-account-remove-title", "mail-account-remove-consequence", "mail-account-remove-confirm",
      "mail-compose-label-to", "mail-compose-label-cc", "mail-compose-label-bcc", "mail-compose-label-subject",
      "mail-compose-placeholder-to", "mail-compose-cc-bcc", "mail-compose-attach", "mail-compose-send",
      "mail-compose-save-draft", "mail-compose-discard", "mail-compose-prompt-attach", "mail-compose-prompt-link",
      "mail-compose-prompt-add", "mail-compose-prompt-cancel", "mail-storage-read-only", "mail-storage-reason-no-space",
      "mail-storage-reason-not-writable", "mail-storage-reason-failing"};
  EXPECT_EQ(catalog.keys(), expected_keys);
}

// Compares whole strings, including typographic punctuation and an emoji, so any byte change in
// the catalogue shows up; the streamed key names the failing case.
TEST(EmbeddedCatalog, LooksUpTextsExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mail-search-placeholder", "Search"},
      {"mail-setup-subtitle-add", "Enter your email — server details fill in automatically."},
      {"mail-setup-oauth-note-unavailable", "Not available in this installation · Password sign-in is available."},
      {"mail-setup-save", "Save & verify"},
      {"mail-setup-verifying", "Verifying…"},
      {"mail-compose-attach", "📎 Attach"},
      {"mail-compose-cc-bcc", "Cc/Bcc"},
      {"mail-account-remove-consequence", "Its mail stays on the server; this computer forgets it."},
      {"mail-compose-prompt-cancel", "Cancel"},
  };
  for (const auto& [key, text] : cases) EXPECT_EQ(EmbeddedCatalog::t(key), text) << key;
}

// The fallback text is passed back in as an argument, and an argument holding Fluent syntax comes
// out literally instead of being parsed again.
TEST(EmbeddedCatalog, FillsTheProviderPlaceable) {
  EXPECT_EQ(EmbeddedCatalog::t_args("mail-setup-oauth-sign-in", {{"provider", "Microsoft"}}), "Sign in with Microsoft");
  auto fallback = EmbeddedCatalog::t("mail-setup-oauth-provider-fallback");
  EXPECT_EQ(EmbeddedCatalog::t_args("mail-setup-oauth-sign-in", {{"provider", fallback}}),
            "Sign in with your provider");
  // An argument's own braces and dollar signs are text, not syntax.
  EXPECT_EQ(EmbeddedCatalog::t_args("mail-setup-oauth-sign-in", {{"provider", "{ $provider }"}}),
            "Sign in with { $provider }");
}

// A missing key renders as the key itself and an unfilled variable as "{$name}" without blanks, so
// gaps stay visible in the interface.
TEST(EmbeddedCatalog, MissingKeyOrArgumentStaysVisible) {
  EXPECT_EQ(EmbeddedCatalog::t("mail-no-such-key"), "mail-no-such-key");
  EXPECT_EQ(EmbeddedCatalog::t("mail-setup-oauth-sign-in"), "Sign in with {$provider}");
}

// An `expected` of nullopt means format must find no message at all for `key`.
struct FormatCase {
  const char* name;
  const char* source;
  const char* key;
  CatalogArgs args;
  std::optional<std::string> expected;
};

// Notable cases: common indentation is removed while deeper indentation is kept, argument order
// does not matter, terms may be defined after use, and a reference cycle renders the repeated
// message as "{a}".
TEST(FluentCatalog, FormatsTheSupportedSyntax) {
  const std::vector<FormatCase> cases = {
      {"simple", "hello = Hello\n", "hello", {}, "Hello"},
      {"blanks around the equals sign", "hello   =    Hello  \n", "hello", {}, "Hello"},
      {"no final newline", "hello = Hello", "hello", {}, "Hello"},
      {"CRLF line ends", "a = One\r\nb = Two\r\n", "b", {}, "Two"},
      {"comments of all levels", "# c\n## Group\n### Resource\nhello = Hi\n#\n", "hello", {}, "Hi"},
      {"multi-line value", "m =\n    First line\n    second line\n", "m", {}, "First line\nsecond line"},
      {"inline start then continuation", "m = First\n    Second\n", "m", {}, "First\nSecond"},
      {"relative indentation kept", "m =\n    a\n      b\n    c\n", "m", {}, "a\n  b\nc"},
      {"blank line inside, trailing blanks dropped", "m =\n    a\n\n    b\n\n\nn = x\n", "m", {}, "a\n\nb"},
      {"variable", "w = Hi { $name }!\n", "w", {{"name", "Ana"}}, "Hi Ana!"},
      {"variable without blanks", "w = Hi {$name}!\n", "w", {{"name", "Ana"}}, "Hi Ana!"},
      {"two variables", "w = { $a }-{ $b }\n", "w", {{"b", "2"}, {"a", "1"}}, "1-2"},
      {"term", "-brand = Vemo\nabout = About { -brand }\n", "about", {}, "About Vemo"},
      {"term defined later", "about = About { -brand }\n-brand = Vemo\n", "about", {}, "About Vemo"},
      {"message reference", "a = A\nb = { a } and B\n", "b", {}, "A and B"},
      {"string literal", "brace = Use { \"{\" } here\n", "brace", {}, "Use { here"},
      {"escapes in a string literal", "e = { \"\\\"q\\\" \\\\ \\u00E9\" }\n", "e", {}, "\"q\" \\ é"},
      {"attribute", "btn = Save\n    .title = Save the file\n", "btn.title", {}, "Save the file"},
      {"attribute does not join the value", "btn = Save\n    .title = T\n", "btn", {}, "Save"},
      {"terms are not messages", "-brand = Vemo\n", "-brand", {}, std::nullopt},
      {"cyclic reference stops", "a = { b }\nb = { a }\n", "a", {}, "{a}"},
  };
  for (const auto& c : cases) {
    auto catalog = FluentCatalog::parse(c.source);
    // The streamed message, including front(), is only evaluated when the expectation fails, that
    // is when issues() is not empty.
    EXPECT_TRUE(catalog.issues().empty()) << c.name << ": " << catalog.issues().front().message;
    EXPECT_EQ(catalog.format(c.key, c.args), c.expected) << c.name;
  }
}

// `issue_line` is the 1-based line of the first reported issue; `surviving_keys` are the messages
// still parsed, in order.
struct MalformedCase {
  const char* name;
  const char* source;
  int issue_line;
  std::vector<std::string> surviving_keys;
};

TEST(FluentCatalog, ReportsAndSkipsMalformedEntries) {
  const std::vector<MalformedCase> cases = {
      {"missing equals sign", "good = 1\nbad value\nafter = 2\n", 2, {"good", "after"}},
      {"identifier starting with a digit", "1st = x\nok = y\n", 1, {"ok"}},
      {"junk swallows its indented lines", "?? junk\n    more junk\nok = y\n", 1, {"ok"}},
      {"unclosed placeable", "a = Hi { $name\nb = fine\n", 1, {"b"}},
      {"unbalanced closing brace", "a = oops }\nb = fine\n", 1, {"b"}},
      {"empty placeable", "a = Hi { }\nb = fine\n", 1, {"b"}},
      {"selector expressions", "a = { $n ->\n    *[other] many\n}\nb = fine\n", 2, {"b"}},
      {"message without value", "a =\nb = fine\n", 1, {"b"}},
      {"comment without a space", "#nope\nb = fine\n", 1, {"b"}},
      {"indented text before any message", "   stray\nb = fine\n", 1, {"b"}},
      {"duplicate keeps the first", "a = first\na = second\n", 2, {"a"}},
      {"bad escape", "a = { \"\\q\" }\nb = fine\n", 1, {"b"}},
      {"unclosed string literal", "a = { \"open }\nb = fine\n", 1, {"b"}},
  };
  for (const auto& c : cases) {
    auto catalog = FluentCatalog::parse(c.source);
    ASSERT_FALSE(catalog.issues().empty()) << c.name;
    EXPECT_EQ(catalog.issues().front().line, c.issue_line) << c.name;
    EXPECT_EQ(catalog.keys(), c.surviving_keys) << c.name;
  }
  // Beyond the key list, the surviving duplicate must carry the first definition's value.
  EXPECT_EQ(FluentCatalog::parse("a = first\na = second\n").format("a"), "first");
}

}  // namespace
}  // namespace vemo::ui
