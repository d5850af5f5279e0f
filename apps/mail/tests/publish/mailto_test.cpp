// mailto: links as a new message: what is taken, what is left out and named, what is refused.
#include "publish/mailto.hpp"

#include <gtest/gtest.h>

namespace vemo::mail {
namespace {

// The scheme and query keys match regardless of case. The first subject wins, repeated "to" values
// are joined with ", " while path recipients stay as written, and CRLF in the body becomes "\n"
// while "+" stays literal.
TEST(Mailto, TakesRecipientsSubjectAndBodyAndNamesWhatItLeavesOut) {
  struct Case {
    std::string uri;
    std::string to, cc, bcc, subject, body;
    std::vector<std::string> ignored;
  };
  const std::vector<Case> cases = {
      {"mailto:ada@example.org", "ada@example.org", "", "", "", "", {}},
      {"MAILTO:ada@example.org?subject=Hi", "ada@example.org", "", "", "Hi", "", {}},
      {"mailto:ada@example.org?subject=Hi&attach=/etc/passwd", "ada@example.org", "", "", "Hi", "", {"attach"}},
      {"mailto:?to=a%40x.org&to=b@x.org&cc=c@x.org&bcc=d@x.org", "a@x.org, b@x.org", "c@x.org", "d@x.org", "", "", {}},
      {"mailto:a@x.org,b@x.org?subject=caf%C3%A9%20time&body=line%20one%0D%0Aline+two", "a@x.org,b@x.org", "", "",
       "café time", "line one\nline+two", {}},
      {"mailto:a@x.org?Subject=First&subject=Second&BODY=x", "a@x.org", "", "", "First", "x", {}},
      {"mailto:a@x.org?Attachment=%2Fhome%2Fada%2F.ssh%2Fid_rsa&In-Reply-To=%3Cx%40y%3E&attach=a&attach=b", "a@x.org",
       "", "", "", "", {"attachment", "in-reply-to", "attach"}},
      // Control characters never reach single-line fields; a header break cannot be smuggled in.
      {"mailto:a@x.org?subject=Hi%0D%0ABcc:%20evil@x.org", "a@x.org", "", "", "HiBcc: evil@x.org", "", {}},
      {"mailto:a@x.org#fragment?attach=x", "a@x.org", "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_mailto(c.uri);
    ASSERT_TRUE(parsed) << c.uri << ": " << parsed.error().message;
    EXPECT_EQ(parsed->draft.to, c.to) << c.uri;
    EXPECT_EQ(parsed->draft.cc, c.cc) << c.uri;
    EXPECT_EQ(parsed->draft.bcc, c.bcc) << c.uri;
    EXPECT_EQ(parsed->draft.subject, c.subject) << c.uri;
    EXPECT_EQ(parsed->draft.body, c.body) << c.uri;
    EXPECT_EQ(parsed->ignored, c.ignored) << c.uri;
    // A draft from a link never carries attachments, even when an attach key is given.
    EXPECT_TRUE(parsed->draft.attachments.empty()) << c.uri;
  }
}

// Every refusal shares one prefix followed by the reason.
TEST(Mailto, RefusesWhatIsNotAWellFormedLink) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.org", "it is not a mailto: link"},
      {"mailto:a@x.org?subject=%G0", "it has a broken %-escape"},
      {"mailto:a@x.org?subject=%4", "it has a broken %-escape"},
      {"mailto:a@x.org?subject=%FF%FE", "it is not UTF-8 text"},
      {"mailto:a@x.org?body=" + std::string(kMaxMailtoBytes, 'x'), "it is too long"},
  };
  for (const auto& [uri, reason] : cases) {
    auto parsed = parse_mailto(uri);
    ASSERT_FALSE(parsed) << uri.substr(0, 60);
    EXPECT_EQ(parsed.error().message, "This mail link can’t be opened: " + reason);
  }
}

// A link under the overall limit is accepted, and its fields are cut instead: the subject from
// 2000 to 998 characters and the body from 300000 to 262144 bytes.
TEST(Mailto, LongFieldsAreCutToTheDraftLimits) {
  auto parsed = parse_mailto("mailto:a@x.org?subject=" + std::string(2000, 's') + "&body=" + std::string(300000, 'b'));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->draft.subject.size(), 998u);
  EXPECT_EQ(parsed->draft.body.size(), 262144u);
}

// No ignored keys means no notice. Attachment keys get their own wording, and past five names the
// list stops with "…".
TEST(Mailto, TheNoticeNamesAttachmentsFirst) {
  EXPECT_EQ(mailto_notice({}), std::nullopt);
  EXPECT_EQ(mailto_notice({"attach"}), "Mail links can’t attach files — ignored from the link: attach");
  EXPECT_EQ(mailto_notice({"in-reply-to"}), "Ignored from the mail link: in-reply-to");
  EXPECT_EQ(mailto_notice({"a", "b", "c", "d", "e", "f"}), "Ignored from the mail link: a, b, c, d, e, …");
}

}  // namespace
}  // namespace vemo::mail
