// Text measurement, elision and drawing through the toolkit's own fonts.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui {
namespace {

TEST(TextRenderer, MeasuresGrowWithSizeWeightAndScale) {
  TextRenderer t;
  auto regular = t.measure("Hello world", 13, 0);
  auto bold = t.measure("Hello world", 13, 3);
  auto big = t.measure("Hello world", 26, 0);
  EXPECT_GT(regular.width, 40);
  EXPECT_GT(bold.width, regular.width);
  EXPECT_NEAR(big.width, regular.width * 2, 1.0);
  EXPECT_GT(regular.height, 13);
  t.set_text_scale(1.25);
  EXPECT_NEAR(t.measure("Hello world", 13, 0).width, regular.width * 1.25, 1.0);
  t.set_text_scale(0);  // invalid scales fall back to 1
  EXPECT_DOUBLE_EQ(t.measure("Hello world", 13, 0).width, regular.width);
  // A second renderer measures exactly the same (shared fonts, no rounding to a device grid).
  TextRenderer other;
  EXPECT_DOUBLE_EQ(other.measure("Hello world", 13, 0).width, regular.width);
}

TEST(TextRenderer, ElisionFitsAndEndsWithAnEllipsis) {
  TextRenderer t;
  const std::string text = "Quarterly planning notes — please review before Thursday’s meeting";
  double full = t.measure(text, 13).width;
  struct Case {
    double width;
    bool whole;
  };
  for (Case c : {Case{full + 1, true}, Case{full * 0.6, false}, Case{30, false}}) {
    std::string e = t.elide(text, 13, 0, c.width);
    EXPECT_LE(t.measure(e, 13).width, c.width) << c.width;
    if (c.whole) {
      EXPECT_EQ(e, text);
    } else {
      ASSERT_GE(e.size(), 3u);
      EXPECT_EQ(e.substr(e.size() - 3), "…");
      EXPECT_EQ(text.rfind(e.substr(0, e.size() - 3), 0), 0u) << "a prefix of the text";
    }
  }
  EXPECT_EQ(t.elide(text, 13, 0, 0), "");
  EXPECT_EQ(t.elide(text, 13, 0, 1), "");  // not even the ellipsis fits
  // Multi-byte characters are never cut in half.
  std::string e = t.elide("ééééééééééééééééééééééééééé", 13, 0, 40);
  EXPECT_TRUE(g_utf8_validate(e.data(), static_cast<gssize>(e.size()), nullptr));
}

TEST(TextRenderer, InvalidUtf8AndEmojiAreDrawnWithoutTrouble) {
  TextRenderer t;
  std::string bad = "abc\xff\xfe def";
  EXPECT_GT(t.measure(bad, 13).width, 0);
  EXPECT_GT(t.measure("📎 Attach", 13).width, t.measure(" Attach", 13).width);
  // The colour emoji font is a bitmap font: it must be scaled to the asked size, not drawn at 128 px.
  auto emoji = t.measure("😀", 13);
  EXPECT_LT(emoji.width, 30);
  EXPECT_LT(emoji.height, 30);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 40);
  cairo_t* cr = cairo_create(s);
  {
    Painter p(cr, t, 1.0);
    p.clear(Color::rgb(0x000000));
    t.draw(p, bad, {2, 2}, 13, 0, Color::rgb(0xffffff));
    t.draw_elided(p, "📎 Attach a very long file name.pdf", {2, 20}, 13, 2, Color::rgb(0xffffff), 120);
    std::vector<TextRun> runs = {{"Bold ", {13, 3}, Color::rgb(0xffffff)},
                                 {"link", {13, 0}, Color::rgb(0x7aa2ff), true},
                                 {"", {13, 0}, Color::rgb(0xffffff)}};
    auto m = t.draw_rich(p, runs, {100, 2}, 90);
    EXPECT_GT(m.width, 20);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  // Something was drawn: some pixel is not black.
  unsigned char* data = cairo_image_surface_get_data(s);
  bool lit = false;
  for (int i = 0; i < 200 * 40 * 4 && !lit; ++i) lit = data[i] != 0 && (i % 4) != 3;
  EXPECT_TRUE(lit);
  cairo_surface_destroy(s);
}

// Text from real mail: every character has a glyph in the toolkit's own fonts (no boxes), in
// every weight and in the monospace face.
TEST(TextRenderer, ChineseJapaneseKoreanAndSymbolsHaveGlyphs) {
  TextRenderer t;
  const std::vector<std::string> texts = {
      "日本語の件名です", "ひらがな カタカナ", "中文邮件主题", "繁體中文", "한국어 메일 제목", "™ © ® € “quotes” — …", "✓ ☕ ★ →",
  };
  for (const TextStyle& style : {TextStyle{13, 0}, TextStyle{13, 3}, TextStyle{13, 0, false, true}}) {
    for (const std::string& text : texts) {
      PangoLayout* layout = pango_layout_new(static_cast<PangoContext*>(t.pango_context()));
      PangoFontDescription* font = pango_font_description_from_string(t.font_description(style).c_str());
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << text << " in " << t.font_description(style);
      pango_font_description_free(font);
      g_object_unref(layout);
    }
  }
}

// Literal text keeps every character a glyph of its own: "-->" is two hyphens and a
// greater-than sign, as wide as its characters drawn one by one, never the font's arrow.
TEST(TextRenderer, LiteralTextDrawsEveryCharacterAsTyped) {
  TextRenderer t;
  const TextStyle literal{.size = 13, .literal = true};
  for (const std::string text : {"-->", "->", "<-", "=>", "!="}) {
    double separate = 0;
    for (char ch : text) separate += t.measure(std::string(1, ch), literal).width;
    EXPECT_NEAR(t.measure(text, literal).width, separate, 0.6) << text;
    EXPECT_NEAR(t.measure_wrapped(text, literal, 400).width, separate, 0.6) << text;
  }
}

}  // namespace
}  // namespace vemo::ui
