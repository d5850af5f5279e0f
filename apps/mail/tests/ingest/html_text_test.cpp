// The text form of HTML bodies: a table of the markup real mail uses, and whole messages that
// carry only HTML.
#include "ingest/html_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/message_ingest.hpp"

namespace vemo::mail {
namespace {

// Each case goes straight to html_to_text, and its name is printed on failure. Notable rules:
// unknown entities such as &bogus; and a bare '&' stay as written, while &#0;, the lone surrogate
// &#xD800; and &#1114112;, which lies past U+10FFFF, each become U+FFFD, the bytes EF BF BD.
TEST(HtmlText, MarkupBecomesReadableText) {
  struct Case {
    const char* name;
    std::string html;
    std::string expected;
  };
  // A link shows its target in parentheses only when its text differs from the target, with &amp;
  // in the URL decoded. A link holding only an image, or a javascript: target, shows no target.
  // Runs of breaks and empty paragraphs collapse to one empty line.
  const std::vector<Case> cases = {
      {"paragraphs and line breaks", "<p>Hello,</p><p>first line<br>second line<BR/>third</p>",
       "Hello,\n\nfirst line\nsecond line\nthird"},
      {"head, script and style dropped",
       "<html><head><title>Newsletter</title><style>p{color:red}</style></head>"
       "<body><script>alert('x')</script><p>Visible</p><SCRIPT type=x>var a = '</p>';</SCRIPT></body></html>",
       "Visible"},
      {"head without its end tag", "<head><meta charset=utf-8><title>T</title><body>Body text", "Body text"},
      {"white space collapsed", "  Many \n\t  spaces\r\n here&nbsp;&nbsp;too  ", "Many spaces here too"},
      {"list items", "<ul><li>one</li><li>two<ul><li>nested</li></ul></li></ul><p>after</p>",
       "- one\n- two\n  - nested\n\nafter"},
      {"entities", "&lt;tag&gt; &amp; &quot;q&quot; &#8364;&#x20AC; &eacute;&copy;&trade; &hellip; &#150; &bogus; & x",
       "<tag> & \"q\" €€ é©™ … – &bogus; & x"},
      {"numeric reference to nothing", "a&#0;b&#xD800;c&#1114112;d", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d"},
      {"link with different text keeps its target",
       "Read <a href=\"https://example.test/post?id=1&amp;x=2\">the post</a> now.",
       "Read the post (https://example.test/post?id=1&x=2) now."},
      {"link whose text is its target", "<a href=\"https://example.test/\">example.test</a> and "
                                        "<a href='mailto:ann@example.test'>ann@example.test</a>",
       "example.test and ann@example.test"},
      {"image link and script link show no target",
       "<a href=\"https://ads.example.test\"><img src=x></a><a href=\"javascript:go()\">Go</a>", "Go"},
      {"table rows and cells", "<table><tr><td>Name</td><td>Qty</td></tr><tr><td>Pen</td><td>2</td></tr></table>",
       "Name Qty\nPen 2"},
      {"headings and divs", "<h1>Title</h1><div>one</div><div>two</div>", "Title\n\none\ntwo"},
      {"pre keeps its spacing", "<pre>a  b\n  c</pre>after", "a  b\n  c\n\nafter"},
      {"comments and doctype", "<!DOCTYPE html><!-- hidden <p>no</p> -->shown<!-- unterminated", "shown"},
      {"stray angle brackets", "1 < 2 and 3 > 2 <3", "1 < 2 and 3 > 2 <3"},
      {"many breaks make one empty line", "a<br><br><br><br>b<p></p><p></p>c", "a\n\nb\n\nc"},
      {"unclosed tag at the end", "text <a href=\"http://x.test", "text"},
      {"CJK text untouched", "<p>日本語の本文です。</p><p>中文正文</p>", "日本語の本文です。\n\n中文正文"},
  };
  // Each case is compared in full, so a stray space or newline fails it.
  for (const Case& c : cases) EXPECT_EQ(detail::html_to_text(c.html), c.expected) << c.name;
}

TEST(HtmlText, MessagesWithoutPlainTextTakeItFromTheirHtml) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Cases: Latin-1 bytes such as \xE9 read through the declared charset, a charset named only in a
  // meta element, an empty plain part that counts as none, and a plain part that wins over the
  // HTML.
  const std::vector<Case> cases = {
      {"HTML only, in its declared charset",
       "Content-Type: text/html; charset=iso-8859-1\n\n<html><body><p>Caf\xE9 &amp; more</p><p>Line two</p></body></html>\n",
       "Café & more\n\nLine two"},
      {"HTML naming its charset only in a meta element",
       "Content-Type: text/html\n\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"
       "</head><body>\x93\xfa\x96\x7b\x8c\xea</body></html>",
       "日本語"},
      {"an empty plain part counts as none",
       "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\n\n"
       "--a\nContent-Type: text/html\n\n<b>Bold</b> words\n--a--\n",
       "Bold words"},
      {"a real plain part wins",
       "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nPlain version\n"
       "--a\nContent-Type: text/html\n\n<b>HTML version</b>\n--a--\n",
       "Plain version"},
  };
  for (const Case& c : cases) {
    // "From:" is prepended, so each body's Content-Type line joins the top-level header block. The
    // date is 0.
    auto m = parse_message("From: a@example.test\n" + c.body, FolderRole::Inbox, 0);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->text_body, c.expected) << c.name;
    // The HTML itself is kept in every case, even when the plain part supplies text_body.
    EXPECT_TRUE(m->html_body.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace vemo::mail
