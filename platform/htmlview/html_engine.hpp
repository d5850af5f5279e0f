// HtmlEngine: the WebViewEngine that shows HTML through the confined renderer process
// (vemo-html-renderer). The UI thread never waits for it: commands are queued for the engine's
// own thread, which starts renderers, writes to and reads from them, answers their resource
// requests under the installed content rules and keeps the latest frame for `paint`.
//
// Every load gets a fresh renderer (one is kept started ahead). A renderer that ends, breaks the
// protocol or does not answer within the timeout is killed and the load is marked failed (unless
// the document's start is already shown: that stays); the next load starts a new one. Resources: data: is decoded by the renderer itself; cid: is answered
// from the inline parts given for the load; http and https images are fetched only when the rules
// let images through (TLS verified, size and time bounded, no cookie, no referrer); everything else
// is answered "not found" without any request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "widgets/web_view.hpp"

namespace vemo::htmlview {

struct EngineOptions {
  std::string renderer;  // the renderer program; empty: the one built with the client
  bool test_inputs = false;  // lets documents make the renderer misbehave (tests only)
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(5)};
  // For the whole of a long document once its start is shown; past it the start stays shown.
  std::chrono::milliseconds layout_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds image_timeout{std::chrono::seconds(15)};
  std::size_t max_image_bytes = 5u << 20;
  std::size_t max_images = 64;            // fetched per load
  bool allow_plain_http_images = true;    // the document policy lets http images through
  std::string extra_ca_file;              // tests: trust this CA in addition to the system's
};

enum class LoadState { Empty, Loading, Shown, Failed };

class HtmlEngine : public ui::WebViewEngine {
 public:
  explicit HtmlEngine(EngineOptions options = {});
  ~HtmlEngine() override;
  HtmlEngine(const HtmlEngine&) = delete;
  HtmlEngine& operator=(const HtmlEngine&) = delete;

  // The engine has what it needs to render (the renderer program existed when it was made).
  bool usable() const;

  void send(ui::web::Command command) override;
  std::vector<ui::web::Event> drain_events() override;
  // Draws the document with its top-left corner at the area's; only the area is drawn. The
  // viewport's scale enlarges the document (the window's text scale); a document still wider than
  // the area (a fixed-width layout) is scaled down to the area's width, but not below 80 %: the
  // rest scrolls sideways (a horizontal wheel, or Shift with the wheel, as PointerInput).
  void paint(ui::Painter& p, const ui::Theme& theme, ui::Rect area) override;
  bool needs_frame() const override;
  // How many pixels of the drawn document lie right of the area (0 when it fits).
  double horizontal_overflow() const;

  // The message's inline parts by Content-ID, answering cid: addresses of the next load.
  void set_inline_parts(std::map<std::string, std::string> parts);

  LoadState state() const;
  // Blocks until the current load is shown or failed, at most `limit` (tests and benchmarks).
  LoadState wait_settled(std::chrono::milliseconds limit) const;
  // Height of the laid-out document as drawn at the viewport's width (0 before its first frame).
  double document_height() const;
  // The link under a window point (as of the last paint), if any.
  std::optional<std::string> link_at(ui::Point p) const;
  // Blocks until the current load is shown with every resource it asked for answered and drawn
  // (false when it failed or `limit` passed first). Tests and benchmarks.
  bool wait_complete(std::chrono::milliseconds limit) const;
  // Blocks until a renderer started ahead for the next load is ready, at most `limit` (benchmarks).
  bool wait_spare_ready(std::chrono::milliseconds limit) const;
  // The process id of the renderer of the current load (-1 before the first), for measurements.
  int renderer_pid() const;
  // Selects the text from the word nearest `from` to the word nearest `to` (window points, as of the
  // last paint); the selection is drawn highlighted. Cleared by a new document.
  void select(ui::Point from, ui::Point to);
  void clear_selection();
  // The selected text, lines ended by line feeds; empty when nothing is selected.
  std::string selected_text() const;
  // Requests made over the network since the engine was created (tests, diagnostics).
  std::size_t network_requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemo::htmlview
