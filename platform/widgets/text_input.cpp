// TextInput: editing model, pointer and keyboard handling, IME composition and drawing.
//
// The field shapes a "display text" — the text itself, or one bullet per character for a
// password, with the IME pre-edit spliced in at the caret — and maps offsets between the two.
#include "widgets/text_input.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "desktop/catalog.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "widgets/char_boundary.hpp"
#include "widgets/rich_text_layout.hpp"
#include "widgets/shaping.hpp"
#include "widgets/sublayout.hpp"

namespace vemo::ui {

namespace {

// Each character of a password becomes this one string, so a password's display offsets are always
// multiples of kBullet.size(); to_display and from_display convert by multiplying and dividing by
// it.
constexpr std::string_view kBullet = "\u2022";
// Horizontal padding applies to both kinds of field, while vertical padding only insets a
// multiline field (see inner()); measure adds twice kPadY to the height of either kind.
constexpr double kPadX = 10;
constexpr double kPadY = 8;
// keep_caret_visible takes this width off the visible span, and draw widens the single-line clip
// by it, so a caret after the last character is still drawn.
constexpr double kCaretWidth = 1.5;
// Two primary presses count as one more press only if the second comes within this many seconds
// and less than 4 pixels away on each axis.
constexpr double kDoubleClickSeconds = 0.5;

// Chosen by the press count (1, 2, 3) in PointerPress; a drag then extends the selection by
// characters, whole words or whole lines.
enum class Granularity : uint8_t { Character, Word, Line };

// In a multiline field newline and tab are kept, and every other character in glib's control
// category is dropped, along with two more listed code points.
bool is_control_char(gunichar c, bool multiline) {
  if (multiline && (c == '\n' || c == '\t')) return false;
  return g_unichar_iscntrl(c) || c == 0x2028 || c == 0x2029;
}

// Repairs invalid UTF-8, normalises line breaks and drops control characters; a single-line field
// turns line breaks and tabs into spaces.
std::string clean_text(std::string_view in, bool multiline) {
  std::string valid;
  // Valid input is copied unchanged; otherwise glib rebuilds it with replacement characters, as
  // the "a\xff" value in the tests shows.
  if (g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) {
    valid.assign(in);
  } else {
    gchar* fixed = g_utf8_make_valid(in.data(), static_cast<gssize>(in.size()));
    valid = fixed;
    g_free(fixed);
  }
  std::string out;
  out.reserve(valid.size());
  const char* p = valid.c_str();
  const char* end = p + valid.size();
  while (p < end) {
    // The loop steps one whole UTF-8 sequence at a time, so a multibyte character is either
    // appended whole or dropped whole.
    const gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    // Example: "a\r\nb" becomes "a\nb" in a multiline field and "a b" in a single-line one;
    // skipping the LF keeps CR LF from turning into two breaks.
    if (c == '\r') {
      // CR LF and lone CR both become one line break.
      if (next < end && *next == '\n') next++;
      out += multiline ? '\n' : ' ';
    } else if (!multiline && (c == '\n' || c == '\t')) {
      out += ' ';
    } else if (!is_control_char(c, multiline)) {
      out.append(p, static_cast<std::size_t>(next - p));
    }
    p = next;
  }
  return out;
}

}  // namespace

// Every piece of widget state lives behind one unique_ptr, so moving a TextInput moves only that
// pointer; the State's address is also the token given to the host's start_text_input and
// stop_text_input.
struct TextInput::State {
  InputKind kind = InputKind::Text;
  bool multiline = false;
  std::string text;
  // Byte offsets into text, not into the display text; set_caret and set_selection keep both ends
  // on character boundaries.
  TextSelection sel;
  // IME pre-edit that is not yet part of text; it is shown at sel.caret and cleared on commit,
  // pointer press, focus loss, undo and set_text.
  std::string composition;
  std::string placeholder;
  // A non-empty key takes priority over placeholder in placeholder(); with_placeholder clears the
  // key again.
  std::string placeholder_key;
  std::string label;
  std::string control_id;
  bool frame = true;
  double text_size = 0;  // 0: the theme's control size

  bool focused = false;
  std::optional<bool> host_input_pending;  // start (true) or stop (false) the host's text input
  Rect bounds;
  // Window-space caret rectangle from the last draw; it is the area passed to the host's text
  // input, with bounds used until a draw has happened.
  Rect caret_rect;
  // Set by every edit and cleared only by take_changed, so an owner sees a change once.
  bool changed = false;
  bool submitted = false;
  bool redraw = true;
  // When true, the next draw scrolls the caret into view; otherwise draw only clamps the scroll.
  bool reveal_caret = true;

  // Subtracted from the text origin; a multiline field only uses scroll_y and a single-line field
  // only scroll_x, and keep_caret_visible zeroes the unused axis.
  double scroll_x = 0;
  double scroll_y = 0;
  std::optional<double> goal_x;  // remembered x for Up/Down

  bool dragging = false;
  Granularity drag_granularity = Granularity::Character;
  TextSelection drag_origin;  // the word/line first selected by a double/triple press
  // -1 means there is no earlier press to count from; it is reset by every editing event and by
  // losing focus.
  double last_press_time = -1;
  Point last_press_pos;
  // Grows without limit while presses stay quick; handle_event takes it modulo 3, so a fourth
  // quick press acts like a single press.
  int press_count = 0;

  // Undo history: snapshots before each edit group; typing coalesces into one group.
  struct Snapshot {
    std::string text;
    TextSelection sel;
  };
  // Oldest first; once there are more than kUndoLimit entries the front entry is dropped.
  std::vector<Snapshot> undo;
  std::vector<Snapshot> redo;
  // True while the last recorded group came from typing; further Text events then add no snapshot,
  // so one undo removes the whole run.
  bool typing_group = false;

  // Shaping cache.
  RichTextLayout layout;
  // The layout_* fields are the inputs the cached layout was shaped with; shaped() only reshapes
  // when one differs, and the initial -1 wrap and 0 scale guarantee that the first call shapes.
  std::string layout_display;
  double layout_wrap = -1;
  double layout_size = 0;
  double layout_scale = 0;
  Color layout_color;
  double text_scale = 1.0;
  // Refreshed from the layout, draw and event contexts, so colours and sizes follow the current
  // theme.
  Theme theme = Theme::dark();

  // A text_size of 0 or below falls back to the theme's control size.
  double size() const { return text_size > 0 ? text_size : theme.type.control; }
  bool password() const { return kind == InputKind::Password; }

  // ---- display text mapping ----
  std::string display_text() const {
    // One bullet per character, whatever the characters' byte lengths; the pre-edit is never shown
    // for a password.
    if (password()) {
      std::string out;
      const std::size_t n = char_count(text);
      out.reserve(n * kBullet.size());
      for (std::size_t i = 0; i < n; ++i) out += kBullet;
      return out;
    }
    // Example: text "ab", caret 1 and composition "ni" give the display text "anib".
    if (composition.empty()) return text;
    std::string out = text.substr(0, sel.caret);
    out += composition;
    out += text.substr(sel.caret);
    return out;
  }
  // For a password, the result is the index of the last character boundary at or below real, times
  // the bullet size; for "ab" with real 1 that index is 1, giving one bullet's width.
  std::size_t to_display(std::size_t real) const {
    real = std::min(real, text.size());
    if (password()) {
      const auto b = char_boundaries(text);
      const auto it = std::upper_bound(b.begin(), b.end(), real);
      return static_cast<std::size_t>(it - b.begin() - 1) * kBullet.size();
    }
    // Offsets after the caret shift right by the pre-edit length; the caret itself maps to the
    // start of the pre-edit. With caret 1 and "ni", real 2 becomes 4.
    if (!composition.empty() && real > sel.caret) return real + composition.size();
    return real;
  }
  // The reverse of to_display; for a password the display offset divided by the bullet size picks
  // a character index, clamped to the last boundary.
  std::size_t from_display(std::size_t disp) const {
    if (password()) {
      const auto b = char_boundaries(text);
      const std::size_t n = std::min(disp / kBullet.size(), b.size() - 1);
      return b[n];
    }
    if (!composition.empty()) {
      // With caret 1 and composition "ni": display 1 maps to 1, display 2 and 3 (inside the
      // pre-edit) map to the caret, and display 4 maps to 2.
      if (disp <= sel.caret) return disp;
      if (disp < sel.caret + composition.size()) return sel.caret;
      return std::min(disp - composition.size(), text.size());
    }
    return std::min(disp, text.size());
  }

  // ---- geometry ----
  Rect inner() const {
    // A single-line field keeps its full height here so that text_origin can centre the line
    // vertically.
    return multiline ? bounds.inset(kPadX, kPadY) : Rect{bounds.left + kPadX, bounds.top, bounds.right - kPadX, bounds.bottom};
  }
  // The max keeps a positive wrap width for a multiline field whose inner area has collapsed.
  double wrap_width() const { return multiline ? std::max(1.0, inner().width()) : 0.0; }

  // Rebuilds display_text on every call and reshapes only when the text, wrap, size, scale or
  // colour has changed.
  const RichTextLayout& shaped() {
    const std::string disp = display_text();
    const double wrap = wrap_width();
    if (layout_scale != text_scale || layout_size != size() || layout_wrap != wrap || layout_display != disp ||
        !(layout_color == theme.colors.text)) {
      TextRenderer& r = detail::shaping_renderer(text_scale);
      layout = RichTextLayout::shape_plain(r, disp, TextStyle{size(), 0}, theme.colors.text, wrap);
      layout_display = disp;
      layout_wrap = wrap;
      layout_size = size();
      layout_scale = text_scale;
      layout_color = theme.colors.text;
    }
    return layout;
  }
  // Top-left corner of the layout in window coordinates (scroll applied).
  Point text_origin() {
    const Rect in = inner();
    if (multiline) return {in.left - scroll_x, in.top - scroll_y};
    // The line is centred in the inner height using the height of the first caret; floor keeps it
    // on whole pixels, for example (34 - 17) / 2 gives 8.
    const double line_h = shaped().caret_geometry(0).height;
    return {in.left - scroll_x, in.top + std::floor((in.height() - line_h) / 2)};
  }
  // Converts a window point to layout coordinates, hits the layout and maps the display offset
  // back; a hit inside the pre-edit gives the caret.
  std::size_t hit(Point window_point) {
    const Point o = text_origin();
    const std::size_t disp = shaped().hit({window_point.x - o.x, window_point.y - o.y});
    return from_display(disp);
  }
  CaretGeometry caret_at(std::size_t real) { return shaped().caret_geometry(to_display(real)); }

  // Scrolls the least amount needed. Single-line example: 300 wide bounds leave 280 inside and a
  // 278.5 view, so a caret at x 300 with scroll 0 moves scroll_x to 21.5, then the result is
  // clamped to the layout width minus the view.
  void keep_caret_visible() {
    const Rect in = inner();
    const CaretGeometry c = caret_at(sel.caret);
    const RichTextLayout& l = shaped();
    if (multiline) {
      const double view = in.height();
      if (c.top - scroll_y < 0) scroll_y = c.top;
      if (c.top + c.height - scroll_y > view) scroll_y = c.top + c.height - view;
      scroll_y = std::clamp(scroll_y, 0.0, std::max(0.0, l.height() - view));
      scroll_x = 0;
    } else {
      const double view = in.width() - kCaretWidth;
      if (c.x - scroll_x > view) scroll_x = c.x - view;
      if (c.x - scroll_x < 0) scroll_x = c.x;
      scroll_x = std::clamp(scroll_x, 0.0, std::max(0.0, l.width() - view));
      scroll_y = 0;
    }
  }
  // Keeps scroll_y in range after the text shrinks or the field resizes; single-line scroll is
  // only corrected by keep_caret_visible.
  void clamp_scroll() {
    const Rect in = inner();
    const RichTextLayout& l = shaped();
    if (multiline) scroll_y = std::clamp(scroll_y, 0.0, std::max(0.0, l.height() - in.height()));
  }

  // ---- editing ----
  static constexpr std::size_t kUndoLimit = 100;
  // Records the state before an edit; consecutive typing shares one record.
  void record(Snapshot before, bool typing) {
    if (typing && typing_group) return;
    undo.push_back(std::move(before));
    if (undo.size() > kUndoLimit) undo.erase(undo.begin());
    redo.clear();
    typing_group = typing;
  }
  // Swaps the current text and selection onto the other stack, so undo followed by redo
  // round-trips, and returns false, changing nothing, when the source stack is empty.
  bool restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to) {
    if (from.empty()) return false;
    to.push_back({text, sel});
    text = std::move(from.back().text);
    sel = from.back().sel;
    from.pop_back();
    composition.clear();
    typing_group = false;
    mark_edit();
    return true;
  }
  // goal_x is cleared so that vertical movement after an edit measures the column afresh.
  void mark_edit() {
    changed = true;
    redraw = true;
    reveal_caret = true;
    goal_x.reset();
  }
  // Out-of-range or mid-character positions are clamped and moved back to the previous boundary;
  // without extend the anchor follows and the selection collapses.
  void set_caret(std::size_t pos, bool extend) {
    pos = std::min(pos, text.size());
    if (!is_char_boundary(text, pos)) pos = prev_char_boundary(text, pos);
    sel.caret = pos;
    if (!extend) sel.anchor = pos;
    redraw = true;
    reveal_caret = true;
  }
  // Returns whether anything was removed; Backspace and Delete fall back to removing a single
  // character or word when it returns false.
  bool delete_selection() {
    if (sel.empty()) return false;
    const std::size_t a = sel.start();
    text.erase(a, sel.end() - a);
    sel = {a, a};
    mark_edit();
    return true;
  }
  // Cleaning happens before the selection is removed, so a paste that cleans to nothing still
  // deletes the selection.
  void insert(std::string_view raw) {
    const std::string s = clean_text(raw, multiline);
    delete_selection();
    if (s.empty()) return;
    text.insert(sel.caret, s);
    sel.caret += s.size();
    sel.anchor = sel.caret;
    mark_edit();
  }
  // Accepts the ends in either order; equal ends change nothing and set no changed flag, which is
  // what Backspace at offset 0 relies on.
  void delete_range(std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    if (a == b) return;
    text.erase(a, b - a);
    sel = {a, a};
    mark_edit();
  }

  // Word movement treats a password as one word, so it reveals nothing of its structure.
  std::size_t word_forward(std::size_t pos) const { return password() ? text.size() : next_word_boundary(text, pos); }
  std::size_t word_back(std::size_t pos) const { return password() ? 0 : prev_word_boundary(text, pos); }

  // The search starts at pos - 1, so a caret just after a newline belongs to the next line: in
  // "ab\ncd", position 3 gives 3.
  std::size_t logical_line_start(std::size_t pos) const {
    const std::size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    return nl == std::string::npos ? 0 : nl + 1;
  }
  // Returns the offset of the next newline, or the end of the text; a position sitting on a
  // newline returns itself.
  std::size_t logical_line_end(std::size_t pos) const {
    const std::size_t nl = text.find('\n', pos);
    return nl == std::string::npos ? text.size() : nl;
  }
  // Visual line start/end in the wrapped layout (real offsets).
  std::size_t visual_line_start(std::size_t pos) {
    const RichTextLayout& l = shaped();
    return from_display(l.line_start(l.line_of(to_display(pos))));
  }
  std::size_t visual_line_end(std::size_t pos) {
    const RichTextLayout& l = shaped();
    const int line = l.line_of(to_display(pos));
    std::size_t end = from_display(l.line_end(line));
    // A wrapped line ends before the space it broke at only when that space is the last
    // character; keep the caret on the line by stepping before a trailing break.
    if (line + 1 < l.line_count() && end > 0 && end < text.size() && text[end - 1] == ' ' &&
        l.line_of(to_display(end)) != line)
      end = prev_char_boundary(text, end);
    return end;
  }
  // Moves the caret by `lines` visual lines keeping the remembered x; false at the edge.
  bool move_lines(int lines, bool extend) {
    // goal_x is taken from the caret only on the first vertical move, so a run of Up and Down
    // keeps aiming at the same x.
    const RichTextLayout& l = shaped();
    const CaretGeometry c = caret_at(sel.caret);
    if (!goal_x) goal_x = c.x;
    const int line = l.line_of(to_display(sel.caret));
    const int target = line + lines;
    std::size_t pos = 0;
    // Moving past the first or last line goes to the start or end of the text, which is why Down
    // on the last line puts the caret at text().size().
    if (target < 0) {
      pos = 0;
    } else if (target >= l.line_count()) {
      pos = text.size();
    } else {
      // Hits the target line at mid-height with the remembered x.
      const CaretGeometry t = l.caret_geometry(l.line_start(target));
      pos = from_display(l.hit({*goal_x, t.top + t.height / 2}));
    }
    // goal_x is carried across set_caret, so in the tests two Down and two Up presses return to
    // offset 3.
    const auto keep = goal_x;
    set_caret(pos, extend);
    goal_x = keep;
    return true;
  }

  // A password selects everything, revealing no word structure.
  void select_word_at(std::size_t pos) {
    if (password()) {
      sel = {0, text.size()};
      return;
    }
    // Starting from the boundary after pos means a press on a word's first character still finds
    // that word. Example "hello world": pos 7 gives 8, its word start 6 and word end 11, selecting
    // "world".
    std::size_t a = prev_word_boundary(text, std::min(text.size(), next_char_boundary(text, pos)));
    std::size_t b = next_word_boundary(text, a);
    // A pos in the gap after a word takes the following word's end; a is never allowed past pos.
    if (b < pos) b = next_word_boundary(text, pos);
    if (a > pos) a = pos;
    sel = {a, b};
  }
};

// ---------------------------------------------------------------------------------------------

TextInput::TextInput() : s_(std::make_unique<State>()) {}
// The source gets a fresh State so it stays usable and reads as an empty field.
TextInput::TextInput(TextInput&& other) noexcept : Widget(), s_(std::move(other.s_)) {
  other.s_ = std::make_unique<State>();
}
TextInput& TextInput::operator=(TextInput&& other) noexcept {
  if (this != &other) {
    // The field being replaced may hold the host's text input; the new one takes over.
    const bool was_focused = s_ && s_->focused;
    s_ = std::move(other.s_);
    other.s_ = std::make_unique<State>();
    if (was_focused && !s_->focused) s_->host_input_pending = false;
    s_->redraw = true;
  }
  return *this;
}
TextInput::~TextInput() = default;

TextInput TextInput::local() { return TextInput(); }

// The placeholder is set before set_text, and set_text cleans the value and empties the undo
// history.
TextInput TextInput::local(InputKind kind, std::string value, std::string placeholder) {
  TextInput t;
  t.with_kind(kind);
  t.with_placeholder(std::move(placeholder));
  t.set_text(value);
  return t;
}

TextInput& TextInput::with_kind(InputKind kind) {
  s_->kind = kind;
  s_->redraw = true;
  return *this;
}
// Re-cleaning drops line breaks when switching to single-line; set_selection then snaps offsets
// that may now lie past the shorter text.
TextInput& TextInput::with_multiline(bool multiline) {
  s_->multiline = multiline;
  s_->text = clean_text(s_->text, multiline);
  set_selection(s_->sel.anchor, s_->sel.caret);
  s_->redraw = true;
  return *this;
}
TextInput& TextInput::with_placeholder(std::string text) {
  s_->placeholder = std::move(text);
  s_->placeholder_key.clear();
  s_->redraw = true;
  return *this;
}
// Does not clear the placeholder string, but placeholder() prefers the key while it is non-empty.
TextInput& TextInput::with_placeholder_key(std::string key) {
  s_->placeholder_key = std::move(key);
  s_->redraw = true;
  return *this;
}
TextInput& TextInput::with_label(std::string accessible_label) {
  s_->label = std::move(accessible_label);
  return *this;
}
TextInput& TextInput::with_control_id(std::string control_id) {
  s_->control_id = std::move(control_id);
  return *this;
}
TextInput& TextInput::with_frame(bool frame) {
  s_->frame = frame;
  s_->redraw = true;
  return *this;
}
TextInput& TextInput::with_text_size(double size) {
  s_->text_size = size;
  s_->redraw = true;
  return *this;
}

InputKind TextInput::kind() const { return s_->kind; }
bool TextInput::multiline() const { return s_->multiline; }
const std::string& TextInput::text() const { return s_->text; }

// Replaces the text without touching changed; the caret goes to the end and the undo and redo
// history are cleared.
void TextInput::set_text(std::string_view text) {
  s_->undo.clear();
  s_->redo.clear();
  s_->typing_group = false;
  s_->text = clean_text(text, s_->multiline);
  s_->sel = {s_->text.size(), s_->text.size()};
  s_->composition.clear();
  s_->goal_x.reset();
  s_->redraw = true;
  s_->reveal_caret = true;
}

std::string TextInput::placeholder() const {
  if (!s_->placeholder_key.empty()) return EmbeddedCatalog::t(s_->placeholder_key);
  return s_->placeholder;
}
const std::string& TextInput::label() const { return s_->label; }
const std::string& TextInput::control_id() const { return s_->control_id; }
const TextSelection& TextInput::selection() const { return s_->sel; }

// Each end is clamped to the text and moved back to a character boundary independently, so the
// anchor may come after the caret.
void TextInput::set_selection(std::size_t anchor, std::size_t caret) {
  const std::string& t = s_->text;
  auto snap = [&](std::size_t i) {
    i = std::min(i, t.size());
    return is_char_boundary(t, i) ? i : prev_char_boundary(t, i);
  };
  s_->sel = {snap(anchor), snap(caret)};
  s_->redraw = true;
  s_->reveal_caret = true;
}

void TextInput::select_all() { set_selection(0, s_->text.size()); }

// start() and end() order the selection, so the substring is correct whichever way it was made.
std::string TextInput::selected_text() const { return s_->text.substr(s_->sel.start(), s_->sel.end() - s_->sel.start()); }

const std::string& TextInput::composition() const { return s_->composition; }

bool TextInput::focused() const { return s_->focused; }

// Only queues the host request in host_input_pending; sync or the next event delivers it. Losing
// focus also drops any pre-edit and restarts press counting.
void TextInput::set_focused(bool focused) {
  if (s_->focused == focused) return;
  s_->focused = focused;
  s_->host_input_pending = focused;
  s_->dragging = false;
  if (!focused) {
    s_->composition.clear();
    s_->last_press_time = -1;  // a press after the focus was elsewhere starts a new count
  }
  s_->redraw = true;
  s_->reveal_caret = true;
}

// Calls the host directly and clears the queued request, so the start is not sent a second time.
void TextInput::focus(EventContext& ctx) {
  set_focused(true);
  s_->host_input_pending.reset();
  ctx.host().start_text_input(s_->caret_rect.empty() ? s_->bounds : s_->caret_rect, s_.get());
  ctx.request_redraw();
}

// Does nothing when not focused, so it never sends a stop for a field that never started text
// input.
void TextInput::blur(EventContext& ctx) {
  if (!s_->focused) return;
  set_focused(false);
  s_->host_input_pending.reset();
  ctx.host().stop_text_input(s_.get());
  ctx.request_redraw();
}

void TextInput::set_bounds(Rect bounds) {
  if (!(bounds == s_->bounds)) {
    s_->bounds = bounds;
    s_->redraw = true;
    s_->reveal_caret = true;
  }
}
Rect TextInput::bounds() const { return s_->bounds; }
Rect TextInput::caret_rect() const { return s_->caret_rect; }

// Read-and-clear: a second call returns false until the next edit.
bool TextInput::take_changed() { return std::exchange(s_->changed, false); }
bool TextInput::take_submitted() { return std::exchange(s_->submitted, false); }

// ---- widget operations ----

void TextInput::sync(SyncContext& ctx) {
  // Delivers a start or stop queued by set_focused or by move assignment, then clears it.
  if (s_->host_input_pending) {
    if (*s_->host_input_pending)
      ctx.host().start_text_input(s_->caret_rect.empty() ? s_->bounds : s_->caret_rect, s_.get());
    else
      ctx.host().stop_text_input(s_.get());
    s_->host_input_pending.reset();
  }
}

// Stores the scale and theme before measuring, then registers a leaf that takes the full available
// width.
NodeId TextInput::build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) {
  s_->text_scale = ctx.text_scale;
  s_->theme = ctx.theme;
  Style style;
  style.width = Dimension::percent(1.0);
  return detail::registered_leaf(tree, registry, *this, style);
}

void TextInput::apply_layout(const LayoutTree& tree, NodeId node, Point origin) { set_bounds(tree.rect(node, origin)); }

// Height is line height times 1 or 5 rows plus vertical padding: a line of 17 gives 33
// single-line; width falls back to 240 when neither known nor available.
Size TextInput::measure(Size known, Size available, TextRenderer& text) {
  const double line = text.line_height(s_->size());
  const double rows = s_->multiline ? 5 : 1;
  double width = !std::isnan(known.width) ? known.width : (!std::isnan(available.width) ? available.width : 240);
  double height = !std::isnan(known.height) ? known.height : std::ceil(line * rows + 2 * kPadY);
  return {width, height};
}

bool TextInput::needs_redraw() const { return s_->redraw; }
void TextInput::clear_redraw() { s_->redraw = false; }

void TextInput::draw(Painter& p, const DrawContext& ctx) {
  State& s = *s_;
  s.text_scale = ctx.text_scale;
  s.theme = ctx.theme;
  const Colors& c = ctx.theme.colors;
  // Empty bounds leave caret_rect unchanged, so the host keeps its earlier rectangle.
  if (s.bounds.empty()) return;
  if (s.frame) {
    p.fill_rounded_rect(s.bounds, ctx.theme.spacing.radius_sm, c.surface_raised);
    p.stroke_rounded_rect(s.bounds, ctx.theme.spacing.radius_sm, s.focused ? c.focus : c.border,
                          s.focused ? 1.5 : 1.0);
  }
  if (s.reveal_caret) {
    s.keep_caret_visible();
    s.reveal_caret = false;
  } else {
    s.clamp_scroll();
  }
  const Rect in = s.inner();
  const RichTextLayout& layout = s.shaped();
  const Point o = s.text_origin();
  // The single-line clip spans the full height minus the 1 pixel frame and reaches kCaretWidth
  // past the text area, so the end caret is not cut off.
  p.push_clip(s.multiline ? in : Rect{in.left - 1, s.bounds.top + 1, in.right + kCaretWidth, s.bounds.bottom - 1});

  if (!s.sel.empty()) {
    // The selection stays visible but faded while the field is unfocused.
    const Color sel = s.focused ? c.selection : c.selection.faded(0.6);
    for (const Rect& r : layout.selection_rects(s.to_display(s.sel.start()), s.to_display(s.sel.end())))
      p.fill_rect(r.translated(o.x, o.y), sel);
  }
  // The placeholder is only drawn when there is neither text nor pre-edit.
  if (s.text.empty() && s.composition.empty()) {
    const std::string ph = placeholder();
    if (!ph.empty()) {
      const double line_h = layout.caret_geometry(0).height;
      if (s.multiline)
        p.text().draw_wrapped(p, ph, o, TextStyle{s.size(), 0}, c.text_tertiary, in.width());
      else
        p.text().draw_elided(p, ph, {o.x, o.y}, s.size(), 0, c.text_tertiary, in.width());
      (void)line_h;
    }
  }
  layout.draw(p, o);
  if (!s.composition.empty() && !s.password()) {
    // The pre-edit text is underlined until the IME commits it.
    const std::size_t a = s.sel.caret;
    // For non-password text, the pre-edit starts at the real caret in display offsets, so a and a
    // + composition.size() bound it exactly.
    for (const Rect& r : layout.selection_rects(a, a + s.composition.size())) {
      const Rect rr = r.translated(o.x, o.y);
      p.fill_rect({rr.left, rr.bottom - 1.5, rr.right, rr.bottom - 0.5}, c.text);
    }
  }
  // to_display gives the start of the pre-edit; adding its length draws the caret after it, where
  // typing continues.
  std::size_t caret_disp = s.to_display(s.sel.caret);
  if (!s.composition.empty() && !s.password()) caret_disp += s.composition.size();
  const CaretGeometry g = layout.caret_geometry(caret_disp);
  // Stored in window coordinates; focus and sync hand this rectangle to the host.
  s.caret_rect = g.rect(kCaretWidth).translated(o.x, o.y);
  if (s.focused) p.fill_rect(s.caret_rect, c.accent);
  p.pop_clip();
}

AccessNode TextInput::accessibility() const {
  const State& s = *s_;
  // The label falls back to the placeholder; a placeholder becomes the description only when a
  // label is set, so it never appears twice.
  AccessNode node(s.password() ? Role::PasswordInput : Role::TextInput, s.label.empty() ? placeholder() : s.label,
                  s.bounds, s.control_id);
  // A password's text never leaves the field.
  if (!s.password()) node.value = s.text;
  if (!s.label.empty()) {
    const std::string ph = placeholder();
    if (!ph.empty()) node.description = ph;
  }
  node.focused = s.focused;
  return node;
}

bool TextInput::hit_test(Point p) const { return s_->bounds.contains(p); }

CursorShape TextInput::cursor_at(Point p) const { return s_->bounds.contains(p) ? CursorShape::Text : CursorShape::Default; }

bool TextInput::perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                                        EventContext& ctx) {
  // Only a field with a non-empty id that equals the request answers it.
  if (s_->control_id.empty() || control_id != s_->control_id) return false;
  switch (action.kind) {
    case SemanticActionKind::Activate:
    case SemanticActionKind::Focus:
      focus(ctx);
      return true;
    case SemanticActionKind::SetValue:
      // set_text leaves changed alone, so it is set here so owners see a value set through
      // accessibility as an edit.
      set_text(action.text);
      s_->changed = true;
      ctx.request_redraw();
      return true;
    default:
      return false;
  }
}

void TextInput::handle_event(const Event& e, EventContext& ctx) {
  State& s = *s_;
  // A queued host request is delivered first, so the host is in step before the event is acted on.
  if (s.host_input_pending) {
    if (*s.host_input_pending)
      ctx.host().start_text_input(s.caret_rect.empty() ? s.bounds : s.caret_rect, &s);
    else
      ctx.host().stop_text_input(&s);
    s.host_input_pending.reset();
  }
  s.text_scale = ctx.text_scale();
  s.theme = ctx.theme();
  // redraw is cleared so that its value after the switch tells whether this event needs a redraw;
  // the earlier pending state is merged back at the end.
  const bool was_redraw = s.redraw;
  s.redraw = false;
  bool handled = false;
  const bool edits = e.kind == EventKind::KeyPress || e.kind == EventKind::Text || e.kind == EventKind::Composition;
  std::optional<State::Snapshot> before;
  bool undoing = false;
  // Only editing events on a focused field take a snapshot; comparing it afterwards decides
  // whether an undo step is recorded.
  if (edits && s.focused) before = State::Snapshot{s.text, s.sel};
  if (edits) s.last_press_time = -1;  // presses with typing between them are single presses

  switch (e.kind) {
    case EventKind::PointerPress: {
      // A primary press outside a focused field blurs it but is left unhandled for whatever was
      // pressed.
      if (!s.bounds.contains(e.position)) {
        if (s.focused && e.button == PointerButton::Primary) blur(ctx);
        break;
      }
      if (e.button != PointerButton::Primary) break;
      if (!s.focused) focus(ctx);
      // Count presses ourselves when the host does not (the harness sends click_count 1).
      const bool quick = s.last_press_time >= 0 && ctx.now() - s.last_press_time <= kDoubleClickSeconds &&
                         std::abs(e.position.x - s.last_press_pos.x) < 4 &&
                         std::abs(e.position.y - s.last_press_pos.y) < 4;
      // A click count supplied by the host wins; otherwise quick presses count up from the
      // previous press.
      s.press_count = e.click_count > 1 ? e.click_count : (quick ? s.press_count + 1 : 1);
      s.last_press_time = ctx.now();
      s.last_press_pos = e.position;
      // A press discards the pre-edit without committing it.
      if (!s.composition.empty()) s.composition.clear();
      const std::size_t pos = s.hit(e.position);
      // Maps counts 1, 2, 3, 4, 5 onto 1, 2, 3, 1, 2.
      const int clicks = (s.press_count - 1) % 3 + 1;
      if (clicks == 1) {
        s.drag_granularity = Granularity::Character;
        s.set_caret(pos, e.mods.shift);
        s.drag_origin = s.sel;
      } else if (clicks == 2) {
        s.drag_granularity = Granularity::Word;
        s.select_word_at(pos);
        s.drag_origin = s.sel;
      } else {
        s.drag_granularity = Granularity::Line;
        // A triple press selects the logical line in a multiline field and the whole text
        // otherwise.
        s.sel = s.multiline ? TextSelection{s.logical_line_start(pos), s.logical_line_end(pos)}
                            : TextSelection{0, s.text.size()};
        s.drag_origin = s.sel;
      }
      s.goal_x.reset();
      s.dragging = true;
      s.redraw = true;
      handled = true;
      break;
    }
    case EventKind::PointerMove: {
      if (!s.dragging) break;
      const std::size_t pos = s.hit(e.position);
      // A character drag keeps the anchor from the press and moves the caret.
      if (s.drag_granularity == Granularity::Character) {
        s.set_caret(pos, true);
      } else {
        // Extend by whole words/lines from the originally selected unit.
        std::size_t a = s.drag_origin.start();
        std::size_t b = s.drag_origin.end();
        // Before the original unit the anchor flips to its end and the caret goes to the word or
        // line start; after it the anchor is its start; inside it the unit alone stays selected.
        if (pos < a) {
          s.sel = {b, s.drag_granularity == Granularity::Word ? s.word_back(pos) : s.logical_line_start(pos)};
        } else if (pos > b) {
          s.sel = {a, s.drag_granularity == Granularity::Word ? s.word_forward(pos) : s.logical_line_end(pos)};
        } else {
          s.sel = {a, b};
        }
        s.redraw = true;
        s.reveal_caret = true;
      }
      handled = true;
      break;
    }
    case EventKind::PointerRelease:
      if (s.dragging) {
        s.dragging = false;
        handled = true;
      }
      break;
    case EventKind::Wheel:
      if (s.multiline && s.bounds.contains(e.position)) {
        // Positive pixels.y scrolls towards the top; if the clamp leaves the offset unchanged at a
        // limit, the wheel is left unhandled.
        const double before = s.scroll_y;
        s.scroll_y -= e.pixels.y;
        s.clamp_scroll();
        if (s.scroll_y != before) {
          s.redraw = true;
          handled = true;
        }
      }
      break;
    case EventKind::Text: {
      // Text arriving with modifiers is a shortcut, not input; the tests send Control with "z" and
      // expect no change.
      if (!s.focused || !e.mods.plain()) break;
      s.insert(e.text);
      s.composition.clear();
      handled = true;
      break;
    }
    case EventKind::Composition: {
      if (!s.focused) break;
      // Only the first non-empty pre-edit removes the selection; later updates of the same
      // composition leave the text alone.
      if (!e.text.empty() && s.composition.empty()) s.delete_selection();
      // A password never shows a pre-edit; other pre-edit text is cleaned as single-line, so it
      // never holds a line break.
      s.composition = s.password() ? std::string() : clean_text(e.text, false);
      s.redraw = true;
      handled = true;
      break;
    }
    case EventKind::KeyPress: {
      if (!s.focused) break;
      const Modifiers m = e.mods;
      // Control and Alt both switch movement and deletion to words.
      const bool word = m.control || m.alt;
      const bool shift = m.shift;
      // With a selection and no Shift, Left and Right collapse to the selection's edge in that
      // direction instead of moving from the caret.
      auto collapse_or_move = [&](bool forward, std::size_t target) {
        if (!shift && !s.sel.empty()) {
          s.set_caret(forward ? s.sel.end() : s.sel.start(), false);
        } else {
          s.set_caret(target, shift);
        }
        s.goal_x.reset();
      };
      handled = true;
      switch (e.key) {
        case Key::Left:
          collapse_or_move(false, word ? s.word_back(s.sel.caret) : prev_char_boundary(s.text, s.sel.caret));
          break;
        case Key::Right:
          collapse_or_move(true, word ? s.word_forward(s.sel.caret) : next_char_boundary(s.text, s.sel.caret));
          break;
        case Key::Home:
          // Control, or a single-line field, goes to the start of the text; otherwise to the start
          // of the wrapped line.
          s.set_caret(m.control || !s.multiline ? 0 : s.visual_line_start(s.sel.caret), shift);
          s.goal_x.reset();
          break;
        case Key::End:
          s.set_caret(m.control || !s.multiline ? s.text.size() : s.visual_line_end(s.sel.caret), shift);
          s.goal_x.reset();
          break;
        case Key::Up:
        case Key::Down:
          if (!s.multiline) {
            handled = false;
            break;
          }
          s.move_lines(e.key == Key::Up ? -1 : 1, shift);
          break;
        case Key::PageUp:
        case Key::PageDown: {
          if (!s.multiline) {
            handled = false;
            break;
          }
          // A page is the number of whole lines in the view less one, at least one: 184 pixels at
          // 17 per line gives 9.
          const double line_h = std::max(1.0, s.caret_at(0).height);
          const int page = std::max(1, static_cast<int>(s.inner().height() / line_h) - 1);
          s.move_lines(e.key == Key::PageUp ? -page : page, shift);
          break;
        }
        case Key::Backspace:
          if (!s.delete_selection()) {
            // With no selection, Backspace removes the previous character, or back to the word
            // start with Control or Alt.
            const std::size_t from = word ? s.word_back(s.sel.caret) : prev_char_boundary(s.text, s.sel.caret);
            s.delete_range(from, s.sel.caret);
          }
          break;
        case Key::Delete:
          // Shift+Delete cuts; for a password it does nothing, and the selection stays.
          if (shift && !word) {
            if (!s.sel.empty() && !s.password()) {
              ctx.set_clipboard_text(selected_text());
              s.delete_selection();
            }
            break;
          }
          if (!s.delete_selection()) {
            const std::size_t to = word ? s.word_forward(s.sel.caret) : next_char_boundary(s.text, s.sel.caret);
            s.delete_range(s.sel.caret, to);
          }
          break;
        case Key::Insert:
          // Shift+Insert pastes and Control+Insert copies, matching Control+V and Control+C.
          if (shift && !m.control) {
            s.insert(ctx.clipboard_text());
          } else if (m.control && !s.sel.empty() && !s.password()) {
            ctx.set_clipboard_text(selected_text());
          }
          break;
        case Key::Enter:
          if (s.multiline && m.plain()) {
            s.insert("\n");
          } else if (!s.multiline) {
            // Sets submitted but leaves Enter unhandled so the owner can act on it too.
            s.submitted = true;
            handled = false;  // owners act on Enter (submit, next field)
          } else {
            handled = false;
          }
          break;
        case Key::Space:
        case Key::Character:
          // Only Control or Command without Alt gives a shortcut; plain characters stay handled
          // and their text arrives as a Text event.
          if (m.command_or_control() && !m.alt) {
            const std::string ch = e.text;
            if (ch == "a") {
              select_all();
            } else if (ch == "c") {
              if (!s.sel.empty() && !s.password()) ctx.set_clipboard_text(selected_text());
            } else if (ch == "x") {
              if (!s.sel.empty() && !s.password()) {
                ctx.set_clipboard_text(selected_text());
                s.delete_selection();
              }
            } else if (ch == "v") {
              s.insert(ctx.clipboard_text());
            } else if (ch == "z" && !m.shift) {
              undoing = true;
              // The result is ignored and the key stays handled; undoing stops the change from
              // being recorded as a new edit.
              s.restore(s.undo, s.redo);
            } else if ((ch == "z" && m.shift) || ch == "y") {
              undoing = true;
              s.restore(s.redo, s.undo);
            } else {
              handled = false;
            }
          }
          // Plain character keys are consumed: their text follows as a Text event.
          break;
        default:
          handled = false;
          break;
      }
      break;
    }
    case EventKind::KeyRelease:
      break;
    default:
      break;
  }

  // A changed text records the snapshot, joining the typing group for Text events; a handled key
  // with no text change, such as a caret move, ends the group, which is why "hello world" undoes
  // in one step.
  if (before && !undoing) {
    if (s.text != before->text)
      s.record(std::move(*before), e.kind == EventKind::Text);
    else if (e.kind == EventKind::KeyPress && handled)
      s.typing_group = false;  // a caret move ends the typing group
  }
  // Unhandled events, such as single-line Enter, Tab and arrows, pass on to the owner.
  if (handled) ctx.set_handled();
  if (s.redraw) ctx.request_redraw();
  // A redraw requested before this event stays pending for needs_redraw even if the event itself
  // drew nothing.
  s.redraw = s.redraw || was_redraw;
}

}  // namespace vemo::ui
