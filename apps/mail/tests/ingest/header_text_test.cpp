// Header text as real mail writes it: runs of RFC 2047 words (split characters, mixed charsets,
// Japanese subjects), raw 8-bit bytes, and the names of parts without file names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/charset.hpp"
#include "ingest/encoded_words.hpp"
#include "ingest/message_ingest.hpp"

namespace vemo::mail {
namespace {

// The `name` field is streamed into every failing EXPECT so the failing row can be found in the
// table; in the charset test it holds the charset label passed to to_utf8.
struct TextCase {
  const char* name;
  std::string raw;
  std::string expected;
};

TEST(HeaderText, EncodedWordsAreDecodedAndJoined) {
  // Whitespace between adjacent encoded words, including a CRLF fold, is dropped, while text
  // outside the words keeps its spaces ("at  noon"). Bytes of neighbouring words must be joined
  // before conversion, or the character split between them would break. Malformed or unterminated
  // openings stay verbatim, invalid bytes become U+FFFD, and a decoded CR LF becomes two spaces
  // ("a=0D=0Ab" gives "a  b").
  const std::vector<TextCase> cases = {
      {"adjacent base64 words", " =?utf-8?B?R3LDvMOfZSA=?= =?utf-8?B?YXVzIE3DvG5jaGVu?=", "Grüße aus München"},
      {"words without space between", "=?utf-8?B?R3LDvMOfZSA=?==?utf-8?B?YXVzIE3DvG5jaGVu?=", "Grüße aus München"},
      {"character split across words", "=?utf-8?Q?=E6=97?=\r\n =?utf-8?Q?=A5=E6=9C=AC?=", "日本"},
      {"folded Japanese subject", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\n =?ISO-2022-JP?B?GyRCJE4lNSVWJTgbKEI=?=",
       "日本語のサブジ"},
      {"Chinese in GB2312", "=?gb2312?B?1tDOxNPKvP4=?=", "中文邮件"},
      {"Big5", "=?big5?B?pKSk5Q==?=", "中文"},
      {"Shift_JIS", "=?shift_jis?B?k/qWe4zq?=", "日本語"},
      {"two charsets in one run", "=?iso-8859-1?Q?Caf=E9?= =?utf-8?Q?_=E2=98=95?=", "Café ☕"},
      {"text around words keeps its spaces", "Re: =?utf-8?Q?caf=C3=A9?= at  noon", "Re: café at  noon"},
      {"word inside a word", "Price=?utf-8?Q?=E2=82=AC?=5", "Price€5"},
      {"Q with underscores and lower-case marker", "=?UTF-8?q?hello_world?=", "hello world"},
      {"Windows-1252 bytes in a latin-1 word", "=?iso-8859-1?Q?=93quoted=94_=99?=", "“quoted” ™"},
      {"invalid byte in a UTF-8 word", "=?utf-8?Q?bad=FFbyte?=", "bad\xEF\xBF\xBD" "byte"},
      {"unknown charset read as UTF-8", "=?x-unknown?Q?abc=C3=A9?=", "abcé"},
      {"RFC 2231 language suffix", "=?utf-8*en?Q?hi?=", "hi"},
      {"not an encoded word", "=?utf-8?X?abc?= and =? plain", "=?utf-8?X?abc?= and =? plain"},
      {"unterminated word", "=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"raw UTF-8", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
      {"raw Windows-1252", "caf\xE9 \x93ok\x94", "café “ok”"},
      {"line ends inside decoded text", "=?utf-8?Q?a=0D=0Ab?=", "a  b"},
  };
  // EXPECT rather than ASSERT, so every row is checked even after one fails.
  for (const TextCase& c : cases) EXPECT_EQ(detail::decode_header_text(c.raw), c.expected) << c.name;
}

TEST(HeaderText, EndlessOpeningsAreReadOnce) {
  // A hostile header of 320,000 bytes of encoded-word openings that never end: read as text,
  // without searching for an end again at every opening.
  std::string openings;
  // Each of the 40,000 openings is the 8 bytes "=?a?q?x " and none has a closing "?=", so no part
  // is an encoded word.
  for (int i = 0; i < 40000; ++i) openings += "=?a?q?x ";
  // This drops the final space, so the header does not end in whitespace.
  openings.pop_back();
  EXPECT_EQ(detail::decode_header_text(openings), openings);
  // The address decoder must also return the input unchanged, including the angle address appended
  // to it.
  EXPECT_EQ(detail::decode_address_header(openings + " <a@example.test>"), openings + " <a@example.test>");
}

TEST(HeaderText, AddressHeadersKeepTheirStructure) {
  const std::vector<TextCase> cases = {
      {"encoded name becomes a quoted string", "=?utf-8?B?R3LDvMOfZSA=?= =?utf-8?B?TcO8bGxlcg==?= <g@example.test>",
       "\"Grüße Müller\" <g@example.test>"},
      {"quote and backslash in the decoded name", "=?utf-8?Q?a=22b=5Cc?= <x@example.test>",
       "\"a\\\"b\\\\c\" <x@example.test>"},
      {"word inside a quoted string", "\"=?utf-8?Q?J=C3=BCrgen?= Smith\" <j@example.test>",
       "\"Jürgen Smith\" <j@example.test>"},
      {"angle address left alone", "<=?utf-8?Q?x?=@example.test>", "<=?utf-8?Q?x?=@example.test>"},
      {"two addresses", "=?utf-8?Q?A?= <a@example.test>, =?utf-8?Q?B?= <b@example.test>",
       "\"A\" <a@example.test>, \"B\" <b@example.test>"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(detail::decode_address_header(c.raw), c.expected) << c.name;
}

TEST(HeaderText, ParametersAreFoundQuotedOrNot) {
  // The input has a folded line, an upper-case FILENAME and a quoted value with escaped quotes.
  const std::string raw = "attachment; size=12;\n FILENAME=\"a \\\"b\\\".txt\"; name=plain.txt";
  // Names match without regard to case, and backslash escapes are removed from the quoted value.
  EXPECT_EQ(detail::header_parameter(raw, "filename"), "a \"b\".txt");
  EXPECT_EQ(detail::header_parameter(raw, "name"), "plain.txt");
  EXPECT_EQ(detail::header_parameter(raw, "size"), "12");
  EXPECT_EQ(detail::header_parameter(raw, "missing"), std::nullopt);
  // An RFC 2231 `name*=` parameter does not answer a lookup of plain `name`.
  EXPECT_EQ(detail::header_parameter("text/plain; name*=utf-8''x.txt", "name"), std::nullopt);
  // The "; name=no" lies inside a quoted string, so only the later real parameter counts.
  EXPECT_EQ(detail::header_parameter("a \"; name=no\"; name=yes", "name"), "yes");
}

TEST(HeaderText, MessagesShowDecodedSubjectsNamesAndFileNames) {
  // The subject is folded over two lines of encoded words; the PDF's name is a quoted Content-Type
  // parameter holding encoded words, and the last part's file name uses RFC 2231 percent-encoding.
  auto m = parse_message(
      "From: =?utf-8?B?5bGx55Sw?= =?utf-8?B?5aSq6YOO?= <taro@example.test>\n"
      "To: =?iso-8859-1?Q?Ren=E9?= <rene@example.test>, \"Plain Name\" <p@example.test>\n"
      "Subject: =?UTF-8?B?5pel5pys6Kqe44Gu?=\n =?UTF-8?B?5Lu25ZCN44Gn44GZ?=\n"
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=utf-8\n\nbody\n"
      "--b\nContent-Type: application/pdf; name=\"=?utf-8?B?5pel5pys6Kqe?= =?utf-8?B?44Gu5paH5pu4LnBkZg==?=\"\n"
      "Content-Disposition: attachment\n\n%PDF\n"
      "--b\nContent-Type: text/plain\n"
      "Content-Disposition: attachment; filename*=utf-8''R%C3%A9sum%C3%A9.txt\n\nx\n"
      "--b--\n",
      FolderRole::Inbox, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->subject, "日本語の件名です");
  EXPECT_EQ(m->sender.name, "山田太郎");
  EXPECT_EQ(m->sender.email, "taro@example.test");
  ASSERT_EQ(m->to.size(), 2u);
  EXPECT_EQ(m->to[0].name, "René");
  EXPECT_EQ(m->to[1].name, "Plain Name");
  // There are three parts, but the first text/plain body has no disposition and is not counted,
  // leaving two.
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_EQ(m->attachments[0].filename, "日本語の文書.pdf");
  EXPECT_EQ(m->attachments[0].mime, "application/pdf");
  EXPECT_EQ(m->attachments[1].filename, "Résumé.txt");
}

TEST(HeaderText, PartsWithoutFileNamesGetTheNamesUsersKnow) {
  struct Case {
    const char* part;
    std::string expected_name;
    std::string expected_mime;
  };
  // Delivery status and header parts are reported as text/plain. A forwarded message is named from
  // its decoded subject with "/" turned into "-", falls back to "Forwarded message.eml" without a
  // subject, and yields to a declared name. An unknown binary type gets "attachment.bin".
  const std::vector<Case> cases = {
      {"Content-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n", "signature.asc",
       "application/pgp-signature"},
      {"Content-Type: application/pkcs7-signature\nContent-Transfer-Encoding: base64\n\nMIAG\n", "smime.p7s",
       "application/pkcs7-signature"},
      {"Content-Type: message/delivery-status\n\nReporting-MTA: dns; mx.example.test\n", "delivery-status.txt",
       "text/plain"},
      {"Content-Type: text/rfc822-headers\n\nFrom: x@example.test\n", "message-headers.txt", "text/plain"},
      {"Content-Type: message/rfc822\n\nFrom: x@example.test\nSubject: =?utf-8?Q?Quarterly_report_/_Q3?=\n\nhi\n",
       "Forwarded message: Quarterly report - Q3.eml", "message/rfc822"},
      {"Content-Type: message/rfc822\n\nFrom: x@example.test\n\nno subject here\n", "Forwarded message.eml",
       "message/rfc822"},
      {"Content-Type: message/rfc822; name=kept.eml\n\nFrom: x@example.test\nSubject: s\n\nhi\n", "kept.eml",
       "message/rfc822"},
      {"Content-Type: application/octet-stream\n\n\x01\x02", "attachment.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    // Each case is placed after a text/plain "note" body, so the single attachment expected is the
    // case's own part.
    auto m = parse_message(std::string("From: a@example.test\nContent-Type: multipart/mixed; boundary=b\n\n"
                                       "--b\nContent-Type: text/plain\n\nnote\n--b\n") +
                               c.part + "\n--b--\n",
                           FolderRole::Inbox, 0);
    ASSERT_TRUE(m.has_value()) << c.part;
    ASSERT_EQ(m->attachments.size(), 1u) << c.part;
    EXPECT_EQ(m->attachments[0].filename, c.expected_name) << c.part;
    EXPECT_EQ(m->attachments[0].mime, c.expected_mime) << c.part;
  }
}

TEST(HeaderText, PicturesTheHtmlShowsAreNotAttachments) {
  // The cid references differ in scheme case ("CID:", "Cid:"), percent-encode the "@", differ in
  // letter case and appear in angle brackets inside CSS url(). All must match their parts. Only
  // the image no reference names stays an attachment.
  auto m = parse_message(
      "From: a@example.test\nContent-Type: multipart/related; boundary=r\n\n"
      "--r\nContent-Type: text/html; charset=utf-8\n\n<p>Logo: <img src=\"CID:logo.1@example.test\">"
      "<img src='Cid:Logo.2%40Example.test'><div style=\"background:url(cid:<logo.3@example.test>)\"></div></p>\n"
      "--r\nContent-Type: image/png\nContent-ID: <logo.1@example.test>\nContent-Disposition: inline\n\nPNGDATA\n"
      "--r\nContent-Type: image/png\nContent-ID: <logo.2@example.test>\n\nPNGDATA\n"
      "--r\nContent-Type: image/png\nContent-ID: <logo.3@example.test>\n\nPNGDATA\n"
      "--r\nContent-Type: image/png; name=chart.png\nContent-ID: <unused@example.test>\n\nPNGDATA\n"
      "--r--\n",
      FolderRole::Inbox, 0);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].filename, "chart.png");
  // Inline parts keep the order of the parts, and their content ids lose the angle brackets.
  ASSERT_EQ(m->inline_parts.size(), 3u);
  EXPECT_EQ(m->inline_parts[0].content_id, "logo.1@example.test");
  EXPECT_EQ(m->inline_parts[1].content_id, "logo.2@example.test");
  EXPECT_EQ(m->inline_parts[2].content_id, "logo.3@example.test");
  EXPECT_TRUE(m->inline_parts[0].has_content);
}

TEST(HeaderText, DeclaredCharsetsAreReadAsMailersMeantThem) {
  // Latin-1 and US-ASCII labels are read as Windows-1252, but US-ASCII text that is valid UTF-8 is
  // kept as UTF-8. The byte 0x81, which Windows-1252 leaves unassigned, becomes U+FFFD. Quotes
  // around a label and a "//IGNORE" suffix are stripped, and an invalid byte still becomes U+FFFD
  // rather than being dropped.
  const std::vector<TextCase> cases = {
      {"iso-8859-1", "\x93Smart\x94 quotes\x85 \x99 caf\xE9", "“Smart” quotes… ™ café"},
      {"us-ascii", "It\x92s \x80" "5", "It’s €5"},
      {"us-ascii", "UTF-8 mislabelled: caf\xC3\xA9", "UTF-8 mislabelled: café"},
      {"windows-1252", "unassigned \x81 byte", "unassigned \xEF\xBF\xBD byte"},
      {"GB2312", "\xD6\xD0\xCE\xC4 \x95\x4E", "中文 \xE6\x98\x87"},  // 0x954E exists only in GBK/GB18030
      {"ks_c_5601-1987", "\xC7\xD1\xB1\xDB", "한글"},
      {"euc-jp", "\xC6\xFC\xCB\xDC", "日本"},
      {"\"UTF-8\"", "quoted label \xE2\x9C\x93", "quoted label ✓"},
      {"utf-8//IGNORE", "ab\xE9", "ab\xEF\xBF\xBD"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(detail::to_utf8(c.raw, c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace vemo::mail
