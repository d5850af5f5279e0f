// What a hostile sender can put in names, subjects and the header block: nothing of it may spoof
// what the user sees, escape into a path, or make ingestion grow with the header's size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ingest/header_cap.hpp"
#include "ingest/message_ingest.hpp"
#include "ingest/mime_bounds.hpp"
#include "ingest/shown_text.hpp"

namespace vemo::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Either control changes how the text after it is laid out on screen, so a name carrying one can
// show its extension out of order; every case that uses these strings expects the control to be
// removed.
const std::string kRlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE
const std::string kLri = "\xE2\x81\xA6";  // U+2066 LEFT-TO-RIGHT ISOLATE

// The fixed folder and the date 1234 are what every caller gets. A failed parse is recorded with
// the first 200 bytes of the input, and a default MailMessage is returned, so the caller's own
// checks fail in turn instead of reading an empty optional.
MailMessage parse(const std::string& raw) {
  auto message = parse_message(raw, FolderRole::Inbox, 1234);
  EXPECT_TRUE(message.has_value()) << raw.substr(0, 200);
  return message.value_or(MailMessage{});
}

// Percent-encodes every byte, for an RFC 2231 parameter value.
std::string pct(const std::string& text) {
  // Each byte becomes three characters, for example '/' (0x2F) gives "%2F". No raw CR, LF or
  // separator reaches the header, so the hostile name appears only after the parser decodes the
  // parameter.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop reads bytes as unsigned char so that c >> 4 stays within 0 to 15 for bytes above 0x7F
  // and indexes kHex inside its bounds.
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The message has two parts: a plain text part, then one attachment. Its name is given only as an
// RFC 2231 filename* parameter with charset utf-8 and an empty language, and its base64 body is
// expected to decode to "hello".
std::string with_attachment(const std::string& name) {
  return "From: a@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename*=utf-8''" +
         pct(name) + "\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n";
}

TEST(HostileNames, AttachmentNamesShowTheirRealExtensionAndNoFolder) {
  // The name is 300 KiB of 'x' followed by ".pdf". The shown name keeps the extension and cuts the
  // stem to 176 characters, 180 characters in all.
  const std::string long_name = std::string(300 * 1024, 'x') + ".pdf";
  // In every case the part's Content-Type is application/octet-stream, so the expected mime
  // follows the shown extension: ".pdf" gives application/pdf and ".txt" gives text/plain.
  const struct {
    std::string received;
    std::string shown;
    std::string mime;
  } cases[] = {
      {"invoice" + kRlo + "fdp.exe", "invoicefdp.exe", "application/octet-stream"},
      {"report" + kLri + "txt.js", "reporttxt.js", "application/octet-stream"},
      {"../../.ssh/authorized_keys", "authorized_keys", "application/octet-stream"},
      {"/etc/passwd", "passwd", "application/octet-stream"},
      {"C:\\Windows\\evil.pdf", "evil.pdf", "application/pdf"},
      {"a\r\nX-Evil: 1\r\n.pdf", "aX-Evil: 1.pdf", "application/pdf"},
      {"a\r\nContent-Type: text/html\r\n.pdf", "html.pdf", "application/pdf"},
      {"..", "attachment.bin", "application/octet-stream"},
      {"../", "attachment.bin", "application/octet-stream"},
      {"...hidden.txt", "hidden.txt", "text/plain"},
      {long_name, std::string(176, 'x') + ".pdf", "application/pdf"},
  };
  // Worked cases: in "a\r\nContent-Type: text/html\r\n.pdf" the CR and LF vanish, leaving
  // "aContent-Type: text/html.pdf", and the '/' acts as a folder separator, so only "html.pdf"
  // remains. ".." and "../" leave no name at all and fall back to "attachment.bin", and the
  // leading dots of "...hidden.txt" are stripped.
  for (const auto& c : cases) {
    MailMessage m = parse(with_attachment(c.received));
    // ASSERT stops the case before attachments[0] is read when the part was not kept, and the
    // shown name tells which case failed.
    ASSERT_EQ(m.attachments.size(), 1u) << c.shown;
    EXPECT_EQ(m.attachments[0].filename, c.shown);
    EXPECT_EQ(m.attachments[0].mime, c.mime) << c.shown;
    // The decoded content must still be "hello", so cleaning the name must not disturb the part's
    // body.
    EXPECT_EQ(std::string(m.attachments[0].content.begin(), m.attachments[0].content.end()), "hello");
  }
}

TEST(HostileNames, SenderNamesAndSubjectsCannotReorderOrBreakTheirLine) {
  // The display name is an RFC 2047 base64 word, and the subject is a Q word in which =E2=80=AE
  // are the bytes of kRlo and =0D=0A is CR LF, placed to start a Bcc line once decoded.
  const std::string raw = "From: =?utf-8?b?" +
                          std::string("QWxpY2Ug4oCuZ25vcmFtIOKArGJvYg==") +  // "Alice ‮gnoram ‬bob"
                          "?= <alice@example.org>\r\n"
                          "Subject: =?utf-8?q?Your_invoice_=E2=80=AEfdp.exe_=0D=0ABcc:_x?=\r\n\r\nbody\r\n";
  MailMessage m = parse(raw);
  ASSERT_TRUE(m.sender.name);
  // The expected name has both direction controls removed, while the spaces around them stay.
  EXPECT_EQ(*m.sender.name, "Alice gnoram bob");
  // In "fdp.exe_=0D=0ABcc", the underscore becomes a space and CR and LF each become one more
  // space, which gives the three spaces before "Bcc:".
  EXPECT_EQ(m.subject, "Your invoice fdp.exe   Bcc: x");
  // Pointers let both strings go through the same two checks. The name is dereferenced only after
  // the ASSERT above has shown that it exists.
  for (const std::string* text : {&*m.sender.name, &m.subject}) {
    EXPECT_THAT(*text, Not(HasSubstr(kRlo)));
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
  }

  // The subject is all ASCII 's', so its byte size equals its character count and can be compared
  // straight with kMaxShownSubjectChars.
  const std::string huge_subject = "Subject: " + std::string(200 * 1024, 's') + "\r\n";
  MailMessage big = parse("From: a@example.org\r\n" + huge_subject + "\r\nbody\r\n");
  EXPECT_EQ(big.subject.size(), detail::kMaxShownSubjectChars);
}

TEST(HostileHeaders, AnOversizedHeaderBlockIsCutAndTheMessageStaysReadable) {
  std::string junk;
  // Over 11 MiB of distinct header lines sit between the Received line and the From, Subject and
  // Content-Type lines, so the fields that matter come only after the junk.
  for (int i = 0; junk.size() < 11u * 1024 * 1024; ++i) junk += "X-Junk-" + std::to_string(i) + ": padding padding\r\n";
  const std::string raw = "Received: by relay\r\n" + junk +
                          "From: Ann <ann@example.org>\r\nSubject: still readable\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nThe body survives.\r\n";
  // An engaged result means the block was cut. The check further down shows that a block within
  // both bounds gives an empty result.
  auto capped = detail::cap_header_block(raw);
  ASSERT_TRUE(capped);
  // However large the input, the cut text may exceed kMaxHeaderBytes by at most 64 KiB plus 64
  // bytes, and it must still hold the Subject line and the body that followed the junk.
  EXPECT_LE(capped->size(), detail::kMaxHeaderBytes + 64 * 1024 + 64);
  EXPECT_THAT(*capped, HasSubstr("\r\nSubject: still readable\r\n"));
  EXPECT_THAT(*capped, HasSubstr("\r\n\r\nThe body survives.\r\n"));

  // The parse of the same uncut input must still find the subject, the sender and the body that
  // lie past the junk.
  MailMessage m = parse(raw);
  EXPECT_EQ(m.subject, "still readable");
  EXPECT_EQ(m.sender.email, "ann@example.org");
  EXPECT_THAT(m.text_body, HasSubstr("The body survives."));

  // Many short lines are cut by count, and a block within both bounds is left alone.
  std::string lines;
  // 100000 lines of five bytes each, with bare LF endings, make 500,000 bytes. Here the count of
  // lines must trigger the cut, and at most kMaxHeaderLines + 4 newlines may remain.
  for (int i = 0; i < 100000; ++i) lines += "X: 1\n";
  auto by_count = detail::cap_header_block("From: a@b.c\n" + lines + "Subject: s\n\nbody\n");
  ASSERT_TRUE(by_count);
  EXPECT_LE(static_cast<std::size_t>(std::count(by_count->begin(), by_count->end(), '\n')), detail::kMaxHeaderLines + 4);
  EXPECT_THAT(*by_count, HasSubstr("\nSubject: s\n\nbody\n"));
  // The header here is small and only the body is 1 MiB, so no cut happens: the size of the body
  // does not count toward the bound.
  EXPECT_FALSE(detail::cap_header_block("From: a@b.c\r\nSubject: s\r\n\r\n" + std::string(1 << 20, 'b')));

  // Kept fields beyond the bound are bounded too: a million repeated Subject lines stay small.
  std::string subjects;
  // A million "Subject: again" lines are about 15 MB of a field name that is kept, yet the result
  // must stay within the same byte bound as junk lines do.
  for (int i = 0; i < 1000000; ++i) subjects += "Subject: again\n";
  auto repeated = detail::cap_header_block(subjects + "\nbody\n");
  ASSERT_TRUE(repeated);
  EXPECT_LE(repeated->size(), detail::kMaxHeaderBytes + 64 * 1024 + 64);
}

TEST(HostileHeaders, APartWithAnOversizedHeaderBlockEndsWhatIsParsed) {
  std::string junk;
  // Here the junk lies in the header block of the second MIME part, not in the message's own
  // header block.
  for (int i = 0; junk.size() < 11u * 1024 * 1024; ++i) junk += "X-Junk-" + std::to_string(i) + ": padding\r\n";
  const std::string before = "From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                             "--b\r\nContent-Type: text/plain\r\n\r\nThe first part survives.\r\n";
  const std::string raw = before + "--b\r\nContent-Type: application/octet-stream\r\n" + junk +
                          "Content-Disposition: attachment; filename=x.bin\r\n\r\nAAAA\r\n--b--\r\n";
  // The check is that the scan reports a cut and ends exactly where the second part's delimiter
  // line starts, so the length equals the size of the first part's text.
  auto bounds = detail::find_mime_bounds(raw, 32, 1000);
  EXPECT_TRUE(bounds.cut);
  EXPECT_EQ(bounds.length, before.size());
  // The whole parse keeps the subject and the first part, and the part whose header block was cut
  // is dropped, so it gives no attachment.
  MailMessage m = parse(raw);
  EXPECT_EQ(m.subject, "parts");
  EXPECT_THAT(m.text_body, HasSubstr("The first part survives."));
  EXPECT_TRUE(m.attachments.empty());
}

}  // namespace
}  // namespace vemo::mail
