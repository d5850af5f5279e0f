/*
 * Exercises the JSON codecs for the stored account configuration, account record, OAuth tokens,
 * local preferences and drafts, along with the draft attachment rules. The config, token and
 * preference decoders accept either an object keyed by field name or an array of values in field
 * order. They skip unknown keys of any depth, default the optional fields, and report each failure
 * as one sentence naming the field. The password is neither written nor read back. The preference
 * tests also check that saving creates the root with owner-only permissions and keeps keys added
 * by hand.
 */
#include "doc/stored_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vemo::mail {
namespace {

// The reference config in writer order, without auth. Later cases find "993" and the first "true"
// by text, so these must stay the first occurrences, inside imap_port and imap_tls.
constexpr std::string_view kConfigJson =
    R"({"display_name":"Ann","email":"ann@example.org","imap_host":"imap.example.org","imap_port":993,)"
    R"("imap_tls":true,"smtp_host":"smtp.example.org","smtp_port":465,"smtp_tls":true,"username":"ann"})";

// Builds the StoredConfig that kConfigJson decodes to, with auth left at its default of Password.
StoredConfig ann() {
  StoredConfig c;
  c.display_name = "Ann";
  c.email = "ann@example.org";
  c.imap_host = "imap.example.org";
  c.imap_port = 993;
  c.imap_tls = true;
  c.smtp_host = "smtp.example.org";
  c.smtp_port = 465;
  c.smtp_tls = true;
  c.username = "ann";
  return c;
}

// kConfigJson with `extra` spliced in before the closing brace.
std::string config_with(std::string_view extra) {
  std::string s(kConfigJson);
  // size() - 1 is the index of the closing brace, so extra lands inside the object; callers
  // therefore begin extra with a comma.
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(StoredConfig, WritesTheDocumentedKeysInOrderWithoutThePassword) {
  StoredConfig c = ann();
  c.password = "secret";
  c.auth = AuthMethod::OAuth;
  // The password is left out of the output, and auth follows username as the final key.
  EXPECT_EQ(encode_stored_config(c),
            R"({"display_name":"Ann","email":"ann@example.org","imap_host":"imap.example.org","imap_port":993,)"
            R"("imap_tls":true,"smtp_host":"smtp.example.org","smtp_port":465,"smtp_tls":true,"username":"ann",)"
            R"("auth":"OAuth"})");
  auto back = decode_stored_config(encode_stored_config(c));
  ASSERT_TRUE(back) << back.error().message;
  // The decoded config has an empty password, so the original is cleared before comparing.
  c.password.clear();
  EXPECT_EQ(*back, c);
}

TEST(StoredConfig, DecodesObjectsArraysAndDefaults) {
  auto plain = decode_stored_config(kConfigJson);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, ann());
  EXPECT_EQ(plain->auth, AuthMethod::Password);

  // The unknown key holding a nested object and array is skipped without error.
  auto oauth = decode_stored_config(config_with(R"(,"auth":"OAuth","future_key":{"x":[1,2]})"));
  ASSERT_TRUE(oauth) << oauth.error().message;
  EXPECT_EQ(oauth->auth, AuthMethod::OAuth);

  // Array form: the values follow the object key order, with auth as the tenth.
  auto array = decode_stored_config(
      R"(["Ann","ann@example.org","imap.example.org",993,true,"smtp.example.org",465,true,"ann","OAuth"])");
  ASSERT_TRUE(array) << array.error().message;
  StoredConfig expected = ann();
  expected.auth = AuthMethod::OAuth;
  EXPECT_EQ(*array, expected);

  // A stored password key is never taken over.
  auto with_password = decode_stored_config(config_with(R"(,"password":"leaked")"));
  ASSERT_TRUE(with_password);
  EXPECT_EQ(with_password->password, "");
}

TEST(StoredConfig, RefusesBadInputWithASentenceNamingTheProblem) {
  std::string no_username(kConfigJson);
  // 17 is the length of ,"username":"ann", so the whole pair and its leading comma are removed.
  no_username.replace(no_username.find(R"(,"username":"ann")"), 17, "");
  // Duplicate keys are refused at any depth, even inside an unknown value. Ports are range-checked
  // as 16-bit values and must be integers, not floats or strings. An array longer than ten values
  // is refused, while a shorter one reports its first missing field.
  const std::pair<std::string, std::string_view> cases[] = {
      {no_username, "missing field `username`"},
      {config_with(R"(,"auth":"oauth")"), "unknown variant `oauth` for `auth`, expected `Password` or `OAuth`"},
      {config_with(R"(,"email":"other@example.org")"), "duplicate field `email`"},
      {config_with(R"(,"x":{"a":1,"a":2})"), "duplicate field `a`"},
      {config_with(R"(,"auth":5)"), "invalid type for `auth`: expected a string"},
      {std::string(kConfigJson).replace(std::string(kConfigJson).find("993"), 3, "65536"),
       "invalid value for `imap_port`: expected a number from 0 to 65535"},
      {std::string(kConfigJson).replace(std::string(kConfigJson).find("993"), 3, "-1"),
       "invalid value for `imap_port`: expected a number from 0 to 65535"},
      {std::string(kConfigJson).replace(std::string(kConfigJson).find("993"), 3, "993.0"),
       "invalid type for `imap_port`: expected an unsigned integer"},
      {std::string(kConfigJson).replace(std::string(kConfigJson).find("993"), 3, "\"993\""),
       "invalid type for `imap_port`: expected an unsigned integer"},
      {std::string(kConfigJson).replace(std::string(kConfigJson).find("true"), 4, "1"),
       "invalid type for `imap_tls`: expected a boolean"},
      {R"(["Ann","ann@example.org"])", "missing field `imap_host`"},
      {R"(["Ann","a","i",1,true,"s",2,true,"u","Password","extra"])", "invalid length 11, expected at most 10 values"},
      {R"("Ann")", "invalid type: a string, expected an object or an array"},
  };
  for (const auto& [json, sentence] : cases) {
    auto r = decode_stored_config(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message, sentence) << json;
  }
}

TEST(StoredConfig, MalformedJsonIsAnErrorNotACrash) {
  // Covers empty input, truncated objects, a lone invalid byte and a truncated UTF-8 sequence
  // inside a string. Each must give an error whose message begins with "invalid JSON: " instead of
  // throwing.
  for (std::string_view json : {"", "{", R"({"display_name":)", "\xff", R"({"display_name":"\xc3"})"}) {
    auto r = decode_stored_config(json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("invalid JSON: ", 0), 0u) << r.error().message;
  }
}

TEST(StoredAccount, CarriesTheCollapsedState) {
  // A record holding only config fields still decodes as an account, with collapsed defaulting to
  // false.
  auto record = decode_stored_account(kConfigJson);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->collapsed);
  EXPECT_EQ(record->config, ann());
  StoredAccount collapsed{ann(), true};
  auto back = decode_stored_account(encode_stored_account(collapsed));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, collapsed);
  // The configuration alone still reads the store's record.
  EXPECT_TRUE(decode_stored_config(encode_stored_account(collapsed)));
}

TEST(StoredAccount, LabelFallsBackFromNameToAddressToNewAccount) {
  StoredConfig c;
  // With both name and email empty, the label is the fixed fallback text.
  EXPECT_EQ(account_label(c), "New account");
  c.email = "ann@example.org";
  EXPECT_EQ(account_label(c), "ann@example.org");
  c.display_name = "Ann";
  EXPECT_EQ(account_label(c), "Ann");
}

TEST(OAuthTokens, OptionalFieldsDefault) {
  auto only_access = decode_oauth_tokens(R"({"access_token":"at"})");
  ASSERT_TRUE(only_access);
  // A missing refresh_token, expires_in and obtained_at default to an empty string and zeros.
  EXPECT_EQ(*only_access, (OAuthTokens{"at", "", 0, 0}));
  OAuthTokens full{"at", "rt", 3599, 1767225600};
  EXPECT_EQ(encode_oauth_tokens(full),
            R"({"access_token":"at","refresh_token":"rt","expires_in":3599,"obtained_at":1767225600})");
  EXPECT_EQ(*decode_oauth_tokens(encode_oauth_tokens(full)), full);
  EXPECT_EQ(*decode_oauth_tokens(R"(["at","rt",1,2])"), (OAuthTokens{"at", "rt", 1, 2}));
  EXPECT_EQ(decode_oauth_tokens(R"({"refresh_token":"rt"})").error().message, "missing field `access_token`");
  // expires_in is checked against the full unsigned 64-bit range, so a negative number is refused
  // as out of range rather than as a wrong type.
  EXPECT_EQ(decode_oauth_tokens(R"({"access_token":"at","expires_in":-5})").error().message,
            "invalid value for `expires_in`: expected a number from 0 to 18446744073709551615");
}

TEST(LocalPreferences, OnlyTextMeansPlainText) {
  // Only the exact lower-case string "text" means plain text; any other value, even "Text" or an
  // empty string, does not.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"compose_format":"text"})", true},
      {R"({"compose_format":"html"})", false},
      {R"({"compose_format":"Text"})", false},
      {R"({"compose_format":""})", false},
      {R"(["text"])", true},
  };
  for (const auto& [json, plain] : cases) {
    auto prefs = decode_local_preferences(json);
    ASSERT_TRUE(prefs) << json;
    EXPECT_EQ(prefs->plain_text(), plain) << json;
  }
  EXPECT_EQ(encode_local_preferences(LocalPreferences::for_plain_text(true)), R"({"compose_format":"text"})");
  EXPECT_EQ(encode_local_preferences(LocalPreferences::for_plain_text(false)), R"({"compose_format":"html"})");
  EXPECT_EQ(decode_local_preferences("{}").error().message, "missing field `compose_format`");
}

TEST(LocalPreferences, SaveCreatesTheRootAndLoadFallsBackToNothing) {
  // The root lies two levels below a fresh temp directory, which checks that save creates missing
  // parents. That directory is wiped first so no file is left over from an earlier run.
  const auto root = std::filesystem::path(::testing::TempDir()) / "d2-prefs" / "nested" / "vemo";
  std::filesystem::remove_all(root.parent_path().parent_path());
  // Before any save there is no file, and load gives nullopt rather than an error.
  EXPECT_EQ(load_local_preferences(root), std::nullopt);
  ASSERT_TRUE(save_local_preferences(root, LocalPreferences::for_plain_text(true)));
  EXPECT_EQ(load_local_preferences(root), LocalPreferences{"text"});
  ASSERT_TRUE(save_local_preferences(root, LocalPreferences::for_plain_text(false)));
  EXPECT_EQ(load_local_preferences(root), LocalPreferences{"html"});

  // A setting the user added by hand survives a change of the compose format.
  std::ofstream(root / "mail-local.json", std::ios::trunc) << R"({"compose_format":"html","remote_avatars":false})";
  ASSERT_TRUE(save_local_preferences(root, LocalPreferences::for_plain_text(true)));
  {
    std::ifstream in(root / "mail-local.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only compose_format is rewritten; the hand-added key and the key order are kept.
    EXPECT_EQ(text, R"({"compose_format":"text","remote_avatars":false})");
  }
  // The file is readable and writable only by its owner, and the created root directory is 0700.
  EXPECT_EQ(std::filesystem::status(root / "mail-local.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));

  std::ofstream(root / "mail-local.json", std::ios::trunc) << "{not json";
  // Unparseable content also loads as nullopt.
  EXPECT_EQ(load_local_preferences(root), std::nullopt);

  // A root that is a file can't hold the preferences: the sentence says what was changed anyway.
  const auto blocked = root / "mail-local.json" / "sub";
  // blocked lies under a regular file, so its directory cannot be created and save returns an
  // error.
  auto failed = save_local_preferences(blocked, LocalPreferences::for_plain_text(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Compose format changed, but could not save that preference: ", 0), 0u)
      << failed.error().message;
  std::filesystem::remove_all(root.parent_path().parent_path());
}

TEST(StoredConfig, ManyUnknownKeysParseInReasonableTime) {
  std::string extra;
  // 50000 unknown keys follow the known ones; all must be skipped and the known fields still
  // decoded.
  for (int i = 0; i < 50000; ++i) extra += ",\"unknown_" + std::to_string(i) + "\":" + std::to_string(i);
  auto r = decode_stored_config(config_with(extra));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ann());
}

TEST(StoredConfig, DeeplyNestedUnknownValuesDoNotExhaustTheStack) {
  // 100000 levels of nested arrays under an unknown key must be skipped without exhausting the
  // stack, and the config around them still decodes.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = decode_stored_config(config_with(",\"x\":" + deep));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ann());
}

// The content id is kContentKeyPrefix followed by 64 copies of digit, so different digits give
// different ids. A non-hex digit such as 'x' gives an invalid id.
DraftAttachment attachment(char digit, std::uint64_t size = 10, std::string name = "a.pdf") {
  return {std::string(kContentKeyPrefix) + std::string(64, digit), std::move(name), "application/pdf", size};
}

TEST(DraftData, RoundTripsAndReadsOptionalFields) {
  // An empty bcc and the nullopt field must survive the round trip unchanged.
  DraftData d{"to@x", "cc@x", "", "Hi", "Body\nline", "<p>Hi</p>", std::nullopt, {attachment('a')}};
  auto back = decode_draft(encode_draft(d));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
  // Only the trailing optional fields may be left out. body is required, and an attachment needs
  // at least a filename besides content_id.
  auto minimal = decode_draft(R"({"to":"","cc":"","bcc":"","subject":"","body":""})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, DraftData{});
  EXPECT_EQ(decode_draft(R"({"to":"","cc":"","bcc":"","subject":""})").error().message, "missing field `body`");
  EXPECT_EQ(decode_draft(R"({"to":"","cc":"","bcc":"","subject":"","body":"","attachments":[{"content_id":"k"}]})")
                .error()
                .message,
            "missing field `filename`");
}

TEST(DraftAttachments, ValidityFollowsTheContentStoreRules) {
  const std::string key = std::string(kContentKeyPrefix) + std::string(64, 'a');
  const std::pair<DraftAttachment, bool> cases[] = {
      {{key, "a.pdf", "application/pdf", 10}, true},
      {{key, std::string(180, 'n'), "application/pdf", 10}, true},
      {{key, std::string(181, 'n'), "application/pdf", 10}, false},
      {{key, "", "application/pdf", 10}, false},
      {{key, "dir/a.pdf", "application/pdf", 10}, false},
      {{key, "dir\\a.pdf", "application/pdf", 10}, false},
      {{key, ".", "application/pdf", 10}, false},
      {{key, "..", "application/pdf", 10}, false},
      {{key, "a.pdf", "pdf", 10}, false},
      {{key, "a.pdf", "a/" + std::string(125, 'b'), 10}, true},
      {{key, "a.pdf", "a/" + std::string(126, 'b'), 10}, false},
      {{key, "a.pdf", "application/pdf", 33554432}, true},
      {{key, "a.pdf", "application/pdf", 33554433}, false},
      {{std::string(kContentKeyPrefix) + std::string(63, 'a'), "a.pdf", "application/pdf", 1}, false},
      {{std::string(kContentKeyPrefix) + std::string(64, 'A'), "a.pdf", "application/pdf", 1}, false},
      {{"mail-attachment:sha256:" + std::string(64, 'a'), "a.pdf", "application/pdf", 1}, false},
  };
  for (const auto& [a, valid] : cases) {
    EXPECT_EQ(is_valid_draft_attachment(a), valid) << a.content_id << " " << a.filename << " " << a.mime;
  }
}

TEST(DraftAttachments, CleaningKeepsSixteenDistinctValidOnesWithinTheTotal) {
  std::vector<DraftAttachment> twenty;
  const std::string digits = "0123456789abcdef";
  // Builds 20 distinct valid ids. The last two characters encode i / 6 and i % 6, so no two ids
  // coincide.
  for (int i = 0; i < 20; ++i) {
    auto a = attachment(digits[i % 16], 1);
    a.content_id.back() = static_cast<char>('a' + i % 6);
    a.content_id[a.content_id.size() - 2] = digits[i / 6];
    twenty.push_back(a);
  }
  auto kept = clean_draft_attachments(twenty);
  // Only the first 16 are kept, in input order.
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), twenty.front());
  EXPECT_EQ(kept.back(), twenty[15]);

  // Duplicates keep the first; invalid ones are skipped; a total over 128 MiB skips the one that
  // would exceed it but a later, smaller one still fits.
  const std::uint64_t mib32 = 33554432;
  // Trace: first.pdf brings the total to 32 MiB. again.pdf repeats id 1 and is dropped. 2 and 3
  // reach 96 MiB, and x is invalid. 4 adds 32 MiB minus one byte. 5 would pass 128 MiB and is
  // skipped. 6 adds one byte, reaching exactly 128 MiB, so the limit is inclusive.
  std::vector<DraftAttachment> list = {
      attachment('1', mib32, "first.pdf"), attachment('1', 5, "again.pdf"), attachment('2', mib32),
      attachment('3', mib32),              attachment('x', 1),             attachment('4', mib32 - 1),
      attachment('5', mib32),              attachment('6', 1),
  };
  kept = clean_draft_attachments(list);
  std::vector<std::string> names;
  // Each name is the first id character after the prefix, followed by the filename.
  for (const auto& a : kept) names.push_back(a.content_id.substr(kContentKeyPrefix.size(), 1) + a.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"1first.pdf", "2a.pdf", "3a.pdf", "4a.pdf", "6a.pdf"}));
}

}  // namespace
}  // namespace vemo::mail
