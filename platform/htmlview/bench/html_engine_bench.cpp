// The rich view of a 100 KB newsletter: the first frame (renderer round trip included, from a
// renderer started ahead as the engine keeps one), a wheel-scroll frame (drawn from the pixels
// already received) and the renderer's peak resident memory for it.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "htmlview/data_url.hpp"
#include "htmlview/html_engine.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "ui/theme.hpp"
#include "process_status.hpp"

namespace vemo::htmlview {
namespace {

using namespace std::chrono_literals;
namespace web = ui::web;

constexpr double kWidth = 632;  // the reader's body at a 1280-wide window
constexpr int kHeight = 700;

std::string newsletter_url() {
  std::ifstream in(std::string(VEMO_SOURCE_DIR) + "/platform/htmlview/tests/newsletters/long_100k.html");
  std::stringstream html;
  html << in.rdbuf();
  return "data:text/html;charset=utf-8;base64," + encode_base64(html.str());
}

void load(HtmlEngine& engine, const std::string& url) {
  engine.send(web::SetContentRules{{R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}}])"}});
  engine.send(web::LoadUrl{url});
  engine.send(web::SetViewport{ui::Rect::from_xywh(0, 0, kWidth, kHeight), 1.0});
}


void BM_NewsletterFirstFrame(benchmark::State& state) {
  const std::string url = newsletter_url();
  HtmlEngine engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine.wait_spare_ready(10s);
    state.ResumeTiming();
    load(engine, url);
    if (engine.wait_settled(10s) != LoadState::Shown) state.SkipWithError("the newsletter was not shown");
  }
}
BENCHMARK(BM_NewsletterFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewsletterScrollFrame(benchmark::State& state) {
  HtmlEngine engine;
  load(engine, newsletter_url());
  if (engine.wait_settled(10s) != LoadState::Shown) state.SkipWithError("the newsletter was not shown");
  ui::TextRenderer text;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), kHeight);
  cairo_t* cr = cairo_create(surface);
  const double height = engine.document_height();
  double offset = 0;
  for (auto _ : state) {
    offset += 40;
    if (offset > 4000) offset = 0;  // within the first band
    ui::Painter p(cr, text, 1.0);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_paint(cr);
    engine.paint(p, ui::Theme::dark(), ui::Rect::from_xywh(0, -offset, kWidth, height));
    cairo_surface_flush(surface);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // By now the full band has been drawn and received: the renderer's peak for the document.
  const long peak_kb = vemo::bench::status_kb("VmHWM", std::to_string(engine.renderer_pid()));
  state.counters["renderer_peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(BM_NewsletterScrollFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo::htmlview

BENCHMARK_MAIN();
