// WebView: a rectangle of web content drawn by a pluggable engine, and the engine interface.
//
// The widget talks to its engine only through commands (`WebViewEngine::send`) and collects the
// engine's events (`drain_events`) at every sync. The engine decides what it fetches under the
// content-blocking rules it was given; the toolkit ships no script-capable engine. `TestEngine`
// implements the interface without rendering web content: it records every command, answers loads
// with events, applies the content-blocking rules' URL filters to the addresses it is asked to
// load, and paints a plain placeholder.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

#include "ui/widget.hpp"

namespace vemo::ui {

namespace web {

// Replaces the engine's content-blocking rule lists (JSON texts in the content-blocker format).
struct SetContentRules {
  std::vector<std::string> rule_lists;
};
// Navigates to an address (data: addresses included).
struct LoadUrl {
  std::string url;
};
// The area the content is drawn in, in logical pixels, and the device scale.
struct SetViewport {
  Rect area;
  double scale = 1.0;
};
// Input forwarded from the widget, in coordinates relative to the viewport's top-left corner.
struct PointerInput {
  Event event;
};
struct Stop {};

using Command = std::variant<SetContentRules, LoadUrl, SetViewport, PointerInput, Stop>;

enum class EventKind : uint8_t {
  LoadStarted,
  LoadFinished,
  LoadFailed,
  RequestBlocked,   // a request matched a blocking rule
  RulesInstalled,
  RulesRejected,    // a rule list could not be read; `detail` says why
  ContentChanged,   // a new frame is ready to paint
};

struct Event {
  EventKind kind = EventKind::LoadStarted;
  std::string url;
  std::string detail;
};

// Content-blocking rule lists as engines apply them: a rule blocks an address its "url-filter"
// matches, for the resource types its trigger lists (every type when it lists none). Only "block"
// actions are kept. URL filters are matched, regardless of case unless "url-filter-is-case-sensitive"
// is set, against the first 2048 bytes of the address as `web_address::classify` normalises it.
class ContentRules {
 public:
  // Fails with the reason when a list is not JSON of that form or a filter is no valid pattern.
  static Result<ContentRules> parse(const std::vector<std::string>& rule_lists);
  // Whether a request for `url` as `resource_type` ("document", "image", "style-sheet", "font",
  // "script", "media", "raw", …) is blocked.
  bool blocks(std::string_view url, std::string_view resource_type) const;

 private:
  struct Rule {
    std::regex filter;
    std::vector<std::string> types;  // empty: every type
  };
  std::vector<Rule> rules_;
};

}  // namespace web

class WebViewEngine {
 public:
  virtual ~WebViewEngine() = default;
  virtual void send(web::Command command) = 0;
  // Every event since the last call, oldest first.
  virtual std::vector<web::Event> drain_events() = 0;
  // Paints the current content into `area` (window coordinates).
  virtual void paint(Painter& p, const Theme& theme, Rect area) = 0;
  // The engine has work in progress that needs frames (loading, animations).
  virtual bool needs_frame() const { return false; }
};

class TestEngine : public WebViewEngine {
 public:
  void send(web::Command command) override;
  std::vector<web::Event> drain_events() override;
  void paint(Painter& p, const Theme& theme, Rect area) override;

  // Everything sent so far, oldest first.
  const std::vector<web::Command>& commands() const { return commands_; }
  const std::vector<std::string>& rule_lists() const { return rule_lists_; }
  const std::string& current_url() const { return current_url_; }
  // Whether the installed rules block `url` (an address matching a rule's "url-filter" whose
  // trigger does not restrict resource types, or whose types include "document").
  bool blocks(const std::string& url) const;

 private:
  std::vector<web::Command> commands_;
  std::vector<web::Event> pending_;
  std::vector<std::string> rule_lists_;
  web::ContentRules rules_;
  std::string current_url_;
  Rect viewport_;
};

class WebView : public Widget {
 public:
  explicit WebView(std::shared_ptr<WebViewEngine> engine);

  WebView& with_test_id(std::string id);
  const std::string& test_id() const { return test_id_; }
  WebViewEngine& engine() const { return *engine_; }

  // Sends the viewport to the engine when it changed.
  void set_viewport(Rect area, double scale);
  Rect viewport() const { return viewport_; }
  // The address of the last load the engine reported finished, and whether a load runs.
  const std::string& loaded_url() const { return loaded_url_; }
  bool loading() const { return loading_; }
  // Events collected at the last syncs (kept until taken).
  std::vector<web::Event> take_events();

  // Widget operations.
  std::string_view type_name() const override { return "WebView"; }
  std::string_view widget_id() const override { return test_id_; }
  void sync(SyncContext& ctx) override;
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  bool needs_redraw() const override { return redraw_; }
  void clear_redraw() override { redraw_ = false; }
  bool needs_animation_frame() const override;
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool hit_test(Point p) const override { return viewport_.contains(p); }

 private:
  void collect_events();

  std::shared_ptr<WebViewEngine> engine_;
  std::string test_id_;
  Rect viewport_;
  double scale_ = 1.0;
  bool viewport_sent_ = false;
  std::string loaded_url_;
  bool loading_ = false;
  bool redraw_ = true;
  std::vector<web::Event> events_;
};

}  // namespace vemo::ui
