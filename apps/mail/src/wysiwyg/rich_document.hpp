// RichDocument: the composer's rich-text body as a model without drawing — blocks (paragraphs,
// headings, list items, quotes) of styled characters with bold/italic/underline marks and links,
// a caret and an optional selection, the editing rules, and the two serialisations (HTML for the
// message's HTML alternative, plain text for the text alternative), plus loading plain text back.
//
// Positions count Unicode scalar values within a block. Caret moves step over whole
// user-perceived characters (grapheme clusters), so a caret never splits an emoji sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::mail {

enum class RichMark : std::uint8_t { Bold, Italic, Underline };

enum class BlockKind : std::uint8_t { Paragraph = 0, Heading = 1, Bulleted = 2, Numbered = 3, Quote = 4 };

struct StyledChar {
  std::optional<std::uint64_t> link;  // index into the block's links
  char32_t ch = 0;
  std::uint8_t bold = 0;
  std::uint8_t italic = 0;
  std::uint8_t underline = 0;

  bool same_style(const StyledChar& other) const {
    return bold == other.bold && italic == other.italic && underline == other.underline && link == other.link;
  }
  bool operator==(const StyledChar&) const = default;
};

struct RichBlock {
  std::vector<StyledChar> chars;
  std::vector<std::string> links;
  std::uint8_t kind = 0;   // BlockKind
  std::uint8_t level = 0;  // headings: 1, 2, anything else means level 3

  BlockKind block_kind() const { return static_cast<BlockKind>(kind); }
  bool is_list() const { return kind == 2 || kind == 3; }
  // The block's characters as UTF-8 (marks and links dropped).
  std::string text() const;
  bool operator==(const RichBlock&) const = default;
};

struct RichPosition {
  std::size_t block = 0;
  std::size_t index = 0;  // characters (scalar values) from the block's start
  auto operator<=>(const RichPosition&) const = default;
};

struct TypingMarks {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool operator==(const TypingMarks&) const = default;
};

class RichDocument {
 public:
  // One empty paragraph, caret at its start.
  RichDocument();

  // ---- Content -------------------------------------------------------------------------------

  const std::vector<RichBlock>& blocks() const { return blocks_; }
  RichPosition caret() const { return caret_; }
  const std::optional<RichPosition>& anchor() const { return anchor_; }
  const TypingMarks& typing_marks() const { return typing_; }
  // Start and end of a non-empty selection, in document order.
  std::optional<std::pair<RichPosition, RichPosition>> selection() const;
  bool has_selection() const { return selection().has_value(); }
  // Whether every block is empty.
  bool empty() const;

  bool dirty() const { return dirty_; }
  void clear_dirty() { dirty_ = false; }
  bool focused() const { return focused_; }
  void set_focused(bool focused) { focused_ = focused; }
  // Changes with every change, to a value no document of the process had before; views cache their
  // layout per block revision (block_revision).
  std::uint64_t revision() const { return revision_; }
  // The revision at which block `i` last changed (any change of its characters, links or kind).
  std::uint64_t block_revision(std::size_t i) const { return i < block_revisions_.size() ? block_revisions_[i] : 0; }

  // ---- Serialisation -------------------------------------------------------------------------

  // Replaces the document: one block per line, "> " lines become quotes; caret at the end.
  void load_plain_text(std::string_view text);
  std::string to_html() const;
  // Replaces the document from HTML that to_html wrote (paragraphs, headings, lists, quotes, b, i,
  // u, links); false, with the document unchanged, for any other markup.
  bool load_html(std::string_view html);
  // With `link_targets`, a link's address follows its text as " <address>" (unless the text is
  // the address), so the plain-text alternative of a message keeps where its links go.
  std::string to_plain_text(bool link_targets = false) const;
  // The plain text of the selection (blocks joined with "\n", no list prefixes); empty without one.
  std::string selected_text() const;

  // ---- Editing -------------------------------------------------------------------------------

  void toggle_mark(RichMark mark);
  void set_block_kind(BlockKind kind, std::uint8_t level);
  void apply_link(std::string_view address);

  // Removes the selection's characters; whether anything was selected.
  bool delete_selection();
  // Types `text` (one or more characters) at the caret; line feeds split blocks like Enter.
  void insert_text(std::string_view text);
  void enter();
  void backspace();
  void delete_forward();
  // One character left or right; `extend` keeps or starts the selection.
  void move_left(bool extend);
  void move_right(bool extend);
  // Start/end of the caret's block, and of the whole document with `document`.
  void move_home(bool extend, bool document = false);
  void move_end(bool extend, bool document = false);
  // Places the caret (clamped); `extend` keeps or starts the selection.
  void set_caret(RichPosition position, bool extend);
  void select_all();

  // Structural check used by the tests: never empty, caret and anchor in range, link indices in
  // their block's link list.
  bool valid() const;

 private:
  void touched(std::size_t block);
  void touched_all();
  void move_caret(RichPosition to, bool extend);
  void insert_char(char32_t ch);
  RichPosition clamp(RichPosition p) const;
  RichPosition end_position() const;

  std::vector<RichBlock> blocks_;
  std::vector<std::uint64_t> block_revisions_;
  RichPosition caret_;
  std::optional<RichPosition> anchor_;
  TypingMarks typing_;
  bool dirty_ = false;
  bool focused_ = false;
  std::uint64_t revision_;
  static std::uint64_t next_revision();
};

// UTF-8 → scalar values (invalid sequences become U+FFFD) and back.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t ch);

}  // namespace vemo::mail
