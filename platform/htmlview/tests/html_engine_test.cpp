// The HTML engine against the real renderer program: drawing and links, resources by scheme, a
// renderer that crashes, loops or allocates without bound, and what the confinement denies.
#include "htmlview/html_engine.hpp"
#include "htmlview/data_url.hpp"
#include "htmlview/html_render.hpp"
#include "htmlview/spawn.hpp"
#include "htmlview/wire.hpp"
#include "htmlview/tests/solid_png.hpp"

#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "ui/theme.hpp"

namespace vemo::htmlview {
namespace {

using namespace std::chrono_literals;
namespace web = ui::web;

constexpr const char* kBlockRemote = R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}}])";

std::string data_url(const std::string& html) { return "data:text/html;charset=utf-8;base64," + encode_base64(html); }

std::string png(int w, int h, double r, double g, double b) { return testing::solid_png(w, h, r, g, b); }

// The engine's frame painted into a surface of `w` × `h` at the origin.
class Canvas {
 public:
  Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr_(cairo_create(surface_)) {}
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  void paint(HtmlEngine& engine, ui::Rect area) {
    ui::Painter p(cr_, text_, 1.0);
    engine.paint(p, ui::Theme::dark(), area);
    cairo_surface_flush(surface_);
  }
  // The pixel as 0xRRGGBB (opaque content).
  std::uint32_t at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }

 private:
  ui::TextRenderer text_;
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

void load(HtmlEngine& engine, const std::string& html, const char* rules = kBlockRemote, double width = 400) {
  engine.send(web::SetContentRules{{rules}});
  engine.send(web::LoadUrl{data_url(html)});
  engine.send(web::SetViewport{ui::Rect::from_xywh(0, 0, width, 300), 1.0});
}

TEST(HtmlEngine, DrawsTheDocumentAndReportsItsLinks) {
  HtmlEngine engine;
  ASSERT_TRUE(engine.usable());
  load(engine,
       "<html><body style='margin:0'><div style='background:#ff0000;width:50px;height:40px'></div>"
       "<p style='margin:0;font-size:20px'><a href='https://example.com/a'>first link</a></p>"
       "<div style='height:500px'></div></body></html>");
  ASSERT_EQ(engine.wait_settled(10s), LoadState::Shown);
  EXPECT_GE(engine.document_height(), 560);
  Canvas canvas(400, 300);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, engine.document_height()));
  EXPECT_EQ(canvas.at(10, 10), 0xFF0000u);
  EXPECT_EQ(canvas.at(60, 10), 0x000000u);  // nothing drawn beside the block
  EXPECT_EQ(engine.link_at({10, 50}), "https://example.com/a");
  EXPECT_EQ(engine.link_at({10, 10}), std::nullopt);
  // Scrolled: the same pixels drawn 30 higher.
  Canvas scrolled(400, 300);
  scrolled.paint(engine, ui::Rect::from_xywh(0, -30, 400, engine.document_height()));
  EXPECT_EQ(scrolled.at(10, 5), 0xFF0000u);
  EXPECT_EQ(scrolled.at(10, 15), 0x000000u);
  EXPECT_EQ(engine.link_at({10, 20}), "https://example.com/a");
}

std::string newsletter(const std::string& name) {
  std::ifstream in(std::string(VEMO_SOURCE_DIR) + "/platform/htmlview/tests/newsletters/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Newsletters as mail is sent: table layouts, inline styles, web fonts, background images, tracking
// pixels, dark text for a white page and a table wider than any reader. Each is drawn inside the
// area it is given, however wide its layout, and nothing is fetched while remote content is blocked.
TEST(HtmlEngine, NewslettersStayInsideTheirAreaAndFetchNothingWhileBlocked) {
  for (const char* name : {"table_layout.html", "wide_table.html", "webfont_background.html", "long_100k.html"}) {
    for (const double width : {372.0, 632.0}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(width));
      HtmlEngine engine;
      load(engine, newsletter(name), kBlockRemote, width);
      ASSERT_TRUE(engine.wait_complete(30s));
      EXPECT_GT(engine.document_height(), 50);
      Canvas canvas(static_cast<int>(width) + 40, 300);
      canvas.paint(engine, ui::Rect::from_xywh(0, 0, width, engine.document_height()));
      for (int y = 0; y < 300; y += 7) EXPECT_EQ(canvas.at(static_cast<int>(width) + 20, y), 0u) << y;
      EXPECT_EQ(engine.network_requests(), 0u);
    }
  }
}

// A fixed-width layout wider than the reader shrinks to 80 % at most; the rest scrolls sideways.
TEST(HtmlEngine, AWideFixedLayoutShrinksToEightyPercentThenScrolls) {
  HtmlEngine engine;
  load(engine,
       "<body style='margin:0'><div style='width:1000px;height:50px;background:#ff0000'>"
       "<div style='margin-left:900px;width:100px;height:50px;background:#0000ff'></div></div></body>",
       kBlockRemote, 400);
  ASSERT_TRUE(engine.wait_complete(10s));
  EXPECT_EQ(engine.document_height(), 40);  // 50 at 80 %
  Canvas canvas(400, 100);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, 40));
  EXPECT_EQ(engine.horizontal_overflow(), 400);  // 1000 at 80 %, less the area's 400
  EXPECT_EQ(canvas.at(390, 20), 0xFF0000u);
  engine.send(web::PointerInput{ui::Event::wheel({200, 20}, {10, 0}, {1000, 0})});
  Canvas scrolled(400, 100);
  scrolled.paint(engine, ui::Rect::from_xywh(0, 0, 400, 40));
  EXPECT_EQ(scrolled.at(390, 20), 0x0000FFu);  // its right end, at the area's
  EXPECT_EQ(scrolled.at(10, 20), 0xFF0000u);
  engine.send(web::PointerInput{ui::Event::wheel({200, 20}, {0, 5}, {0, 500}, {.shift = true})});
  Canvas back(400, 100);
  back.paint(engine, ui::Rect::from_xywh(0, 0, 400, 40));
  EXPECT_EQ(back.at(390, 20), 0xFF0000u);  // Shift and the wheel turned up: back to the left
}

// Where a link's first box is, scanning the drawn document.
std::optional<ui::Point> link_position(const HtmlEngine& engine, const std::string& href, double width) {
  for (double y = 0; y < engine.document_height(); y += 3) {
    for (double x = 0; x < width; x += 6) {
      if (engine.link_at({x, y}) == href) return ui::Point{x, y};
    }
  }
  return std::nullopt;
}

// A two-column newsletter (MJML's markup) as its sender meant it: side by side at a desktop width,
// one above the other at a phone's, its hero's colour painted with the picture blocked, nothing
// wider than the reader.
TEST(HtmlEngine, ATwoColumnNewsletterKeepsItsColumnsAtDesktopWidth) {
  for (const double width : {900.0, 420.0}) {
    SCOPED_TRACE(width);
    HtmlEngine engine;
    load(engine, newsletter("mjml_two_column.html"), kBlockRemote, width);
    ASSERT_TRUE(engine.wait_complete(30s));
    EXPECT_EQ(engine.horizontal_overflow(), 0);
    Canvas canvas(static_cast<int>(width), 300);
    canvas.paint(engine, ui::Rect::from_xywh(0, 0, width, engine.document_height()));
    EXPECT_EQ(canvas.at(static_cast<int>(width) / 2, 10), 0x6A3DF0u);  // the hero's colour
    const std::optional<ui::Point> left = link_position(engine, "https://shop.example.com/left", width);
    const std::optional<ui::Point> right = link_position(engine, "https://shop.example.com/right", width);
    ASSERT_TRUE(left && right);
    if (width > 480) {
      EXPECT_NEAR(left->y, right->y, 4);
      EXPECT_GT(right->x, left->x + 150);
    } else {
      EXPECT_GT(right->y, left->y + 20);
    }
  }
}

// A long document shows its start first; complete means laid out whole, down to its last link.
TEST(HtmlEngine, ALongDocumentIsCompleteOnlyWhenLaidOutWhole) {
  std::string html = "<body style='margin:0'>";
  for (int i = 0; i < 1500; ++i) html += "<p style='margin:0;height:20px'>line " + std::to_string(i) + "</p>";
  html += "<p style='margin:0;height:20px'><a href='https://example.com/end'>the end</a></p></body>";
  HtmlEngine engine;
  load(engine, html);
  // The view asks for frames until the whole has come, not only its first screen.
  while (!engine.wait_complete(5ms)) {
    (void)engine.drain_events();
    if (!engine.needs_frame()) {
      EXPECT_EQ(engine.document_height(), 1501 * 20) << "frames stopped with only the start shown";
      break;
    }
  }
  ASSERT_TRUE(engine.wait_complete(30s));
  EXPECT_EQ(engine.document_height(), 1501 * 20);
  Canvas canvas(400, 300);
  canvas.paint(engine, ui::Rect::from_xywh(0, 300 - 1501 * 20, 400, 1501 * 20));
  EXPECT_EQ(engine.link_at({10, 290}), "https://example.com/end");
}

// The viewport's scale (the window's text scale) lays the document out narrower and draws it larger.
TEST(HtmlEngine, TheViewportScaleEnlargesTheDocumentAndItsLinks) {
  HtmlEngine engine;
  engine.send(web::SetContentRules{{kBlockRemote}});
  engine.send(web::LoadUrl{data_url(
      "<body style='margin:0'><div style='background:#ff0000;width:100px;height:40px'></div>"
      "<div style='margin:0;height:20px'><a href='https://example.com/a'>link</a></div>"
      "<div style='width:200px;height:20px;background:#0000ff'></div></body>")});
  engine.send(web::SetViewport{ui::Rect::from_xywh(0, 0, 300, 300), 1.5});
  ASSERT_TRUE(engine.wait_complete(10s));
  EXPECT_EQ(engine.document_height(), 120);
  Canvas canvas(400, 300);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 300, 120));
  EXPECT_EQ(canvas.at(145, 55), 0xFF0000u);
  EXPECT_NE(canvas.at(155, 55), 0xFF0000u);
  // 300 pixels wide are 200 CSS pixels: a 200px block fills them.
  EXPECT_EQ(canvas.at(10, 110), 0x0000FFu);
  EXPECT_EQ(canvas.at(299, 110), 0x0000FFu);
  EXPECT_EQ(engine.link_at({5, 65}), "https://example.com/a");
  EXPECT_EQ(engine.link_at({5, 55}), std::nullopt);
}

// A drag selects whole words from the one nearest its start to the one nearest its end; lines
// come out as lines.
TEST(HtmlEngine, SelectsTheWordsBetweenTwoPointsAsLinesOfText) {
  HtmlEngine engine;
  load(engine, "<body style='margin:0;font:20px/30px sans-serif'><p style='margin:0'>Hello  there world</p>"
               "<p style='margin:0'>Second line here</p><p style='margin:0'>Third</p></body>");
  ASSERT_TRUE(engine.wait_complete(10s));
  Canvas canvas(400, 300);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, 300));
  struct Case {
    ui::Point from, to;
    const char* text;
  };
  const Case cases[] = {
      {{2, 15}, {2, 45}, "Hello there world\nSecond"},
      {{2, 45}, {2, 15}, "Hello there world\nSecond"},  // backwards
      {{390, 15}, {2, 75}, "world\nSecond line here\nThird"},  // from beyond a line's end
      {{2, 15}, {2, 15}, "Hello"},
  };
  for (const Case& c : cases) {
    engine.select(c.from, c.to);
    EXPECT_EQ(engine.selected_text(), c.text);
  }
  engine.clear_selection();
  EXPECT_EQ(engine.selected_text(), "");
}

double luminance(std::uint32_t rgb) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(((rgb >> 16) & 0xFF) / 255.0) + 0.7152 * lin(((rgb >> 8) & 0xFF) / 255.0) +
         0.0722 * lin((rgb & 0xFF) / 255.0);
}

// Text coloured for a white page is made readable on the reader's dark one; readable text keeps
// its colour.
TEST(HtmlEngine, TextTooCloseToItsBackgroundIsMadeReadable) {
  struct Case {
    const char* color;
    bool kept;
  };
  const Case cases[] = {{"#222222", false}, {"#555555", false}, {"#3a5ccc", false}, {"#e6e8ee", true}, {"#7aa2ff", true}};
  constexpr std::uint32_t kPage = 0x1B1D22;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    HtmlEngine engine;
    load(engine, std::string("<body style='margin:0;background:#1b1d22'><p style='margin:0;font:bold 40px sans-serif;color:") +
                     c.color + "'>MMMM</p></body>");
    ASSERT_TRUE(engine.wait_complete(10s));
    Canvas canvas(200, 50);
    canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, 300));
    std::uint32_t ink = kPage;
    for (int y = 0; y < 50; ++y) {
      for (int x = 0; x < 200; ++x) {
        if (luminance(canvas.at(x, y)) > luminance(ink)) ink = canvas.at(x, y);
      }
    }
    const double contrast = (luminance(ink) + 0.05) / (luminance(kPage) + 0.05);
    if (c.kept) {
      EXPECT_EQ(ink, std::stoul(std::string(c.color).substr(1), nullptr, 16));
    } else {
      EXPECT_GE(contrast, 7.0);
    }
  }
}

// Where a long document's start may be cut: only before a tag outside comments, quoted attribute
// values and elements whose content is not markup.
TEST(HtmlPrefix, CutsOnlyBeforeATagOutsideRawTextCommentsAndQuotes) {
  const std::string filler(100, 'x');
  struct Case {
    const char* name;
    std::string html;
    std::size_t expected;
  };
  const Case cases[] = {
      {"at the first tag after the length", "<p>" + filler + "</p><p>more</p>", 3 + filler.size()},
      {"never inside a tag", "<p title='" + filler + "'>a</p><p>b</p>", 10 + filler.size() + 3},
      {"a quoted '>' does not end the tag", "<p title='>" + filler + "'>a</p><p>b</p>", 11 + filler.size() + 3},
      {"not inside a style element", "<style>p<b{}" + filler + "</style><p>b</p>", 20 + filler.size()},
      {"nor in upper case", "<STYLE>a<b" + filler + "</Style ><p>b</p>", 19 + filler.size()},
      {"not inside a comment", "<!-- <p> " + filler + " --><p>b</p>", 13 + filler.size()},
      {"an apostrophe in text opens no quote", "<p>it's " + filler + "</p>", 8 + filler.size()},
      {"a styles element is no style element", "<styles>" + filler + "<p>b</p>", 8 + filler.size()},
      {"an unclosed style element", "<style>" + filler + "<p>b</p>", std::string::npos},
      {"an unclosed comment", "<!--" + filler + "<p>b</p>", std::string::npos},
      {"plain text to the end", "<plaintext>" + filler + "<p>b</p>", std::string::npos},
      {"no tag after the length", "<p>" + filler, std::string::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html_prefix_end(c.html, 50), c.expected) << c.name;
  }
}

// Absurd lengths in styles and sizing attributes are brought down to sane maxima; the message's
// text, its addresses and ordinary lengths are left alone. A background's size and a table's
// cellpadding are written in forms litehtml reads.
TEST(HtmlLimits, ClampsLengthsAndSpellsOutWhatLitehtmlCannotRead) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<div style='height:999999999px'>x</div>", "<div style='height:20000px'>x</div>"},
      {"<div style=\"margin:-1e9px 0 2.5E12em\">", "<div style=\"margin:-20000px 0 500em\">"},
      {"<p style='line-height: 100000'>", "<p style='line-height: 100'>"},
      {"<td height=2000000000 width='50%' class=c-999999>", "<td height=20000 width='50%' class=c-999999>"},
      {"<style>.a{padding:99999em;width:100%}</style>", "<style>.a{padding:500em;width:100%}</style>"},
      {"<a href='https://s.test/item/99999999px'>99999999px wide</a>", "<a href='https://s.test/item/99999999px'>99999999px wide</a>"},
      {"<p style='width:600px;color:#999999'>", "<p style='width:600px;color:#999999'>"},
      {"<!-- <p style='height:99999999px'> -->", "<!-- <p style='height:99999999px'> -->"},
      // A background's size, which litehtml cannot read in the shorthand, goes; its colour stays.
      {"<div style='background:#6a3df0 url(a/b.png) center top / cover no-repeat'>",
       "<div style='background:#6a3df0 url(a/b.png) center top  no-repeat'>"},
      {"<style>.h{background:url(x.png) 0 0/100% auto red}</style>", "<style>.h{background:url(x.png) 0 0 red}</style>"},
      // A table's cellpadding becomes its own cells' padding, before their own style.
      {"<table cellpadding=6><tr><td>a</td><th style='color:red'>b</th></tr></table><td>c</td>",
       "<table cellpadding=6><tr><td style=\"padding:6px;\">a</td><th style='padding:6px;color:red'>b</th></tr></table><td>c</td>"},
      {"<table cellpadding='4'><tr><td><table><tr><td>in</td></tr></table></td></tr></table>",
       "<table cellpadding='4'><tr><td style=\"padding:4px;\"><table><tr><td>in</td></tr></table></td></tr></table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_lengths(c.in), c.out) << c.in;
}

// A hostile style cannot make a giant document: it lays out, and stays within bounds.
TEST(HtmlLimits, AHostileStyleMakesNoGiantDocument) {
  HtmlEngine engine;
  load(engine,
       "<div style='height:2147483647px;margin:1e30px'>a</div><p style='line-height:1e9;padding:99999em'>b</p>"
       "<table cellpadding=999999999><tr><td height=2000000000 width=2000000000>c</td></tr></table>"
       "<img width=99999999 height=99999999 src='data:image/png;base64,iVBORw0KGgo='>");
  ASSERT_EQ(engine.wait_settled(30s), LoadState::Shown);
  ASSERT_TRUE(engine.wait_complete(30s));
  EXPECT_GT(engine.document_height(), 100);
  EXPECT_LT(engine.document_height(), 300000);
}

TEST(HtmlEngine, AnswersCidFromThePartsAndNothingRemoteWhileBlocked) {
  HtmlEngine engine;
  engine.set_inline_parts({{"logo@example", png(8, 8, 0, 0, 1)}});
  load(engine,
       "<body style='margin:0'><img src='cid:logo@example' width='30' height='30'>"
       "<img src='https://127.0.0.1:1/pixel.png' width='30' height='30'>"
       "<img src='data:image/png;base64," + encode_base64(png(4, 4, 0, 1, 0)) + "' width='30' height='30'></body>");
  ASSERT_EQ(engine.wait_settled(10s), LoadState::Shown);
  ASSERT_TRUE(engine.wait_complete(10s));
  Canvas canvas(400, 100);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, 100));
  EXPECT_EQ(canvas.at(10, 10), 0x0000FFu);
  EXPECT_EQ(canvas.at(75, 10), 0x00FF00u);
  EXPECT_EQ(engine.network_requests(), 0u);
}

// A picture that is not shown (blocked here) leaves a quiet box with its alt text, not a gap.
TEST(HtmlEngine, APictureNotShownLeavesItsAltText) {
  HtmlEngine engine;
  load(engine,
       "<body style='margin:0'><img src='https://127.0.0.1:1/logo.png' alt='Company logo'>"
       "<div style='height:10px;background:#00ff00'></div></body>");
  ASSERT_TRUE(engine.wait_complete(10s));
  EXPECT_GE(engine.document_height(), 20);  // the alt text's line and the block under it
  Canvas canvas(400, 100);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, engine.document_height()));
  EXPECT_NE(canvas.at(0, 5), 0u);  // the box's edge
  EXPECT_EQ(canvas.at(5, static_cast<int>(engine.document_height()) - 3), 0x00FF00u);
  EXPECT_EQ(engine.network_requests(), 0u);
}

struct Misbehaviour {
  const char* marker;
  std::chrono::milliseconds timeout;
};

TEST(HtmlEngine, ReplacesAMisbehavingRendererAndShowsTheNextDocument) {
  const Misbehaviour cases[] = {
      {"<!--renderer-test:crash-->", 10s},
      {"<!--renderer-test:loop-->", 2s},
      {"<!--renderer-test:allocate-->", 30s},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.marker);
    HtmlEngine engine({.test_inputs = true, .answer_timeout = c.timeout});
    load(engine, std::string("<p>before</p>") + c.marker);
    EXPECT_EQ(engine.wait_settled(60s), LoadState::Failed);
    load(engine, "<body style='margin:0'><div style='background:#00ff00;height:20px'></div></body>");
    ASSERT_EQ(engine.wait_settled(60s), LoadState::Shown);
    Canvas canvas(100, 40);
    canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, 40));
    EXPECT_EQ(canvas.at(5, 5), 0x00FF00u);
  }
}

// A long document whose whole takes too long to lay out keeps the screens of its start.
TEST(HtmlEngine, ADocumentTooSlowToLayOutWholeKeepsItsStart) {
  std::string html = "<body style='margin:0'><div style='background:#00ff00;height:40px'></div>";
  for (int i = 0; i < 3000; ++i) {
    html += "<p style='margin:0;height:20px;padding-left:100px;background:#0000ff'>line " + std::to_string(i) + "</p>";
  }
  html += "<!--renderer-test:slow-whole--></body>";
  HtmlEngine engine({.test_inputs = true, .layout_timeout = 2s});
  load(engine, html);
  ASSERT_EQ(engine.wait_settled(30s), LoadState::Shown);
  EXPECT_TRUE(engine.wait_complete(60s));  // given up on the whole
  EXPECT_EQ(engine.state(), LoadState::Shown);
  EXPECT_GT(engine.document_height(), 300);
  Canvas canvas(400, 300);
  canvas.paint(engine, ui::Rect::from_xywh(0, 0, 400, engine.document_height()));
  EXPECT_EQ(canvas.at(5, 5), 0x00FF00u);
  Canvas below(400, 300);
  below.paint(engine, ui::Rect::from_xywh(0, -600, 400, engine.document_height()));
  EXPECT_EQ(below.at(5, 290), 0x0000FFu);  // beyond the first screen
}

TEST(HtmlEngine, TheTestMarkersDoNothingOutsideTests) {
  HtmlEngine engine;
  load(engine, "<p>text</p><!--renderer-test:crash-->");
  EXPECT_EQ(engine.wait_settled(10s), LoadState::Shown);
}

// The renderer started as the engine starts it, with its probe mode: the Log lines it sends and how
// it ended.
struct ProbeRun {
  std::vector<std::string> lines;
  int status = 0;
};

ProbeRun run_probe(const std::vector<std::string>& args) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Spawned spawned = spawn_detached(VEMO_HTML_RENDERER, args, {"LANG=C.UTF-8"}, pair[1]);
  ::close(pair[1]);
  ProbeRun run;
  EXPECT_GT(spawned.pid, 0) << std::strerror(spawned.error);
  wire::FrameReader reader;
  while (reader.read_some(pair[0], true) > 0) {
    while (std::optional<wire::Frame> frame = reader.next()) {
      if (frame->fd >= 0) ::close(frame->fd);
      if (frame->type != wire::Type::Log) continue;
      wire::Reader in(frame->payload);
      run.lines.push_back(in.bytes());
    }
  }
  ::close(pair[0]);
  if (spawned.pid > 0) ::waitpid(spawned.pid, &run.status, 0);
  return run;
}

// What a compromised renderer would try first, tried inside the confined renderer: the user's
// secrets and account files, the client's memory, signals to the client, keystrokes into a
// terminal, the network, files, programs and the kernel's riskier interfaces. Each is refused.
TEST(HtmlRenderer, ConfinementRefusesEveryProbe) {
  // This process stands for the client, which makes itself not dumpable (as HtmlEngine does).
  ::prctl(PR_SET_DUMPABLE, 0);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vemo-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"secrets.vault", "accounts.json"}) std::ofstream(dir / name) << "secret";
  const ProbeRun run = run_probe({"--probe", "--probe-file", (dir / "secrets.vault").string(), "--probe-file",
                                  (dir / "accounts.json").string(), "--probe-parent", std::to_string(::getpid())});
  std::filesystem::remove_all(dir);
  std::string report;
  for (const std::string& line : run.lines) report += line + "\n";
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << report;
  EXPECT_THAT(run.lines, ::testing::Contains("probe=done")) << report;
  EXPECT_THAT(run.lines, ::testing::Contains("fonts=readable")) << report;
  const bool landlock = std::find(run.lines.begin(), run.lines.end(), "the kernel has no Landlock: files stay readable") ==
                        run.lines.end();
  for (const std::string& what :
       {"read " + (dir / "secrets.vault").string(), "read " + (dir / "accounts.json").string(),
        "read /proc/" + std::to_string(::getpid()) + "/mem", std::string("process_vm_readv"), std::string("ptrace"),
        std::string("kill"), std::string("tkill"), std::string("tgkill"), std::string("rt_sigqueueinfo"),
        std::string("pidfd_send_signal"), std::string("TIOCSTI on 0"), std::string("TIOCLINUX on 0"),
        std::string("socket"), std::string("unix socket"), std::string("connect"),
        std::string("write /tmp/vemo-renderer-probe"), std::string("exec"), std::string("fork"), std::string("unshare"),
        std::string("mount"), std::string("reboot"), std::string("keyctl"), std::string("bpf"),
        std::string("perf_event_open"), std::string("userfaultfd")}) {
    if (!landlock && what.rfind("read /", 0) == 0 && what.find("/proc/") == std::string::npos) continue;
    EXPECT_THAT(report, ::testing::HasSubstr(what + "=denied")) << report;
  }
  EXPECT_THAT(report, ::testing::Not(::testing::HasSubstr("=allowed"))) << report;
}

// A system call on no list ends the renderer.
TEST(HtmlRenderer, AnUnlistedSystemCallEndsTheRenderer) {
  const ProbeRun run = run_probe({"--probe-unlisted"});
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS) << run.status;
  EXPECT_THAT(run.lines, ::testing::Not(::testing::Contains("unlisted=allowed")));
}

// Started detached: a session of its own, no terminal, only /dev/null and the socket open (and the
// memfd of a frame it is just sending).
TEST(HtmlRenderer, StartsDetachedWithOnlyItsSocketOpen) {
  HtmlEngine engine;
  load(engine, "<p>x</p>");
  ASSERT_TRUE(engine.wait_complete(10s));  // the renderer waits for the next command now
  const int pid = engine.renderer_pid();
  ASSERT_GT(pid, 0);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);
  std::vector<std::string> targets;
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  // Not dumpable, its descriptors are visible only to a privileged reader.
  if (ec) GTEST_SKIP() << "the renderer's descriptors cannot be listed: " << ec.message();
  for (const auto& entry : fds) {
    const int fd = std::stoi(entry.path().filename().string());
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (fd <= 2) EXPECT_EQ(target, "/dev/null") << fd;
    else if (fd == 3) EXPECT_THAT(target, ::testing::StartsWith("socket:"));
    else if (target.rfind("/memfd:vemo-html-band", 0) != 0) targets.push_back(std::to_string(fd) + " " + target);
  }
  EXPECT_THAT(targets, ::testing::IsEmpty());
}

}  // namespace
}  // namespace vemo::htmlview
