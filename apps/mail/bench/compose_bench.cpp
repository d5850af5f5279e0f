// Composer benchmarks: the mail window of the wide preview at 1280 × 800, driven in-process by the
// toolkit's frame driver on a cairo image surface, with the composer open in rich-text format.
// Each figure is what the window does for one user step, frame included (sync, layout, drawing).
//   TypeCharacter    one character typed in the middle of a 50,000-character rich body (500
//                    paragraphs, some words bold), then the frame
//   BodyToHtml       serialising that body to the message's HTML alternative
//   OpenFirstFrame   "c" on the closed composer, then the first frame that shows it
//   Paste5MB         5 MB of text (65,536 lines) pasted into an empty rich body, then the frame
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "ui/memory_host.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "qdoc/document.hpp"
#include "ui/event.hpp"
#include "ui/frame_driver.hpp"
#include "ui/launch.hpp"

namespace vemo::mail {
namespace {

constexpr double kFrame = 1.0 / 60;
constexpr std::size_t kParagraphs = 500;


// 500 paragraphs of 100 characters: 50,000 characters of ordinary prose.
std::string prose_body() {
  const std::string words = "Thanks for the notes from Tuesday; the plan for the next quarter looks right to me. ";
  std::string line;
  while (line.size() < 99) line += words;
  line.resize(99);
  line += ".";
  std::string body;
  for (std::size_t i = 0; i < kParagraphs; ++i) {
    if (i) body += '\n';
    body += line;
  }
  return body;
}

struct Window {
  qdoc::Document document = qdoc::Document::in_memory("bench");
  ui::MemoryHost host;
  std::unique_ptr<ui::detail::FrameDriver> driver;
  MailApp* app = nullptr;
  double now = 0;

  Window() {
    const ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App toolkit_app(descriptor.app_id);
    descriptor.configure_app(toolkit_app);
    auto window = build_preview_app("wide");
    app = window.get();
    driver = std::make_unique<ui::detail::FrameDriver>(std::move(window), host, &document,
                                                       &actions::ActionRegistry::shared());
    driver->resize({1280, 800}, 1.0);
    for (int i = 0; i < 3; ++i) frame();
  }

  bool frame(bool force = false) {
    now += kFrame;
    return driver->frame(now, force);
  }
  void key(ui::Key key, ui::Modifiers mods = {}, std::string character = {}) {
    driver->dispatch(ui::Event::key_press(key, mods, false, character), now);
    if (key == ui::Key::Character) driver->dispatch(ui::Event::text_input(character, mods), now);
    driver->dispatch(ui::Event::key_release(key, mods, character), now);
  }
  void open_composer() {
    key(ui::Key::Character, {}, "c");
    frame();
    if (!app->composer.is_open()) throw std::runtime_error("the composer did not open");
  }
  // The composer open with `body` in the rich body, the caret in the middle paragraph.
  void compose_with(const std::string& body) {
    if (!app->composer.is_open()) open_composer();
    driver->semantic_action("mail.compose:body", ui::SemanticAction::activate(), now);
    RichDocument& doc = app->composer.rich_body();
    doc.load_plain_text(body);
    for (std::size_t b = 0; b < doc.blocks().size(); b += 7) {
      doc.set_caret({b, 10}, false);
      doc.set_caret({b, 20}, true);
      doc.toggle_mark(RichMark::Bold);
    }
    doc.set_caret({doc.blocks().size() / 2, 50}, false);
    driver->mark_dirty();
    frame(true);
  }
};

Window& window() {
  static Window w;
  return w;
}

void BM_TypeCharacter(benchmark::State& state) {
  Window& w = window();
  w.compose_with(prose_body());
  for (auto _ : state) {
    w.key(ui::Key::Character, {}, "x");
    benchmark::DoNotOptimize(w.frame());
    state.PauseTiming();
    w.key(ui::Key::Backspace);
    w.frame();
    state.ResumeTiming();
  }
  state.counters["characters"] = static_cast<double>(w.app->composer.rich_body().to_plain_text().size());
}
BENCHMARK(BM_TypeCharacter)->Unit(benchmark::kMillisecond);

void BM_BodyToHtml(benchmark::State& state) {
  Window& w = window();
  w.compose_with(prose_body());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string html = w.app->composer.rich_body().to_html();
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["html_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BodyToHtml)->Unit(benchmark::kMillisecond);

void BM_OpenFirstFrame(benchmark::State& state) {
  Window& w = window();
  if (w.app->composer.is_open()) {
    w.driver->semantic_action("mail.compose:discard", ui::SemanticAction::activate(), w.now);
    w.frame();
  }
  for (auto _ : state) {
    w.key(ui::Key::Character, {}, "c");
    benchmark::DoNotOptimize(w.frame());
    state.PauseTiming();
    if (!w.app->composer.is_open()) throw std::runtime_error("the composer did not open");
    w.key(ui::Key::Escape);  // an empty composer just closes
    w.frame();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFirstFrame)->Unit(benchmark::kMillisecond);

void BM_Paste5MB(benchmark::State& state) {
  Window& w = window();
  std::string text;
  const std::string line(79, 'w');
  while (text.size() < 5 * 1024 * 1024) text += line + "\n";
  w.host.clipboard().set_text(text);
  for (auto _ : state) {
    state.PauseTiming();
    w.compose_with("");
    state.ResumeTiming();
    w.key(ui::Key::Character, {.control = true}, "v");
    benchmark::DoNotOptimize(w.frame());
  }
  state.counters["blocks"] = static_cast<double>(w.app->composer.rich_body().blocks().size());
}
BENCHMARK(BM_Paste5MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vemo::mail

BENCHMARK_MAIN();
