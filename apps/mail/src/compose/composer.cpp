// The composer panel: placement, arrangement of its controls, input routing to the fields and the
// rich body, drawing and the accessibility tree.
#include "compose/composer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "desktop/catalog.hpp"
#include "desktop/format.hpp"
#include "ui/paint.hpp"
#include "ui/text_renderer.hpp"
#include "ui/theme.hpp"
#include "widgets/char_boundary.hpp"
#include "widgets/rich_text_layout.hpp"

namespace vemo::mail {

namespace {

using ui::EventKind;
using ui::Key;
using ui::Rect;

// Looks up `key` in the embedded catalogue and returns the text as an owned std::string, so
// callers can concatenate it with other strings or keep it.
std::string t(std::string_view key) { return ui::EmbeddedCatalog::t(key); }

// One toolbar button: control name, glyph, accessible label.
struct ToolbarButton {
  std::string_view name;
  std::string_view glyph;
  std::string_view label;
};
// The array order is the left-to-right order in which arrange lays the buttons out, wrapping onto
// new rows. Each name is used in several places: as the control name for hit tests, for
// press_control dispatch, for the on-state in draw, and for the accessibility id.
constexpr ToolbarButton kToolbar[] = {
    {"bold", "B", "Bold"},           {"italic", "I", "Italic"},         {"underline", "U", "Underline"},
    {"heading-1", "H1", "Heading 1"}, {"heading-2", "H2", "Heading 2"}, {"bullet", "\u2022", "Bulleted list"},
    {"numbered", "1.", "Numbered list"}, {"quote", "\u201c", "Quote"},  {"link", "\U0001F517", "Insert link"},
};

// Offset of the rich text origin inside body_rect. text_origin adds both insets, and the scroll
// limits count the vertical inset twice, once at the top and once at the bottom.
constexpr double kBodyInsetX = 12;
constexpr double kBodyInsetY = 10;

// A block's cached shape, valid while the block revision, wrap width and scale match. A block far
// from the view is not shaped until it comes near: its height is estimated from its length, so a
// pasted body of megabytes costs only the shaping of what is shown.
struct BlockShape {
  // Compared with doc.block_revision(i); a different value drops the cached layout and falls back
  // to an estimated height.
  std::uint64_t revision = 0;
  double wrap = 0;
  double scale = 0;
  // False while `height` is only an estimate and `layout` is empty. draw skips blocks that are not
  // shaped, and rich_hit and rich_caret then see an empty layout.
  bool shaped = false;
  // Either the length-based estimate or the shaped layout's height. shape_blocks uses it to stack
  // block tops and to test overlap with the view.
  double height = 0;
  ui::RichTextLayout layout;
};

// Kind 1 blocks choose a typography role by level (1, 2, anything else). Every other kind uses
// role 2. The same style feeds the height estimate, the shaping, and the list markers drawn in
// draw, so they stay consistent.
ui::TextStyle block_style(const ui::Typography& type, const RichBlock& block) {
  if (block.kind == 1) {
    if (block.level == 1) return ui::typography_role(type, 5);
    if (block.level == 2) return ui::typography_role(type, 4, 3);
    return ui::typography_role(type, 2, 2);
  }
  return ui::typography_role(type, 2);
}

// This indent is subtracted from the wrap width in shape_blocks and added back to x in rich_hit,
// rich_caret and draw. All four places have to agree, or hits and the caret drift sideways from
// the drawn text.
double block_indent(const RichBlock& block) {
  if (block.is_list()) return 22;
  if (block.kind == 4) return 16;
  return 0;
}

// Groups consecutive characters that share a style into one span. For example, bold "ab" followed
// by plain "c" gives two spans, "ab" and "c". The link flag is set only when the character's link
// index lies inside block.links; an index out of range leaves it false.
std::vector<ui::RichSpan> spans_of(const RichBlock& block) {
  std::vector<ui::RichSpan> spans;
  std::size_t i = 0;
  while (i < block.chars.size()) {
    const StyledChar& first = block.chars[i];
    ui::RichSpan span;
    span.bold = first.bold != 0;
    span.italic = first.italic != 0;
    span.underline = first.underline != 0;
    span.link = first.link && *first.link < block.links.size();
    while (i < block.chars.size() && block.chars[i].same_style(first)) append_utf8(span.text, block.chars[i++].ch);
    spans.push_back(std::move(span));
  }
  return spans;
}

// Linear search over a short literal list; used to test a control name against a fixed set.
bool is_name(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Owns the five text inputs, the rectangles computed by arrange, and the state of the rich body
// view (shapes, tops, scroll, drag, preedit). It is reached only through Composer's impl_.
struct Composer::Impl {
  ui::TextInput to = ui::TextInput::local();
  ui::TextInput cc = ui::TextInput::local();
  ui::TextInput bcc = ui::TextInput::local();
  ui::TextInput subject = ui::TextInput::local();
  ui::TextInput body = ui::TextInput::local();
  // Named rectangles of the arrangement, in hit-test order.
  std::vector<std::pair<std::string, Rect>> controls;
  // Holds the same rectangles as `controls`, keyed by name for direct lookup. A name added twice
  // is overwritten here but appears twice in `controls`.
  std::unordered_map<std::string, Rect> by_name;
  Rect title;
  std::vector<std::pair<std::string, Rect>> labels;  // catalogue key → label box
  Rect body_rect;
  Rect prompt_label;
  // Clearing this to the empty string forces the next arrange to recompute. The key arrange builds
  // always contains numbers, so it never matches the empty string.
  std::string arranged_for;  // what the arrangement was computed for
  // Rich body view.
  std::vector<BlockShape> shapes;
  std::vector<double> tops;  // block tops relative to the text origin, before scrolling
  // Total height of all blocks plus their gaps from the last shape_blocks call, including the gap
  // after the last block. Both scroll limits derive from it.
  double content_height = 0;
  // Pixels the rich body is scrolled down. The wheel handler and draw each clamp it to [0,
  // content_height + 2 * kBodyInsetY - body height].
  double scroll = 0;
  // Set when the caret moves or the body gains focus. The next draw scrolls just enough to show
  // the caret and then clears it.
  bool reveal_caret = true;
  // Set by a primary press in the rich body and cleared by any pointer release. While it is set,
  // pointer moves extend the selection.
  bool dragging = false;
  std::string preedit;  // input-method composition in the rich body
  // Set by almost every state change; needs_redraw reports it, and draw and clear_redraw reset it.
  bool redraw = true;
  bool host_input_on = false;
  // A one-shot request written by focus and consumed by sync. True asks the host to start text
  // input on the rich body, false asks it to stop. It is reset after every sync.
  std::optional<bool> host_input_pending;

  // The four single-line fields in tab and hit order, without the body. focused() and focus() walk
  // this list.
  std::array<std::pair<std::string_view, ui::TextInput*>, 4> named() {
    return {{{"to", &to}, {"cc", &cc}, {"bcc", &bcc}, {"subject", &subject}}};
  }
  // Returns null for "body", "prompt" and any other name, which lets callers tell a single-line
  // field apart from everything else.
  ui::TextInput* input(std::string_view name) {
    if (name == "to") return &to;
    if (name == "cc") return &cc;
    if (name == "bcc") return &bcc;
    if (name == "subject") return &subject;
    return nullptr;
  }
  // Records the rectangle in both containers. Hit testing walks `controls` in insertion order, so
  // where rectangles overlap the one added first wins.
  void add(std::string name, Rect r) {
    by_name[name] = r;
    controls.emplace_back(std::move(name), r);
  }
  // Unknown names give an empty Rect. The button helper in draw skips empty rectangles, so a
  // control that was not arranged is not painted.
  Rect rect(std::string_view name) const {
    auto it = by_name.find(std::string(name));
    return it == by_name.end() ? Rect{} : it->second;
  }
};

// Gives each input its label, control id and input kind. The To field gets its placeholder from a
// catalogue key, while the body is given the kBodyPlaceholder string directly and is multiline.
Composer::Composer(ComposeFormat format) : format_(format), impl_(std::make_unique<Impl>()) {
  impl_->to.with_placeholder_key("mail-compose-placeholder-to").with_label("To").with_control_id("mail.compose:to");
  impl_->to.with_kind(ui::InputKind::Email);
  impl_->cc.with_label("Cc").with_control_id("mail.compose:cc").with_kind(ui::InputKind::Email);
  impl_->bcc.with_label("Bcc").with_control_id("mail.compose:bcc").with_kind(ui::InputKind::Email);
  impl_->subject.with_label("Subject").with_control_id("mail.compose:subject");
  impl_->body.with_multiline(true)
      .with_placeholder(std::string(kBodyPlaceholder))
      .with_label("Message body")
      .with_control_id("mail.compose:body");
}

// The destructor and moves are defaulted here, where Impl is complete, as unique_ptr to an
// incomplete type requires. A moved-from Composer holds a null impl_ and may only be assigned to
// or destroyed.
Composer::~Composer() = default;
Composer::Composer(Composer&&) noexcept = default;
Composer& Composer::operator=(Composer&&) noexcept = default;

// ---- Lifecycle -----------------------------------------------------------------------------------

void Composer::open_new() {
  // placed_ = false makes the next place call centre and size the panel again instead of keeping
  // the old rectangle.
  open_ = true;
  placed_ = false;
  for (ui::TextInput* f : {&impl_->to, &impl_->cc, &impl_->bcc, &impl_->subject, &impl_->body}) f->clear();
  cc_shown_ = false;
  attachments_.clear();
  in_reply_to_.reset();
  references_.reset();
  calendar_ics_.reset();
  prompt_.reset();
  rich_ = RichDocument();
  impl_->scroll = 0;
  impl_->preedit.clear();
  // Clearing the key forces arrange to rebuild, because attachments, prompt and the Cc row may all
  // have changed.
  impl_->arranged_for.clear();
  // If nothing had focus before, this also queues a host text-input start for the next sync.
  focus("to");
  impl_->redraw = true;
}

void Composer::open_with(const DraftData& draft) {
  // Starting from open_new means every part of the composer that the draft does not supply begins
  // empty.
  open_new();
  impl_->to.set_text(draft.to);
  impl_->cc.set_text(draft.cc);
  impl_->bcc.set_text(draft.bcc);
  impl_->subject.set_text(draft.subject);
  // The Cc/Bcc rows open whenever either one has text, so a draft's Cc or Bcc recipients are never
  // hidden when the draft is opened.
  cc_shown_ = !draft.cc.empty() || !draft.bcc.empty();
  // Both bodies are filled, the plain input from draft.body and the rich document below, so the
  // draft's body is present whichever format is active.
  impl_->body.set_text(draft.body);
  // The HTML body is preferred. If it is missing, or load_html returns false, the rich document is
  // built from the plain body instead.
  if (!draft.html_body || !rich_.load_html(*draft.html_body)) rich_.load_plain_text(draft.body);
  // Puts the caret at the start and marks the freshly loaded document as not dirty.
  rich_.set_caret({0, 0}, false);
  rich_.clear_dirty();
  impl_->body.set_selection(0, 0);
  attachments_ = draft.attachments;
  in_reply_to_ = draft.in_reply_to;
  references_ = draft.references;
  calendar_ics_ = draft.calendar_ics;
  // A reply starts at the top of the body, above the quotation; a new draft at its recipients.
  focus(draft.to.empty() ? "to" : "body");
}

void Composer::close() {
  open_ = false;
  prompt_.reset();
  // Focusing nothing turns host_input_pending to false if anything had focus before, so the next
  // sync stops host text input.
  focus("");
  impl_->redraw = true;
}

// ---- Content -------------------------------------------------------------------------------------

DraftData Composer::content() const {
  DraftData draft;
  draft.to = impl_->to.text();
  draft.cc = impl_->cc.text();
  draft.bcc = impl_->bcc.text();
  draft.subject = impl_->subject.text();
  if (format_ == ComposeFormat::Rich) {
    draft.body = rich_.to_plain_text(true);
    draft.html_body = rich_.to_html();
  } else {
    draft.body = impl_->body.text();
  }
  draft.attachments = attachments_;
  draft.in_reply_to = in_reply_to_;
  draft.references = references_;
  draft.calendar_ics = calendar_ics_;
  return draft;
}

// Any non-empty field, any attachment or an invitation counts as content. Whitespace-only text
// counts as content too.
bool Composer::has_content() const {
  const bool body = format_ == ComposeFormat::Rich ? !rich_.empty() : !impl_->body.text().empty();
  return body || !impl_->to.text().empty() || !impl_->cc.text().empty() || !impl_->bcc.text().empty() ||
         !impl_->subject.text().empty() || !attachments_.empty() || calendar_ics_.has_value();
}

// The body text is carried across in the direction of the switch: the plain input's text is loaded
// into the rich document, or the rich document's plain text is put into the input.
void Composer::set_format(ComposeFormat format) {
  if (format == format_) return;
  // This is read before format_ changes, because focused() checks whichever body matches the
  // current format.
  const bool body_focused = focused() == "body";
  if (format == ComposeFormat::Rich) {
    rich_.load_plain_text(impl_->body.text());
  } else {
    impl_->body.set_text(rich_.to_plain_text());
  }
  format_ = format;
  impl_->arranged_for.clear();
  // Focusing again moves the focus to the body widget of the new format, and for Rich it also
  // queues the host text-input start.
  if (body_focused) focus("body");
  impl_->redraw = true;
}

void Composer::set_attachments(std::vector<DraftAttachment> attachments) {
  attachments_ = std::move(attachments);
  impl_->arranged_for.clear();
  impl_->redraw = true;
}

// Any name other than the four single-line fields returns the plain body input, even when the
// format is Rich.
ui::TextInput& Composer::field(std::string_view name) {
  if (ui::TextInput* f = impl_->input(name)) return *f;
  return impl_->body;
}

// Checked in priority order: the prompt, then To, Cc, Bcc, Subject, then the body of the current
// format. Returns an empty string when nothing has focus.
std::string Composer::focused() const {
  if (prompt_ && prompt_->focused()) return "prompt";
  for (auto [name, f] : impl_->named()) {
    if (f->focused()) return std::string(name);
  }
  if (format_ == ComposeFormat::Rich ? rich_.focused() : impl_->body.focused()) return "body";
  return {};
}

// Gives focus to exactly one control and takes it from all others; an empty name removes focus
// everywhere. host_input_pending is set when focus appears or disappears, and also each time the
// rich body is focused. For example, focus("to") with nothing focused queues true, and a later
// focus("") queues false.
void Composer::focus(std::string_view name) {
  const bool before = !focused().empty();
  for (auto [n, f] : impl_->named()) f->set_focused(name == n);
  if (prompt_) prompt_->set_focused(name == "prompt");
  impl_->body.set_focused(name == "body" && format_ == ComposeFormat::Text);
  rich_.set_focused(name == "body" && format_ == ComposeFormat::Rich);
  if (name == "body") impl_->reveal_caret = true;
  const bool after = !name.empty();
  if (before != after || (after && format_ == ComposeFormat::Rich && name == "body")) impl_->host_input_pending = after;
  impl_->redraw = true;
}

// ---- Geometry ------------------------------------------------------------------------------------

void Composer::place(Rect window, double text_scale) {
  // The negated comparison also catches NaN, so zero, negative and NaN scales all become 1.
  if (!(text_scale > 0)) text_scale = 1;
  window_ = window;
  // A new text scale places the panel again: kept at the old size, the larger text would leave the
  // body only a line or two.
  if (!placed_ || text_scale != text_scale_) {
    const double s = text_scale;
    // At scale 1 the panel is 560 by 460, shrunk to leave 32 pixels of window margin, then raised
    // to at least 380 by 340 even when the window is smaller. For a 1000 by 600 window: width 560,
    // height min(460, 568) = 460.
    double width = std::min(560 * s, window.width() - 32);
    double height = std::min(460 * s, window.height() - 32);
    if (std::isnan(width)) width = 560 * s;
    if (std::isnan(height)) height = 460 * s;
    width = std::max(width, 380.0);
    height = std::max(height, 340.0);
    // The panel is centred horizontally. Vertically it is centred but never starts less than 8
    // pixels below the window top. Example: window top 0 and height 300 with a 340 panel gives
    // (300 - 340) / 2 = -20, which is raised to 8.
    const double centre = (window.left + window.right) / 2;
    const double top = std::max(window.top + (window.height() - height) / 2, window.top + 8);
    panel_ = {centre - width / 2, top, centre + width / 2, top + height};
    placed_ = true;
    impl_->arranged_for.clear();
  }
  if (text_scale != text_scale_) impl_->arranged_for.clear();
  text_scale_ = text_scale;
  // A fresh renderer at the new scale, used here only to measure labels for arrange.
  ui::TextRenderer text;
  text.set_text_scale(text_scale_);
  arrange(text);
}

// Rebuilds every rectangle from the top down (title, pills, fields, toolbar) and from the bottom
// up (buttons, prompt, chips), and the body takes what remains. It only runs when the key changes.
// A change that alters the layout without altering the key, such as a different attachment name at
// the same count, must clear arranged_for, as set_attachments does.
void Composer::arrange(ui::TextRenderer& text) {
  Impl& m = *impl_;
  const std::string key = std::to_string(panel_.left) + "," + std::to_string(panel_.top) + "," +
                          std::to_string(panel_.right) + "," + std::to_string(panel_.bottom) + "," +
                          std::to_string(text_scale_) + (format_ == ComposeFormat::Rich ? "r" : "p") +
                          (cc_shown_ ? "c" : "") + (prompt_ ? "l" : "") + std::to_string(attachments_.size()) +
                          (calendar_ics_ ? "i" : "");
  if (key == m.arranged_for) return;
  m.arranged_for = key;
  // All three containers are emptied before adding, so controls from the previous arrangement,
  // such as a closed prompt, cannot be hit.
  m.controls.clear();
  m.by_name.clear();
  m.labels.clear();
  const double s = text_scale_;
  const double pad = 16;
  const double left = panel_.left + pad;
  const double right = panel_.right - pad;
  // Row height 32 and label column 64 at scale 1, rounded to whole pixels.
  const double row_h = std::round(32 * s);
  const double label_w = std::round(64 * s);
  double y = panel_.top + 12;

  // Title row with the Cc/Bcc switch and the format switch on its right.
  const double title_h = std::round(30 * s);
  // Pill width is the label measured at size 12, weight 2, plus 20 * s of padding, rounded up.
  const auto pill_width = [&](std::string_view label) { return std::ceil(text.measure(label, 12, 2).width + 20 * s); };
  const std::string format_label = format_ == ComposeFormat::Rich ? "\u25cf HTML" : "\u25cb Text";
  const double format_w = pill_width(format_label);
  const double cc_w = pill_width(t("mail-compose-cc-bcc"));
  const double pill_h = std::round(24 * s);
  // In a narrow panel or at large text the switches go to a row of their own under the title, which
  // keeps the whole width.
  const double title_w = std::ceil(text.measure(kTitle, ui::TextStyle{ui::Theme{}.type.title, 3}).width);
  // Example: 528 of content width, title 150, Cc pill 70, format pill 80 gives 150 + 8 + 70 + 8 +
  // 80 = 316 ≤ 528, so the pills sit beside the title.
  const bool pills_beside = title_w + 8 + cc_w + 8 + format_w <= right - left;
  if (!pills_beside) {
    // The title takes the full width on its own row, and the pill row follows 6 pixels below.
    m.title = {left, y, right, y + title_h};
    y += title_h + 6;
  }
  // When beside the title, the pill row is as tall as the title and the pills are centred in it
  // vertically.
  const double pill_row_h = pills_beside ? title_h : pill_h;
  const double pill_top = y + (pill_row_h - pill_h) / 2;
  const Rect format_rect{right - format_w, pill_top, right, pill_top + pill_h};
  const Rect cc_rect{format_rect.left - 8 - cc_w, pill_top, format_rect.left - 8, pill_top + pill_h};
  // The title box ends 8 pixels before the Cc pill, so the title text cannot run under the pills.
  if (pills_beside) m.title = {left, y, cc_rect.left - 8, y + title_h};
  m.add("cc-bcc", cc_rect);
  m.add("format", format_rect);
  y += pill_row_h + 10;

  // Address and subject rows.
  std::vector<std::pair<std::string, std::string>> rows = {{"to", "mail-compose-label-to"}};
  if (cc_shown_) {
    rows.emplace_back("cc", "mail-compose-label-cc");
    rows.emplace_back("bcc", "mail-compose-label-bcc");
  }
  rows.emplace_back("subject", "mail-compose-label-subject");
  // Each row puts its label to the left of the label column, leaving an 8-pixel gap, and the field
  // to the right of it. The rows step down by row_h + 6.
  for (const auto& [name, label] : rows) {
    const Rect field{left + label_w, y, right, y + row_h};
    m.labels.emplace_back(label, Rect{left, y, left + label_w - 8, y + row_h});
    m.add(name, field);
    // input(name) is non-null here, because every row name is one of the four single-line fields.
    m.input(name)->set_bounds(field);
    y += row_h + 6;
  }
  // The hidden Cc and Bcc inputs get empty bounds. They are not added to `controls`, so they
  // cannot be hit either.
  if (!cc_shown_) {
    m.cc.set_bounds({});
    m.bcc.set_bounds({});
  }

  // Formatting toolbar (rich text only).
  if (format_ == ComposeFormat::Rich) {
    y += 2;
    const double tb_h = std::round(28 * s);
    double x = left;
    // Each button is at least tb_h wide (square). A button that would pass the right edge starts a
    // new row 4 pixels lower.
    for (const ToolbarButton& b : kToolbar) {
      const double w = std::max(tb_h, std::ceil(text.measure(b.glyph, 13, 2).width + 14 * s));
      if (x + w > right) {
        x = left;
        y += tb_h + 4;
      }
      m.add(std::string(b.name), {x, y, x + w, y + tb_h});
      x += w + 4;
    }
    y += tb_h + 8;
  }
  const double body_top = y;

  // Bottom up: the buttons, the link prompt above them, the attachment chips above that.
  const double button_h = std::round(34 * s);
  const auto button_width = [&](std::string_view label) {
    return std::max(std::round(72 * s), std::ceil(text.measure(label, 13, 2).width + 28 * s));
  };
  const double send_w = button_width(t("mail-compose-send"));
  const double save_w = button_width(t("mail-compose-save-draft"));
  const double discard_w = button_width(t("mail-compose-discard"));
  const double attach_w = button_width(t("mail-compose-attach"));
  double bottom = panel_.bottom - 14;
  // Right-aligned from Send; a button that no longer fits starts a new row above, and Attach goes
  // on the left of the top row when there is room, else on a row of its own.
  double row_top = bottom - button_h;
  double x = right;
  const std::array<std::pair<const char*, double>, 3> actions = {{{"send", send_w}, {"save", save_w}, {"discard", discard_w}}};
  // Send is placed at the right edge, then Save and Discard to its left. The `x < right` test
  // keeps the first button of a row from wrapping. Example with left 0 and right 300, widths 90,
  // 120, 100: Send spans [210, 300], Save spans [82, 202], Discard would start at -26 so it moves
  // up a row to [200, 300].
  for (auto [name, w] : actions) {
    if (x < right && x - w < left) {
      x = right;
      row_top -= button_h + 8;
    }
    // Clamping to `left` keeps a button wider than the row inside the panel.
    m.add(name, {std::max(left, x - w), row_top, x, row_top + button_h});
    x -= w + 8;
  }
  // Attach goes at the left of the topmost button row if it ends before that row's leftmost
  // button; otherwise it gets a row of its own above. In the example above, an 80-wide Attach fits
  // left of 192 and shares Discard's row.
  if (left + attach_w > x) row_top -= button_h + 8;
  m.add("attach", {left, row_top, std::min(right, left + attach_w), row_top + button_h});
  bottom = row_top - 10;

  if (prompt_) {
    const double add_w = button_width(t("mail-compose-prompt-add"));
    const double cancel_w = button_width(t("mail-compose-prompt-cancel"));
    const double top = bottom - row_h;
    m.prompt_label = {left, top, left + label_w - 8, bottom};
    m.add("prompt-cancel", {right - cancel_w, top, right, bottom});
    m.add("prompt-add", {right - cancel_w - 8 - add_w, top, right - cancel_w - 8, bottom});
    // The input spans from the label column to the Add button; the 16 pixels are the two 8-pixel
    // gaps beside Add.
    const Rect input{left + label_w, top, right - cancel_w - add_w - 16, bottom};
    m.add("prompt", input);
    prompt_->set_bounds(input);
    bottom = top - 10;
  }

  // This works in two passes. The first assigns each chip a line number and x range, storing the
  // line number in the Rect's top and bottom fields. The second turns the line numbers into y
  // positions, once the total number of lines is known.
  if (const std::vector<Chip> shown = chips(); !shown.empty()) {
    const double chip_h = std::round(26 * s);
    // Chips wrap onto as many lines as they need; each is cut to the panel's width.
    std::vector<Rect> chips;
    double cx = left;
    double line = 0;
    for (const Chip& chip : shown) {
      // A removable chip ends in its "×" button, a square of the chip's height.
      const double w = std::min(right - left, std::ceil(text.measure(chip.label, 12).width + 20 * s +
                                                        (chip.remove.empty() ? 0 : chip_h)));
      // `cx > left` means the first chip on a line never wraps, even when it takes the whole
      // width.
      if (cx > left && cx + w > right) {
        cx = left;
        ++line;
      }
      chips.push_back({cx, line, cx + w, line});
      cx += w + 6;
    }
    const double lines = line + 1;
    // The chip lines sit directly above the prompt or the buttons. Example: 2 lines of 26-pixel
    // chips place the first line at bottom - 52 - 6.
    const double top = bottom - lines * chip_h - (lines - 1) * 6;
    for (std::size_t i = 0; i < chips.size(); ++i) {
      const double ct = top + chips[i].top * (chip_h + 6);
      // The button first: controls are hit in the order they were added.
      if (!shown[i].remove.empty()) m.add(shown[i].remove, {chips[i].right - chip_h, ct, chips[i].right, ct + chip_h});
      m.add(shown[i].name, {chips[i].left, ct, chips[i].right, ct + chip_h});
    }
    bottom = top - 8;
  }

  // The body gets whatever height remains, but never less than 40 pixels, even if that makes it
  // overlap the rows below it.
  m.body_rect = {left, body_top, right, std::max(bottom, body_top + 40)};
  m.add("body", m.body_rect);
  // The plain input gets the body bounds in both formats, so it is already placed when the format
  // switches.
  m.body.set_bounds(m.body_rect);
  m.redraw = true;
}

// Chip and remove names carry the attachment's index, so removing one shifts the names of the
// chips after it. The arrangement is rebuilt after each removal for this reason. The invitation
// chip comes last, with an empty remove name, so it gets no "×" button.
std::vector<Composer::Chip> Composer::chips() const {
  std::vector<Chip> out;
  for (std::size_t i = 0; i < attachments_.size(); ++i) {
    const DraftAttachment& a = attachments_[i];
    const std::string size = ui::format::bytes(a.size);
    out.push_back({"chip:" + std::to_string(i), "\U0001F4CE " + a.filename + " \u00b7 " + size,
                   "Attachment " + a.filename + " (" + size + ")", "remove:" + std::to_string(i)});
  }
  // The invitation travels as the message's last part; it comes with the draft and cannot be removed.
  if (calendar_ics_) out.push_back({"invitation", "\U0001F4C5 Invitation", "Invitation (calendar event, sent as invitation.ics)", ""});
  return out;
}

// Returns an empty Rect for any name that is not in the current arrangement.
Rect Composer::control_rect(std::string_view name) const { return impl_->rect(name); }

// Only an open composer claims a modal region, and that region is the whole panel.
std::optional<Rect> Composer::modal_region() const {
  if (!open_) return std::nullopt;
  return panel_;
}

// ---- Rich body view ------------------------------------------------------------------------------

namespace {

// Brings every block's shape up to date and records the block tops: blocks between `view_top` and
// `view_bottom` (text coordinates) and around the caret are shaped, the others estimated.
void shape_blocks(Composer::Impl& m, const RichDocument& doc, ui::TextRenderer& text, const ui::Theme& theme,
                  double wrap, double scale, double view_top, double view_bottom) {
  // The caches are resized to the current block count. Entries are kept by index, and a cached
  // entry is reused only while its revision, width and scale still match.
  const auto& blocks = doc.blocks();
  m.shapes.resize(blocks.size());
  m.tops.resize(blocks.size());
  const std::size_t caret = doc.caret().block;
  double y = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const RichBlock& block = blocks[i];
    BlockShape& shape = m.shapes[i];
    // The wrap width less the block's indent, never below 1, so the estimate's division and the
    // shaping always get a positive width.
    const double width = std::max(wrap - block_indent(block), 1.0);
    const std::uint64_t revision = doc.block_revision(i);
    const ui::TextStyle style = block_style(theme.type, block);
    if (shape.revision != revision || shape.wrap != width || shape.scale != scale) {
      shape.revision = revision;
      shape.wrap = width;
      shape.scale = scale;
      shape.shaped = false;
      shape.layout = {};
      // About half the font size per character, on lines of the wrapping width.
      const double per_line = std::max(1.0, std::floor(width / (style.size * 0.5)));
      const double lines = std::max(1.0, std::ceil(static_cast<double>(block.chars.size()) / per_line));
      shape.height = lines * text.line_height(style.size, style.weight);
    }
    // The caret's block and its neighbours are always shaped, so caret geometry and Up/Down moves
    // have real layouts. Writing the test as i + 1 >= caret avoids unsigned underflow when the
    // caret is in block 0.
    const bool near_caret = i + 1 >= caret && i <= caret + 1;
    // Overlap test in text coordinates: the block is shaped if any part of it lies between
    // view_top and view_bottom.
    if (!shape.shaped && (near_caret || (y + shape.height >= view_top && y <= view_bottom))) {
      shape.layout = ui::RichTextLayout::shape_styled(text, spans_of(block), style, theme.colors.text, width,
                                                      theme.colors.accent);
      shape.height = shape.layout.height();
      shape.shaped = true;
    }
    m.tops[i] = y;
    // Kind 1 blocks are followed by a 10-pixel gap, all others by 6.
    y += shape.height + (block.kind == 1 ? 10 : 6);
  }
  m.content_height = y;
}

// Scrolling moves the text origin upward, so text coordinates plus this origin give window
// coordinates.
ui::Point text_origin(const Composer::Impl& m) {
  return {m.body_rect.left + kBodyInsetX, m.body_rect.top + kBodyInsetY - m.scroll};
}

// The document position under a window point.
RichPosition rich_hit(const Composer::Impl& m, const RichDocument& doc, ui::Point p) {
  // If the shapes do not match the document (no shaping yet, or the block count has changed), the
  // current caret is returned unchanged.
  if (m.shapes.size() != doc.blocks().size() || m.shapes.empty()) return doc.caret();
  const ui::Point o = text_origin(m);
  std::size_t b = 0;
  while (b + 1 < m.tops.size() && o.y + m.tops[b + 1] <= p.y) ++b;
  const RichBlock& block = doc.blocks()[b];
  const ui::Point local{p.x - o.x - block_indent(block), p.y - o.y - m.tops[b]};
  // The layout hit returns a byte offset in UTF-8, which is converted to the scalar index that
  // RichPosition counts in.
  const std::size_t byte = m.shapes[b].layout.hit(local);
  return {b, ui::scalar_index_of_byte(m.shapes[b].layout.text(), byte)};
}

// The caret rectangle in window coordinates, from the last shaping.
Rect rich_caret(const Composer::Impl& m, const RichDocument& doc) {
  // Returns an empty Rect when the caret's block has no shape entry yet, that is, before the first
  // shape_blocks call.
  const RichPosition c = doc.caret();
  if (c.block >= m.shapes.size()) return {};
  const ui::RichTextLayout& layout = m.shapes[c.block].layout;
  const ui::Point o = text_origin(m);
  const double indent = block_indent(doc.blocks()[c.block]);
  const ui::CaretGeometry g = layout.caret_geometry(ui::byte_offset_of_scalar(layout.text(), c.index));
  // The caret is 1.5 pixels wide and is moved from block-local to window coordinates.
  return g.rect(1.5).translated(o.x + indent, o.y + m.tops[c.block]);
}

// Up and Down: the nearest position one line above or below the caret.
void rich_vertical(Composer::Impl& m, RichDocument& doc, int direction, bool extend) {
  const Rect caret = rich_caret(m, doc);
  // This is the empty result of rich_caret at x = 0. With no caret geometry available, the key is
  // ignored.
  if (caret.empty() && caret.left == 0) return;
  // Probes 2 pixels beyond the caret's top or bottom edge, which lands in the line above or below.
  const double y = direction < 0 ? caret.top - 2 : caret.bottom + 2;
  const ui::Point o = text_origin(m);
  // Above the first line it moves to the start of the document, and below the content it moves to
  // the end. These are the same calls that Home and End make with Control held.
  if (y < o.y) {
    doc.move_home(extend, true);
    return;
  }
  if (y >= o.y + m.content_height) {
    doc.move_end(extend, true);
    return;
  }
  // Keeps the caret's x, so repeated Up or Down presses stay near the same column.
  doc.set_caret(rich_hit(m, doc, {caret.left, y}), extend);
}

}  // namespace

// ---- Input ---------------------------------------------------------------------------------------

ComposerOutcome Composer::press_control(const std::string& name, ui::EventContext& ctx) {
  // The common dispatch for named controls, reached from pointer presses, the prompt keys and
  // perform_control. Send, Save, Discard and Attach only report an outcome; the caller acts on
  // them.
  Impl& m = *impl_;
  m.redraw = true;
  if (name == "send") return ComposerOutcome::Send;
  if (name == "save") return ComposerOutcome::SaveDraft;
  if (name == "discard") return ComposerOutcome::Discard;
  if (name == "attach") return ComposerOutcome::Attach;
  if (name == "cc-bcc") {
    cc_shown_ = !cc_shown_;
    // Hiding the rows while Cc or Bcc has focus moves the focus to To, so focus never stays on a
    // hidden field.
    if (!cc_shown_ && (focused() == "cc" || focused() == "bcc")) focus("to");
    m.arranged_for.clear();
    // place calls arrange, and the cleared key makes it rebuild with the changed set of rows.
    place(window_, text_scale_);
    return ComposerOutcome::Redraw;
  }
  if (name == "format") {
    set_format(format_ == ComposeFormat::Rich ? ComposeFormat::Text : ComposeFormat::Rich);
    place(window_, text_scale_);
    return ComposerOutcome::Redraw;
  }
  if (name == "prompt-add") {
    // The prompt text is read before reset destroys the prompt.
    const std::string address = prompt_ ? prompt_->text() : std::string();
    prompt_.reset();
    m.arranged_for.clear();
    place(window_, text_scale_);
    // A blank address closes the prompt and does nothing else.
    if (address.find_first_not_of(" \t\r\n") == std::string::npos) return ComposerOutcome::Redraw;
    focus("body");
    // Focus returns to the body first; the link is applied to the rich document only in Rich
    // format.
    if (format_ == ComposeFormat::Rich) rich_.apply_link(address);
    return ComposerOutcome::Redraw;
  }
  if (name == "prompt-cancel") {
    prompt_.reset();
    m.arranged_for.clear();
    place(window_, text_scale_);
    focus("body");
    return ComposerOutcome::Redraw;
  }
  if (name.rfind("remove:", 0) == 0) {
    const std::string index = name.substr(7);
    // Accepts only 1 to 3 digits, so std::stoul cannot throw here. Anything else maps to
    // attachments_.size() and is refused below. For example, "remove:12" with 5 attachments gives
    // 12 ≥ 5 and returns None, while "remove:x" is refused by the digit check.
    const std::size_t i = index.empty() || index.size() > 3 || index.find_first_not_of("0123456789") != std::string::npos
                              ? attachments_.size()
                              : std::stoul(index);
    if (i >= attachments_.size()) return ComposerOutcome::None;
    attachments_.erase(attachments_.begin() + static_cast<std::ptrdiff_t>(i));
    m.arranged_for.clear();
    place(window_, text_scale_);
    return ComposerOutcome::Redraw;
  }
  if (name == "link") {
    prompt_ = ui::TextInput::local(ui::InputKind::Url, "https://");
    prompt_->with_label(t("mail-compose-prompt-link")).with_control_id("mail.compose:prompt");
    m.arranged_for.clear();
    place(window_, text_scale_);
    focus("prompt");
    (void)ctx;
    return ComposerOutcome::Redraw;
  }
  // The names left from here on are formatting buttons, which act only on the rich document.
  if (format_ != ComposeFormat::Rich) return ComposerOutcome::None;
  if (name == "bold") rich_.toggle_mark(RichMark::Bold);
  else if (name == "italic") rich_.toggle_mark(RichMark::Italic);
  else if (name == "underline") rich_.toggle_mark(RichMark::Underline);
  else if (name == "heading-1") rich_.set_block_kind(BlockKind::Heading, 1);
  else if (name == "heading-2") rich_.set_block_kind(BlockKind::Heading, 2);
  else if (name == "bullet") rich_.set_block_kind(BlockKind::Bulleted, 0);
  else if (name == "numbered") rich_.set_block_kind(BlockKind::Numbered, 0);
  else if (name == "quote") rich_.set_block_kind(BlockKind::Quote, 0);
  else return ComposerOutcome::None;
  return ComposerOutcome::Redraw;
}

// Handles actions from assistive technology. Each control accepts only the action kinds that suit
// it before any state changes, and button actions go through press_control exactly as a click
// does.
ComposerOutcome Composer::perform_control(std::string_view name, const ui::SemanticAction& action,
                                          ui::EventContext& ctx) {
  if (!open_) return ComposerOutcome::None;
  using K = ui::SemanticActionKind;
  const bool is_field = is_name(name, {"to", "cc", "bcc", "subject", "body"});
  if (is_field) {
    // While hidden, Cc and Bcc refuse every action.
    if ((name == "cc" || name == "bcc") && !cc_shown_) return ComposerOutcome::None;
    if (action.kind == K::Activate || action.kind == K::Focus) {
      focus(name);
      return ComposerOutcome::Redraw;
    }
    if (action.kind == K::SetValue) {
      if (name == "body" && format_ == ComposeFormat::Rich) {
        // SetValue on the rich body replaces the whole document with the given plain text.
        rich_.load_plain_text(action.text);
      } else {
        field(name).set_text(action.text);
      }
      impl_->redraw = true;
      return ComposerOutcome::Redraw;
    }
    return ComposerOutcome::None;
  }
  if (name == "prompt" && prompt_) {
    if (action.kind == K::SetValue) {
      prompt_->set_text(action.text);
      return ComposerOutcome::Redraw;
    }
    if (action.kind == K::Focus || action.kind == K::Activate) {
      focus("prompt");
      return ComposerOutcome::Redraw;
    }
    return ComposerOutcome::None;
  }
  // The prompt's buttons do nothing while the prompt is closed.
  if ((name == "prompt-add" || name == "prompt-cancel") && !prompt_) return ComposerOutcome::None;
  if (name == "cc-bcc" || name == "format") {
    if (action.kind != K::Activate && action.kind != K::Toggle) return ComposerOutcome::None;
    return press_control(std::string(name), ctx);
  }
  if (action.kind != K::Activate) return ComposerOutcome::None;
  const bool toolbar = std::any_of(std::begin(kToolbar), std::end(kToolbar),
                                   [&](const ToolbarButton& b) { return b.name == name; });
  // Toolbar names are refused in Text format, where arrange does not lay the toolbar out.
  if (toolbar && format_ != ComposeFormat::Rich) return ComposerOutcome::None;
  // Only the listed buttons and "remove:" names get through. Chip names and "invitation" return
  // None.
  if (!toolbar && !is_name(name, {"send", "save", "discard", "attach", "prompt-add", "prompt-cancel"}) &&
      !name.starts_with("remove:"))
    return ComposerOutcome::None;
  return press_control(std::string(name), ctx);
}

namespace {

// Keys for the rich body while it has the focus; whether the key was used.
bool rich_key(Composer::Impl& m, RichDocument& doc, const ui::Event& e, ui::EventContext& ctx) {
  // `command` is Ctrl/Cmd held without Alt. Character keys are used only as shortcuts; plain
  // typing reaches the body as Text events.
  const ui::Modifiers mods = e.mods;
  const bool command = mods.command_or_control() && !mods.alt;
  switch (e.key) {
    case Key::Character: {
      if (!command) return false;
      std::string ch = e.text;
      // The character is lowercased, so for example Ctrl+Shift+B acts like Ctrl+B.
      for (char& c : ch) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ch == "b") doc.toggle_mark(RichMark::Bold);
      else if (ch == "i") doc.toggle_mark(RichMark::Italic);
      else if (ch == "u") doc.toggle_mark(RichMark::Underline);
      else if (ch == "a") doc.select_all();
      else if (ch == "c") {
        if (doc.has_selection()) ctx.set_clipboard_text(doc.selected_text());
      } else if (ch == "x") {
        if (doc.has_selection()) {
          ctx.set_clipboard_text(doc.selected_text());
          doc.delete_selection();
        }
      } else if (ch == "v") {
        doc.insert_text(ctx.clipboard_text());
      } else {
        return false;
      }
      return true;
    }
    case Key::Left: doc.move_left(mods.shift); return true;
    case Key::Right: doc.move_right(mods.shift); return true;
    case Key::Up: rich_vertical(m, doc, -1, mods.shift); return true;
    case Key::Down: rich_vertical(m, doc, 1, mods.shift); return true;
    case Key::Home: doc.move_home(mods.shift, mods.control); return true;
    case Key::End: doc.move_end(mods.shift, mods.control); return true;
    case Key::Backspace: doc.backspace(); return true;
    case Key::Delete:
      // Shift+Delete copies the selection before deleting it, which makes it a cut.
      if (mods.shift && doc.has_selection()) ctx.set_clipboard_text(doc.selected_text());
      doc.delete_forward();
      return true;
    case Key::Insert:
      // Shift+Insert pastes and Ctrl+Insert copies. Insert is reported as used even when neither
      // modifier applies.
      if (mods.shift) doc.insert_text(ctx.clipboard_text());
      else if (mods.control && doc.has_selection()) ctx.set_clipboard_text(doc.selected_text());
      return true;
    case Key::Enter:
      // Ctrl/Cmd+Enter is left unused so it is not turned into a paragraph break.
      if (mods.command_or_control()) return false;
      doc.enter();
      return true;
    default: return false;
  }
}

}  // namespace

// Events go through these stages in order: the link prompt captures everything; panel-wide keys
// (Escape, Send shortcut, Tab); primary presses hit-tested against the controls; rich-body drags;
// wheel over the body; then the focused field gets the rest. Nearly every path reports Redraw.
ComposerOutcome Composer::handle_event(const ui::Event& e, ui::EventContext& ctx) {
  if (!open_) return ComposerOutcome::None;
  Impl& m = *impl_;
  const std::string focus_name = focused();
  const bool rich = format_ == ComposeFormat::Rich;

  if (prompt_) {
    // The link prompt holds the keyboard while it is open: Escape closes it, Enter applies it,
    // every other key and text goes to its input. Its own buttons and input take the pointer;
    // a press elsewhere in the panel leaves the prompt as it is.
    if (e.kind == EventKind::KeyPress && e.key == Key::Escape)
      return e.repeat ? ComposerOutcome::Redraw : press_control("prompt-cancel", ctx);
    if (e.kind == EventKind::KeyPress && e.key == Key::Enter) return press_control("prompt-add", ctx);
    if (e.kind == EventKind::PointerPress) {
      for (const char* name : {"prompt-add", "prompt-cancel"})
        if (e.button == ui::PointerButton::Primary && m.rect(name).contains(e.position)) return press_control(name, ctx);
      // A press inside the panel but outside the prompt's input and buttons is absorbed and leaves
      // the prompt open.
      if (!m.rect("prompt").contains(e.position)) return ComposerOutcome::Redraw;
    }
    // Focus is forced back to the prompt before the event reaches its input.
    if (focus_name != "prompt") focus("prompt");
    prompt_->handle_event(e, ctx);
    m.redraw = true;
    return ComposerOutcome::Redraw;
  }

  if (e.kind == EventKind::KeyPress) {
    if (e.key == Key::Escape) {
      if (e.repeat) return ComposerOutcome::Redraw;
      return ComposerOutcome::Close;
    }
    // Ctrl/Cmd+Enter without Alt sends from any field.
    if (e.key == Key::Enter && e.mods.command_or_control() && !e.mods.alt) return ComposerOutcome::Send;
    if (e.key == Key::Tab && !e.mods.command_or_control()) {
      std::vector<std::string> order = {"to"};
      if (cc_shown_) order.insert(order.end(), {"cc", "bcc"});
      order.insert(order.end(), {"subject", "body"});
      auto it = std::find(order.begin(), order.end(), focus_name);
      std::size_t i = it == order.end() ? 0 : static_cast<std::size_t>(it - order.begin());
      // Example with order to, subject, body and focus on subject: Tab moves to body and Shift+Tab
      // to To. With an unknown focus, Tab goes to To and Shift+Tab goes to the last entry.
      i = e.mods.shift ? (i + order.size() - 1) % order.size() : (it == order.end() ? 0 : (i + 1) % order.size());
      focus(order[i]);
      return ComposerOutcome::Redraw;
    }
  }

  if (e.kind == EventKind::PointerPress && e.button == ui::PointerButton::Primary) {
    // A press outside the panel is absorbed, which keeps the composer modal.
    if (!panel_.contains(e.position)) return ComposerOutcome::Redraw;
    // The first matching rectangle wins, which is why a chip's remove button is added before the
    // chip itself.
    for (const auto& [name, r] : m.controls) {
      if (!r.contains(e.position)) continue;
      if (ui::TextInput* f = m.input(name)) {
        focus(name);
        f->handle_event(e, ctx);
        return ComposerOutcome::Redraw;
      }
      if (name == "body") {
        if (focus_name != "body") focus("body");
        if (rich) {
          rich_.set_caret(rich_hit(m, rich_, e.position), e.mods.shift);
          m.dragging = true;
        } else {
          m.body.handle_event(e, ctx);
        }
        m.redraw = true;
        return ComposerOutcome::Redraw;
      }
      // Chips and the invitation are labels only; pressing them does nothing.
      if (name.rfind("chip:", 0) == 0 || name == "invitation") return ComposerOutcome::Redraw;
      return press_control(name, ctx);
    }
    return ComposerOutcome::Redraw;
  }
  if (e.kind == EventKind::PointerMove && m.dragging && rich) {
    rich_.set_caret(rich_hit(m, rich_, e.position), true);
    m.reveal_caret = true;
    m.redraw = true;
    return ComposerOutcome::Redraw;
  }
  // A release ends the drag and then continues below, so the focused field also sees it.
  if (e.kind == EventKind::PointerRelease) m.dragging = false;
  if (e.kind == EventKind::Wheel && m.body_rect.contains(e.position)) {
    if (rich) {
      // Example: content 800 high, insets 10 and 10, body 300 high gives a maximum scroll of 520.
      // A wheel step with pixels.y of 30 from scroll 100 gives 70.
      const double max_scroll = std::max(0.0, m.content_height + 2 * kBodyInsetY - m.body_rect.height());
      m.scroll = std::clamp(m.scroll - e.pixels.y, 0.0, max_scroll);
      m.redraw = true;
    } else {
      m.body.handle_event(e, ctx);
    }
    return ComposerOutcome::Redraw;
  }

  // Everything else goes to the focused field.
  if (ui::TextInput* f = m.input(focus_name)) {
    f->handle_event(e, ctx);
  } else if (focus_name == "body" && !rich) {
    m.body.handle_event(e, ctx);
  } else if (focus_name == "body" && rich) {
    bool used = false;
    if (e.kind == EventKind::KeyPress) used = rich_key(m, rich_, e, ctx);
    // Text arriving with modifiers is ignored, because shortcuts arrive as Character key presses.
    if (e.kind == EventKind::Text && e.mods.plain()) {
      rich_.insert_text(e.text);
      m.preedit.clear();
      used = true;
    }
    if (e.kind == EventKind::Composition) {
      // The first non-empty composition replaces the selection. Later updates only change the
      // preedit string, and the committed Text event clears it.
      if (!e.text.empty() && m.preedit.empty()) rich_.delete_selection();
      m.preedit = e.text;
      used = true;
    }
    if (used) {
      m.reveal_caret = true;
      m.redraw = true;
    }
  } else if (e.kind == EventKind::PointerMove || e.kind == EventKind::PointerRelease) {
    return ComposerOutcome::Redraw;
  }
  // Pointer drags inside a field keep selecting there.
  if (e.kind == EventKind::PointerMove || e.kind == EventKind::PointerRelease) {
    // A drag that began in a focused single-line field keeps extending its selection after the
    // pointer leaves the field.
    for (ui::TextInput* f : {&m.to, &m.cc, &m.bcc, &m.subject}) {
      if (f->focused() && focus_name != "body") f->handle_event(e, ctx);
    }
  }
  m.redraw = true;
  return ComposerOutcome::Redraw;
}

// Syncs each input with the host, then carries out at most one queued text-input start or stop,
// and clears the request.
void Composer::sync(ui::SyncContext& ctx) {
  Impl& m = *impl_;
  for (ui::TextInput* f : {&m.to, &m.cc, &m.bcc, &m.subject, &m.body}) f->sync(ctx);
  if (prompt_) prompt_->sync(ctx);
  if (m.host_input_pending && *m.host_input_pending && format_ == ComposeFormat::Rich && rich_.focused()) {
    // The host is given the caret rectangle from the last shaping together with the rich document.
    ctx.host().start_text_input(rich_caret(m, rich_), &rich_);
  } else if (m.host_input_pending && !*m.host_input_pending) {
    ctx.host().stop_text_input();  // nothing of the composer has the focus any more (it closed)
  }
  m.host_input_pending.reset();
}

// A closed composer never asks for a redraw. An open one does if its own flag is set, the rich
// document is dirty, or any input or the prompt needs one.
bool Composer::needs_redraw() const {
  if (!open_) return false;
  const Impl& m = *impl_;
  if (m.redraw || rich_.dirty()) return true;
  for (const ui::TextInput* f : {&m.to, &m.cc, &m.bcc, &m.subject, &m.body})
    if (f->needs_redraw()) return true;
  return prompt_ && prompt_->needs_redraw();
}

void Composer::clear_redraw() {
  Impl& m = *impl_;
  // Only the flags are cleared here; the rich document's dirty flag is cleared at the end of draw.
  m.redraw = false;
  for (ui::TextInput* f : {&m.to, &m.cc, &m.bcc, &m.subject, &m.body}) f->clear_redraw();
  if (prompt_) prompt_->clear_redraw();
}

// ---- Drawing -------------------------------------------------------------------------------------

void Composer::draw(ui::Painter& p, const ui::DrawContext& ctx) {
  if (!open_) return;
  Impl& m = *impl_;
  // A scale change reported by the draw context places the panel again. placed_ ends up false
  // here, so place recomputes the panel size.
  if (!placed_ || ctx.text_scale != text_scale_) {
    placed_ = placed_ && ctx.text_scale == text_scale_;
    text_scale_ = ctx.text_scale > 0 ? ctx.text_scale : 1;
    m.arranged_for.clear();
    place(window_, text_scale_);
  }
  // arrange runs again with the painter's own renderer and returns at once when nothing in its key
  // has changed.
  arrange(p.text());
  const ui::Theme& theme = ctx.theme;
  const ui::Colors& c = theme.colors;
  ui::TextRenderer& text = p.text();

  // The panel is opaque: nothing under its inside is painted (a keystroke redraws the window).
  p.fill_rect_around(window_, panel_.inset(12), c.scrim);
  p.card_shadow(panel_, 12, 24, c.shadow, 0, 8);
  p.card(panel_, 12, c.surface_overlay, c.panel_border);

  text.draw_in(p, kTitle, m.title, ui::TextStyle{theme.type.title, 3}, c.text);
  const auto pill = [&](std::string_view name, std::string_view label, bool on) {
    const Rect r = m.rect(name);
    p.fill_rounded_rect(r, r.height() / 2, on ? c.accent.faded(0.25) : c.surface_raised);
    p.stroke_rounded_rect(r, r.height() / 2, on ? c.accent : c.border);
    text.draw_in(p, label, r, ui::TextStyle{12, 2}, on ? c.text : c.text_secondary, ui::Align::Center);
  };
  pill("cc-bcc", t("mail-compose-cc-bcc"), cc_shown_);
  pill("format", format_ == ComposeFormat::Rich ? "\u25cf HTML" : "\u25cb Text", format_ == ComposeFormat::Rich);

  for (const auto& [key, box] : m.labels) text.draw_in(p, t(key), box, ui::TextStyle{theme.type.label, 2}, c.text_secondary);
  m.to.draw(p, ctx);
  if (cc_shown_) {
    m.cc.draw(p, ctx);
    m.bcc.draw(p, ctx);
  }
  m.subject.draw(p, ctx);

  if (format_ == ComposeFormat::Rich) {
    // A toolbar button shows as on when its mark or block kind applies at the caret.
    const RichPosition caret = rich_.caret();
    // std::min keeps the block index inside the document if the caret's block is past the end.
    const RichBlock& block = rich_.blocks()[std::min(caret.block, rich_.blocks().size() - 1)];
    // A mark shows as on if the typing marks have it, or if the character just before the caret
    // has it.
    const StyledChar* before = caret.index > 0 && caret.index <= block.chars.size() ? &block.chars[caret.index - 1] : nullptr;
    const TypingMarks& typing = rich_.typing_marks();
    for (const ToolbarButton& b : kToolbar) {
      const Rect r = m.rect(b.name);
      bool on = false;
      if (b.name == "bold") on = typing.bold || (before && before->bold);
      if (b.name == "italic") on = typing.italic || (before && before->italic);
      if (b.name == "underline") on = typing.underline || (before && before->underline);
      if (b.name == "heading-1") on = block.kind == 1 && block.level == 1;
      if (b.name == "heading-2") on = block.kind == 1 && block.level == 2;
      if (b.name == "bullet") on = block.kind == 2;
      if (b.name == "numbered") on = block.kind == 3;
      if (b.name == "quote") on = block.kind == 4;
      p.fill_rounded_rect(r, 6, on ? c.accent.faded(0.3) : c.surface_raised);
      if (on) p.stroke_rounded_rect(r, 6, c.accent);
      ui::TextStyle style{13, b.name == "bold" ? 3 : 2};
      style.italic = b.name == "italic";
      const ui::TextMetrics drawn = text.draw_in(p, b.glyph, r, style, c.text, ui::Align::Center);
      if (b.name == "underline") {
        const double cx = r.center().x;
        // A 1-pixel bar under the "U" glyph, as wide as the drawn glyph.
        p.fill_rect({cx - drawn.width / 2, r.bottom - 8, cx + drawn.width / 2, r.bottom - 7}, c.text);
      }
    }
  }

  // Body.
  const bool body_focus = focused() == "body";
  if (format_ == ComposeFormat::Text) {
    m.body.draw(p, ctx);
  } else {
    const Rect area = m.body_rect;
    p.fill_rounded_rect(area, theme.spacing.radius_sm, c.surface_raised);
    p.stroke_rounded_rect(area, theme.spacing.radius_sm, body_focus ? c.focus : c.border, body_focus ? 1.5 : 1.0);
    // The wrap width is the body width less twice kBodyInsetX, but at least 40.
    const double wrap = std::max(area.width() - 24, 40.0);
    // The first pass refreshes the shapes for the current scroll, so the caret geometry used just
    // below is current.
    shape_blocks(m, rich_, text, theme, wrap, text_scale_, m.scroll, m.scroll + area.height());
    if (m.reveal_caret) {
      const Rect caret = rich_caret(m, rich_);
      const double visible_top = area.top + kBodyInsetY;
      const double visible_bottom = area.bottom - kBodyInsetY;
      // Example: a caret top at 40 with the visible area starting at 60 reduces scroll by 20,
      // bringing the caret to the top edge.
      if (caret.top < visible_top) m.scroll -= visible_top - caret.top;
      if (caret.bottom > visible_bottom) m.scroll += caret.bottom - visible_bottom;
      m.reveal_caret = false;
    }
    const double max_scroll = std::max(0.0, m.content_height + 2 * kBodyInsetY - area.height());
    m.scroll = std::clamp(m.scroll, 0.0, max_scroll);
    // What the scroll brought into view is shaped now (estimated heights above it may shift it).
    shape_blocks(m, rich_, text, theme, wrap, text_scale_, m.scroll, m.scroll + area.height());
    p.push_clip(area.inset(1), theme.spacing.radius_sm);
    const ui::Point o = text_origin(m);
    // The placeholder shows only when the document is empty, the body is not focused and no
    // composition is in progress.
    if (rich_.empty() && !body_focus && m.preedit.empty()) {
      text.draw(p, kBodyPlaceholder, o, ui::typography_role(theme.type, 2), c.text_secondary);
    }
    const auto sel = rich_.selection();
    std::size_t number = 0;
    for (std::size_t i = 0; i < rich_.blocks().size(); ++i) {
      const RichBlock& block = rich_.blocks()[i];
      // Consecutive kind 3 blocks are numbered 1, 2, 3, and any other block resets the count.
      // Kinds 3, 3, 0, 3 give 1, 2, none, 1.
      number = block.kind == 3 ? number + 1 : 0;
      const double top = o.y + m.tops[i];
      const ui::RichTextLayout& layout = m.shapes[i].layout;
      // Blocks are in top order, so the first block below the area ends the loop. Blocks above the
      // area, or not yet shaped, are skipped.
      if (top > area.bottom) break;
      if (top + m.shapes[i].height < area.top || !m.shapes[i].shaped) continue;
      const double x = o.x + block_indent(block);
      if (sel && sel->first.block <= i && i <= sel->second.block) {
        const std::string& bt = layout.text();
        const std::size_t from = i == sel->first.block ? ui::byte_offset_of_scalar(bt, sel->first.index) : 0;
        const std::size_t to = i == sel->second.block ? ui::byte_offset_of_scalar(bt, sel->second.index) : bt.size();
        for (const Rect& r : layout.selection_rects(from, to))
          p.fill_rect(r.translated(x, top), body_focus ? c.selection : c.selection.faded(0.6));
        // Blocks that continue the selection into the next block get a 6-pixel mark after their
        // text, showing the block break as selected.
        if (i != sel->second.block) {
          const ui::CaretGeometry end = layout.caret_geometry(bt.size());
          p.fill_rect({x + end.x, top + end.top, x + end.x + 6, top + end.top + end.height}, c.selection);
        }
      }
      const ui::TextStyle style = block_style(theme.type, block);
      if (block.kind == 2) text.draw(p, "\u2022", {o.x + 4, top}, style, c.text_secondary);
      if (block.kind == 3) text.draw(p, std::to_string(number) + ".", {o.x, top}, style, c.text_secondary);
      if (block.kind == 4) p.fill_rect({o.x, top, o.x + 3, top + layout.height()}, c.accent.faded(0.6));
      layout.draw(p, {x, top});
    }
    if (body_focus) {
      Rect caret = rich_caret(m, rich_);
      if (!m.preedit.empty()) {
        // The composition text is drawn at the caret with a thin underline, and the caret moves
        // past its width.
        const ui::TextMetrics pre = text.draw(p, m.preedit, {caret.left, caret.top}, ui::typography_role(theme.type, 2), c.text);
        p.fill_rect({caret.left, caret.bottom - 1.5, caret.left + pre.width, caret.bottom - 0.5}, c.text);
        caret = caret.translated(pre.width, 0);
      }
      p.fill_rect(caret, c.accent);
    }
    p.pop_clip();
  }

  // Attachment chips, and the invitation's.
  for (const Chip& chip : chips()) {
    Rect r = m.rect(chip.name);
    p.fill_rounded_rect(r, r.height() / 2, c.surface_raised);
    p.stroke_rounded_rect(r, r.height() / 2, c.border);
    if (!chip.remove.empty()) {
      const Rect x = m.rect(chip.remove);
      text.draw_in(p, "\u00d7", x, ui::TextStyle{14, 0}, c.text_secondary, ui::Align::Center);
      // The label area stops at the "×" button, overlapping it by 6 pixels, so the centred label
      // clears the button.
      r.right = x.left + 6;
    }
    const std::string& label = chip.label;
    text.draw_in(p, label, r.inset(10, 0), ui::TextStyle{12, 0}, c.text, ui::Align::Center);
  }

  // Link prompt.
  const auto button = [&](std::string_view name, std::string_view label, bool primary) {
    const Rect r = m.rect(name);
    if (r.empty()) return;
    p.fill_rounded_rect(r, 8, primary ? c.accent_fill : c.surface_raised);
    if (!primary) p.stroke_rounded_rect(r, 8, c.border);
    text.draw_in(p, label, r, ui::TextStyle{13, 2}, primary ? c.on_accent : c.text, ui::Align::Center);
  };
  if (prompt_) {
    text.draw_in(p, t("mail-compose-prompt-link"), m.prompt_label, ui::TextStyle{theme.type.label, 2}, c.text_secondary);
    prompt_->draw(p, ctx);
    button("prompt-add", t("mail-compose-prompt-add"), true);
    button("prompt-cancel", t("mail-compose-prompt-cancel"), false);
  }

  button("attach", t("mail-compose-attach"), false);
  button("discard", t("mail-compose-discard"), false);
  button("save", t("mail-compose-save-draft"), false);
  button("send", t("mail-compose-send"), true);
  // Drawing clears the panel's own flag and the rich dirty flag. The inputs' flags are cleared by
  // clear_redraw.
  m.redraw = false;
  rich_.clear_dirty();
}

// ---- Accessibility -------------------------------------------------------------------------------

ui::AccessNode Composer::accessibility() const {
  // Children follow the visual order: fields, toolbar, body, chips, prompt, buttons, then the two
  // toggles. Each actionable node's id is kControlPrefix plus a control name that perform_control
  // accepts.
  const Impl& m = *impl_;
  using ui::AccessNode;
  using ui::Role;
  const auto id = [](std::string_view name) { return std::string(kControlPrefix) + std::string(name); };
  std::vector<AccessNode> children;
  children.push_back(m.to.accessibility());
  if (cc_shown_) {
    children.push_back(m.cc.accessibility());
    children.push_back(m.bcc.accessibility());
  }
  children.push_back(m.subject.accessibility());
  if (format_ == ComposeFormat::Rich) {
    AccessNode toolbar(Role::Toolbar, "Formatting");
    for (const ToolbarButton& b : kToolbar)
      toolbar.children.emplace_back(Role::Button, std::string(b.label), m.rect(b.name), id(b.name));
    children.push_back(std::move(toolbar));
    AccessNode body(Role::TextInput, "Message body", m.body_rect, id("body"));
    // The rich body is exposed as a text input whose value is its plain text.
    body.value = rich_.to_plain_text();
    body.focused = rich_.focused();
    children.push_back(std::move(body));
  } else {
    children.push_back(m.body.accessibility());
  }
  for (const Chip& chip : chips()) {
    // Chip labels get no id, so they are not actionable. Each remove button gets the "remove:i" id
    // that perform_control accepts.
    children.emplace_back(Role::Label, chip.spoken, m.rect(chip.name));
    if (!chip.remove.empty())
      children.emplace_back(Role::Button, "Remove " + chip.spoken, m.rect(chip.remove), id(chip.remove));
  }
  if (prompt_) {
    AccessNode prompt(Role::Group, t("mail-compose-prompt-link"), m.rect("prompt"));
    prompt.children.push_back(prompt_->accessibility());
    prompt.children.emplace_back(Role::Button, t("mail-compose-prompt-add"), m.rect("prompt-add"), id("prompt-add"));
    prompt.children.emplace_back(Role::Button, t("mail-compose-prompt-cancel"), m.rect("prompt-cancel"),
                                 id("prompt-cancel"));
    children.push_back(std::move(prompt));
  }
  children.emplace_back(Role::Button, "Send", m.rect("send"), id("send"));
  children.emplace_back(Role::Button, "Save draft", m.rect("save"), id("save"));
  children.emplace_back(Role::Button, "Discard", m.rect("discard"), id("discard"));
  children.emplace_back(Role::Button, "Attach file", m.rect("attach"), id("attach"));
  // The checked state mirrors the visible pill state: Cc shown, and Rich format.
  children.push_back(AccessNode(Role::Toggle, "Show Cc and Bcc", m.rect("cc-bcc"), id("cc-bcc")).with_checked(cc_shown_));
  children.push_back(AccessNode(Role::Toggle, "Use HTML formatting", m.rect("format"), id("format"))
                         .with_checked(format_ == ComposeFormat::Rich));
  return AccessNode(Role::Dialog, std::string(kRegionLabel), panel_)
      .with_description(std::string(kRegionDescription))
      .with_children(std::move(children));
}

}  // namespace vemo::mail
