// Ingestion of raw messages: one fixture per rule, hostile structures, charsets, and the Python
// e-mail package's own test messages (mail nobody here wrote).
#include "ingest/message_ingest.hpp"

#include "qdoc/blobstore.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vemo::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The folder is Inbox and the date 1234 for every call. A failed parse is recorded with the first
// 200 bytes of the input, and a default MailMessage is returned, so the caller's checks fail
// instead of reading an empty optional.
MailMessage parse(const std::string& raw) {
  auto message = parse_message(raw, FolderRole::Inbox, 1234);
  EXPECT_TRUE(message.has_value()) << raw.substr(0, 200);
  return message.value_or(MailMessage{});
}

// Strict UTF-8 check (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The sequence length follows from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
    // gives 3 and 11110xxx gives 4. A continuation byte or a byte of 0xF8 or more gives 0 and is
    // rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // This also rejects a sequence cut short by the end of the string.
    if (n == 0 || i + n > s.size()) return false;
    // The code point starts from the payload bits of the lead byte, whose width depends on the
    // sequence length.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low six bits.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin[n] is the smallest code point that needs n bytes. For example, C0 80 decodes to 0,
    // which is below kMin[2] = 0x80, so this overlong form is rejected.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string content_text(const AttachmentMeta& a) { return std::string(a.content.begin(), a.content.end()); }

TEST(MessageIngest, HeadersBecomeAddressesSubjectAndThreadLinks) {
  // The header block covers an encoded display name in To, group syntax ("Team: ...;") in Cc, a
  // Latin-1 Q-encoded word in Subject, and an In-Reply-To with two identifiers.
  MailMessage m = parse(
      "From: \"Ada Example\" <ada@example.test>\r\n"
      "To: bob@example.test, =?UTF-8?B?Q2zDqW1lbnQ=?= <clem@example.test>\r\n"
      "Cc: Team: one@example.test, two@example.test;\r\n"
      "Subject: =?ISO-8859-1?Q?Caf=E9?= plans\r\n"
      "Message-ID: <root-1@example.test>\r\n"
      "In-Reply-To: <parent@example.test> <other@example.test>\r\n"
      "References: <a@example.test> <parent@example.test>\r\n"
      "\r\n"
      "Hello.\r\n");
  EXPECT_EQ(m.sender.email, "ada@example.test");
  EXPECT_EQ(m.sender.name, "Ada Example");
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0], (MailAddress{"bob@example.test", std::nullopt}));
  EXPECT_EQ(m.to[1], (MailAddress{"clem@example.test", "Clément"}));
  ASSERT_EQ(m.cc.size(), 2u);  // group members, in order
  EXPECT_EQ(m.cc[1].email, "two@example.test");
  EXPECT_EQ(m.subject, "Café plans");
  EXPECT_EQ(m.message_id, "<root-1@example.test>");
  // Only the first identifier of In-Reply-To is kept.
  EXPECT_EQ(m.in_reply_to, "<parent@example.test>");
  // Outside multipart, the body keeps its final line end, with CR LF turned into LF.
  EXPECT_EQ(m.text_body, "Hello.\n");
  // The id derives from the Message-ID text, so the same header always gives the same id.
  EXPECT_EQ(m.id, message_id_from_header("<root-1@example.test>"));
  // The message has no Date header, so the date is the 1234 passed to parse_message.
  EXPECT_EQ(m.date, 1234);
  EXPECT_EQ(m.folder, FolderRole::Inbox);
  EXPECT_FALSE(m.read);
  EXPECT_FALSE(m.starred);
  EXPECT_TRUE(m.labels.empty());
  EXPECT_TRUE(m.attachments.empty());
}

TEST(MessageIngest, MissingHeadersGetTheirDefaults) {
  MailMessage m = parse("To: bob@example.test\n\nbody\n");
  // A missing From header gives the address unknown@unknown with no name.
  EXPECT_EQ(m.sender, (MailAddress{"unknown@unknown", std::nullopt}));
  // A missing Subject header gives "(no subject)". The case below shows that an empty one stays
  // empty.
  EXPECT_EQ(m.subject, "(no subject)");
  EXPECT_FALSE(m.message_id.has_value());
  EXPECT_FALSE(m.in_reply_to.has_value());
  EXPECT_FALSE(m.html_body.has_value());
  // Without a Message-ID every parse gives a new random id.
  EXPECT_NE(parse("To: bob@example.test\n\nbody\n").id, m.id);

  // An empty quoted name gives no name at all rather than an empty one.
  MailMessage empty_name = parse("From: \"\" <x@example.test>\nSubject:\n\nbody\n");
  EXPECT_EQ(empty_name.sender, (MailAddress{"x@example.test", std::nullopt}));
  EXPECT_EQ(empty_name.subject, "");  // present but empty stays empty
}

TEST(MessageIngest, ReferencesGiveTheLastIdentifierWithoutInReplyTo) {
  // The Message-ID is padded with spaces, and References is folded across two lines. Without
  // In-Reply-To, the last reference becomes in_reply_to.
  MailMessage m = parse(
      "From: a@example.test\nMessage-ID:   <child@example.test>  \n"
      "References: <one@example.test>\n <two@example.test> <three@example.test>\n\nx\n");
  EXPECT_EQ(m.in_reply_to, "<three@example.test>");
  // The unfolded references are joined by single spaces.
  EXPECT_EQ(m.references, "<one@example.test> <two@example.test> <three@example.test>");
  EXPECT_EQ(m.message_id, "<child@example.test>");
  // The same identifier without brackets and with spaces gives the same id.
  EXPECT_EQ(m.id, parse("Message-ID: child@example.test \n\nx\n").id);

  // Headers written without angle brackets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"In-Reply-To: parent@example.test (a note)\n", "parent@example.test"},
      {"In-Reply-To: Your message of Monday\n", "Your message of Monday"},
      {"In-Reply-To: \nReferences: one@example.test two@example.test\n", "two@example.test"},
      {"In-Reply-To: <first@example.test> <second@example.test\n", "<first@example.test>"},
  };
  // Cases: a bare identifier loses its "(a note)" comment; free text is kept whole; an empty
  // In-Reply-To falls back to the last bare reference; and when the second bracket is never
  // closed, the first complete identifier wins.
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(parse("From: a@example.test\n" + headers + "\nx\n").in_reply_to, expected) << headers;
  }
}

TEST(MessageIngest, BodiesAndAttachmentsFollowTheParsersJudgement) {
  // The layout is a preamble, an alternative pair, a named base64 PDF, an unnamed PNG, and a text
  // part marked as an attachment.
  MailMessage m = parse(
      "From: a@example.test\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\n"
      "\n"
      "preamble is not body text\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\n"
      "\n"
      "--alt\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "Plain words.\n"
      "--alt\n"
      "Content-Type: text/html; charset=utf-8\n"
      "\n"
      "<p>Rich words.</p>\n"
      "--alt--\n"
      "--outer\n"
      "Content-Type: application/octet-stream; name=\"REPORT.PDF\"\n"
      "Content-Disposition: attachment; filename=\"REPORT.PDF\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "JVBERi0xLjQK\n"
      "--outer\n"
      "Content-Type: image/png\n"
      "\n"
      "inline picture without a name\n"
      "--outer\n"
      "Content-Type: text/plain\n"
      "Content-Disposition: attachment; filename=build.log\n"
      "\n"
      "stage: link\n"
      "--outer--\n");
  // Inside multipart, the line end before a boundary belongs to the delimiter, so "Plain words."
  // has no trailing newline.
  EXPECT_EQ(m.text_body, "Plain words.");
  EXPECT_EQ(m.html_body, "<p>Rich words.</p>");
  EXPECT_THAT(m.text_body, Not(HasSubstr("preamble")));
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0].filename, "REPORT.PDF");
  EXPECT_EQ(m.attachments[0].mime, "application/pdf");  // by extension, not by Content-Type
  // The base64 decodes to nine bytes, which matches the recorded size.
  EXPECT_EQ(content_text(m.attachments[0]), "%PDF-1.4\n");
  EXPECT_EQ(m.attachments[0].size, 9u);
  EXPECT_TRUE(m.attachments[0].has_content);
  // A parse from memory keeps content inline, so there is no blob-store key.
  EXPECT_FALSE(m.attachments[0].content_key.has_value());
  // The unnamed image gets the fallback name "attachment.bin", and its mime is
  // application/octet-stream, not the image/png of its header.
  EXPECT_EQ(m.attachments[1].filename, "attachment.bin");
  EXPECT_EQ(m.attachments[1].mime, "application/octet-stream");
  // A text/plain part whose disposition is attachment becomes an attachment instead of joining the
  // body text.
  EXPECT_EQ(m.attachments[2].filename, "build.log");
  EXPECT_EQ(m.attachments[2].mime, "text/plain");
}

TEST(MessageIngest, HtmlOnlyMessageTakesItsTextBodyFromTheHtml) {
  MailMessage m = parse("From: a@example.test\nContent-Type: text/html\n\n<b>hi</b>\n");
  EXPECT_EQ(m.text_body, "hi");
  // html_body keeps the raw HTML with its newline, while the text form is trimmed to "hi".
  EXPECT_EQ(m.html_body, "<b>hi</b>\n");
  MailMessage empty = parse("From: a@example.test\nContent-Type: text/html\n\n");
  // An empty HTML part gives no html_body at all.
  EXPECT_FALSE(empty.html_body.has_value());
}

TEST(MessageIngest, TextOutsideTheFirstBodyPartIsKept) {
  // A list footer after an attachment, a body whose boundary never appears, and body text that
  // follows the header block without an empty line: none of it may vanish.
  MailMessage footer = parse(
      "From: a@example.test\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nThe note.\n"
      "--b\nContent-Type: image/gif\nContent-Disposition: attachment; filename=x.gif\n\nGIF89a\n"
      "--b\nContent-Type: text/plain\n\nList footer: unsubscribe here.\n--b--\n");
  // A text part after an attachment is added to the body text, not dropped.
  EXPECT_THAT(footer.text_body, HasSubstr("The note."));
  EXPECT_THAT(footer.text_body, HasSubstr("List footer: unsubscribe here."));
  EXPECT_EQ(footer.attachments.size(), 1u);

  // When the declared boundary never occurs, the whole body is read as text.
  MailMessage wrong_boundary = parse(
      "From: a@example.test\nContent-Type: multipart/mixed; boundary=NOT_USED\n\nOnly this text.\n");
  EXPECT_THAT(wrong_boundary.text_body, HasSubstr("Only this text."));

  // The line after Subject has no header syntax, so it starts the body even without an empty line.
  MailMessage no_separator = parse("From: a@example.test\nSubject: s\nthis line is the body\n");
  EXPECT_EQ(no_separator.subject, "s");
  EXPECT_THAT(no_separator.text_body, HasSubstr("this line is the body"));
}

TEST(MessageIngest, EnrichedTextIsReadAsTextAndTnefIsNamedAsUsersKnowIt) {
  // Beside a plain alternative, enriched text says the same again: no attachment, no second copy.
  MailMessage alternative = parse(
      "From: a@example.test\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nMeet at noon.\n"
      "--a\nContent-Type: text/enriched\n\n<bold>Meet</bold> at noon.\n--a--\n");
  // The plain alternative wins, and the enriched part becomes neither an attachment nor a second
  // copy of the text.
  EXPECT_EQ(alternative.text_body, "Meet at noon.");
  EXPECT_TRUE(alternative.attachments.empty());

  // Alone, it is the body, read by its own rules.
  struct Case {
    std::string enriched;
    std::string text;
  };
  // "<<" stands for a literal '<', the text inside <param> is dropped, and <nofill> keeps its line
  // breaks as written.
  const std::vector<Case> cases = {
      {"<bold>Hello</bold> <italic>there</italic>", "Hello there"},
      {"one\ntwo", "one two"},                 // a single break joins the lines
      {"one\n\ntwo\n\n\nthree", "one\ntwo\n\nthree"},  // n breaks are n - 1 line ends
      {"1 << 2 and a<b", "1 < 2 and a<b"},
      {"<color><param>red</param>warm</color>", "warm"},
      {"<nofill>a\nb</nofill>", "a\nb"},
  };
  for (const Case& c : cases) {
    MailMessage m = parse("From: a@example.test\nContent-Type: text/enriched\n\n" + c.enriched + "\n");
    EXPECT_EQ(m.text_body, c.text) << c.enriched;
    EXPECT_TRUE(m.attachments.empty()) << c.enriched;
  }

  // The ms-tnef part has no filename in its headers and must still be named winmail.dat.
  MailMessage tnef = parse(
      "From: a@example.test\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nSee attached.\n"
      "--b\nContent-Type: application/ms-tnef\nContent-Transfer-Encoding: base64\n\neJ8+IgAA\n--b--\n");
  ASSERT_EQ(tnef.attachments.size(), 1u);
  EXPECT_EQ(tnef.attachments[0].filename, "winmail.dat");
}

TEST(MessageIngest, CharsetsAndBrokenBytesBecomeValidText) {
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    std::string expected;
  };
  // Each bad byte becomes one U+FFFD: "\xff\xfe" gives two, and the truncated "\xe2\x82" also
  // gives two. In shift_jis, "\x81\x20" gives one replacement and the space stays. Bodies have no
  // final newline, so the expected text has none.
  const std::vector<Case> cases = {
      {"latin-1 quoted-printable", "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
       "na=EFve caf=E9", "naïve café"},
      {"koi8-r", "Content-Type: text/plain; charset=koi8-r\n", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"invalid utf-8", "Content-Type: text/plain; charset=utf-8\n", "ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"truncated sequence", "Content-Type: text/plain; charset=utf-8\n", "cut \xe2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown charset", "Content-Type: text/plain; charset=x-no-such-charset\n", "abc \xe9", "abc \xEF\xBF\xBD"},
      {"invalid in declared charset", "Content-Type: text/plain; charset=shift_jis\n", "a\x81\x20z", "a\xEF\xBF\xBD z"},
      {"undeclared 8-bit", "", "plain \x80 bytes", "plain \xEF\xBF\xBD bytes"},
      {"NUL characters dropped", "", std::string("a\0b", 3), "ab"},
  };
  for (const Case& c : cases) {
    // The headers of each case are empty or end in "\n", so the added "\n" always makes the empty
    // line that ends the header block.
    MailMessage m = parse("From: a@example.test\n" + c.headers + "\n" + c.body);
    EXPECT_EQ(m.text_body, c.expected) << c.name;
  }
  // Raw 8-bit and broken encoded words in headers end up as valid UTF-8 too.
  MailMessage m = parse("From: \"\xff\xfe\" <a@example.test>\nSubject: =?x-unknown?Q?abc?= \xc3\n\nx\n");
  // Only validity is checked here, not the exact replacement text.
  EXPECT_TRUE(is_valid_utf8(m.subject)) << m.subject;
  EXPECT_TRUE(is_valid_utf8(m.sender.name.value_or(""))) << *m.sender.name;
}

TEST(MessageIngest, FetchedMessageDateRule) {
  // 00:02:59 is 179 seconds after the epoch.
  const std::string dated = "From: a@example.test\nDate: Thu, 01 Jan 1970 00:02:59 +0000\n\nx\n";
  const std::string undated = "From: a@example.test\nDate: not a date at all\n\nx\n";
  struct Case {
    std::string raw;
    std::optional<std::int64_t> server;
    std::int64_t expected;
    std::optional<std::int64_t> shown;  // the Date header; the list and reader show the arrival without one
  };
  // date counts minutes. In the last case, 23:58:30 on 31 December 1969 is -90 seconds, which is
  // -1.5 minutes and rounds toward zero to -1.
  const std::vector<Case> cases = {
      {dated, 777, 777, 2},               // the server's date wins the order; the header is shown
      {dated, std::nullopt, 2, 2},        // 179 s → 2 whole minutes, rounded toward zero
      {undated, std::nullopt, 555, std::nullopt},    // no parsable Date: the fallback
      {"From: a@example.test\n\nx\n", std::nullopt, 555, std::nullopt},
      {"From: a@example.test\nDate: Wed, 31 Dec 1969 23:58:30 +0000\n\nx\n", std::nullopt, -1, -1},
  };
  for (const Case& c : cases) {
    // The fields are set in order: folder, read flag, starred flag, the server's date and the
    // fallback date 555, as the checks below show.
    FetchedMessageInfo info{FolderRole::Archive, true, false, c.server, 555};
    auto m = parse_fetched_message(c.raw, info);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->date, c.expected) << c.raw;
    EXPECT_EQ(m->header_date, c.shown) << c.raw;
    // shown_date gives the Date header's time when there is one, and otherwise the ordering date.
    EXPECT_EQ(shown_date(*m), c.shown.value_or(c.expected)) << c.raw;
    EXPECT_EQ(m->folder, FolderRole::Archive);
    EXPECT_TRUE(m->read);
    EXPECT_FALSE(m->starred);
  }
  FetchedMessageInfo starred{FolderRole::Inbox, false, true, std::nullopt, 0};
  EXPECT_TRUE(parse_fetched_message(dated, starred)->starred);
}

TEST(MessageIngest, FetchedMessagesKeepTheSecondAndTheServersUid) {
  const std::string raw = "From: a@example.test\nDate: Thu, 01 Jan 1970 00:02:59 +0000\n\nx\n";
  struct Case {
    std::optional<std::int64_t> server_seconds;
    std::int64_t date;
    int second;
  };
  // 125 s gives minute 2 and second 5. -61 s gives minute -1 and second -1, since both parts round
  // toward zero.
  const std::vector<Case> cases = {
      {125, 2, 5},            // the server's time to the second
      {std::nullopt, 2, 59},  // the Date header's
      {-61, -1, -1},          // before 1970 the minute rounds toward zero
  };
  for (const Case& c : cases) {
    // The fourth field, the server's date, is empty here, so the server's time in seconds in the
    // sixth field decides. 4711 is the uid.
    FetchedMessageInfo info{FolderRole::Inbox, false, false, std::nullopt, 0, c.server_seconds, 4711};
    auto m = parse_fetched_message(raw, info);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->date, c.date);
    EXPECT_EQ(m->second, c.second);
    EXPECT_EQ(m->uid, 4711u);
  }
}

// A message read from a file sends attachments over the threshold to the blob store, decoded
// piece by piece, and keeps the rest as parsing the same bytes in memory does.
TEST(MessageIngest, LargeAttachmentsOfAFileMessageGoToTheBlobStore) {
  // The process id keeps the folder apart from runs of other processes, and any leftover from an
  // earlier run is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("vemo-ingest-spill-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  qdoc::BlobStore blobs(dir / "blobs");
  std::string large(300000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) % 251);
  // Every three input bytes become four characters, and '=' pads the last group. A CR LF follows
  // every 19 groups, which makes 76 characters per line.
  auto base64 = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<std::uint8_t>(in[i + 2]);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
      if ((i / 3 + 1) % 19 == 0) out += "\r\n";
    }
    return out;
  };
  // The message holds three attachments: a PDF of 300,000 bytes, a small CSV, and a PNG of 100,000
  // bytes with a Content-ID.
  const std::string raw =
      "From: a@example.com\r\nSubject: Plans\r\nMessage-ID: <spill@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee the plans.\r\n"
      "--b\r\nContent-Type: application/pdf; name=plans.pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=plans.pdf\r\n\r\n" +
      base64(large) +
      "\r\n--b\r\nContent-Type: text/csv; name=small.csv\r\nContent-Disposition: attachment; filename=small.csv\r\n\r\n"
      "a,b\r\n--b\r\nContent-Type: image/png; name=logo.png\r\nContent-ID: <logo@example.com>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64(large.substr(0, 100000)) + "\r\n--b--\r\n";
  std::filesystem::create_directories(dir);
  const auto file = dir / "message";
  std::ofstream(file, std::ios::binary) << raw;
  auto incoming = blobs.incoming_folder();
  ASSERT_TRUE(incoming) << incoming.error().message;
  // Parts over 64 KiB (65,536 bytes) are written to the incoming folder and adopted into the
  // store. The key carries the prefix "mail-attachment:blake3:", which is 23 characters long and
  // is stripped again further down.
  PartSpill spill{64 * 1024, *incoming, [&](const std::filesystem::path& part) -> std::optional<std::string> {
                    auto key = blobs.adopt(part);
                    // A failed adoption gives no key.
                    if (!key) return std::nullopt;
                    return "mail-attachment:blake3:" + *key;
                  }};
  FetchedMessageInfo info;
  info.uid = 9;
  auto spilled = parse_fetched_file(file, info, spill);
  ASSERT_TRUE(spilled);
  // The same bytes parsed in memory serve as the reference for the spilled parse.
  auto whole = parse_fetched_message(raw, info);
  ASSERT_TRUE(whole);
  EXPECT_EQ(spilled->subject, "Plans");
  EXPECT_EQ(spilled->text_body, whole->text_body);
  // A picture with a Content-ID, which an HTML body may show, stays in memory below its own limit.
  ASSERT_EQ(spilled->attachments.size(), 3u);
  EXPECT_EQ(spilled->attachments[2], whole->attachments[2]);
  EXPECT_EQ(spilled->attachments[2].content.size(), 100000u);
  const AttachmentMeta& pdf = spilled->attachments[0];
  EXPECT_EQ(pdf.filename, "plans.pdf");
  // The spilled PDF keeps no inline bytes, yet it reports its content and its full size of
  // 300,000.
  EXPECT_TRUE(pdf.content.empty());
  EXPECT_TRUE(pdf.has_content);
  EXPECT_EQ(pdf.size, large.size());
  ASSERT_TRUE(pdf.content_key);
  auto stored = blobs.get(std::string_view(*pdf.content_key).substr(23));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), large);
  // The small CSV, under the threshold, matches the in-memory parse exactly.
  EXPECT_EQ(spilled->attachments[1], whole->attachments[1]);
  // Every spilled part was adopted, so the incoming folder is left empty.
  EXPECT_TRUE(std::filesystem::is_empty(*incoming));
  // A missing file gives no message.
  EXPECT_FALSE(parse_fetched_file(dir / "missing", info, spill));
  std::filesystem::remove_all(dir);
}

TEST(MessageIngest, NothingToParseIsNoMessage) {
  EXPECT_FALSE(parse_message("", FolderRole::Inbox, 0).has_value());
  // Input of only whitespace and empty lines also gives no message.
  EXPECT_FALSE(parse_message(" \r\n\r\n", FolderRole::Inbox, 0).has_value());
}

TEST(MessageIngest, HostileStructuresEndWithWhatCouldBeRead) {
  // Ten thousand nested multiparts, each level opening with a line of text.
  std::string nested = "From: a@example.test\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
  // Each level has a text part and then a multipart that opens the next boundary. No boundary is
  // ever closed.
  for (int i = 0; i < 10000; ++i) {
    nested += "--b" + std::to_string(i) + "\nContent-Type: text/plain\n\nlevel " + std::to_string(i) + "\n";
    nested += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\n\n";
  }
  MailMessage deep = parse(nested);
  // Only the text of level 0 and level 20 is required, not that of all ten thousand levels.
  EXPECT_THAT(deep.text_body, HasSubstr("level 0\n"));
  EXPECT_THAT(deep.text_body, HasSubstr("level 20\n"));

  // A million empty parts after one readable part.
  std::string wide = "From: a@example.test\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nreadable\n";
  // Each empty part, "--b\n\n", is five bytes.
  wide.reserve(wide.size() + 1000000 * 5 + 8);
  for (int i = 0; i < 1000000; ++i) wide += "--b\n\n";
  wide += "--b--\n";
  MailMessage many = parse(wide);
  EXPECT_THAT(many.text_body, HasSubstr("readable"));
  // The number of attachments is bounded by kMaxMimeParts, however many parts the message has.
  EXPECT_LE(many.attachments.size(), static_cast<std::size_t>(kMaxMimeParts));

  // Embedded messages nested ten thousand deep.
  std::string forwarded = "From: a@example.test\n";
  // Only a successful parse is required, not any particular content.
  for (int i = 0; i < 10000; ++i) forwarded += "Content-Type: message/rfc822\n\n";
  forwarded += "Subject: inner\n\ninnermost\n";
  EXPECT_TRUE(parse_message(forwarded, FolderRole::Inbox, 0).has_value());
}

// Python's e-mail test messages: every one ingests, and the phrases Python's own parser reads
// from each text part are present somewhere in our record.
TEST(MessageIngest, PythonEmailTestMessagesKeepTheirText) {
  const std::filesystem::path data = "/usr/lib/python3.11/test/test_email/data";
  if (!std::filesystem::exists(data)) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
  std::map<std::string, std::vector<std::string>> expected;
  // Each line of the table is a file name, a tab and one phrase. A file may have several lines.
  std::ifstream table(std::string(VEMO_SOURCE_DIR) + "/apps/mail/tests/ingest/python_corpus_expectations.tsv");
  ASSERT_TRUE(table) << "expectation table missing";
  for (std::string line; std::getline(table, line);) {
    auto tab = line.find('\t');
    // Lines without a tab are skipped.
    if (tab != std::string::npos) expected[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("msg_") || !name.ends_with(".txt")) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    auto m = parse_message(raw.str(), FolderRole::Inbox, 0);
    ASSERT_TRUE(m.has_value()) << name;
    // The subject, text, HTML and attachment contents are joined, so a phrase may be found in any
    // of them.
    std::string everything = m->subject + "\n" + m->text_body + "\n" + m->html_body.value_or("");
    for (const auto& a : m->attachments) everything += "\n" + content_text(a);
    // Files with no row in the table get an empty list and are checked only for a successful
    // parse.
    for (const auto& phrase : expected[name]) EXPECT_THAT(everything, HasSubstr(phrase)) << name;
  }
  // Requiring more than 40 files keeps a wrong or empty data folder from passing without checking
  // anything.
  EXPECT_GT(files, 40);
}

}  // namespace
}  // namespace vemo::mail
