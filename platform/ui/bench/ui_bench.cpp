// ui_bench: one layout + draw of a 1280 × 800 window holding 40 list-like rows (avatar circle and
// three lines of elided text), warm and with cold text caches, and the cost of a frame with
// nothing to redraw.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "frame_driver.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui {
namespace {

// Reads give nothing and writes are dropped, so clipboard work adds no cost.
class NullClipboard : public Clipboard {
 public:
  std::string text() override { return {}; }
  void set_text(std::string_view) override {}
};

// Every host service is a no-op, so the timing covers only the driver's layout and drawing.
class BenchHost : public HostServices {
 public:
  Clipboard& clipboard() override { return clip_; }
  void start_text_input(Rect) override {}
  void stop_text_input() override {}
  void set_cursor(CursorShape) override {}
  void set_window_title(std::string_view) override {}

 private:
  NullClipboard clip_;
};

// One row of the grid; a leaf measured by the layout engine.
class Row : public Widget {
 public:
  // The three texts are long so that draw_elided has to cut them in a quarter-width column.
  explicit Row(int i) : i_(i) {
    sender_ = "Sender number " + std::to_string(i) + " with a fairly long display name";
    subject_ = "Subject " + std::to_string(i) + ": quarterly planning notes, please review before Thursday";
    preview_ = "Preview " + std::to_string(i) + " — the first line of the body runs on well past the row's edge";
  }
  NodeId build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) override {
    Style s;
    s.flex_grow = 1;
    // Registering the leaf with the registry ties the node to this row.
    NodeId n = tree.new_leaf(s).value();
    registry.add(n, this);
    return n;
  }
  Size measure(Size, Size, TextRenderer& text) override {
    // Height is 12 of top padding, three line heights separated by gaps of 4, and 12 at the
    // bottom. The width of 0 leaves the width to the column's flex layout.
    return {0, 12 + text.line_height(13.5, 3) + 4 + text.line_height(12.5, 2) + 4 + text.line_height(11.5) + 12};
  }
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override { rect_ = tree.rect(node, origin); }
  void draw(Painter& p, const DrawContext& ctx) override {
    const Colors& c = ctx.theme.colors;
    TextRenderer& t = p.text();
    // Rows 3, 10, 17 and so on (index mod 7 equal to 3) get a selection background.
    if (i_ % 7 == 3) p.fill_rect(rect_, c.selection);
    p.fill_circle({rect_.left + 30, rect_.top + 40}, 17, Color::rgb(0x3b5bdb));
    // The avatar letter cycles through the alphabet: row 27 shows 'B'.
    t.draw_in(p, std::string(1, static_cast<char>('A' + i_ % 26)), Rect::from_xywh(rect_.left + 13, rect_.top + 23, 34, 34),
              TextStyle{13, 2}, c.on_accent, Align::Center);
    // Text starts 60 right of the row's left edge and stops 14 short of its right. The sender line
    // gets 50 less width.
    double left = rect_.left + 60, width = rect_.right - 14 - left;
    t.draw_elided(p, sender_, {left, rect_.top + 12}, 13.5, 3, c.text, width - 50);
    t.draw_elided(p, subject_, {left, rect_.top + 32}, 12.5, 2, c.text_secondary, width);
    t.draw_elided(p, preview_, {left, rect_.top + 51}, 11.5, 0, c.text_tertiary, width);
    p.separator(left, rect_.right, rect_.bottom - 1, c.separator);
  }

 private:
  int i_;
  std::string sender_, subject_, preview_;
  Rect rect_;
};

// Four columns of ten rows.
class Grid : public Widget {
 public:
  Grid() {
    for (int i = 0; i < 40; ++i) rows_.push_back(std::make_unique<Row>(i));
  }
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override {
    std::vector<NodeId> columns;
    for (int c = 0; c < 4; ++c) {
      std::vector<NodeId> kids;
      // Column c holds rows c·10 to c·10+9; apply_layout relies on the same index mapping.
      for (int r = 0; r < 10; ++r) kids.push_back(rows_[c * 10 + r]->build_layout(tree, ctx, registry));
      Style col;
      col.direction = FlexDirection::Column;
      col.flex_grow = 1;
      // A zero basis with equal growth gives the four columns equal widths whatever their content:
      // 320 each in a 1280-wide window.
      col.flex_basis = Dimension::length(0);
      columns.push_back(tree.new_with_children(col, kids).value());
    }
    Style root = Style::fill();
    return tree.new_with_children(root, columns).value();
  }
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override {
    auto cols = tree.children(node);
    for (size_t c = 0; c < cols.size(); ++c) {
      Rect cr = tree.rect(cols[c], origin);
      auto rows = tree.children(cols[c]);
      // Each row is placed from its column's top-left corner.
      for (size_t r = 0; r < rows.size(); ++r) rows_[c * 10 + r]->apply_layout(tree, rows[r], {cr.left, cr.top});
    }
  }
  // The rows are listed for the driver's walks over the widget tree.
  std::vector<Widget*> children_mut() override {
    std::vector<Widget*> out;
    for (auto& r : rows_) out.push_back(r.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<Row>> rows_;
};

// The first frame warms up the driver. Each iteration marks it dirty, forcing a full layout and
// draw. With cold_text set, clear_cache is called before every frame.
void LayoutAndDraw(benchmark::State& state) {
  BenchHost host;
  detail::FrameDriver driver(std::make_unique<Grid>(), host, nullptr, nullptr);
  driver.resize({1280, 800}, 1.0);
  driver.frame(0);
  TextRenderer text;
  const bool cold = state.range(0) != 0;
  for (auto _ : state) {
    if (cold) text.clear_cache();
    driver.mark_dirty();
    benchmark::DoNotOptimize(driver.frame(0));
  }
}
// Five repetitions, reporting only their aggregates.
BENCHMARK(LayoutAndDraw)->Arg(0)->Arg(1)->ArgNames({"cold_text"})->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// Nothing is marked dirty between frames, so each iteration measures a frame with nothing to
// redraw.
void UnchangedFrame(benchmark::State& state) {
  BenchHost host;
  detail::FrameDriver driver(std::make_unique<Grid>(), host, nullptr, nullptr);
  driver.resize({1280, 800}, 1.0);
  driver.frame(0);
  for (auto _ : state) benchmark::DoNotOptimize(driver.frame(0));
}
BENCHMARK(UnchangedFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vemo::ui

BENCHMARK_MAIN();
