// The rich-text model: the editing rules, both serialisations, loading plain text, and random edit
// sequences that must keep the document valid and its HTML free of anything typed as markup.
#include "wysiwyg/rich_document.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace vemo::mail {
namespace {

// Builds a document through load_plain_text, which leaves the caret at the end of the last block
// with no selection, so a later toggle or set_block_kind with no caret move acts on the last
// block.
RichDocument loaded(std::string_view text) {
  RichDocument doc;
  doc.load_plain_text(text);
  return doc;
}

// Block kinds as raw numbers: the tables below expect 0 for a paragraph (also after a kind is
// toggled off), 1 for a heading, 2 for bulleted and 3 for numbered.
std::vector<std::uint8_t> kinds(const RichDocument& doc) {
  std::vector<std::uint8_t> out;
  for (const RichBlock& b : doc.blocks()) out.push_back(b.kind);
  return out;
}

// Each case loads plain text, gives block i the kind in kinds[i], then checks both serialisations
// and validity.
TEST(RichDocumentSerialisation, KnownDocuments) {
  struct Case {
    const char* name;
    std::string plain_in;
    std::vector<std::pair<BlockKind, std::uint8_t>> kinds;  // applied block by block after loading
    std::string html;
    std::string plain_out;
  };
  using K = BlockKind;
  const std::vector<Case> cases = {
      {"empty", "", {}, "<p></p>", ""},
      {"quote line", "a\n> b", {}, "<p>a</p><blockquote>b</blockquote>", "a\n> b"},
      {"trailing line feed", "a\n", {}, "<p>a</p><p></p>", "a\n"},
      {"escaped text", "1 < 2 & \"x\"", {}, "<p>1 &lt; 2 &amp; \"x\"</p>", "1 < 2 & \"x\""},
      {"numbering restarts",
       "a\nb\nc\nd\ne\nf",
       {{K::Numbered, 0}, {K::Numbered, 0}, {K::Numbered, 0}, {K::Paragraph, 0}, {K::Numbered, 0}, {K::Numbered, 0}},
       "<ol><li>a</li><li>b</li><li>c</li></ol><p>d</p><ol><li>e</li><li>f</li></ol>",
       "1. a\n2. b\n3. c\nd\n1. e\n2. f"},
      {"bulleted then numbered", "a\nb", {{K::Bulleted, 0}, {K::Numbered, 0}},
       "<ul><li>a</li></ul><ol><li>b</li></ol>", "\u2022 a\n1. b"},
      {"heading levels", "a\nb\nc", {{K::Heading, 1}, {K::Heading, 2}, {K::Heading, 5}},
       "<h1>a</h1><h2>b</h2><h3>c</h3>", "a\nb\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichDocument doc = loaded(c.plain_in);
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      // Passing false collapses the selection to the start of block i, so set_block_kind changes
      // only that block.
      doc.set_caret({i, 0}, false);
      // Paragraph entries are left as loaded, which is how block d stays outside both lists.
      if (c.kinds[i].first != K::Paragraph) doc.set_block_kind(c.kinds[i].first, c.kinds[i].second);
    }
    EXPECT_EQ(doc.to_html(), c.html);
    EXPECT_EQ(doc.to_plain_text(), c.plain_out);
    // valid() checks the document's own invariants; it must hold whatever the serialisers
    // returned.
    EXPECT_TRUE(doc.valid());
  }
}

// The plain-text alternative of a message keeps where its links go ("text <address>"); the
// editor's own plain text (the format switch, the accessible value) does not.
TEST(RichDocumentSerialisation, PlainTextNamesLinkTargets) {
  RichDocument doc;
  // load_html returns false for input it refuses; this input uses only paragraphs, a bulleted list
  // and links.
  ASSERT_TRUE(doc.load_html("<p>see <a href=\"https://example.org/x\">the plan</a>, "
                            "<a href=\"https://example.org\">https://example.org</a> or "
                            "<a href=\"mailto:bob@example.org\">bob@example.org</a></p>"
                            "<ul><li><a href=\"https://example.org/y\">why</a></li></ul>"));
  // With true, a link's target is added as " <target>" after its text; none is added when the text
  // is the target itself or the mailto address without its scheme.
  EXPECT_EQ(doc.to_plain_text(true),
            "see the plan <https://example.org/x>, https://example.org or bob@example.org\n"
            "\u2022 why <https://example.org/y>");
  EXPECT_EQ(doc.to_plain_text(), "see the plan, https://example.org or bob@example.org\n\u2022 why");
}

TEST(RichDocumentSerialisation, LoadingPutsCaretAtEndAndMarksDirty) {
  RichDocument doc = loaded("one\ntwo words");
  EXPECT_EQ(doc.blocks().size(), 2u);
  // Block 1 is "two words", 9 characters, so the caret sits after its last one.
  EXPECT_EQ(doc.caret(), (RichPosition{1, 9}));
  EXPECT_FALSE(doc.anchor());
  EXPECT_TRUE(doc.dirty());
}

TEST(RichDocumentMarks, ToggleOverPartlyMarkedSelectionThenBack) {
  RichDocument doc = loaded("hello world");
  doc.set_caret({0, 0}, false);
  doc.set_caret({0, 5}, true);
  // Caret at 0 then extended to 5 selects "hello".
  doc.toggle_mark(RichMark::Bold);  // "hello" bold
  doc.set_caret({0, 0}, false);
  doc.set_caret({0, 11}, true);
  // The selection is now only partly bold, so the toggle makes all of it bold instead of removing
  // bold.
  doc.toggle_mark(RichMark::Bold);
  EXPECT_EQ(doc.to_html(), "<p><b>hello world</b></p>");
  // Over a fully bold selection the same toggle removes the mark again.
  doc.toggle_mark(RichMark::Bold);
  EXPECT_EQ(doc.to_html(), "<p>hello world</p>");
}

TEST(RichDocumentMarks, NestingOrderOfLinkedBoldUnderlinedRun) {
  RichDocument doc = loaded("x");
  doc.select_all();
  doc.toggle_mark(RichMark::Bold);
  doc.toggle_mark(RichMark::Italic);
  // apply_link underlines as well; in the output the link is outermost, then u, i and b, and the &
  // in the target is written as &amp;.
  doc.apply_link("https://a.example/?q=1&r=2");
  EXPECT_EQ(doc.to_html(), "<p><a href=\"https://a.example/?q=1&amp;r=2\"><u><i><b>x</b></i></u></a></p>");
}

TEST(RichDocumentMarks, CaretMoveClearsTypingMarks) {
  RichDocument doc = loaded("ab");
  // With no selection the toggle arms a typing mark at the caret rather than marking text.
  doc.toggle_mark(RichMark::Bold);
  // Moving the caret drops the armed mark, so "c" is inserted plain.
  doc.move_left(false);
  doc.insert_text("c");
  EXPECT_EQ(doc.to_html(), "<p>acb</p>");
  doc.toggle_mark(RichMark::Bold);
  doc.insert_text("d");
  EXPECT_EQ(doc.to_html(), "<p>ac<b>d</b>b</p>");
}

// Each case presses set_block_kind on one loaded block and checks the resulting kind and level.
TEST(RichDocumentBlocks, SetBlockKindTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<BlockKind, std::uint8_t>> presses;
    std::uint8_t kind;
    std::uint8_t level;
  };
  using K = BlockKind;
  // The same heading level pressed twice or quote pressed twice returns the block to 0, but the
  // heading keeps level 1; another level changes only the level; numbered replaces bulleted.
  const std::vector<Case> cases = {
      {"heading 1", {{K::Heading, 1}}, 1, 1},
      {"heading 1 twice", {{K::Heading, 1}, {K::Heading, 1}}, 0, 1},
      {"heading 1 then 2", {{K::Heading, 1}, {K::Heading, 2}}, 1, 2},
      {"quote twice", {{K::Quote, 0}, {K::Quote, 0}}, 0, 0},
      {"bullet then numbered", {{K::Bulleted, 0}, {K::Numbered, 0}}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichDocument doc = loaded("text");
    // No selection after loading, so each press acts on block 0 alone.
    for (auto [k, l] : c.presses) doc.set_block_kind(k, l);
    EXPECT_EQ(doc.blocks()[0].kind, c.kind);
    EXPECT_EQ(doc.blocks()[0].level, c.level);
  }
}

TEST(RichDocumentBlocks, SelectionOverTwoBlocksBecomesListAndBack) {
  RichDocument doc = loaded("a\nb");
  doc.set_caret({0, 0}, false);
  // Only block 0 becomes bulleted, leaving a mixed selection for the next press.
  doc.set_block_kind(BlockKind::Bulleted, 0);
  doc.set_caret({0, 0}, false);
  doc.set_caret({1, 1}, true);
  // The selection covers a bulleted and a paragraph block; the press makes both bulleted.
  doc.set_block_kind(BlockKind::Bulleted, 0);
  EXPECT_EQ(kinds(doc), (std::vector<std::uint8_t>{2, 2}));
  // With every selected block already bulleted, the press turns both back to paragraphs.
  doc.set_block_kind(BlockKind::Bulleted, 0);
  EXPECT_EQ(kinds(doc), (std::vector<std::uint8_t>{0, 0}));
}

TEST(RichDocumentKeys, EnterRules) {
  // Enter at the start of a non-empty bulleted item.
  RichDocument list = loaded("item");
  list.set_block_kind(BlockKind::Bulleted, 0);
  list.set_caret({0, 0}, false);
  // Enter at the start of a non-empty item inserts an empty item above, keeping the text and the
  // caret in the second item.
  list.enter();
  EXPECT_EQ(kinds(list), (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(list.blocks()[0].text(), "");
  EXPECT_EQ(list.blocks()[1].text(), "item");
  EXPECT_EQ(list.caret(), (RichPosition{1, 0}));
  list.set_caret({0, 0}, false);
  // Enter in an empty item turns it into a paragraph instead of splitting it.
  list.enter();
  EXPECT_EQ(kinds(list), (std::vector<std::uint8_t>{0, 2}));

  // Enter in the middle of a heading.
  RichDocument heading = loaded("title");
  heading.set_block_kind(BlockKind::Heading, 1);
  heading.set_caret({0, 2}, false);
  // Splitting a heading keeps the head as the heading and makes the tail a paragraph.
  heading.enter();
  EXPECT_EQ(heading.to_html(), "<h1>ti</h1><p>tle</p>");
}

TEST(RichDocumentKeys, BackspaceJoinsKeepingFirstKindAndLinks) {
  RichDocument doc = loaded("a\nb");
  // Loading left the caret in block 1, so block 1 becomes the quote while block 0 stays a
  // paragraph.
  doc.set_block_kind(BlockKind::Quote, 0);  // caret is in block 1
  doc.set_caret({0, 0}, false);
  doc.set_caret({0, 1}, true);
  doc.apply_link("https://first.example");
  doc.set_caret({1, 0}, false);
  doc.set_caret({1, 1}, true);
  doc.apply_link("https://second.example");
  doc.set_caret({1, 0}, false);
  // Backspace at the start of block 1 joins it into block 0: the result takes block 0's kind, the
  // caret lands at the join, {0,1}, and each letter keeps its own link.
  doc.backspace();
  EXPECT_EQ(doc.blocks().size(), 1u);
  EXPECT_EQ(doc.caret(), (RichPosition{0, 1}));
  EXPECT_EQ(doc.blocks()[0].kind, 0);
  EXPECT_EQ(doc.to_html(),
            "<p><a href=\"https://first.example\"><u>a</u></a><a href=\"https://second.example\"><u>b</u></a></p>");
}

TEST(RichDocumentKeys, DeleteAcrossBlocksAndGraphemes) {
  RichDocument doc = loaded("ab\ncd");
  doc.set_caret({0, 1}, false);
  doc.set_caret({1, 1}, true);
  // The selection from {0,1} to {1,1} spans "b", the break and "c", so deleting it leaves "ad".
  doc.delete_forward();
  EXPECT_EQ(doc.to_plain_text(), "ad");
  // A flag emoji is two scalar values but one character for the caret.
  RichDocument flag = loaded("x\U0001F1EB\U0001F1F7");
  // The caret is after the flag; one backspace removes both scalar values.
  flag.backspace();
  EXPECT_EQ(flag.to_plain_text(), "x");
  flag.move_left(false);
  // After move_left the caret is before "x", and delete_forward removes it.
  flag.delete_forward();
  EXPECT_EQ(flag.to_plain_text(), "");
}

TEST(RichDocumentLinks, WithoutSelectionInsertsSelectsAndUnderlines) {
  RichDocument doc = loaded("see ");
  // The target is trimmed, inserted as its own text at the caret, selected and underlined.
  doc.apply_link("  https://x.example  ");
  EXPECT_EQ(doc.to_html(), "<p>see <a href=\"https://x.example\"><u>https://x.example</u></a></p>");
  EXPECT_EQ(doc.selected_text(), "https://x.example");
  // A target of only spaces changes nothing: block 0 still holds one link.
  doc.apply_link("   ");
  EXPECT_EQ(doc.blocks()[0].links.size(), 1u);
}

TEST(RichDocumentLinks, AcrossTwoBlocksAddsToBoth) {
  RichDocument doc = loaded("a\nb");
  doc.select_all();
  doc.apply_link("https://x.example");
  // Each block keeps its own list of link targets, so a selection across two blocks adds the
  // target to both.
  EXPECT_EQ(doc.blocks()[0].links, std::vector<std::string>{"https://x.example"});
  EXPECT_EQ(doc.blocks()[1].links, std::vector<std::string>{"https://x.example"});
}

TEST(RichDocumentLinks, TypedMarkupAndHostileTargetsStayText) {
  RichDocument doc = loaded("");
  // Typed markup is plain text and must come out escaped.
  doc.insert_text("</p><script>alert(1)</script>");
  doc.select_all();
  // Quotes, angle brackets and the apostrophe in a target are escaped as &quot;, &gt;, &lt; and
  // &#39; inside the href.
  doc.apply_link("\"><img src=x onerror=alert(1)><a href='");
  EXPECT_EQ(doc.to_html(),
            "<p><a href=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&lt;a href=&#39;\"><u>&lt;/p&gt;&lt;"
            "script&gt;alert(1)&lt;/script&gt;</u></a></p>");
}

// ---- random edit sequences ---------------------------------------------------------------------

const std::vector<std::string> kPieces = {"a", "Z", " ", "<", ">", "&", "\"", "'", "é", "\U0001F600", "> ",
                                          "\n", "\t", "\r\n", "\U0001F1EB\U0001F1F7", "e\u0301"};

// One random step. pick(n) draws from 0 to n inclusive, so pick(1) is a coin flip; ops 0 to 2 and
// the default case all insert text, making typing the most frequent step.
void random_edit(RichDocument& doc, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 17);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  switch (op(rng)) {
    case 0:
    case 1:
    case 2:
      doc.insert_text(kPieces[pick(kPieces.size() - 1)]);
      break;
    case 3: doc.enter(); break;
    case 4: doc.backspace(); break;
    case 5: doc.delete_forward(); break;
    case 6: doc.move_left(pick(1) == 1); break;
    case 7: doc.move_right(pick(1) == 1); break;
    // pick(2) draws 0, 1 or 2 as the mark.
    case 8: doc.toggle_mark(static_cast<RichMark>(pick(2))); break;
    // Kinds 0 to 4 and levels 0 to 3 are drawn in any combination, including level 0 for a
    // heading.
    case 9: doc.set_block_kind(static_cast<BlockKind>(pick(4)), static_cast<std::uint8_t>(pick(3))); break;
    case 10: doc.apply_link(pick(1) ? "https://h.example/\"<x>" : "mailto:a@b"); break;
    case 11: {
      const std::size_t b = pick(doc.blocks().size() - 1);
      // The offset may equal the block's chars size, putting the caret at the block's end; the
      // flag decides whether the selection is extended.
      doc.set_caret({b, pick(doc.blocks()[b].chars.size())}, pick(1) == 1);
      break;
    }
    case 12: doc.select_all(); break;
    case 13: doc.move_home(pick(1) == 1, pick(1) == 1); break;
    case 14: doc.move_end(pick(1) == 1, pick(1) == 1); break;
    case 15: doc.delete_selection(); break;
    // Reloading mid-sequence checks that a load resets whatever selection, marks and blocks came
    // before.
    case 16: doc.load_plain_text(pick(1) ? "x\n> y" : ""); break;
    default: doc.insert_text("word "); break;
  }
}

// Every tag the serialiser writes; whatever is left must not contain markup.
std::string strip_own_tags(const std::string& html) {
  // Matches only the fixed tags the serialiser writes and a link with no quote or angle bracket in
  // its target, so for "<p>&lt;</p>" only "&lt;" is left; any < or > that remains is markup that
  // leaked through. The regex is static, so it is built once.
  static const std::regex tags(R"(</?(p|h1|h2|h3|blockquote|ul|ol|li|b|i|u)>|<a href="[^"<>]*">|</a>)");
  return std::regex_replace(html, tags, "");
}

TEST(RichDocumentProperties, RandomEditsKeepTheDocumentValid) {
  // Each seed gives a fixed sequence, so the seed and step printed on failure reproduce it.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    RichDocument doc;
    for (int step = 0; step < 120; ++step) {
      random_edit(doc, rng);
      ASSERT_TRUE(doc.valid()) << "seed " << seed << " step " << step;
    }
    const std::string rest = strip_own_tags(doc.to_html());
    EXPECT_EQ(rest.find_first_of("<>"), std::string::npos) << "seed " << seed << ": " << doc.to_html();
  }
}

// A paste of many lines is spliced in at once; it must equal typing the lines with Enter between
// them, wherever the caret is (inside lists, links, before a tail of text).
TEST(RichDocumentProperties, PastingLinesEqualsTypingThemWithEnter) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    RichDocument doc;
    // Random edits first give the paste a random starting state, including lists, links and marks.
    for (int step = 0; step < 40; ++step) random_edit(doc, rng);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
    const std::size_t b = pick(doc.blocks().size() - 1);
    // The caret is moved with no selection, so both copies insert at the same point.
    doc.set_caret({b, pick(doc.blocks()[b].chars.size())}, false);
    std::vector<std::string> pieces;
    // pick(10) gives zero to ten pieces, so an empty paste is tested too.
    for (std::size_t i = 0, n = pick(10); i < n; ++i) pieces.push_back(kPieces[pick(kPieces.size() - 1)]);
    RichDocument pasted = doc;
    RichDocument typed = doc;
    std::string text;
    for (const std::string& piece : pieces) {
      text += piece;
      // Both "\n" and "\r\n" count as one Enter, so the single insert_text must treat a CRLF in
      // pasted text as one line break.
      if (piece == "\n" || piece == "\r\n") {
        typed.enter();
      } else {
        typed.insert_text(piece);
      }
    }
    pasted.insert_text(text);
    ASSERT_TRUE(pasted.valid()) << "seed " << seed;
    EXPECT_EQ(pasted.to_html(), typed.to_html()) << "seed " << seed;
    EXPECT_EQ(pasted.caret(), typed.caret()) << "seed " << seed;
  }
}

TEST(RichDocumentProperties, PlainTextRoundTripIsStable) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    RichDocument doc;
    for (int step = 0; step < 60; ++step) random_edit(doc, rng);
    // Only stability is required: the first plain text need not reload into the same blocks, but
    // its reload must serialise to the same text.
    const std::string plain = doc.to_plain_text();
    RichDocument again = loaded(plain);
    EXPECT_EQ(again.to_plain_text(), plain) << "seed " << seed;
    EXPECT_TRUE(again.valid());
  }
}

TEST(RichDocumentProperties, LoadingAnyTextGivesItBack) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::string text;
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
    for (std::size_t i = 0; i < len; ++i) {
      const std::string& piece = kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
      // Pieces containing '\r' are skipped, so only LF breaks appear and the text must come back
      // exactly.
      if (piece.find('\r') == std::string::npos) text += piece;
    }
    EXPECT_EQ(loaded(text).to_plain_text(), text);
  }
}

TEST(RichDocumentProperties, OwnHtmlLoadsBackToTheSameDocument) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    RichDocument doc;
    for (int step = 0; step < 60; ++step) random_edit(doc, rng);
    const std::string html = doc.to_html();
    RichDocument again;
    // Whatever to_html writes, load_html must accept it and rebuild a document that writes the
    // same HTML and plain text.
    ASSERT_TRUE(again.load_html(html)) << "seed " << seed << ": " << html;
    EXPECT_EQ(again.to_html(), html) << "seed " << seed;
    EXPECT_EQ(again.to_plain_text(), doc.to_plain_text());
    EXPECT_TRUE(again.valid());
  }
}

TEST(RichDocumentSerialisation, ForeignHtmlIsNotLoaded) {
  for (const char* html : {"", "<div>x</div>", "<p>a<script>b</script></p>", "<p><b>x</p>", "<li>x</li>",
                           "<p>a &nbsp; b</p>", "plain", "<p><a href=\"x\" onclick=\"y\">z</a></p>"}) {
    // Every input is refused, and a refused load must leave the earlier content "kept" untouched.
    RichDocument doc = loaded("kept");
    EXPECT_FALSE(doc.load_html(html)) << html;
    EXPECT_EQ(doc.to_plain_text(), "kept");
  }
}

}  // namespace
}  // namespace vemo::mail
