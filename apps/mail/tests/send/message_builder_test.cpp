// The built message, read back with GMime: structure, headers, encodings and line ends.
#include "send/message_builder.hpp"

#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "parsed_message.hpp"

namespace vemo::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Parsed = testing::ParsedMessage;
using testing::decoded;
using testing::type_of;

// Cuts at the first blank line and keeps its first CRLF, so the result ends with the last header's
// line end and never includes body text.
std::string header_block(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

// The non-ASCII display name forces the builder to encode the From header.
const AddressEntry kSender{"me@example.com", "Mé Myself"};

// The map is captured by value, so the returned loader outlives its argument; an unknown id fails
// with the same sentence the missing-content test expects.
AttachmentLoader loader(std::map<std::string, std::string> contents) {
  return [contents](const std::string& id) -> Result<std::string> {
    auto it = contents.find(id);
    if (it == contents.end()) return fail(std::string("attachment content is missing or damaged"));
    return it->second;
  };
}

TEST(MessageBuilder, FullDraftHasAlternativeBodyThenAttachmentsThenInvitation) {
  DraftData draft;
  // The second entry is not an address; it must be dropped rather than reach the To header or fail
  // the build.
  draft.to = "Ann <ann@x.test>, not an address";
  draft.cc = "cc@x.test";
  draft.bcc = "hidden@x.test";
  draft.subject = "Plans";
  draft.body = "Hello\nworld";
  draft.html_body = "<p>Hello</p>";
  draft.calendar_ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR\n";
  // Each entry is key, file name, media type and size; the key is what the loader is asked for.
  draft.attachments = {{"k1", "report.pdf", "application/pdf", 4}, {"k2", "notes ü.txt", "text/plain", 3}};
  // The length 4 keeps the leading NUL, and the 0xff and bare LF make the bytes unusable as text.
  std::string binary("\x00\x01\xff\n", 4);
  auto bytes = build_message(kSender, draft, loader({{"k1", binary}, {"k2", "abc"}}));
  ASSERT_TRUE(bytes) << bytes.error().message;

  Parsed parsed(*bytes);
  ASSERT_NE(parsed.message, nullptr);
  EXPECT_FALSE(parsed.header("Date").empty());
  EXPECT_THAT(parsed.header("Message-Id"), HasSubstr("@example.com"));
  EXPECT_EQ(parsed.header("MIME-Version"), "1.0");
  EXPECT_EQ(parsed.header("Subject"), "Plans");
  EXPECT_THAT(parsed.header("To"), HasSubstr("ann@x.test"));
  EXPECT_THAT(parsed.header("Cc"), HasSubstr("cc@x.test"));
  // Bcc is left out of the whole message, not just out of the headers.
  EXPECT_THAT(*bytes, Not(HasSubstr("hidden@x.test")));
  EXPECT_THAT(*bytes, Not(HasSubstr("not an address")));

  GMimeObject* top = g_mime_message_get_mime_part(parsed.message);
  ASSERT_EQ(type_of(top), "multipart/mixed");
  GMimeMultipart* mixed = GMIME_MULTIPART(top);
  // Four parts in this order: the alternative body, the two attachments in draft order, then the
  // invitation last.
  ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
  GMimeObject* body = g_mime_multipart_get_part(mixed, 0);
  ASSERT_EQ(type_of(body), "multipart/alternative");
  EXPECT_EQ(type_of(g_mime_multipart_get_part(GMIME_MULTIPART(body), 0)), "text/plain");
  EXPECT_EQ(type_of(g_mime_multipart_get_part(GMIME_MULTIPART(body), 1)), "text/html");
  // The draft's LF becomes CRLF in the plain part.
  EXPECT_EQ(decoded(g_mime_multipart_get_part(GMIME_MULTIPART(body), 0)), "Hello\r\nworld");

  GMimeObject* pdf = g_mime_multipart_get_part(mixed, 1);
  EXPECT_EQ(type_of(pdf), "application/pdf");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(pdf)), "report.pdf");
  EXPECT_EQ(decoded(pdf), binary);  // base64 keeps binary content exact
  GMimeObject* notes = g_mime_multipart_get_part(mixed, 2);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(notes)), "notes ü.txt");
  EXPECT_EQ(decoded(notes), "abc");

  GMimeObject* ics = g_mime_multipart_get_part(mixed, 3);
  EXPECT_EQ(type_of(ics), "text/calendar");
  // The method parameter repeats the METHOD line of calendar_ics.
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(ics, "method"), "REQUEST");
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(ics)), "invitation.ics");
}

TEST(MessageBuilder, PlainDraftIsOneTextPartWithCrlfLineEndsOnly) {
  DraftData draft;
  draft.to = "ann@x.test";
  // The body mixes LF, a bare CR, CRLF and a lone dot line; every one of them must come out as
  // CRLF.
  draft.body = "line one\nline two\rline three\r\n.\n";
  // No attachments, so an empty loader is never called; the sender has no display name.
  auto bytes = build_message({"me@example.com", std::nullopt}, draft, {});
  ASSERT_TRUE(bytes);
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    // Every LF must follow a CR and every CR must precede an LF, across headers and body alike.
    if ((*bytes)[i] == '\n') { ASSERT_TRUE(i > 0 && (*bytes)[i - 1] == '\r') << "bare LF at " << i; }
    if ((*bytes)[i] == '\r') { ASSERT_TRUE(i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') << "bare CR at " << i; }
  }
  Parsed parsed(*bytes);
  EXPECT_EQ(type_of(g_mime_message_get_mime_part(parsed.message)), "text/plain");
  EXPECT_EQ(parsed.header("To"), "ann@x.test");
  // header() returns "" for an absent header, so this passes whether Subject is left out or empty.
  EXPECT_TRUE(parsed.header("Subject").empty());
}

// A text attachment names its charset; other attachments have none.
TEST(MessageBuilder, TextAttachmentsNameTheirCharset) {
  DraftData draft;
  draft.to = "ann@x.test";
  // Three text attachments differ only in their bytes; the fourth is not text at all.
  draft.attachments = {{"a", "ascii.txt", "text/plain", 3}, {"u", "utf8.txt", "text/plain", 3},
                       {"l", "latin1.txt", "text/plain", 3}, {"b", "data.bin", "application/octet-stream", 3}};
  auto bytes = build_message(kSender, draft, loader({{"a", "abc"}, {"u", "\xc3\xa9t\xc3\xa9"}, {"l", "\xe9t\xe9"}, {"b", "\x01\x02\x03"}}));
  ASSERT_TRUE(bytes) << bytes.error().message;
  Parsed parsed(*bytes);
  GMimeMultipart* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(parsed.message));
  // Parts start at index 1 because part 0 is the body. Valid UTF-8 gets utf-8, bytes that are not
  // UTF-8 get unknown-8bit, and the binary part gets no charset.
  const char* charsets[] = {"us-ascii", "utf-8", "unknown-8bit", nullptr};
  for (int i = 0; i < 4; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    if (charsets[i] == nullptr) {
      EXPECT_EQ(charset, nullptr);
    } else {
      EXPECT_STREQ(charset, charsets[i]) << i;
    }
  }
  // The Latin-1 bytes are delivered unchanged rather than converted.
  EXPECT_EQ(decoded(g_mime_multipart_get_part(mixed, 3)), "\xe9t\xe9");
}

// Every saved version of a draft carries the Message-ID it was given; a malformed one is not used.
TEST(MessageBuilder, AGivenMessageIdIsKeptWhenWellFormed) {
  DraftData draft;
  draft.to = "ann@x.test";
  auto kept = build_message(kSender, draft, {}, "<draft-1@example.com>");
  ASSERT_TRUE(kept);
  EXPECT_EQ(delivered_message_id(*kept), "<draft-1@example.com>");
  // The id holds a space and a CRLF with a further header, so a generated id replaces it and
  // nothing after the line break reaches the headers.
  auto refused = build_message(kSender, draft, {}, "<a b>\r\nBcc: evil@x.test");
  ASSERT_TRUE(refused);
  EXPECT_NE(delivered_message_id(*refused), "<a b>");
  EXPECT_THAT(header_block(*refused), Not(HasSubstr("evil")));
  // Only bracketed ids without spaces survive: "x" and "<bad id>" are dropped and the order is
  // kept.
  EXPECT_EQ(message_id_list("x <a@b> <bad id> <c@d>"), "<a@b> <c@d>");
}

// A reply's threading reaches the headers as the recipient's client reads them; anything that is
// no message identifier (a line break included) is left out.
TEST(MessageBuilder, RepliesCarryInReplyToAndReferences) {
  DraftData draft;
  draft.to = "ann@x.test";
  draft.in_reply_to = "<parent@x.test>";
  draft.references = "<root@x.test> <parent@x.test>";
  auto bytes = build_message(kSender, draft, {});
  ASSERT_TRUE(bytes);
  Parsed parsed(*bytes);
  GMimeObject* object = GMIME_OBJECT(parsed.message);
  EXPECT_STREQ(g_mime_object_get_header(object, "In-Reply-To"), "<parent@x.test>");
  // GMime returns references without their angle brackets, hence the bare ids below.
  GMimeReferences* references = g_mime_references_parse(nullptr, g_mime_object_get_header(object, "References"));
  ASSERT_EQ(g_mime_references_length(references), 2);
  EXPECT_STREQ(g_mime_references_get_message_id(references, 0), "root@x.test");
  EXPECT_STREQ(g_mime_references_get_message_id(references, 1), "parent@x.test");
  g_mime_references_free(references);

  // Only the first well-formed id of In-Reply-To is kept, and References holding no id is left out
  // entirely.
  draft.in_reply_to = "<a@x>\r\nBcc: evil@x.test";
  draft.references = "no ids here";
  bytes = build_message(kSender, draft, {});
  ASSERT_TRUE(bytes);
  EXPECT_THAT(header_block(*bytes), HasSubstr("In-Reply-To: <a@x>\r\n"));
  EXPECT_THAT(header_block(*bytes), Not(HasSubstr("evil")));
  EXPECT_THAT(header_block(*bytes), Not(HasSubstr("References:")));
  // With a limit of 2, three ids come back as the first and the last, with the middle one dropped.
  EXPECT_EQ(message_id_list("<1@x> <2@x> <3@x>", 2), "<1@x> <3@x>");
}

// The Message-ID the Sent copy is recorded under is the one GMime reads from the delivered bytes.
TEST(MessageBuilder, DeliveredMessageIdIsTheHeaderAsParsed) {
  DraftData draft;
  draft.to = "ann@x.test";
  draft.subject = "Message-ID: <not-this@x>";
  // Text that looks like a Message-ID header in the subject and body must not be taken for the
  // real one.
  draft.body = "Message-ID: <nor-this@x>\n";
  auto bytes = build_message({"me@example.com", std::nullopt}, draft, {});
  ASSERT_TRUE(bytes);
  Parsed parsed(*bytes);
  const std::string id = delivered_message_id(*bytes);
  // GMime gives the id without brackets, so they are added back before comparing.
  EXPECT_EQ(id, "<" + std::string(g_mime_message_get_message_id(parsed.message)) + ">");
  EXPECT_NE(id.find("@example.com>"), std::string::npos);
  // Only the header block is searched, so an id after the blank line yields "".
  EXPECT_EQ(delivered_message_id("Subject: x\r\n\r\nMessage-ID: <body@x>\r\n"), "");
  // The header name matches regardless of case, and a value folded onto the next line is still
  // found.
  EXPECT_EQ(delivered_message_id("message-id:\r\n <folded@x>\r\n\r\n"), "<folded@x>");
}

TEST(MessageBuilder, LineBreaksInSubjectOrNamesCannotAddHeaders) {
  DraftData draft;
  // Line breaks appear in a To display name, the subject and the sender's name.
  draft.to = "Eve\r\nBcc: spy@evil.test <ann@x.test>";
  draft.subject = "Hi\r\nBcc: spy@evil.test\r\n\r\nInjected body";
  auto bytes = build_message({"me@example.com", "Me\nX-Evil: 1"}, draft, {});
  ASSERT_TRUE(bytes);
  std::string headers = header_block(*bytes);
  // A newline right before the name means a header line of its own; the words may still appear
  // inside an encoded value.
  EXPECT_THAT(headers, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(headers, Not(HasSubstr("\nX-Evil:")));
  EXPECT_THAT(*bytes, Not(HasSubstr("\r\nInjected body")));
  Parsed parsed(*bytes);
  // Decoding the Subject shows the injected text was kept as part of the subject itself.
  char* subject = g_mime_utils_header_decode_text(nullptr, parsed.header("Subject").c_str());
  EXPECT_THAT(std::string(subject), HasSubstr("Bcc: spy@evil.test"));
  g_free(subject);
}

// A draft recorded by another program reaches the builder with whatever name it carries.
TEST(MessageBuilder, AttachmentNamesCannotAddHeadersAndOddOnesAreRfc2231Encoded) {
  struct Case {
    std::string name;
    std::string mime;
    std::string read_back;  // the name a receiving client decodes
    bool encoded;           // written as filename*0*= (RFC 2231) rather than a quoted string
  };
  // Rows strip CR and LF from names and from the media type, RFC 2231-encode names with quotes,
  // backslashes, non-ASCII or 150 characters, drop the C1 control bytes, and fall back to
  // "attachment" when nothing is left.
  const Case cases[] = {
      {"report.pdf", "application/pdf", "report.pdf", false},
      {"a\r\nX-Injected: yes\r\n.pdf", "application/pdf", "aX-Injected: yes.pdf", false},
      {"b\nX-Injected: yes.txt", "text/plain\r\nX-Injected: yes", "bX-Injected: yes.txt", false},
      {"quote\"back\\slash.txt", "text/plain", "quote\"back\\slash.txt", true},
      {"caf\xC3\xA9\xC2\x85.txt", "text/plain", "caf\xC3\xA9.txt", true},
      {"\r\n", "text/plain", "attachment", false},
      {std::string(150, 'n') + ".txt", "text/plain", std::string(150, 'n') + ".txt", true},
  };
  for (const auto& c : cases) {
    DraftData draft;
    draft.to = "ann@x.test";
    draft.attachments = {{"k", c.name, c.mime, 3}};
    auto bytes = build_message(kSender, draft, loader({{"k", "abc"}}));
    ASSERT_TRUE(bytes) << c.read_back;
    EXPECT_THAT(*bytes, Not(HasSubstr("\nX-Injected"))) << c.read_back;
    // The same bare-LF scan as above, run for each attachment name.
    for (std::size_t at = 0; (at = bytes->find('\n', at)) != std::string::npos; ++at)
      ASSERT_TRUE(at > 0 && (*bytes)[at - 1] == '\r') << "bare LF in the message for " << c.read_back;
    // Whether the RFC 2231 form was used is read straight from the raw bytes.
    EXPECT_EQ(bytes->find("filename*0*=utf-8''") != std::string::npos, c.encoded) << c.read_back;
    Parsed parsed(*bytes);
    ASSERT_NE(parsed.message, nullptr);
    GMimeObject* top = g_mime_message_get_mime_part(parsed.message);
    // Two parts: the empty body, then the attachment.
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(top)), 2) << c.read_back;
    GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(top), 1);
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(part)), c.read_back.c_str());
    // The Content-Type name parameter must decode to the same text as the disposition's filename.
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(part, "name"), c.read_back.c_str());
    EXPECT_EQ(decoded(part), "abc");
  }
}

TEST(MessageBuilder, MissingAttachmentContentFailsWithTheStoresText) {
  DraftData draft;
  draft.to = "ann@x.test";
  draft.attachments = {{"gone", "a.txt", "text/plain", 1}};
  // The empty loader fails every lookup, and build_message passes the store's sentence through
  // unchanged.
  auto bytes = build_message(kSender, draft, loader({}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "attachment content is missing or damaged");
}

}  // namespace
}  // namespace vemo::mail
