// The gallery's panes and root widget.
#include "gallery/gallery.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "desktop/image_store.hpp"
#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/avatar.hpp"
#include "widgets/button.hpp"
#include "widgets/empty_state.hpp"
#include "widgets/modal_frame.hpp"
#include "widgets/nav_shell.hpp"
#include "widgets/rich_text_layout.hpp"
#include "widgets/text_input.hpp"
#include "widgets/toast.hpp"
#include "widgets/toggle.hpp"
#include "widgets/toggle_group.hpp"
#include "widgets/web_view.hpp"

namespace vemo::ui::gallery {

namespace {

// Vertical offset of each pane's header text from the pane's top.
constexpr double kHeaderTop = 20;

// State the panes share with the root: the status line and where each pane's header may start.
struct Shared {
  // Shown by the root as a toast and reported as status text; sections, controls and callbacks
  // overwrite it.
  std::string status;
  // Written by Gallery::apply_layout and read by each pane when it draws its header.
  double header_inset[3] = {20, 20, 20};  // sidebar, list, detail
  // Set by the shortcuts button or the "modal" scenario, and cleared by the modal's close
  // callback; while it is set the root routes all input to the modal.
  bool modal_open = false;
};

// The title is elided to the pane width minus the inset and a 20px right margin.
void draw_header(Painter& p, const Theme& theme, Rect pane, double inset, std::string_view title) {
  p.text().draw_elided(p, title, {pane.left + inset, pane.top + kHeaderTop}, theme.type.title, 3, theme.colors.text,
                       pane.width() - inset - 20);
}

void draw_caption(Painter& p, const Theme& theme, double x, double y, std::string_view text) {
  p.text().draw(p, text, {x, y}, theme.type.caption, 2, theme.colors.text_tertiary);
}

// A pane that fills its slot in the shell.
class Pane : public Widget {
 public:
  // Keeps the layout context so that place() can read the theme and text scale; if the leaf cannot
  // be created, a default NodeId is returned and nothing is registered.
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override {
    ui_ = ctx;
    auto node = tree.new_leaf(Style::fill());
    if (!node) return NodeId{};
    registry.add(*node, this);
    return *node;
  }
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override {
    bounds_ = tree.rect(node, origin);
    // place() runs after bounds_ is updated, so subclasses position their children from the new
    // rect.
    place();
  }
  bool hit_test(Point p) const override { return bounds_.contains(p); }

 protected:
  virtual void place() {}
  Rect bounds_;
  UiContext ui_;
};

// ---- sidebar: the sections ----

class SectionList : public Pane {
 public:
  explicit SectionList(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::string_view type_name() const override { return "GallerySections"; }

  void draw(Painter& p, const DrawContext& ctx) override {
    const Theme& t = ctx.theme;
    p.fill_rect(bounds_, t.colors.surface);
    draw_header(p, t, bounds_, shared_->header_inset[0], "Gallery");
    for (std::size_t i = 0; i < kSections.size(); ++i) {
      const Rect r = row(i);
      // The selected row gets the selection fill and a 3px accent bar inset 8px top and bottom; a
      // hovered row that is not selected gets a light lift instead.
      if (i == selected_) {
        p.fill_rounded_rect(r, t.spacing.radius_sm, t.colors.selection);
        p.fill_rounded_rect({r.left, r.top + 8, r.left + 3, r.bottom - 8}, 1.5, t.colors.accent);
      } else if (hovered_ && *hovered_ == i) {
        p.fill_rounded_rect(r, t.spacing.radius_sm, t.colors.lift(0.35));
      }
      Icon::draw(p, kSections[i].icon, Rect::from_xywh(r.left + 12, r.top + 10, 16, 16),
                 i == selected_ ? t.colors.accent : t.colors.text_secondary);
      p.text().draw_in(p, kSections[i].name, {r.left + 38, r.top, r.right - 8, r.bottom}, TextStyle{t.type.label, i == selected_ ? 2 : 0},
                       i == selected_ ? t.colors.text : t.colors.text_secondary);
    }
  }
  AccessNode accessibility() const override {
    AccessNode node(Role::List, "Sections", bounds_);
    for (std::size_t i = 0; i < kSections.size(); ++i) {
      // Each item carries the identifier "gallery:section:<i>", which perform_semantic_action
      // matches and selected_control reports.
      AccessNode item(Role::ListItem, std::string(kSections[i].name), row(i), "gallery:section:" + std::to_string(i));
      item.selected = i == selected_;
      node.children.push_back(std::move(item));
    }
    return node;
  }
  void handle_event(const Event& e, EventContext& ctx) override {
    std::optional<std::size_t> over;
    for (std::size_t i = 0; i < kSections.size(); ++i)
      if (e.is_pointer() && row(i).contains(e.position)) over = i;
    // Hover is recomputed on move and leave and redrawn only when it changes; only a press over a
    // row selects it.
    if (e.kind == EventKind::PointerMove || e.kind == EventKind::PointerLeave) {
      if (over != hovered_) {
        hovered_ = over;
        ctx.request_redraw();
      }
    } else if (e.kind == EventKind::PointerPress && over) {
      select(*over, ctx);
      ctx.set_handled();
    }
  }
  bool perform_semantic_action(std::string_view id, const SemanticAction& action, EventContext& ctx) override {
    for (std::size_t i = 0; i < kSections.size(); ++i) {
      // Only Activate selects; Focus and other kinds fall through to false.
      if (id == "gallery:section:" + std::to_string(i) && action.kind == SemanticActionKind::Activate) {
        select(i, ctx);
        return true;
      }
    }
    return false;
  }
  std::optional<std::string> selected_control() const override {
    return "gallery:section:" + std::to_string(selected_);
  }

 private:
  struct Section {
    std::string_view name;
    IconName icon;
  };
  static constexpr std::array<Section, 6> kSections = {{{"Buttons", IconName::Check},
                                                        {"Text inputs", IconName::Compose},
                                                        {"Typography", IconName::Heading},
                                                        {"Rich text", IconName::Bold},
                                                        {"Avatars", IconName::User},
                                                        {"Overlays", IconName::Info}}};
  Rect row(std::size_t i) const {
    // Rows are 36 tall on a 40px pitch, starting 64 below the top and inset 10. Example: row 2
    // spans top + 144 to top + 180.
    const double top = bounds_.top + 64 + 40.0 * static_cast<double>(i);
    return {bounds_.left + 10, top, bounds_.right - 10, top + 36};
  }
  void select(std::size_t i, EventContext& ctx) {
    selected_ = i;
    // Selecting overwrites the shared status, so the toast names the section.
    shared_->status = "Section: " + std::string(kSections[i].name);
    ctx.request_redraw();
  }

  std::shared_ptr<Shared> shared_;
  std::size_t selected_ = 0;
  std::optional<std::size_t> hovered_;
};

// ---- list pane: the controls ----

class ControlsPanel : public Pane {
 public:
  explicit ControlsPanel(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)),
        send_("Send", "gallery:send", ButtonKind::Primary),
        save_("Save draft", "gallery:save"),
        discard_("Discard", "gallery:discard", ButtonKind::Ghost),
        delete_("Delete", "gallery:delete", ButtonKind::Destructive),
        archive_("Archive", "gallery:archive"),
        shortcuts_("Shortcuts", "gallery:open-modal", ButtonKind::Ghost),
        remote_("Load remote images", "gallery:remote-images", true),
        tls_("Use TLS", "gallery:tls", false),
        auth_("Sign-in", "gallery:auth", {{"Password", "gallery:auth-password"}, {"OAuth", "gallery:auth-oauth"}}),
        avatars_() {
    // Six avatars are made here, and only the last one is given a picture below.
    for (const char* name : {"Ada Lovelace", "grace.hopper@example.org", "\u00c9mile Zola", "linus", "\u00d1and\u00fa Ortega",
                             "Photo Person"})
      avatars_.push_back(std::make_unique<Avatar>(name));
    discard_.with_icon(IconName::Trash);
    shortcuts_.with_icon(IconName::Keyboard);
    archive_.set_enabled(false);
    search_ = TextInput::local(InputKind::Search, "", "Search mail");
    search_.with_label("Search").with_control_id("gallery:search");
    email_ = TextInput::local(InputKind::Email, "ada@example.org", "you@example.org");
    email_.with_label("Email").with_control_id("gallery:email");
    password_ = TextInput::local(InputKind::Password, "correct horse", "Account password");
    password_.with_label("Password").with_control_id("gallery:password");
    body_ = TextInput::local();
    body_.with_multiline(true).with_placeholder("Write your message…").with_label("Message body")
        .with_control_id("gallery:body");
    body_.set_text("Hi Ada,\nthe engine notes are attached — see you on Thursday?");
    // Each button gets the same callback: the shortcuts button opens the modal, and every other
    // button writes "Activated <label>", whose prefix the root uses to pick the toast tone.
    for (Button* b : buttons()) {
      b->on_activate([this, b](EventContext& ctx) {
        if (b == &shortcuts_) {
          shared_->modal_open = true;
          shared_->status = "Opened keyboard shortcuts";
        } else {
          shared_->status = "Activated " + b->label();
        }
        ctx.request_redraw();
      });
    }
    // A generated picture for the last avatar: a diagonal two-colour gradient.
    auto image = std::make_shared<Image>();
    image->width = image->height = 64;
    image->stride = 64 * 4;
    image->pixels.resize(64 * 64 * 4);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        // t runs from 0 at the top-left pixel to 1 at the bottom-right (63 + 63 = 126), and each
        // channel moves linearly between its two end values.
        const double t = (x + y) / 126.0;
        const uint32_t r = static_cast<uint32_t>(std::lround(0xf0 * (1 - t) + 0x40 * t));
        const uint32_t g = static_cast<uint32_t>(std::lround(0x90 * (1 - t) + 0xb0 * t));
        const uint32_t b = static_cast<uint32_t>(std::lround(0x50 * (1 - t) + 0xf0 * t));
        // Opaque alpha with r, g and b packed into one word; memcpy stores it at (y * 64 + x) * 4,
        // matching the 256-byte stride.
        const uint32_t argb = 0xff000000u | (r << 16) | (g << 8) | b;
        std::memcpy(&image->pixels[static_cast<std::size_t>(y * 64 + x) * 4], &argb, 4);
      }
    }
    avatars_.back()->with_image(image);
  }
  std::string_view type_name() const override { return "GalleryControls"; }

  // This order is both event order and draw order: buttons, toggles, the group, then inputs.
  // Avatars are left out, so they get no events or sync.
  std::vector<Widget*> children_mut() override {
    std::vector<Widget*> out;
    for (Button* b : buttons()) out.push_back(b);
    for (Widget* w : std::initializer_list<Widget*>{&remote_, &tls_, &auth_}) out.push_back(w);
    for (TextInput* t : inputs()) out.push_back(t);
    return out;
  }

  // Captions and every child's bounds are rebuilt on each layout from the top of the pane.
  void place() override {
    const double left = bounds_.left + 20;
    const double right = bounds_.right - 20;
    TextRenderer& tr = measure_text();
    const Theme& theme = ui_.theme;
    // Rows grow with the text scale (a little slower than the text, whose line spacing is part of
    // the row) so that larger text keeps its room.
    const double ts = 1 + 0.55 * (std::clamp(ui_.text_scale, 0.5, 4.0) - 1);
    // Example: text scale 2 gives ts = 1 + 0.55 = 1.55 and a row of round(52.7) = 53; scales
    // outside 0.5 to 4 are clamped first.
    const double row = std::round(34 * ts);
    double y = bounds_.top + std::round(64 * ts);
    captions_.clear();
    auto caption = [&](std::string_view text) {
      captions_.push_back({std::string(text), {left, y}});
      y += std::round(20 * ts);
    };
    auto button_row = [&](std::initializer_list<Button*> buttons) {
      double x = left;
      for (Button* b : buttons) {
        // Only discard and shortcuts were given icons, so only they are measured with icon room.
        const Size s = Button::natural_size(tr, theme, b->label(), b == &discard_ || b == &shortcuts_);
        // The first button of a row never wraps, so a button wider than the pane keeps a row to
        // itself and runs past the edge.
        if (x > left && x + s.width > right) {  // wrap what does not fit
          x = left;
          y += row + 8;
        }
        b->set_bounds(Rect::from_xywh(x, y, s.width, row));
        x += s.width + 8;
      }
      y += row + 8;
    };
    caption("BUTTONS");
    button_row({&send_, &save_, &archive_});
    button_row({&discard_, &delete_, &shortcuts_});
    y += 6;
    caption("TOGGLES");
    // Each toggle spans the full row width; the group gets the standard row height with extra
    // space after it.
    remote_.set_bounds({left, y, right, y + std::round(32 * ts)});
    y += std::round(34 * ts);
    tls_.set_bounds({left, y, right, y + std::round(32 * ts)});
    y += std::round(38 * ts);
    auth_.set_bounds({left, y, right, y + row});
    y += row + 14;
    caption("TEXT INPUTS");
    for (TextInput* t : {&search_, &email_, &password_}) {
      t->set_bounds({left, y, right, y + row});
      y += row + 8;
    }
    body_.set_bounds({left, y, right, y + std::round(84 * ts)});
    y += std::round(84 * ts) + 14;
    caption("AVATARS");
    // Centres sit 44 apart starting 18px in, so the first avatar at its default radius of 18
    // touches the left margin.
    double x = left + 18;
    for (auto& a : avatars_) {
      a->set_center({x, y + 18});
      x += 44;
    }
  }

  void draw(Painter& p, const DrawContext& ctx) override {
    const Theme& t = ctx.theme;
    p.fill_rect(bounds_, t.colors.surface_alt);
    draw_header(p, t, bounds_, shared_->header_inset[1], "Controls");
    // Captions were stored by place(), so they follow the same positions as the controls.
    for (const auto& [text, at] : captions_) draw_caption(p, t, at.x, at.y, text);
    for (Widget* w : children_mut()) w->draw(p, ctx);
    for (auto& a : avatars_) a->draw(p, ctx);
  }

  AccessNode accessibility() const override {
    AccessNode node(Role::Group, "Controls", bounds_);
    auto* self = const_cast<ControlsPanel*>(this);
    for (Widget* w : self->children_mut()) node.children.push_back(w->accessibility());
    for (const auto& a : avatars_) node.children.push_back(a->accessibility());
    return node;
  }

  void handle_event(const Event& e, EventContext& ctx) override {
    // Presses go to every control so that fields lose focus when another one is pressed.
    for (Widget* w : children_mut()) {
      const bool was = ctx.handled;
      w->handle_event(e, ctx);
      // A non-pointer event stops at the first child that handles it.
      if (ctx.handled && !was && !e.is_pointer()) break;
      // Pointer events other than press, move and leave also stop once handled; those three keep
      // going to every child so hover and focus update everywhere, even after one child has
      // consumed the event.
      if (e.kind != EventKind::PointerPress && e.kind != EventKind::PointerMove && e.kind != EventKind::PointerLeave &&
          ctx.handled)
        break;
    }
    // Tab is acted on only when no child took it.
    if (ctx.handled || e.kind != EventKind::KeyPress || e.key != Key::Tab) return;
    // Tab moves the focus through the text inputs.
    const auto fields = inputs();
    std::size_t current = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i]->focused()) current = i;
    // With no field focused, Tab does nothing here.
    if (current == fields.size()) return;
    // Cycles with wrap-around. Example: with 4 fields, Shift-Tab from 0 gives (0 + 3) % 4 = 3, and
    // Tab from 3 gives 0.
    const std::size_t next = e.mods.shift ? (current + fields.size() - 1) % fields.size() : (current + 1) % fields.size();
    // The old field is blurred before the next one is focused, then all of its text is selected.
    fields[current]->blur(ctx);
    fields[next]->focus(ctx);
    fields[next]->select_all();
    ctx.set_handled();
  }

  bool perform_semantic_action(std::string_view id, const SemanticAction& action, EventContext& ctx) override {
    for (Widget* w : children_mut()) {
      // The first child that accepts the action ends the search.
      if (!w->perform_semantic_action(id, action, ctx)) continue;
      if (action.kind == SemanticActionKind::Focus || action.kind == SemanticActionKind::Activate) {
        // Only one field holds the focus.
        for (TextInput* t : inputs())
          if (t != w && t->focused()) t->blur(ctx);
      }
      // Toggle and group statuses are written right away, since the semantic action already
      // changed their state.
      if (w == &remote_ || w == &tls_) {
        auto* toggle = static_cast<Toggle*>(w);
        shared_->status = toggle->label() + (toggle->on() ? " on" : " off");
      } else if (w == &auth_) {
        shared_->status = "Sign-in: " + auth_.options()[auth_.selected()].label;
      }
      return true;
    }
    return false;
  }

  void sync(SyncContext& ctx) override {
    for (Widget* w : children_mut()) w->sync(ctx);
    // Children sync first; each take_changed is consumed once, and if several changed, the later
    // assignment wins in the order remote, TLS, sign-in.
    if (remote_.take_changed()) shared_->status = std::string("Load remote images ") + (remote_.on() ? "on" : "off");
    if (tls_.take_changed()) shared_->status = std::string("Use TLS ") + (tls_.on() ? "on" : "off");
    if (auth_.take_changed()) shared_->status = "Sign-in: " + auth_.options()[auth_.selected()].label;
  }

 private:
  std::vector<Button*> buttons() { return {&send_, &save_, &archive_, &discard_, &delete_, &shortcuts_}; }
  // This order also sets the Tab cycle: search, email, password, body.
  std::vector<TextInput*> inputs() { return {&search_, &email_, &password_, &body_}; }
  // place() has no Painter, so the panel keeps its own renderer for measuring, creates it on first
  // use and sets the current text scale on every call.
  TextRenderer& measure_text() {
    if (!text_) text_ = std::make_unique<TextRenderer>();
    text_->set_text_scale(ui_.text_scale);
    return *text_;
  }

  std::shared_ptr<Shared> shared_;
  Button send_, save_, discard_, delete_, archive_, shortcuts_;
  Toggle remote_, tls_;
  ToggleGroup auth_;
  TextInput search_, email_, password_, body_;
  std::vector<std::unique_ptr<Avatar>> avatars_;
  std::vector<std::pair<std::string, Point>> captions_;
  std::unique_ptr<TextRenderer> text_;
};

// ---- detail pane: typography, rich text, empty state, web view ----

class TypographyPanel : public Pane {
 public:
  explicit TypographyPanel(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)),
        empty_("No conversation selected", "Pick a conversation from the list to read it here.", "Compose",
               "gallery:empty-action"),
        web_(std::make_shared<TestEngine>()) {
    empty_.with_icon(IconName::Mail);
    empty_.on_action([this](EventContext& ctx) {
      shared_->status = "Activated Compose";
      ctx.request_redraw();
    });
    web_.with_test_id("gallery:web");
    web_.engine().send(web::SetContentRules{{R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}}])"}});
    web_.engine().send(web::LoadUrl{"data:text/html;charset=utf-8;base64,PHA+SGVsbG88L3A+"});
  }
  std::string_view type_name() const override { return "GalleryTypography"; }
  // The empty state gets events before the web view.
  std::vector<Widget*> children_mut() override { return {&empty_, &web_}; }

  void place() override {
    // The bottom row leaves room for the toast below it.
    place_bottom(bounds_.bottom - 76 - 196, bounds_.bottom - 76);
  }
  void place_bottom(double top, double bottom_edge) {
    const Rect bottom{bounds_.left + 28, top, bounds_.right - 28, bottom_edge};
    // The row is split at its middle with a 16px gap. Example: bounds 0 to 600 give a row of 28 to
    // 572 and a middle of 300, the card at 28 to 292 and the web view at 308 to 572.
    const double mid = std::round((bottom.left + bottom.right) / 2);
    empty_card_ = {bottom.left, bottom.top, mid - 8, bottom.bottom};
    // Inset by 1 so the card's border drawn around it stays visible.
    empty_.set_bounds(empty_card_.inset(1));
    web_.set_viewport({mid + 8, bottom.top, bottom.right, bottom.bottom}, 1.0);
  }

  void draw(Painter& p, const DrawContext& ctx) override {
    const Theme& t = ctx.theme;
    const Colors& c = t.colors;
    TextRenderer& tr = p.text();
    p.fill_rect(bounds_, c.window_bg);
    draw_header(p, t, bounds_, shared_->header_inset[2], "Typography");
    const double left = bounds_.left + 28;
    const double width = std::max(40.0, bounds_.width() - 56);
    double y = bounds_.top + 64;

    draw_caption(p, t, left, y, "SIZES");
    y += 20;
    const std::pair<std::string_view, double> sizes[] = {
        {"Display 20", t.type.display}, {"Heading 18", t.type.heading}, {"Title 16", t.type.title},
        {"Body large 14", t.type.body_large}, {"Body 13", t.type.body}, {"Label 12.5", t.type.label},
        {"Small 11.5", t.type.small}, {"Caption 10.5", t.type.caption}};
    for (const auto& [name, size] : sizes) {
      // Each sample line is elided to the pane width and followed by its ceiled height plus 2.
      const TextMetrics m = tr.draw_elided(p, std::string(name) + " — Quarterly report, attached", {left, y}, size, 0,
                                           c.text, width);
      y += std::ceil(m.height) + 2;
    }
    y += 10;
    draw_caption(p, t, left, y, "WEIGHTS");
    y += 20;
    double x = left;
    const char* weights[] = {"Regular", "Medium", "Semibold", "Bold"};
    double line = 0;
    for (int w = 0; w < 4; ++w) {
      // The loop index is passed as the weight, in the same order as the names.
      const TextMetrics m = tr.draw(p, weights[w], {x, y}, t.type.body_large, w, c.text);
      x += m.width + 18;
      line = std::max(line, m.height);
    }
    y += std::ceil(line) + 14;

    draw_caption(p, t, left, y, "ELISION");
    y += 20;
    const std::string subject = "Re: Minutes of the analytical engine committee, with corrections";
    // Three boxes, narrower each time and never wider than the pane, show how the subject line is
    // elided.
    for (double w : {std::min(width, 360.0), std::min(width, 200.0), std::min(width, 90.0)}) {
      const Rect box{left, y, left + w, y + 26};
      p.stroke_rounded_rect(box, 4, c.border);
      tr.draw_in(p, subject, box.inset(8, 0), TextStyle{t.type.body, 0}, c.text_secondary);
      y += 32;
    }
    y += 8;

    draw_caption(p, t, left, y, "RICH TEXT");
    y += 20;
    const std::vector<RichSpan> spans = {
        {"Rich text mixes "}, {"bold", true}, {", "}, {"italic", false, true}, {", "},
        {"underlined", false, false, true}, {" and "}, {"linked", false, false, false, true},
        {" runs, wraps at the card’s edge, and shows a selection with a caret — "},
        {"accents like e\u0301 and \u00fc included.", false, true}};
    const double card_w = std::min(width, 520.0);
    // Wrapped 16px inside each side of the card.
    const RichTextLayout layout =
        RichTextLayout::shape_styled(tr, spans, TextStyle{t.type.body, 0}, c.text, card_w - 32, c.accent_hover);
    const Rect card{left, y, left + card_w, y + layout.height() + 28};
    p.card(card, t.spacing.radius_md, c.surface_raised, c.border);
    const Point origin{card.left + 16, card.top + 14};
    // The selection runs from the start of "italic" to the start of "runs", and the caret is drawn
    // at its end.
    const std::size_t sel_a = layout.text().find("italic");
    const std::size_t sel_b = layout.text().find("runs");
    for (const Rect& r : layout.selection_rects(sel_a, sel_b)) p.fill_rect(r.translated(origin.x, origin.y), c.selection);
    layout.draw(p, origin);
    p.fill_rect(layout.caret_geometry(sel_b).rect(1.5).translated(origin.x, origin.y), c.accent);

    // The bottom row stays below the rich text however large the text is.
    const double min_top = card.bottom + 20;
    // When the rich text reaches below the bottom row, the row is moved down during the draw
    // itself: it starts 20 under the card and is at least 140 tall. The next place() puts it back,
    // and this draw moves it again.
    if (empty_card_.top < min_top) place_bottom(min_top, std::max(min_top + 140, empty_card_.bottom));
    p.card(empty_card_, t.spacing.radius_md, c.surface, c.border);
    for (Widget* w : children_mut()) w->draw(p, ctx);
  }

  AccessNode accessibility() const override {
    AccessNode node(Role::Group, "Typography", bounds_);
    node.children.push_back(empty_.accessibility());
    node.children.push_back(web_.accessibility());
    return node;
  }

  void handle_event(const Event& e, EventContext& ctx) override {
    for (Widget* w : children_mut()) {
      w->handle_event(e, ctx);
      // Events go to the children in order until one handles them.
      if (ctx.handled) return;
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  EmptyState empty_;
  WebView web_;
  Rect empty_card_;
};

// ---- root ----

class Gallery : public Widget {
 public:
  // The three panes share one Shared; the shell takes ownership of the panes. Scenario names only
  // adjust the first state, and the preset status gives the first frame a success toast.
  explicit Gallery(const std::string& scenario) : shared_(std::make_shared<Shared>()), modal_("Keyboard shortcuts", "gallery:modal-close") {
    auto sidebar = std::make_unique<SectionList>(shared_);
    auto list = std::make_unique<ControlsPanel>(shared_);
    auto detail = std::make_unique<TypographyPanel>(shared_);
    shell_ = std::make_unique<NavShell>(std::move(list), std::move(detail));
    shell_->with_sidebar(std::move(sidebar));
    modal_.set_subtitle("The same actions as the buttons and menus.");
    modal_.on_close([this](EventContext& ctx) {
      shared_->modal_open = false;
      shared_->status = "Closed keyboard shortcuts";
      ctx.request_redraw();
    });
    if (scenario == "compact-detail") shell_->set_show_detail(true);
    if (scenario == "drawer") shell_->set_sidebar_choice(true);
    if (scenario == "modal") shared_->modal_open = true;
    shared_->status = "Saved to Drafts";
  }

  std::string_view type_name() const override { return "Gallery"; }
  std::vector<Widget*> children_mut() override { return {shell_.get()}; }

  void sync(SyncContext& ctx) override { shell_->sync(ctx); }

  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override {
    ui_ = ctx;
    const NodeId shell = shell_->build_layout(tree, ctx, registry);
    // Wraps the shell in a filling node; if that node cannot be made, the shell's own node is
    // returned.
    auto node = tree.new_with_children(Style::fill(), {shell});
    if (!node) return shell;
    return *node;
  }

  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override {
    window_ = tree.rect(node, origin);
    const auto children = tree.children(node);
    if (!children.empty()) {
      const bool first = !laid_out_;
      // The shell is laid out as the first child at the window's origin.
      shell_->apply_layout(tree, children.front(), {window_.left, window_.top});
      if (first) shell_->snap();  // the first frame shows the final arrangement
      laid_out_ = true;
    }
    // Headers start right of the shell's toggle button where it overlaps a pane.
    const auto button = shell_->toggle_button_rect();
    const Rect panes[3] = {shell_->sidebar_rect(), shell_->primary_rect(), shell_->detail_rect()};
    for (int i = 0; i < 3; ++i) {
      // A pane counts as under the toggle button when the button's left edge falls inside the
      // pane; the header then starts 12 past the button's right edge. Example: pane left 0, button
      // right 40 gives 52.
      const bool under = button && !panes[i].empty() && panes[i].left <= button->left && button->left < panes[i].right;
      double inset = under ? button->right - panes[i].left + 12 : 20;
      // In the detail pane a back button takes precedence over the toggle.
      if (i == 2 && shell_->back_button_rect()) inset = shell_->back_button_rect()->right - panes[i].left + 12;
      // Relayout is requested only when an inset actually changes, so a stable arrangement does
      // not keep asking for layout.
      if (inset != shared_->header_inset[i]) {
        shared_->header_inset[i] = inset;
        shell_->mark_needs_layout();
      }
    }
    // The height fits the five shortcut rows at 32px each that draw_modal paints.
    modal_.layout(window_, 420, 5 * 32.0, 700, ui_.text_scale);
  }

  // Layout, redraw and animation needs all come from the shell alone.
  bool needs_layout() const override { return shell_->needs_layout(); }
  bool needs_redraw() const override { return shell_->needs_redraw(); }
  void clear_redraw() override { shell_->clear_redraw(); }
  bool needs_animation_frame() const override { return shell_->needs_animation_frame(); }

  void draw(Painter& p, const DrawContext& ctx) override {
    p.fill_rect(window_, ctx.theme.colors.window_bg);
    shell_->draw_with_presence(p, ctx, PermissionContext::permissive());
    if (!shared_->status.empty()) {
      const std::string& s = shared_->status;
      // The tone follows the status prefix: "Activated Delete" is an error, "Saved" a success,
      // anything else neutral.
      const toast::Tone tone = s.rfind("Activated Delete", 0) == 0 ? toast::Tone::Error
                               : s.rfind("Saved", 0) == 0       ? toast::Tone::Success
                                                                : toast::Tone::Neutral;
      toast::paint_transient(p, ctx.theme, window_, s, tone);
    }
    // The modal is drawn last, above the shell and the toast.
    if (shared_->modal_open) draw_modal(p, ctx);
  }

  AccessNode accessibility() const override {
    // While the modal is open, the tree holds only the dialog and one label per shortcut; the
    // shell is hidden.
    if (shared_->modal_open) {
      AccessNode dialog = modal_.accessibility();
      for (const auto& [label, keys] : kShortcuts)
        dialog.children.emplace_back(Role::Label, std::string(label) + ": " + std::string(keys));
      return dialog;
    }
    AccessNode root(Role::Window, "Vemo UI Gallery", window_);
    root.children.push_back(shell_->accessibility());
    if (!shared_->status.empty()) root.children.push_back(AccessNode(Role::Status, shared_->status));
    return root;
  }

  void handle_event(const Event& e, EventContext& ctx) override {
    // While the modal is open, every event goes to it and is marked handled, so the shell receives
    // nothing.
    if (shared_->modal_open) {
      modal_.handle_event(e, ctx);
      ctx.set_handled();
      return;
    }
    shell_->handle_event(e, ctx);
  }

  bool perform_semantic_action(std::string_view id, const SemanticAction& action, EventContext& ctx) override {
    // Semantic actions follow the same rule as events.
    if (shared_->modal_open) return modal_.perform_semantic_action(id, action, ctx);
    return shell_->perform_semantic_action(id, action, ctx);
  }

  std::optional<Rect> modal_region() const override {
    return shared_->modal_open ? modal_.modal_region() : std::nullopt;
  }
  bool hit_test(Point p) const override { return window_.contains(p); }
  std::optional<std::string> status_text() const override {
    return shared_->status.empty() ? std::nullopt : std::optional<std::string>(shared_->status);
  }
  std::optional<std::string> selected_control() const override {
    // Without a sidebar there is no selected control.
    return shell_->sidebar() ? shell_->sidebar()->selected_control() : std::nullopt;
  }

 private:
  static constexpr std::pair<std::string_view, std::string_view> kShortcuts[] = {
      {"Search", "/ or Ctrl-F"}, {"Compose", "C"}, {"Reply / star / archive", "R / S / E"},
      {"Refresh", "F5"}, {"Close", "Esc"}};

  void draw_modal(Painter& p, const DrawContext& ctx) {
    const Theme& t = ctx.theme;
    modal_.paint_backdrop(p, t);
    const Rect content = modal_.content_rect();
    double y = content.top;
    for (const auto& [label, keys] : kShortcuts) {
      const Rect row{content.left, y, content.right, y + 32};
      // Each chip is the key text's width plus 16, set against the row's right edge; the label is
      // clipped 8px before the chip.
      const double chip_w = std::ceil(p.text().measure(keys, t.type.small, 1).width + 16);
      const Rect chip{row.right - chip_w, row.top + 4, row.right, row.bottom - 4};
      p.text().draw_in(p, label, {row.left, row.top, chip.left - 8, row.bottom}, TextStyle{t.type.body, 0}, t.colors.text);
      p.fill_rounded_rect(chip, 5, t.colors.surface_raised);
      p.stroke_rounded_rect(chip, 5, t.colors.border);
      p.text().draw_in(p, keys, chip, TextStyle{t.type.small, 1}, t.colors.text_secondary, Align::Center);
      y += 32;
    }
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<NavShell> shell_;
  ModalFrame modal_;
  UiContext ui_;
  Rect window_;
  bool laid_out_ = false;
};

}  // namespace

const std::vector<std::string>& scenario_names() {
  static const std::vector<std::string> names = {"widgets", "compact", "compact-detail", "drawer", "modal"};
  return names;
}

Size scenario_size(const std::string& scenario) {
  // The compact scenarios are 720 wide and the others 1280; all are 800 tall.
  if (scenario == "compact" || scenario == "compact-detail" || scenario == "drawer") return {720, 800};
  return {1280, 800};
}

std::unique_ptr<Widget> make_gallery(const std::string& scenario) {
  const auto& names = scenario_names();
  // A name not in scenario_names gives nullptr.
  if (std::find(names.begin(), names.end(), scenario) == names.end()) return nullptr;
  return std::make_unique<Gallery>(scenario);
}

}  // namespace vemo::ui::gallery
