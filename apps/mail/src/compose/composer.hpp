// Composer: the floating panel in which new messages, replies, forwards and drafts are written —
// its fields (To, Cc, Bcc, Subject), the plain or rich body with the format switch and formatting
// toolbar, the link prompt, attachment chips and the Send / Save draft / Discard / Attach buttons.
// It owns its state, input handling, drawing and accessibility tree; what Send, Save draft,
// Discard and Attach do is the application's, which receives them as outcomes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/stored_config.hpp"
#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"
#include "widgets/text_input.hpp"
#include "wysiwyg/rich_document.hpp"

namespace vemo::ui {
class Painter;
class TextRenderer;
}  // namespace vemo::ui

namespace vemo::mail {

enum class ComposeFormat : std::uint8_t { Text, Rich };

// What an event or control asked of the application.
enum class ComposerOutcome : std::uint8_t {
  None,    // not handled
  Redraw,  // handled inside the composer
  Send,
  SaveDraft,
  Discard,
  Attach,
  Close,   // Escape without a prompt
};

class Composer {
 public:
  static constexpr std::string_view kTitle = "New message";
  static constexpr std::string_view kBodyPlaceholder = "Write your message\u2026";
  static constexpr std::string_view kRegionLabel = "Compose email";
  static constexpr std::string_view kRegionDescription = "Email composer";
  static constexpr std::string_view kControlPrefix = "mail.compose:";

  explicit Composer(ComposeFormat format = ComposeFormat::Rich);
  ~Composer();
  Composer(Composer&&) noexcept;
  Composer& operator=(Composer&&) noexcept;

  // ---- Lifecycle -----------------------------------------------------------------------------

  bool is_open() const { return open_; }
  // Opens empty: fields cleared, Cc/Bcc hidden, attachments dropped, prompt closed, empty body.
  void open_new();
  // Opens with `draft`'s fields; Cc/Bcc are shown when either holds text. The rich body is
  // restored from the draft's HTML when it is this composer's own markup, else from its text.
  void open_with(const DraftData& draft);
  void close();

  // ---- Content -------------------------------------------------------------------------------

  DraftData content() const;
  // Whether anything was typed or attached (recipients, subject, body, attachments or an invitation).
  bool has_content() const;
  ComposeFormat format() const { return format_; }
  void set_format(ComposeFormat format);
  const std::vector<DraftAttachment>& attachments() const { return attachments_; }
  void set_attachments(std::vector<DraftAttachment> attachments);
  bool cc_bcc_shown() const { return cc_shown_; }
  bool prompt_open() const { return prompt_.has_value(); }
  const RichDocument& rich_body() const { return rich_; }
  RichDocument& rich_body() { return rich_; }
  ui::TextInput& field(std::string_view name);  // "to", "cc", "bcc", "subject", "body" (plain)
  // The focused control's name ("to", …, "body", "prompt"), or empty.
  std::string focused() const;
  void focus(std::string_view name);

  // ---- Geometry ------------------------------------------------------------------------------

  // Places the panel at the first call after opening (the rectangle is kept until the composer
  // closes) and arranges its contents for the text scale.
  void place(ui::Rect window, double text_scale);
  bool placed() const { return placed_; }
  ui::Rect panel() const { return panel_; }
  // The rectangle of a control by name ("send", "bold", "to", "body", "chip:0", "remove:0", …);
  // empty if none.
  ui::Rect control_rect(std::string_view name) const;
  std::optional<ui::Rect> modal_region() const;

  // ---- Input ---------------------------------------------------------------------------------

  ComposerOutcome handle_event(const ui::Event& event, ui::EventContext& ctx);
  // `name` is what follows "mail.compose:".
  ComposerOutcome perform_control(std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx);
  // Host text-input start/stop for the focused field.
  void sync(ui::SyncContext& ctx);
  bool needs_redraw() const;
  void clear_redraw();

  // ---- Drawing and accessibility -------------------------------------------------------------

  void draw(ui::Painter& painter, const ui::DrawContext& ctx);
  ui::AccessNode accessibility() const;

  struct Impl;

 private:
  // The chips above the buttons: each attachment ("chip:<index>", removed by its button
  // "remove:<index>"), then the invitation ("invitation", which cannot be removed), with the text
  // drawn and the text spoken.
  struct Chip {
    std::string name;
    std::string label;
    std::string spoken;
    std::string remove;  // the remove button's name; empty when the chip stays
  };
  std::vector<Chip> chips() const;
  ComposerOutcome press_control(const std::string& name, ui::EventContext& ctx);
  void arrange(ui::TextRenderer& text);

  bool open_ = false;
  bool placed_ = false;
  ui::Rect panel_;
  ui::Rect window_;
  double text_scale_ = 1;
  ComposeFormat format_ = ComposeFormat::Rich;
  bool cc_shown_ = false;
  std::optional<ui::TextInput> prompt_;
  std::vector<DraftAttachment> attachments_;
  // The threading of the message being answered, carried unchanged into content().
  std::optional<std::string> in_reply_to_;
  std::optional<std::string> references_;
  // A calendar invitation the draft carries (prepared by another program); kept unchanged.
  std::optional<std::string> calendar_ics_;
  RichDocument rich_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::mail
