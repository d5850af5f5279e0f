// WebView widget and the TestEngine.
#include "widgets/web_view.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.hpp"
#include "base/web_address.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {

// URL filters are matched against the start of an address only: scheme and host decide every
// rule we install, and data: addresses can be megabytes long.
constexpr std::size_t kFilterPrefix = 2048;

}  // namespace

// ---- ContentRules ----

Result<web::ContentRules> web::ContentRules::parse(const std::vector<std::string>& rule_lists) {
  // Each list is parsed in turn and its rules are appended in order. The first list that fails
  // returns the error, and the rules read so far are dropped.
  ContentRules out;
  for (const std::string& list : rule_lists) {
    try {
      // Malformed JSON throws here. A missing key throws from `at`, and a value of the wrong type
      // throws from `get`. The catch below turns each of these into an error for the whole parse.
      const auto json = nlohmann::json::parse(list);
      if (!json.is_array()) return unexpected(Error("a rule list must be a JSON array"));
      for (const auto& rule : json) {
        // Rules whose action is not "block" are skipped rather than stored, so they never take
        // part in `blocks`.
        if (rule.at("action").at("type").get<std::string>() != "block") continue;
        const auto& trigger = rule.at("trigger");
        // Filters match regardless of case unless a rule asks otherwise, as in content-blocker engines.
        auto flags = std::regex::ECMAScript;
        if (!trigger.value("url-filter-is-case-sensitive", false)) flags |= std::regex::icase;
        Rule r{std::regex(trigger.at("url-filter").get<std::string>(), flags), {}};  // throws on an invalid pattern
        // Without "resource-type" the rule keeps an empty type list, which `blocks` treats as
        // every type.
        if (trigger.contains("resource-type")) {
          for (const auto& t : trigger.at("resource-type")) r.types.push_back(t.get<std::string>());
          if (r.types.empty()) continue;  // a rule for no type blocks nothing
        }
        out.rules_.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      // JSON errors and `std::regex_error` from an invalid filter both arrive here. Their message
      // becomes the error detail.
      return unexpected(Error(std::string(e.what())));
    }
  }
  return out;
}

bool web::ContentRules::blocks(std::string_view url, std::string_view resource_type) const {
  // Matched against the address as a request would use it, so that no spelling of a scheme
  // ("HTTP:", "&#72;ttp:", "//host") slips past a filter written for its plain form.
  const std::string head = web_address::classify(url.substr(0, kFilterPrefix)).url;
  for (const Rule& r : rules_) {
    // Types are compared exactly and case-sensitively: "Document" does not satisfy a rule listing
    // "document".
    if (!r.types.empty() && std::find(r.types.begin(), r.types.end(), resource_type) == r.types.end()) continue;
    // `regex_search` finds a match anywhere in the normalised head, not only at its start. The
    // first matching rule decides the result.
    if (std::regex_search(head, r.filter)) return true;
  }
  return false;
}

// ---- TestEngine ----

void TestEngine::send(web::Command command) {
  // Every command is recorded before it is handled, including rule lists that get rejected and
  // loads that get blocked.
  commands_.push_back(command);
  if (auto* rules = std::get_if<web::SetContentRules>(&command)) {
    Result<web::ContentRules> parsed = web::ContentRules::parse(rules->rule_lists);
    // On rejection the previously installed rules and `rule_lists_` stay in force.
    if (!parsed) {
      pending_.push_back({web::EventKind::RulesRejected, {}, parsed.error().message});
      return;
    }
    rule_lists_ = rules->rule_lists;
    rules_ = std::move(*parsed);
    pending_.push_back({web::EventKind::RulesInstalled, {}, {}});
  } else if (auto* load = std::get_if<web::LoadUrl>(&command)) {
    // A blocked load leaves `current_url_` unchanged and emits no LoadStarted. A WebView therefore
    // never sets `loading_` for it.
    if (blocks(load->url)) {
      pending_.push_back({web::EventKind::RequestBlocked, load->url, "blocked by a content rule"});
      pending_.push_back({web::EventKind::LoadFailed, load->url, "blocked by a content rule"});
      return;
    }
    current_url_ = load->url;
    // Loads complete at once. Started, Finished and ContentChanged arrive in one drain, so WebView
    // ends with `loading_` false and `loaded_url_` set.
    pending_.push_back({web::EventKind::LoadStarted, load->url, {}});
    pending_.push_back({web::EventKind::LoadFinished, load->url, {}});
    pending_.push_back({web::EventKind::ContentChanged, load->url, {}});
  } else if (auto* vp = std::get_if<web::SetViewport>(&command)) {
    // Viewport changes are stored without an event. PointerInput is only recorded.
    viewport_ = vp->area;
  } else if (std::holds_alternative<web::Stop>(command)) {
    // Clearing the address makes `paint` show "No content".
    current_url_.clear();
    pending_.push_back({web::EventKind::ContentChanged, {}, {}});
  }
}

// Swapping in an empty vector hands each event out exactly once.
std::vector<web::Event> TestEngine::drain_events() { return std::exchange(pending_, {}); }

bool TestEngine::blocks(const std::string& url) const { return rules_.blocks(url, "document"); }

void TestEngine::paint(Painter& p, const Theme& theme, Rect area) {
  if (area.empty()) return;
  const Colors& c = theme.colors;
  p.fill_rect(area, c.surface_alt);
  p.stroke_rect(area, c.border);
  // `rfind(..., 0) == 0` is a prefix test. Inline data: documents get a fixed caption instead of
  // their possibly huge address.
  const std::string what = current_url_.empty() ? "No content" : (current_url_.rfind("data:", 0) == 0 ? "Web content (inline document)" : current_url_);
  p.text().draw_in(p, what, area.inset(12), TextStyle{theme.type.small, 0}, c.text_tertiary, Align::Center);
}

// ---- WebView ----

WebView::WebView(std::shared_ptr<WebViewEngine> engine) : engine_(std::move(engine)) {
  // A null engine falls back to a TestEngine, so `engine_` is never null afterwards.
  if (!engine_) engine_ = std::make_shared<TestEngine>();
}

WebView& WebView::with_test_id(std::string id) {
  test_id_ = std::move(id);
  return *this;
}

void WebView::set_viewport(Rect area, double scale) {
  // `viewport_sent_` forces the first call through, even when the area and scale equal the
  // defaults.
  if (viewport_sent_ && area == viewport_ && scale == scale_) return;
  viewport_ = area;
  scale_ = scale;
  viewport_sent_ = true;
  engine_->send(web::SetViewport{area, scale});
  redraw_ = true;
}

std::vector<web::Event> WebView::take_events() {
  collect_events();
  return std::exchange(events_, {});
}

void WebView::collect_events() {
  // Events are handled oldest first, so a Started followed by a Finished in one batch leaves
  // `loading_` false.
  for (web::Event& e : engine_->drain_events()) {
    switch (e.kind) {
      case web::EventKind::LoadStarted:
        loading_ = true;
        break;
      case web::EventKind::LoadFinished:
        loading_ = false;
        loaded_url_ = e.url;
        break;
      case web::EventKind::LoadFailed:
        loading_ = false;
        break;
      case web::EventKind::RulesRejected:
        vemo::log::warn("web view: content rules rejected", {{"error", e.detail}});
        break;
      default:
        break;
    }
    redraw_ = true;
    // Keep a bounded backlog for owners that never take the events.
    if (events_.size() >= 256) events_.erase(events_.begin());
    events_.push_back(std::move(e));
  }
}

void WebView::sync(SyncContext& ctx) {
  collect_events();
  if (redraw_) ctx.request_redraw();
}

NodeId WebView::build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) {
  return detail::registered_leaf(tree, registry, *this, Style::fill());
}

void WebView::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  // Layout passes the current scale unchanged; only a direct `set_viewport` call changes it.
  set_viewport(tree.rect(node, origin), scale_);
}

bool WebView::needs_animation_frame() const { return engine_->needs_frame(); }

void WebView::draw(Painter& p, const DrawContext& ctx) {
  collect_events();
  // The clip keeps engine painting inside the viewport.
  p.push_clip(viewport_);
  engine_->paint(p, ctx.theme, viewport_);
  p.pop_clip();
}

AccessNode WebView::accessibility() const {
  AccessNode node(Role::Document, "Web content", viewport_, test_id_);
  // As in painting, data: addresses are not exposed as the node's value.
  if (!loaded_url_.empty() && loaded_url_.rfind("data:", 0) != 0) node.value = loaded_url_;
  return node;
}

void WebView::handle_event(const Event& e, EventContext& ctx) {
  // With the viewport at left 100 and top 40, a pointer at (110, 60) is forwarded as (10, 20).
  // Only moves and wheel events are forwarded, and only wheel events are marked handled.
  if (!e.is_pointer() || !viewport_.contains(e.position)) return;
  if (e.kind != EventKind::PointerMove && e.kind != EventKind::Wheel) return;
  Event local = e;
  local.position = {e.position.x - viewport_.left, e.position.y - viewport_.top};
  engine_->send(web::PointerInput{local});
  if (e.kind == EventKind::Wheel) ctx.set_handled();
}

}  // namespace vemo::ui
