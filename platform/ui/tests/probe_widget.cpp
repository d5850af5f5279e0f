/*
 * Provides a test widget with a header, a bar holding a text field, a Save button and a toggle,
 * and a list of rows filled with fixed mail-like text. Everything a test may want to inspect lives
 * in the shared ProbeState, so it can still be read after the harness drops the widget.
 * build_layout creates the layout nodes and keeps their ids. apply_layout then turns those ids
 * into rects, which draw, accessibility and handle_event all hit-test against. Input reaches the
 * state either as pointer and key events or as semantic actions addressed by the same control ids
 * the accessibility tree publishes. Save starts a 0.25 s animation that sync advances.
 */
#include "probe_widget.hpp"

#include <algorithm>
#include <cmath>

#include "ui/icon.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::ui::testing {

namespace {
// Row i uses entry i % 8 of both tables, so rows beyond eight repeat the texts.
const char* kNames[] = {"Ada Lovelace",   "Grace Hopper",     "Alan Turing",      "Edsger Dijkstra",
                        "Barbara Liskov", "Donald Knuth",     "Frances Allen",    "Ken Thompson"};
const char* kSubjects[] = {"Notes on the analytical engine, with a rather long subject that must be elided",
                           "Compiler meeting moved to Thursday", "On computable numbers",
                           "Go To statement considered harmful", "Data abstraction — draft chapter",
                           "Literate programming examples ✓", "Optimisation passes review", "Unix v1 manual"};

bool inside(Rect r, Point p) { return r.contains(p); }

// Removes the last UTF-8 character.
void pop_char(std::string& s) {
  // Backspace on an empty field leaves it unchanged.
  if (s.empty()) return;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}
}  // namespace

ProbeWidget::ProbeWidget(std::shared_ptr<ProbeState> state, int rows) : state_(std::move(state)), rows_(rows) {}

// Progress is the elapsed time over 0.25, clamped to [0, 1], so 0.1 s gives 0.4. A redraw is
// requested on every frame while animating, including the frame on which the animation ends.
void ProbeWidget::sync(SyncContext& ctx) {
  if (state_->animating) {
    state_->anim_progress = std::clamp((ctx.now() - state_->anim_start) / 0.25, 0.0, 1.0);
    if (state_->anim_progress >= 1.0) state_->animating = false;
    ctx.request_redraw();
  }
}

// Pixel sizes scale with text_scale and are rounded. At 1.5, for example, the header is 66 high
// and each button 144×54. The node ids are kept in members because apply_layout reads them back.
NodeId ProbeWidget::build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) {
  (void)registry;
  double s = ctx.text_scale;
  Style header = Style{};
  header.height = Dimension::length(std::round(44 * s));
  header_ = tree.new_leaf(header).value();

  Style field = Style{};
  field.flex_grow = 1;
  field.height = Dimension::length(std::round(36 * s));
  field_ = tree.new_leaf(field).value();
  Style button = Style::fixed(std::round(96 * s), std::round(36 * s));
  save_ = tree.new_leaf(button).value();
  toggle_ = tree.new_leaf(button).value();
  Style bar;
  bar.direction = FlexDirection::Row;
  bar.gap = 10;
  bar.align_items = AlignItems::Center;
  // The field grows into whatever the two fixed 96-wide buttons and the two 10-pixel gaps leave.
  NodeId bar_node = tree.new_with_children(bar, {field_, save_, toggle_}).value();

  Style list;
  list.flex_grow = 1;
  list_ = tree.new_leaf(list).value();

  // The root is a column with 20 padding and 12 between sections. The list grows into the
  // remaining height.
  Style root = Style::fill();
  root.direction = FlexDirection::Column;
  root.padding = Edges::all(20);
  root.gap = 12;
  return tree.new_with_children(root, {header_, bar_node, list_}).value();
}

// Header and list are children of the root, so their rects are offset from the root origin. Field,
// Save and toggle are children of the bar, so the bar's own location is added first.
// children(node)[1] relies on build_layout's order: header, bar, list.
void ProbeWidget::apply_layout(const LayoutTree& tree, NodeId node, Point origin) {
  bounds_ = tree.rect(node, origin);
  Point o{bounds_.left, bounds_.top};
  header_rect_ = tree.rect(header_, o);
  auto bar = tree.children(node)[1];
  Point bo{o.x + tree.layout(bar).location.x, o.y + tree.layout(bar).location.y};
  field_rect_ = tree.rect(field_, bo);
  save_rect_ = tree.rect(save_, bo);
  toggle_rect_ = tree.rect(toggle_, bo);
  list_rect_ = tree.rect(list_, o);
}

// Each call counts a frame. Painting runs background, header, field, buttons, then rows.
void ProbeWidget::draw(Painter& p, const DrawContext& ctx) {
  ++state_->frames_drawn;
  const Theme& t = ctx.theme;
  const Colors& c = t.colors;
  TextRenderer& text = p.text();
  p.fill_rect(bounds_, c.surface_alt);

  Icon::draw(p, IconName::Mail, Rect::from_xywh(header_rect_.left, header_rect_.top + 12, 20, 20), c.accent);
  text.draw_in(p, "Toolkit probe", {header_rect_.left + 30, header_rect_.top, header_rect_.right, header_rect_.bottom},
               TextStyle{t.type.heading, 3}, c.text);

  // The text field.
  bool focused = state_->field_focused;
  p.fill_rounded_rect(field_rect_, t.spacing.radius_sm, c.surface_raised);
  p.stroke_rounded_rect(field_rect_, t.spacing.radius_sm, focused ? c.focus : c.border, focused ? 2 : 1);
  double tx = field_rect_.left + 10;
  double lh = text.line_height(t.type.body);
  double ty = field_rect_.top + (field_rect_.height() - lh) / 2;
  // The placeholder shows only when there is neither committed text nor a composition in progress.
  if (state_->field_text.empty() && state_->composition.empty()) {
    text.draw(p, "Type here", {tx, ty}, t.type.body, 0, c.text_tertiary);
  }
  // The caret sits after the committed text, then moves past any underlined composition drawn
  // after it.
  auto m = text.draw(p, state_->field_text, {tx, ty}, t.type.body, 0, c.text);
  double caret_x = tx + m.width;
  if (!state_->composition.empty()) {
    auto cm = text.draw(p, state_->composition, {caret_x, ty}, t.type.body, 0, c.accent_hover);
    p.line({caret_x, ty + lh}, {caret_x + cm.width, ty + lh}, c.accent_hover, 1);
    caret_x += cm.width;
  }
  if (focused) p.fill_rect({caret_x, ty, caret_x + 1.5, ty + lh}, c.text);

  // Button and toggle.
  bool hover_save = ctx.pointer && save_rect_.contains(*ctx.pointer);
  p.pill(save_rect_, hover_save ? c.accent_hover : c.accent);
  text.draw_in(p, "Save", save_rect_, TextStyle{t.type.control, 2}, c.on_accent, Align::Center);
  // The toggle card takes the selection fill when on, and shows a check mark instead of an empty
  // circle.
  p.card(toggle_rect_, t.spacing.radius_md, state_->toggle_on ? c.selection : c.surface_raised, c.border);
  Rect knob = Rect::from_xywh(toggle_rect_.left + 10, toggle_rect_.top + 10, 16, 16);
  if (state_->toggle_on) p.check_mark(knob, c.accent, 2);
  else p.stroke_circle(knob.center(), 8, c.text_tertiary, 1.5);
  text.draw_in(p, "Toggle", {toggle_rect_.left + 32, toggle_rect_.top, toggle_rect_.right - 8, toggle_rect_.bottom},
               TextStyle{t.type.control, 1}, c.text);

  // Rows: avatar circle and three lines of elided text.
  p.push_clip(list_rect_, t.spacing.radius_md);
  double y = list_rect_.top;
  // A row that starts above the list bottom is drawn even if it runs past it, and the clip cuts it
  // off. Rows starting at or below the bottom are skipped.
  for (int i = 0; i < rows_ && y < list_rect_.bottom; ++i) {
    Rect row{list_rect_.left, y, list_rect_.right, y + row_height_};
    if (i == state_->selected_row) {
      p.fill_rect(row, c.selection);
      p.edge(row, Side::Left, c.accent, 3);
    } else if (ctx.pointer && row.contains(*ctx.pointer)) {
      p.fill_rect(row, c.lift(0.35));
    }
    Point center{row.left + 30, row.top + row_height_ / 2};
    // The avatar colour blends between two colours by (i % 5) / 4, giving 0, 0.25, 0.5, 0.75, 1
    // and then repeating.
    p.fill_circle(center, 17, Color::rgb(0x3b5bdb).mix(Color::rgb(0xe8590c), (i % 5) / 4.0));
    std::string initials = std::string(1, kNames[i % 8][0]);
    text.draw_in(p, initials, Rect::from_xywh(center.x - 17, center.y - 17, 34, 34), TextStyle{13, 2}, c.on_accent,
                 Align::Center);
    double left = row.left + 60, right = row.right - 14;
    text.draw_elided(p, kNames[i % 8], {left, row.top + 8}, 13.5, i % 2 ? 1 : 3, c.text, right - left - 60);
    // The time label is "12:0" followed by i % 10, so row 9 reads "12:09".
    text.draw_in(p, "12:0" + std::to_string(i % 10), {right - 56, row.top + 8, right, row.top + 26},
                 TextStyle{11.5, 0}, c.text_secondary, Align::End);
    text.draw_elided(p, kSubjects[i % 8], {left, row.top + 26}, 12.5, i % 2 ? 0 : 2, c.text_secondary, right - left);
    text.draw_elided(p, "A preview line that runs on and on so that it has to be cut at the right edge of the row",
                     {left, row.top + 43}, 11.5, 0, c.text_tertiary, right - left - 28);
    p.separator(row.left + 60, row.right, row.bottom - 1, c.separator);
    y += row_height_;
  }
  // Pops the clip pushed before the rows, keeping the painter's stack balanced.
  p.pop_clip();
}

// The loop condition matches draw, so the tree lists exactly the rows that are painted. The
// "probe:row:N" ids are the ones perform_semantic_action parses.
AccessNode ProbeWidget::accessibility() const {
  std::vector<AccessNode> rows;
  double y = list_rect_.top;
  for (int i = 0; i < rows_ && y < list_rect_.bottom; ++i, y += row_height_) {
    rows.push_back(AccessNode(Role::ListItem, kNames[i % 8], {list_rect_.left, y, list_rect_.right, y + row_height_},
                              "probe:row:" + std::to_string(i))
                       .with_description(kSubjects[i % 8])
                       .with_selected(i == state_->selected_row));
  }
  return AccessNode(Role::Window, "Toolkit probe", bounds_)
      .with_children({AccessNode(Role::TextInput, "Field", field_rect_, "probe:field")
                          .with_value(state_->field_text)
                          .with_focused(state_->field_focused),
                      AccessNode(Role::Button, "Save", save_rect_, "probe:save"),
                      AccessNode(Role::Toggle, "Toggle", toggle_rect_, "probe:toggle").with_checked(state_->toggle_on),
                      AccessNode(Role::List, "Rows", list_rect_).with_children(std::move(rows))});
}

// Text input is started with the field's rect or stopped, and a redraw is requested either way so
// the focus ring and caret update.
void ProbeWidget::focus_field(bool on, EventContext& ctx) {
  state_->field_focused = on;
  if (on) ctx.start_text_input(field_rect_);
  else ctx.stop_text_input();
  ctx.request_redraw();
}

// The status quotes the field, so an empty field gives `Saved ""`. The animation flag is then
// advanced by sync.
void ProbeWidget::activate_save() {
  state_->status = "Saved \"" + state_->field_text + "\"";
  state_->animating = true;
  state_->anim_progress = 0;
}

// Every event is counted, handled or not. A primary press outside the field first drops focus. A
// press that hits no control returns unhandled even after dropping focus. A list press maps to row
// (y − top) / row_height_, truncated and capped at rows_ − 1.
void ProbeWidget::handle_event(const Event& e, EventContext& ctx) {
  ++state_->events_seen;
  switch (e.kind) {
    case EventKind::PointerPress:
      if (e.button != PointerButton::Primary) return;
      if (inside(field_rect_, e.position)) {
        focus_field(true, ctx);
      } else {
        if (state_->field_focused) focus_field(false, ctx);
        if (inside(save_rect_, e.position)) activate_save();
        else if (inside(toggle_rect_, e.position)) state_->toggle_on = !state_->toggle_on;
        else if (inside(list_rect_, e.position))
          state_->selected_row = std::min(rows_ - 1, static_cast<int>((e.position.y - list_rect_.top) / row_height_));
        else return;
      }
      ctx.set_handled();
      return;
    case EventKind::PointerMove:
      // Only the cursor shape changes, and the move is left unhandled.
      ctx.set_cursor(inside(field_rect_, e.position) ? CursorShape::Text : CursorShape::Default);
      return;
    // Committed text is accepted only while focused and with plain modifiers. It replaces any
    // composition in progress.
    case EventKind::Text:
      if (!state_->field_focused || !e.mods.plain()) return;
      state_->composition.clear();
      state_->field_text += e.text;
      ctx.set_handled();
      return;
    case EventKind::Composition:
      if (!state_->field_focused) return;
      state_->composition = e.text;
      ctx.set_handled();
      return;
    // While the field is focused it takes every key: Backspace deletes, Enter saves, Escape or Tab
    // unfocus, and Ctrl or Command with v or c pastes or copies. Any other key goes back
    // unhandled. Unfocused, only Up and Down act, and they clamp to 0..rows_ − 1, so Up on row 0
    // stays on row 0.
    case EventKind::KeyPress:
      if (state_->field_focused) {
        if (e.key == Key::Backspace) pop_char(state_->field_text);
        else if (e.key == Key::Enter) activate_save();
        else if (e.key == Key::Escape || e.key == Key::Tab) focus_field(false, ctx);
        else if (e.key == Key::Character && e.mods.command_or_control() && e.text == "v")
          state_->field_text += ctx.clipboard_text();
        else if (e.key == Key::Character && e.mods.command_or_control() && e.text == "c")
          ctx.set_clipboard_text(state_->field_text);
        else return;
        ctx.set_handled();
        return;
      }
      if (e.key == Key::Down || e.key == Key::Up) {
        int step = e.key == Key::Down ? 1 : -1;
        state_->selected_row = std::clamp(state_->selected_row + step, 0, rows_ - 1);
        ctx.set_handled();
      }
      return;
    default: return;
  }
}

// Returns true only when the action changed something. A false result is what the harness reports
// as "was not handled".
bool ProbeWidget::perform_semantic_action(std::string_view id, const SemanticAction& a, EventContext& ctx) {
  using K = SemanticActionKind;
  if (id == "probe:field") {
    if (a.kind == K::Focus || a.kind == K::Activate) focus_field(true, ctx);
    else if (a.kind == K::SetValue) state_->field_text = a.text;
    else return false;
    return true;
  }
  if (id == "probe:save" && a.kind == K::Activate) {
    activate_save();
    return true;
  }
  if (id == "probe:toggle" && (a.kind == K::Toggle || a.kind == K::Activate)) {
    state_->toggle_on = !state_->toggle_on;
    return true;
  }
  // substr(10) skips the ten-character "probe:row:" prefix. Only digits are taken, and the v >
  // 100000 check stops the multiply from growing further. An empty suffix or an index of rows_ or
  // more is refused, so "probe:row:99" and "probe:row:3x" both return false with five rows.
  if (id.rfind("probe:row:", 0) == 0 && a.kind == K::Activate) {
    std::string_view n = id.substr(10);
    int v = 0;
    for (char c : n) {
      if (c < '0' || c > '9' || v > 100000) return false;
      v = v * 10 + (c - '0');
    }
    if (n.empty() || v >= rows_) return false;
    state_->selected_row = v;
    return true;
  }
  return false;
}

}  // namespace vemo::ui::testing
