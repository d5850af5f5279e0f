// "Move to…": a small dialog listing the folders the chosen messages can be moved to — the standard
// places, then the account's server folders nested by their depth. It keeps its own highlight and
// scroll, takes keys (arrows, Tab, Home/End, Page Up/Down, typing a name's first letters, Enter,
// Escape) and the pointer (press, motion, wheel), and publishes its accessibility node. The
// application decides which messages move and carries the move out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/mail_records.hpp"
#include "ui/access.hpp"
#include "ui/event.hpp"
#include "ui/geometry.hpp"
#include "ui/widget.hpp"

namespace vemo::ui {
class Painter;
}

namespace vemo::mail {

// One line of the chooser.
struct FolderChoice {
  FolderRole role = FolderRole::Inbox;
  std::string custom;  // the custom folder's id when role is Custom
  std::string label;
  std::size_t depth = 0;
  bool enabled = true;  // false: where the messages already are, or a folder that holds no mail

  bool operator==(const FolderChoice&) const = default;
};

struct FolderChooserOutcome {
  enum class Kind : std::uint8_t {
    None,   // taken; nothing to do (redraw says whether it looks different)
    Close,  // close without moving
    Choose  // close and move to choice `choice`
  };
  Kind kind = Kind::None;
  std::size_t choice = 0;
  bool redraw = false;

  bool operator==(const FolderChooserOutcome&) const = default;
};

struct FolderChooserGeometry {
  double scale = 1;
  ui::Rect panel;
  ui::Point title_origin;
  ui::Point subtitle_origin;
  ui::Rect list;                  // the scrolled area
  std::vector<ui::Rect> choices;  // every choice at the current scroll (some outside `list`)
};

class FolderChooser {
 public:
  static constexpr std::string_view kTitle = "Move to…";
  static constexpr std::string_view kHelp =
      "Use Up and Down Arrow or type a folder name to choose a folder, Enter to move, or Escape to close.";

  // The choices for messages that are all in `from` (nullopt: they are in different folders): Inbox,
  // Archive, Junk and Trash, then the server folders that do not stand for a role.
  static std::vector<FolderChoice> choices_for(const std::vector<ServerFolder>& folders,
                                               std::optional<std::pair<FolderRole, std::string>> from);

  FolderChooser(std::vector<MessageId> messages, std::vector<FolderChoice> choices);

  const std::vector<MessageId>& messages() const { return messages_; }
  const std::vector<FolderChoice>& choices() const { return choices_; }
  std::optional<std::size_t> highlighted() const { return highlighted_; }
  double scroll() const { return scroll_; }

  static double clamp_scale(double text_scale);
  FolderChooserGeometry geometry(ui::Rect window, double text_scale) const;
  std::optional<std::size_t> choice_at(ui::Point p, ui::Rect window, double text_scale) const;

  // Every event is taken while the chooser is open.
  FolderChooserOutcome handle_event(const ui::Event& event, ui::Rect window, double text_scale);

  // "{n} messages" (or the one message's subject) under the title.
  void draw(ui::Painter& painter, const ui::DrawContext& ctx, ui::Rect window, std::string_view subtitle) const;
  // "mail.move-to:{i}".
  static std::string control_id(std::size_t choice);
  ui::AccessNode accessibility(ui::Rect window, double text_scale) const;
  // Highlights a choice (from a semantic action); false when it cannot be chosen.
  bool highlight(std::size_t choice);

 private:
  // The next enabled choice from `from` going by `step` (±1), wrapping; nullopt when none is.
  std::optional<std::size_t> next_enabled(std::size_t from, int step) const;
  // Moves the highlight and scrolls it into view.
  FolderChooserOutcome move_to(std::size_t choice, ui::Rect window, double text_scale);
  void scroll_into_view(ui::Rect window, double text_scale);
  double max_scroll(ui::Rect window, double text_scale) const;
  FolderChooserOutcome type_ahead(std::string_view text, ui::Rect window, double text_scale);

  std::vector<MessageId> messages_;
  std::vector<FolderChoice> choices_;
  std::optional<std::size_t> highlighted_;
  double scroll_ = 0;
  std::string typed_;  // the letters typed since the highlight last moved otherwise
};

}  // namespace vemo::mail
