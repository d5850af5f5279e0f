// HtmlRender: one HTML document laid out by litehtml and drawn with cairo and Pango through our
// document container. It fetches nothing: remote images are listed as requests for its owner to
// answer, data: images and data: style sheets are decoded in place, every other address is ignored.
// Used only inside the renderer process (and by the fuzzer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "htmlview/wire.hpp"

typedef struct _cairo cairo_t;  // NOLINT: cairo's own forward declaration

namespace vemo::htmlview {

struct LinkArea {
  int x = 0, y = 0, width = 0, height = 0;  // document coordinates
  std::string href;
};

// A word or space of the document's text and where it is drawn.
struct TextRun {
  int x = 0, y = 0, width = 0, height = 0;  // document coordinates
  std::string text;
};

struct ResourceRequest {
  std::uint32_t id = 0;
  wire::Kind kind = wire::Kind::Image;
  std::string url;
};

// Where a long document can be cut so that its start lays out as it will in the whole: the offset
// of the first tag at or after `want` bytes that lies outside any tag, comment or raw-text element
// (style, script, title, …). std::string_view::npos when the document is not that long or no such
// place exists.
std::size_t html_prefix_end(std::string_view html, std::size_t want);

// The document with every absurd length in its styles and sizing attributes brought down to a sane
// maximum (20,000 px, 500 em, 1,000 %, line heights of 100, …); text outside tags and style
// elements is left as it is. Cells of a table with cellpadding get it as their padding, which
// litehtml does not read from the attribute. Applied by `HtmlRender::load`.
std::string clamp_lengths(std::string_view html);

class HtmlRender {
 public:
  // `pango_context` is the PangoContext whose fonts the document uses (kept, not owned).
  explicit HtmlRender(void* pango_context);
  ~HtmlRender();
  HtmlRender(const HtmlRender&) = delete;
  HtmlRender& operator=(const HtmlRender&) = delete;

  // Parses and lays out a document at `width` pixels; `viewport_height` answers media queries.
  // False when litehtml refused the document (it throws on some malformed CSS).
  bool load(std::string_view html, int width, int viewport_height);
  void relayout(int width);
  int width() const;   // laid-out width (at least the requested width)
  int height() const;  // document height
  // Draws the document `zoom` times larger, rows [top, top + height) of the enlarged drawing with
  // their top at the origin of `cr`.
  void draw(cairo_t* cr, int top, int height, double zoom = 1.0);
  std::vector<LinkArea> links() const;
  // The document's text in reading order.
  std::vector<TextRun> text_runs() const;
  // Remote resources the document asked for since the last call.
  std::vector<ResourceRequest> take_requests();
  // The answer to a request; true when it changes the layout (done by the next `settle`).
  bool provide(std::uint32_t id, bool found, std::string_view data);
  // Lays the document out again if answers changed it since; one layout for a burst of answers.
  // True when it did.
  bool settle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::htmlview
