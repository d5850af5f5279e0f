// The response parser: framing (need more bytes, literals split anywhere), the grammar of the
// responses the client uses, and the limits that bound what a peer can make us hold.
#include "imap/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo::imap {
namespace {

// Feeds `bytes` split at every possible point pair and collects the responses.
std::vector<Response> parse_all(std::string_view bytes, std::size_t step, Limits limits = {}) {
  Parser p(limits);
  std::vector<Response> out;
  // Input is cut into fixed chunks of size step. After each feed, next() is drained until it
  // yields something other than a Response, and any ParseError fails the test.
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    p.feed(bytes.substr(i, step));
    for (;;) {
      auto o = p.next();
      if (auto* r = std::get_if<Response>(&o)) {
        out.push_back(std::move(*r));
        continue;
      }
      EXPECT_FALSE(std::holds_alternative<ParseError>(o)) << std::get<ParseError>(o).message;
      break;
    }
  }
  return out;
}

// std::get throws bad_variant_access when the response is not an untagged FETCH.
const FetchData& fetch_of(const Response& r) { return std::get<FetchData>(std::get<Untagged>(r).data); }

// The body holds "{5}\r\n" and ") A1 OK fake". Literal bytes must be counted, not scanned, so
// neither is read as an announcement or a tagged reply. Step sizes from 1 to 4096 put chunk
// boundaries inside the announcement, the literal and the CRLF.
TEST(ImapParser, FetchWithLiteralBodyParsesTheSameWhateverTheChunking) {
  std::string body = "Subject: hi\r\n\r\nline with {5}\r\n) A1 OK fake\r\n";
  std::string wire = "* 12 FETCH (UID 907 FLAGS (\\Seen \\Flagged $Label) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                     "BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n"
                     "A7 OK [READ-WRITE] done\r\n";
  for (std::size_t step : {1u, 2u, 7u, 64u, 4096u}) {
    auto rs = parse_all(wire, step);
    ASSERT_EQ(rs.size(), 2u) << "step " << step;
    const auto& f = fetch_of(rs[0]);
    EXPECT_EQ(f.sequence, 12u);
    EXPECT_EQ(f.uid, 907u);
    EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "$Label"}));
    EXPECT_EQ(f.body, body);
    EXPECT_EQ(f.internal_date_seconds, 837596665);  // 1996-07-17 09:44:25 UTC
    const auto& t = std::get<Tagged>(rs[1]);
    EXPECT_EQ(t.tag, "A7");
    EXPECT_EQ(t.result.status, Status::ok);
    EXPECT_EQ(t.result.code->name, "READ-WRITE");
    EXPECT_EQ(t.result.text, "done");
  }
}

// What a resynchronisation reads (RFC 7162): changed flags with their MODSEQ, vanished UID sets,
// and the extensions ENABLE switched on.
TEST(ImapParser, ResyncDataParsesVanishedSetsModseqAndEnabled) {
  // Sequence sets become inclusive {first, last} pairs, with a single UID n stored as {n, n}.
  std::string wire =
      "* VANISHED (EARLIER) 41,43:116,118,120:211,214:540\r\n"
      "* VANISHED 7\r\n"
      "* 49 FETCH (UID 117 FLAGS (\\Seen \\Answered) MODSEQ (90060115194045001))\r\n"
      "* ENABLED QRESYNC CONDSTORE\r\n";
  auto rs = parse_all(wire, 3);
  ASSERT_EQ(rs.size(), 4u);
  const auto& earlier = std::get<VanishedData>(std::get<Untagged>(rs[0]).data);
  EXPECT_TRUE(earlier.earlier);
  EXPECT_EQ(earlier.uids, (UidRanges{{41, 41}, {43, 116}, {118, 118}, {120, 211}, {214, 540}}));
  const auto& now = std::get<VanishedData>(std::get<Untagged>(rs[1]).data);
  EXPECT_FALSE(now.earlier);
  EXPECT_EQ(now.uids, (UidRanges{{7, 7}}));
  EXPECT_EQ(fetch_of(rs[2]).modseq, 90060115194045001u);
  EXPECT_EQ(fetch_of(rs[2]).uid, 117u);
  const auto& enabled = std::get<CapabilityData>(std::get<Untagged>(rs[3]).data);
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.capabilities, (std::vector<std::string>{"QRESYNC", "CONDSTORE"}));
  // A reversed range is the same set; a set that is not one is refused.
  EXPECT_EQ(std::get<VanishedData>(std::get<Untagged>(*parse_response("* VANISHED 9:3\r\n")).data).uids,
            (UidRanges{{3, 9}}));
  EXPECT_FALSE(parse_response("* VANISHED 3:*\r\n"));
  EXPECT_FALSE(parse_response("* VANISHED (EARLIER)\r\n"));
}

// next() keeps reporting NeedMore until all 10 literal bytes and the closing ")\r\n" have arrived,
// even when only the final LF is missing. Once the response is returned, no bytes remain buffered.
TEST(ImapParser, ReportsNeedMoreUntilTheLiteralAndLineAreComplete) {
  Parser p;
  p.feed("* 1 FETCH (BODY[] {10}\r\n01234");
  EXPECT_TRUE(std::holds_alternative<NeedMore>(p.next()));
  p.feed("56789");
  EXPECT_TRUE(std::holds_alternative<NeedMore>(p.next()));
  p.feed(")\r");
  EXPECT_TRUE(std::holds_alternative<NeedMore>(p.next()));
  p.feed("\n");
  auto o = p.next();
  ASSERT_TRUE(std::holds_alternative<Response>(o));
  EXPECT_EQ(fetch_of(std::get<Response>(o)).body, "0123456789");
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(ImapParser, UntaggedDataTable) {
  struct Case {
    const char* wire;
    std::function<void(const UntaggedData&)> check;
  };
  std::vector<Case> cases = {
      {"* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] Dovecot ready.\r\n",
       [](const UntaggedData& d) {
         auto& s = std::get<StatusResponse>(d);
         EXPECT_EQ(s.status, Status::ok);
         EXPECT_EQ(s.code->name, "CAPABILITY");
         EXPECT_EQ(s.code->argument, "IMAP4rev1 MOVE UIDPLUS");
         EXPECT_EQ(s.text, "Dovecot ready.");
       }},
      {"* BYE going away\r\n", [](const UntaggedData& d) { EXPECT_EQ(std::get<StatusResponse>(d).status, Status::bye); }},
      {"* CAPABILITY IMAP4rev1 auth=xoauth2\r\n",
       [](const UntaggedData& d) {
         // Capability names are uppercased, so "auth=xoauth2" compares as "AUTH=XOAUTH2".
         EXPECT_EQ(std::get<CapabilityData>(d).capabilities, (std::vector<std::string>{"IMAP4REV1", "AUTH=XOAUTH2"}));
       }},
      {"* LIST (\\HasNoChildren \\Noselect) \"/\" \"Sent Items\"\r\n",
       [](const UntaggedData& d) {
         auto& l = std::get<ListData>(d);
         EXPECT_EQ(l.mailbox, "Sent Items");
         EXPECT_EQ(l.delimiter, '/');
         EXPECT_EQ(l.attributes.size(), 2u);
       }},
      {"* LIST () NIL INBOX\r\n",
       [](const UntaggedData& d) {
         EXPECT_EQ(std::get<ListData>(d).mailbox, "INBOX");
         // A NIL delimiter gives an empty optional, not a NUL character.
         EXPECT_FALSE(std::get<ListData>(d).delimiter);
       }},
      {"* LIST () \".\" {8}\r\nA\"b\r\nc)d\r\n",
       [](const UntaggedData& d) { EXPECT_EQ(std::get<ListData>(d).mailbox, "A\"b\r\nc)d"); }},
      {"* LIST () \".\" \"&AOQ-\\\"q\\\\\"\r\n",
       [](const UntaggedData& d) { EXPECT_EQ(std::get<ListData>(d).mailbox, "&AOQ-\"q\\"); }},
      {"* SEARCH 3 10 4294967295\r\n",
       [](const UntaggedData& d) {
         EXPECT_EQ(std::get<SearchData>(d).numbers, (std::vector<std::uint32_t>{3, 10, 4294967295u}));
       }},
      {"* SEARCH\r\n", [](const UntaggedData& d) { EXPECT_TRUE(std::get<SearchData>(d).numbers.empty()); }},
      {"* 23 EXISTS\r\n",
       [](const UntaggedData& d) {
         EXPECT_EQ(std::get<CountData>(d).kind, "EXISTS");
         EXPECT_EQ(std::get<CountData>(d).number, 23u);
       }},
      {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
       [](const UntaggedData& d) { EXPECT_EQ(std::get<FlagsData>(d).flags.size(), 5u); }},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n",
       [](const UntaggedData& d) {
         EXPECT_EQ(std::get<StatusResponse>(d).code->argument, "(\\Deleted \\Seen \\*)");
       }},
      {"* 4 FETCH (FLAGS () UID 9 BODY[] NIL RFC822.SIZE 77)\r\n",
       [](const UntaggedData& d) {
         auto& f = std::get<FetchData>(d);
         EXPECT_EQ(f.uid, 9u);
         EXPECT_TRUE(f.flags->empty());
         // BODY[] NIL leaves body empty, while RFC822.SIZE in the same response still fills size.
         EXPECT_FALSE(f.body);
         EXPECT_EQ(f.size, 77u);
       }},
      {"* 5 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 3 1) "
       "BODY[HEADER.FIELDS (FROM)] {7}\r\nFrom:\r\n UID 2)\r\n",
       [](const UntaggedData& d) {
         auto& f = std::get<FetchData>(d);
         EXPECT_EQ(f.uid, 2u);
         // BODYSTRUCTURE and BODY[HEADER.FIELDS] are skipped, including their literal; only BODY[]
         // fills body, and the UID after them is still read.
         EXPECT_FALSE(f.body);
       }},
      {"* 6 FETCH (UID 3 BODY[]<1048576> {4}\r\nabcd)\r\n",
       [](const UntaggedData& d) {
         auto& f = std::get<FetchData>(d);
         EXPECT_EQ(f.body, "abcd");
         // The <origin> suffix of BODY[] is recorded as body_origin; without it, body_origin stays
         // empty.
         EXPECT_EQ(f.body_origin, 1048576u);
       }},
      {"* 7 FETCH (UID 4 BODY[] {2}\r\nab)\r\n",
       [](const UntaggedData& d) { EXPECT_FALSE(std::get<FetchData>(d).body_origin); }},
      {"* ID (\"name\" \"Dovecot\")\r\n", [](const UntaggedData& d) { EXPECT_EQ(std::get<OtherData>(d).keyword, "ID"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto r = parse_response(c.wire);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(std::holds_alternative<Untagged>(*r));
    c.check(std::get<Untagged>(*r).data);
  }
}

// Continuation text may be absent, as in "+\r\n". Any atom works as a tag, such as "x", and the
// status still decides the result.
TEST(ImapParser, ContinuationsAndTaggedReplies) {
  auto c = parse_response("+ ready for literal\r\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Continuation>(*c).text, "ready for literal");
  EXPECT_TRUE(std::holds_alternative<Continuation>(*parse_response("+\r\n")));

  auto no = parse_response("A3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  ASSERT_TRUE(no);
  auto& t = std::get<Tagged>(*no);
  EXPECT_EQ(t.result.status, Status::no);
  EXPECT_EQ(t.result.code->name, "AUTHENTICATIONFAILED");
  EXPECT_EQ(t.result.text, "Authentication failed.");
  EXPECT_EQ(std::get<Tagged>(*parse_response("x BAD\r\n")).result.status, Status::bad);
}

// With max_flags at 4, only the first four of the 10,000 flags are kept. The parser still reads
// the rest of the response, so UID and MODSEQ are filled. MODSEQ 2^63-1 is accepted as kMaxModseq;
// any larger value makes the response fail.
TEST(ImapParser, FlagListsAreCappedAndModSequencesStayWithin63Bits) {
  Limits limits;
  limits.max_flags = 4;
  std::string many = "* 1 FETCH (UID 5 FLAGS (";
  for (int i = 0; i < 10'000; ++i) many += (i ? " k" : "k") + std::to_string(i);
  many += ") MODSEQ (9223372036854775807))\r\n";
  auto r = parse_response(many, limits);
  ASSERT_TRUE(r) << r.error().message;
  const auto& f = std::get<FetchData>(std::get<Untagged>(*r).data);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(f.uid, 5u) << "the rest of the response is still read";
  EXPECT_EQ(f.modseq, kMaxModseq);
  for (const char* wire : {"* 1 FETCH (UID 5 MODSEQ (9223372036854775808))\r\n",
                           "* 1 FETCH (UID 5 MODSEQ (18446744073709551615))\r\n",
                           "* 1 FETCH (UID 5 MODSEQ (99999999999999999999))\r\n"}) {
    SCOPED_TRACE(wire);
    EXPECT_FALSE(parse_response(wire));
  }
}

// Each line is parsed as a complete unit. In the short-literal case, the 5-byte literal swallows
// "ab)\r\n" and leaves no closing parenthesis or line end.
TEST(ImapParser, RejectsMalformedResponses) {
  for (const char* wire : {
           "* 1 FETCH (UID)\r\n",                 // value missing
           "* 1 FETCH (UID 99999999999)\r\n",     // out of range
           "* LIST () \"/\" \"unterminated\r\n",  // quoted string across a line
           "A1 MAYBE ok\r\n",                     // unknown status
           "A1 BYE nope\r\n",                     // BYE is never tagged
           "* 1 FETCH (BODY[] {5}\r\nab)\r\n",    // literal shorter than announced, as a complete unit
           "* SEARCH 1 x\r\n",
           "* FLAGS (\\Seen\r\n",
       }) {
    SCOPED_TRACE(wire);
    EXPECT_FALSE(parse_response(wire));
  }
}

// The small limits let each case trip one bound. A line without CRLF fails once it passes 100
// bytes. A literal announcement over 1000 fails before its bytes, even a 23-digit one. The FETCH
// list plus six more parentheses nests 7 deep, past 4. A bare LF is refused.
TEST(ImapParser, LimitsEndTheStreamWithAnError) {
  Limits limits;
  limits.max_line = 100;
  limits.max_literal = 1000;
  limits.max_depth = 4;
  struct Case {
    std::string wire;
    const char* why;
  };
  std::vector<Case> cases = {
      {"* OK " + std::string(200, 'x'), "line too long"},           // no CRLF yet: refused early
      {"* 1 FETCH (BODY[] {5000}\r\n", "exceeds the limit"},          // refused before the bytes
      {"* 1 FETCH (BODY[] {99999999999999999999999}\r\n", "exceeds the limit"},
      {"* 1 FETCH (X ((((((1))))))))\r\n", "nesting too deep"},
      {"* OK bare line feed\n", "CRLF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Parser p(limits);
    p.feed(c.wire);
    auto o = p.next();
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    EXPECT_NE(std::get<ParseError>(o).message.find(c.why), std::string::npos) << std::get<ParseError>(o).message;
    // After any ParseError the parser stays failed, even for a valid line fed later.
    p.feed("* OK fine\r\n");
    EXPECT_TRUE(std::holds_alternative<ParseError>(p.next())) << "a broken stream stays broken";
  }
}

// Across 2000 responses of about 1 KB, each split at 500 bytes, the buffer never holds more than
// one response and ends empty, so consumed bytes are released.
TEST(ImapParser, BufferDoesNotGrowAcrossManyResponses) {
  Parser p;
  std::string one = "* 1 FETCH (UID 1 BODY[] {1000}\r\n" + std::string(1000, 'a') + ")\r\n";
  std::size_t max_buffered = 0;
  for (int i = 0; i < 2000; ++i) {
    p.feed(one.substr(0, 500));
    max_buffered = std::max(max_buffered, p.buffered());
    p.feed(one.substr(500));
    ASSERT_TRUE(std::holds_alternative<Response>(p.next()));
    ASSERT_TRUE(std::holds_alternative<NeedMore>(p.next()));
  }
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_LE(max_buffered, one.size());
}

// Dates are converted to UTC seconds using the zone offset. " 1-Jan-1970 01:00:00 +0100" is 0,
// which shows a space-padded day is accepted. -0230 adds 2h30m, which is 9000 s. A missing zone,
// an unknown month and empty text are all refused.
TEST(ImapParser, InternalDates) {
  EXPECT_EQ(parse_internal_date("01-Jan-1970 00:00:00 +0000"), 0);
  EXPECT_EQ(parse_internal_date(" 1-Jan-1970 01:00:00 +0100"), 0);
  EXPECT_EQ(parse_internal_date("29-Feb-2024 12:30:59 -0230"), 1709209859 + 9000);
  EXPECT_FALSE(parse_internal_date("29-Foo-2024 12:30:59 +0000"));
  EXPECT_FALSE(parse_internal_date("29-Feb-2024 12:30:59"));
  EXPECT_FALSE(parse_internal_date(""));
}

}  // namespace
}  // namespace vemo::imap
