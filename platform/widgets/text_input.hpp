// TextInput: the toolkit's editable text field, single- or multi-line.
//
// Editing: caret and selection by keys (Left/Right by character, Ctrl by word, Home/End by line,
// Ctrl+Home/End by text, Up/Down and PageUp/PageDown by line in multi-line fields, Shift extends)
// and by pointer (press places the caret, drag selects, double press selects a word, triple press
// the line); clipboard (Ctrl+C/X/V, Ctrl+A; Shift+Delete/Shift+Insert/Ctrl+Insert); undo and
// redo (Ctrl+Z, Ctrl+Shift+Z or Ctrl+Y; typing coalesces into one step); IME
// composition shown in place until committed. Offsets are UTF-8 byte offsets on character
// boundaries.
//
// A password field shows one "•" per character, never exposes its text through the clipboard
// (copy and cut do nothing) or the accessibility tree, and moves by whole field on word movement.
// A single-line field turns pasted line breaks into spaces; typed control characters are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/widget.hpp"

namespace vemo::ui {

// The kinds of text a field holds; the numbers are stable (the application stores them).
enum class InputKind : uint8_t {
  Text = 0,
  Name = 1,
  Search = 2,
  Username = 3,
  Email = 4,
  Host = 5,
  Url = 6,
  Number = 7,
  Port = 8,
  Password = 9,
};

struct TextSelection {
  std::size_t anchor = 0;
  std::size_t caret = 0;
  std::size_t start() const { return anchor < caret ? anchor : caret; }
  std::size_t end() const { return anchor < caret ? caret : anchor; }
  bool empty() const { return anchor == caret; }
};

class TextInput : public Widget {
 public:
  // A single-line plain text field with no placeholder.
  static TextInput local();
  // A single-line field of `kind` holding `value` with a plain-text placeholder.
  static TextInput local(InputKind kind, std::string value, std::string placeholder = {});

  TextInput();
  TextInput(TextInput&& other) noexcept;
  TextInput& operator=(TextInput&& other) noexcept;
  ~TextInput() override;

  // Builders (also usable as setters).
  TextInput& with_kind(InputKind kind);
  TextInput& with_multiline(bool multiline);
  TextInput& with_placeholder(std::string text);
  // The placeholder is the "en-US" catalogue text of `key`, looked up when drawn.
  TextInput& with_placeholder_key(std::string key);
  TextInput& with_label(std::string accessible_label);
  TextInput& with_control_id(std::string control_id);
  // Whether the field draws its own rounded frame (default true); off when the owner draws one.
  TextInput& with_frame(bool frame);
  TextInput& with_text_size(double size);

  InputKind kind() const;
  bool multiline() const;
  bool is_password() const { return kind() == InputKind::Password; }
  const std::string& text() const;
  // Replaces the text (invalid UTF-8 repaired; line breaks become spaces in a single-line field);
  // the caret goes to the end, the selection and any composition are dropped.
  void set_text(std::string_view text);
  void clear() { set_text({}); }
  // The placeholder as it would be drawn now.
  std::string placeholder() const;
  const std::string& label() const;
  const std::string& control_id() const;

  const TextSelection& selection() const;
  std::size_t caret() const { return selection().caret; }
  // Both clamped to the text and snapped to character boundaries.
  void set_selection(std::size_t anchor, std::size_t caret);
  void select_all();
  std::string selected_text() const;
  // The pre-edit text of an IME composition in progress (empty when none).
  const std::string& composition() const;

  bool focused() const;
  // Focus without a host at hand: the host's text input is started or stopped at the next sync,
  // event or semantic action.
  void set_focused(bool focused);
  void focus(EventContext& ctx);
  void blur(EventContext& ctx);

  // The field's rectangle in window coordinates (set by apply_layout or by the owner).
  void set_bounds(Rect bounds);
  Rect bounds() const;
  // The caret rectangle in window coordinates as last drawn (IME placement).
  Rect caret_rect() const;

  // True once after every change of the text by the user (typing, paste, cut, deletion, set value).
  bool take_changed();
  // True once after Enter in a single-line field (the event is not consumed, so owners can act).
  bool take_submitted();

  // Widget operations.
  std::string_view type_name() const override { return "TextInput"; }
  void sync(SyncContext& ctx) override;
  NodeId build_layout(LayoutTree& tree, const LayoutContext& ctx, LayoutRegistry& registry) override;
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override;
  Size measure(Size known, Size available, TextRenderer& text) override;
  bool needs_redraw() const override;
  void clear_redraw() override;
  void draw(Painter& painter, const DrawContext& ctx) override;
  AccessNode accessibility() const override;
  void handle_event(const Event& event, EventContext& ctx) override;
  bool perform_semantic_action(std::string_view control_id, const SemanticAction& action,
                               EventContext& ctx) override;
  bool hit_test(Point p) const override;
  CursorShape cursor_at(Point p) const override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace vemo::ui
