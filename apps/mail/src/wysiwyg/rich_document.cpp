// The rich-text model's editing rules and serialisations.
#include "wysiwyg/rich_document.hpp"

#include <algorithm>
#include <atomic>

#include "qdoc/xml_escape.hpp"
#include "widgets/char_boundary.hpp"

namespace vemo::mail {

namespace xml = codecs::xml_escape;

// ---- UTF-8 -------------------------------------------------------------------------------------

std::u32string decode_utf8(std::string_view text) {
  // Decodes one scalar per loop pass; the reserve uses the byte count because the output never
  // holds more scalars than the input has bytes.
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // `extra` is the number of continuation bytes the lead byte announces, and `value` starts with
    // the lead byte's payload bits.
    int extra = 0;
    char32_t value = 0;
    if (c < 0x80) {
      value = c;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // Lead bytes 0xC2–0xDF start two-byte forms; 0xC0 and 0xC1 are left out because they could
      // only encode values below 0x80, so no overlong check is needed for this length.
      extra = 1;
      value = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      value = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      value = c & 0x07;
    } else {
      // A lone continuation byte (0x80–0xBF), 0xC0, 0xC1 or 0xF5–0xFF becomes one U+FFFD, and
      // decoding resumes at the very next byte.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // The whole sequence must fit: with extra = 2 at i = 5 the text needs at least 8 bytes.
    bool ok = i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte adds 6 bits: for E2 82 AC the value goes 0x2, then (0x2 << 6) |
      // 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
      if ((cc & 0xc0) != 0x80) ok = false;
      else value = (value << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalar values.
    if (ok && ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10ffff)) ||
               (value >= 0xd800 && value <= 0xdfff))) {
      ok = false;
    }
    if (!ok) {
      // A bad sequence consumes only its lead byte, so its remaining bytes are examined again on
      // their own: a cut-off E2 82 yields two U+FFFD.
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(value);
    i += 1 + static_cast<std::size_t>(extra);
  }
  return out;
}

// Picks the length by the range of `ch` and checks nothing, so callers pass scalar values (what
// valid() requires of every stored character).
void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  } else if (ch < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
  }
}

// The reserve is a lower bound: one byte per character, which is exact for ASCII.
std::string RichBlock::text() const {
  std::string out;
  out.reserve(chars.size());
  for (const StyledChar& c : chars) append_utf8(out, c.ch);
  return out;
}

namespace {

// A default block; kind 0, which to_html writes as <p> and to_plain_text writes without a prefix.
RichBlock paragraph() { return RichBlock{}; }

// Characters moving into `target` from a block with other link targets: their links are added to
// the target's list so every index keeps naming the same address.
void append_chars(RichBlock& target, const RichBlock& source, std::size_t from) {
  // The source's link indices are shifted by the target's current link count: if the target
  // already has 2 links, a source character with link 0 gets link 2.
  const std::size_t offset = target.links.size();
  bool any_link = false;
  for (std::size_t i = from; i < source.chars.size(); ++i) {
    StyledChar c = source.chars[i];
    if (c.link) {
      // An index that does not name one of the source's links is dropped rather than left pointing
      // into the target's list.
      if (*c.link < source.links.size()) {
        c.link = *c.link + offset;
        any_link = true;
      } else {
        c.link.reset();
      }
    }
    target.chars.push_back(c);
  }
  // The source's whole list is appended, including links used only by characters before `from`,
  // and only when at least one moved character carries a link, so the target may hold unused
  // entries.
  if (any_link) target.links.insert(target.links.end(), source.links.begin(), source.links.end());
}

// The caret position one grapheme cluster before / after `index` in `block`.
std::size_t prev_boundary(const RichBlock& block, std::size_t index) {
  // Converts the scalar index to a byte offset in the block's UTF-8 text, asks the ui helper for
  // the previous boundary and maps it back; the block is re-encoded on every call.
  if (index == 0) return 0;
  const std::string text = block.text();
  const std::size_t byte = ui::byte_offset_of_scalar(text, index);
  return ui::scalar_index_of_byte(text, ui::prev_char_boundary(text, byte));
}

std::size_t next_boundary(const RichBlock& block, std::size_t index) {
  // At or past the block's end the result is the block length, so a caret index never goes beyond
  // it.
  if (index >= block.chars.size()) return block.chars.size();
  const std::string text = block.text();
  const std::size_t byte = ui::byte_offset_of_scalar(text, index);
  return ui::scalar_index_of_byte(text, ui::next_char_boundary(text, byte));
}

// Levels other than 1 and 2, including 0 and anything above 3, are written as h3.
const char* heading_tag(std::uint8_t level) {
  if (level == 1) return "h1";
  if (level == 2) return "h2";
  return "h3";
}

// Groups each maximal run of characters that are same_style as the run's first one, escapes the
// run once, then wraps it: b innermost, then i, u, and an anchor outermost.
void inline_html(std::string& out, const RichBlock& block) {
  std::size_t i = 0;
  std::string run;
  while (i < block.chars.size()) {
    const StyledChar& first = block.chars[i];
    run.clear();
    std::size_t j = i;
    while (j < block.chars.size() && block.chars[j].same_style(first)) append_utf8(run, block.chars[j++].ch);
    std::string html = xml::escape_text(run);
    if (first.bold) html = "<b>" + html + "</b>";
    if (first.italic) html = "<i>" + html + "</i>";
    if (first.underline) html = "<u>" + html + "</u>";
    // A link index that names no entry of the block's list renders the run without an anchor.
    if (first.link && *first.link < block.links.size()) {
      html = "<a href=\"" + xml::escape_attr(block.links[*first.link]) + "\">" + html + "</a>";
    }
    out += html;
    i = j;
  }
}

}  // namespace

// ---- Document ------------------------------------------------------------------------------------

// Revisions are unique across every document of the process, not counted per document: a view
// that keeps block layouts by revision can then never take a new document's block for an old
// one (a composer opened again for a forward showed the previous message's body).
std::uint64_t RichDocument::next_revision() {
  // One counter for all documents and threads; the pre-increment means revision 0 is never issued
  // and the first one is 1.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Starts with a single empty paragraph so blocks_ is never empty, which end_position() and valid()
// rely on.
RichDocument::RichDocument() : blocks_{paragraph()}, revision_(next_revision()) { block_revisions_ = {revision_}; }

// Gives the document and the named block a fresh revision; if the block count changed since the
// last bookkeeping, entries added by the resize get the same revision, and an out-of-range block
// only bumps the document revision.
void RichDocument::touched(std::size_t block) {
  revision_ = next_revision();
  dirty_ = true;
  if (block_revisions_.size() != blocks_.size()) block_revisions_.resize(blocks_.size(), revision_);
  if (block < block_revisions_.size()) block_revisions_[block] = revision_;
}

// Used after edits that add, remove or shift blocks: each block gets the new revision because its
// index may now name different content.
void RichDocument::touched_all() {
  revision_ = next_revision();
  dirty_ = true;
  block_revisions_.assign(blocks_.size(), revision_);
}

// An anchor equal to the caret counts as no selection; the pair is ordered so `first` is never
// after `second`, whichever way the user dragged.
std::optional<std::pair<RichPosition, RichPosition>> RichDocument::selection() const {
  if (!anchor_ || *anchor_ == caret_) return std::nullopt;
  return std::minmax(*anchor_, caret_);
}

// True when no block has characters, even with several blocks or list kinds present.
bool RichDocument::empty() const {
  return std::all_of(blocks_.begin(), blocks_.end(), [](const RichBlock& b) { return b.chars.empty(); });
}

// A block past the end maps to the document's end; an index past a block's length maps to that
// block's end.
RichPosition RichDocument::clamp(RichPosition p) const {
  if (p.block >= blocks_.size()) return end_position();
  p.index = std::min(p.index, blocks_[p.block].chars.size());
  return p;
}

// Requires at least one block, which every loader and editing step keeps.
RichPosition RichDocument::end_position() const {
  return {blocks_.size() - 1, blocks_.back().chars.size()};
}

// Checks the invariants the editing code relies on: at least one block, one revision per block,
// caret and anchor in range, kinds 0–4, link indices inside the block's list, and scalar values
// only.
bool RichDocument::valid() const {
  if (blocks_.empty() || block_revisions_.size() != blocks_.size()) return false;
  const auto in_range = [&](RichPosition p) {
    return p.block < blocks_.size() && p.index <= blocks_[p.block].chars.size();
  };
  if (!in_range(caret_) || (anchor_ && !in_range(*anchor_))) return false;
  for (const RichBlock& b : blocks_) {
    // Kinds as the serialisers read them: 0 paragraph, 1 heading, 2 bulleted item, 3 numbered
    // item, 4 quote.
    if (b.kind > 4) return false;
    for (const StyledChar& c : b.chars) {
      if (c.link && *c.link >= b.links.size()) return false;
      if (c.ch > 0x10ffff || (c.ch >= 0xd800 && c.ch <= 0xdfff)) return false;
    }
  }
  return true;
}

// ---- Serialisation -------------------------------------------------------------------------------

void RichDocument::load_plain_text(std::string_view text) {
  // Every line becomes one unstyled paragraph, or a quote when it starts with "> "; only '\n'
  // splits lines.
  blocks_.clear();
  const std::u32string chars = decode_utf8(text);
  RichBlock line;
  // Strips one level only: "> hi" becomes a quote "hi", "> > x" a quote "> x", and ">hi" stays a
  // paragraph.
  const auto finish = [&] {
    if (line.chars.size() >= 2 && line.chars[0].ch == U'>' && line.chars[1].ch == U' ') {
      line.chars.erase(line.chars.begin(), line.chars.begin() + 2);
      line.kind = static_cast<std::uint8_t>(BlockKind::Quote);
    }
    blocks_.push_back(std::move(line));
    line = paragraph();
  };
  for (char32_t ch : chars) {
    if (ch == U'\n') {
      finish();
      continue;
    }
    StyledChar c;
    c.ch = ch;
    line.chars.push_back(c);
  }
  // The last line is always added, so "" gives one empty paragraph and "a\n" gives two blocks.
  finish();
  // Caret at the end, no selection and no pending typing style; touched_all because every block is
  // new.
  caret_ = end_position();
  anchor_.reset();
  typing_ = {};
  touched_all();
}

// Consecutive list blocks of the same kind share one <ul> or <ol>; a switch from bulleted to
// numbered closes one list and opens another.
std::string RichDocument::to_html() const {
  std::string out;
  std::size_t i = 0;
  while (i < blocks_.size()) {
    const RichBlock& block = blocks_[i];
    if (block.is_list()) {
      const bool bulleted = block.kind == 2;
      out += bulleted ? "<ul>" : "<ol>";
      while (i < blocks_.size() && blocks_[i].kind == block.kind) {
        out += "<li>";
        inline_html(out, blocks_[i]);
        out += "</li>";
        ++i;
      }
      out += bulleted ? "</ul>" : "</ol>";
      continue;
    }
    // Kind 1 is a heading at its level, kind 4 a blockquote, and any other non-list kind a <p>.
    const std::string tag = block.kind == 1 ? heading_tag(block.level) : block.kind == 4 ? "blockquote" : "p";
    out += "<" + tag + ">";
    inline_html(out, block);
    out += "</" + tag + ">";
    ++i;
  }
  return out;
}

namespace {

// Text between tags with the escaper's entities turned back into characters; false on any other
// entity or a stray ">".
bool decode_text(std::string_view text, std::string& out) {
  // Only the exact spellings below are accepted, so "&#x26;" or "&AMP;" fail the whole load; `out`
  // is appended to, not cleared.
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '>') return false;
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The entity runs from '&' through the next ';': in "a&lt;b" with i = 1 it is "&lt;".
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return false;
    const std::string_view entity = text.substr(i, semi - i + 1);
    if (entity == "&amp;") out.push_back('&');
    else if (entity == "&lt;") out.push_back('<');
    else if (entity == "&gt;") out.push_back('>');
    else if (entity == "&quot;") out.push_back('"');
    else if (entity == "&#39;") out.push_back('\'');
    else if (entity == "&#9;") out.push_back('\t');
    else if (entity == "&#10;") out.push_back('\n');
    else if (entity == "&#13;") out.push_back('\r');
    else return false;
    i = semi + 1;
  }
  return true;
}

}  // namespace

// Reads back only the markup to_html writes: any other tag, attribute spelling, text between
// blocks or unbalanced nesting returns false, and the document is left as it was because blocks_
// is only replaced at the end.
bool RichDocument::load_html(std::string_view html) {
  std::vector<RichBlock> blocks;
  std::optional<RichBlock> block;     // open block element
  std::optional<std::uint8_t> list;   // open list kind
  std::string block_tag;
  // Counters rather than flags, so nested tags of the same mark are accepted; a character is bold
  // while the count is above zero, and a close tag with none open fails.
  int bold = 0, italic = 0, underline = 0;
  // While an anchor is open, the index of its address in the open block's link list.
  std::optional<std::uint64_t> link;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      // A text run reaches the next '<' or the end of the input.
      const std::size_t next = std::min(html.find('<', i), html.size());
      std::string text;
      // Text outside a block element, including whitespace between <li> items, is rejected.
      if (!block || !decode_text(html.substr(i, next - i), text)) return false;
      for (char32_t ch : decode_utf8(text)) {
        StyledChar c;
        c.ch = ch;
        c.bold = bold > 0;
        c.italic = italic > 0;
        c.underline = underline > 0;
        c.link = link;
        block->chars.push_back(c);
      }
      i = next;
      continue;
    }
    // The tag is everything between '<' and '>', so "<p >" or "<P>" is an unknown tag.
    const std::size_t close = html.find('>', i);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = html.substr(i + 1, close - i - 1);
    i = close + 1;
    // Refuses a block inside a block and remembers the exact opening tag, so "<h2>" must be closed
    // by "</h2>".
    const auto open_block = [&](std::uint8_t kind, std::uint8_t level) {
      if (block) return false;
      block = RichBlock{};
      block->kind = kind;
      block->level = level;
      block_tag = std::string(tag);
      return true;
    };
    bool ok = true;
    // Paragraphs, headings and quotes may not appear inside a list, and <li> only inside one.
    if (tag == "p") ok = !list && open_block(0, 0);
    else if (tag == "h1") ok = !list && open_block(1, 1);
    else if (tag == "h2") ok = !list && open_block(1, 2);
    else if (tag == "h3") ok = !list && open_block(1, 3);
    else if (tag == "blockquote") ok = !list && open_block(4, 0);
    else if (tag == "ul" || tag == "ol") {
      // A list may not nest in another list or open inside a block element.
      ok = !list && !block;
      list = tag == "ul" ? 2 : 3;
    } else if (tag == "li") ok = list && open_block(*list, 0);
    else if (tag == "/ul" || tag == "/ol") {
      // The closing tag must match the open list's kind, and no <li> may still be open.
      ok = list && !block && *list == (tag == "/ul" ? 2 : 3);
      list.reset();
    } else if (tag == "b") ++bold;
    else if (tag == "i") ++italic;
    else if (tag == "u") ++underline;
    else if (tag == "/b") ok = bold-- > 0;
    else if (tag == "/i") ok = italic-- > 0;
    else if (tag == "/u") ok = underline-- > 0;
    else if (tag.substr(0, 8) == "a href=\"" && tag.size() >= 9 && tag.back() == '"') {
      // Only the exact form a href="…" is accepted; links are numbered per block, so the index is
      // the position in the open block's own list.
      std::string target;
      const std::string_view value = tag.substr(8, tag.size() - 9);
      // Rejects an anchor outside a block, an anchor inside another, a quote inside the address
      // and any entity decode_text does not know.
      ok = block && !link && value.find('"') == std::string_view::npos && decode_text(value, target);
      if (ok) {
        link = block->links.size();
        block->links.push_back(std::move(target));
      }
    } else if (tag == "/a") {
      ok = link.has_value();
      link.reset();
    } else if (!tag.empty() && tag[0] == '/' && block && tag.substr(1) == block_tag) {
      // A block closes only with every mark and anchor closed, so styling cannot span blocks:
      // "<p><b>x</p>" fails.
      ok = bold == 0 && italic == 0 && underline == 0 && !link;
      blocks.push_back(std::move(*block));
      block.reset();
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  // Nothing may stay open, and at least one block is required so blocks_ is never empty: ""
  // returns false.
  if (block || list || blocks.empty()) return false;
  blocks_ = std::move(blocks);
  caret_ = end_position();
  anchor_.reset();
  typing_ = {};
  touched_all();
  return true;
}

// Numbered items count from 1 and restart after any other block: kinds 3, 3, 0, 3 give "1. ", "2.
// ", no prefix, "1. ". Headings get no prefix.
std::string RichDocument::to_plain_text(bool link_targets) const {
  std::string out;
  std::size_t number = 1;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const RichBlock& block = blocks_[i];
    if (i > 0) out.push_back('\n');
    if (block.kind == 3) {
      out += std::to_string(number++) + ". ";
    } else {
      number = 1;
      if (block.kind == 2) out += "\u2022 ";
      if (block.kind == 4) out += "> ";
    }
    // Where the current link run's text begins in `out`, so the run's shown text can be compared
    // with its address.
    std::size_t run_start = out.size();
    for (std::size_t k = 0; k < block.chars.size(); ++k) {
      const StyledChar& c = block.chars[k];
      if (k == 0 || block.chars[k - 1].link != c.link) run_start = out.size();
      append_utf8(out, c.ch);
      const bool run_ends = k + 1 == block.chars.size() || block.chars[k + 1].link != c.link;
      // The address is added only after a run's last character, only when asked for, and only for
      // an index inside the block's list.
      if (!link_targets || !c.link || !run_ends || *c.link >= block.links.size()) continue;
      const std::string& address = block.links[*c.link];
      // A link whose text already says where it goes ("https://…", or the address of a mailto:)
      // is not repeated.
      const std::string_view shown = std::string_view(out).substr(run_start);
      if (shown != address && "mailto:" + std::string(shown) != address) out += " <" + address + ">";
    }
  }
  return out;
}

// Blocks are joined with '\n', without list prefixes or link addresses; with no selection the
// result is empty.
std::string RichDocument::selected_text() const {
  const auto sel = selection();
  if (!sel) return {};
  const auto [start, end] = *sel;
  std::string out;
  for (std::size_t b = start.block; b <= end.block; ++b) {
    const RichBlock& block = blocks_[b];
    const std::size_t from = b == start.block ? start.index : 0;
    const std::size_t to = b == end.block ? end.index : block.chars.size();
    if (b > start.block) out.push_back('\n');
    for (std::size_t i = from; i < to && i < block.chars.size(); ++i) append_utf8(out, block.chars[i].ch);
  }
  return out;
}

// ---- Marks, block kinds and links -------------------------------------------------------------

void RichDocument::toggle_mark(RichMark mark) {
  // Maps the mark to the character's flag; any value not listed falls through to underline.
  const auto member = [mark](StyledChar& c) -> std::uint8_t& {
    switch (mark) {
      case RichMark::Bold: return c.bold;
      case RichMark::Italic: return c.italic;
      case RichMark::Underline: break;
    }
    return c.underline;
  };
  const auto sel = selection();
  // With no selection the mark toggles the style for the next typed characters; no block is
  // touched because no text changed.
  if (!sel) {
    bool& flag = mark == RichMark::Bold ? typing_.bold : mark == RichMark::Italic ? typing_.italic : typing_.underline;
    flag = !flag;
    dirty_ = true;
    revision_ = next_revision();
    return;
  }
  const auto [start, end] = *sel;
  const auto each = [&](auto&& fn) {
    for (std::size_t b = start.block; b <= end.block; ++b) {
      RichBlock& block = blocks_[b];
      const std::size_t from = b == start.block ? start.index : 0;
      const std::size_t to = std::min(b == end.block ? end.index : block.chars.size(), block.chars.size());
      for (std::size_t i = from; i < to; ++i) fn(block.chars[i]);
    }
  };
  // If every selected character already has the mark it is removed from all of them, otherwise it
  // is set on all: "ab" with only "a" bold makes both bold.
  bool all = true;
  each([&](StyledChar& c) { all = all && member(c) != 0; });
  each([&](StyledChar& c) { member(c) = all ? 0 : 1; });
  for (std::size_t b = start.block; b <= end.block; ++b) touched(b);
}

// Applies to every block the selection reaches, or the caret's block; if they all already have
// that kind (and, for headings, that level) they return to paragraphs, otherwise they take the
// kind.
void RichDocument::set_block_kind(BlockKind kind, std::uint8_t level) {
  const auto sel = selection();
  const std::size_t first = sel ? sel->first.block : caret_.block;
  const std::size_t last = sel ? sel->second.block : caret_.block;
  dirty_ = true;
  revision_ = next_revision();
  // A caret or selection block past the end changes only the revision.
  if (last >= blocks_.size()) return;
  const auto k = static_cast<std::uint8_t>(kind);
  bool all = true;
  for (std::size_t b = first; b <= last; ++b) {
    const RichBlock& block = blocks_[b];
    all = all && block.kind == k && (kind != BlockKind::Heading || block.level == level);
  }
  for (std::size_t b = first; b <= last; ++b) {
    blocks_[b].kind = all ? 0 : k;
    blocks_[b].level = level;
    touched(b);
  }
}

// Trims surrounding whitespace; an address that is empty or blank does nothing.
void RichDocument::apply_link(std::string_view address) {
  const std::size_t a = address.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return;
  const std::size_t z = address.find_last_not_of(" \t\r\n\f\v");
  address = address.substr(a, z - a + 1);
  // Without a selection the address itself is typed at the caret and then selected, so the link's
  // text is its address.
  if (!has_selection()) {
    std::u32string chars = decode_utf8(address);
    delete_selection();
    for (char32_t ch : chars) {
      // A link address is one line: line breaks inside it are typed as spaces.
      insert_char(ch == U'\n' || ch == U'\r' ? U' ' : ch);
    }
    // insert_char never splits blocks, so the typed address starts chars.size() characters before
    // the caret in the same block.
    anchor_ = RichPosition{caret_.block, caret_.index - chars.size()};
  }
  // Each block the selection reaches gets its own copy of the address; entries already in a list
  // stay there even when no character uses them any more.
  const auto [start, end] = *selection();
  for (std::size_t b = start.block; b <= end.block; ++b) {
    RichBlock& block = blocks_[b];
    const std::uint64_t index = block.links.size();
    block.links.emplace_back(address);
    const std::size_t from = b == start.block ? start.index : 0;
    const std::size_t to = std::min(b == end.block ? end.index : block.chars.size(), block.chars.size());
    for (std::size_t i = from; i < to; ++i) {
      block.chars[i].link = index;
      // Linked characters are also underlined.
      block.chars[i].underline = 1;
    }
    touched(b);
  }
}

// ---- Editing keys --------------------------------------------------------------------------------

bool RichDocument::delete_selection() {
  // Returns whether anything was removed; a degenerate anchor (equal to the caret) is cleared as
  // well.
  const auto sel = selection();
  if (!sel) {
    anchor_.reset();
    return false;
  }
  const auto [start, end] = *sel;
  RichBlock& first = blocks_[start.block];
  if (start.block == end.block) {
    first.chars.erase(first.chars.begin() + static_cast<std::ptrdiff_t>(start.index),
                      first.chars.begin() + static_cast<std::ptrdiff_t>(end.index));
  } else {
    // Keeps the start block's head and kind, appends the end block's tail with its links
    // re-indexed, and drops every block from after the start through the end block.
    first.chars.resize(start.index);
    const RichBlock last = blocks_[end.block];
    append_chars(first, last, end.index);
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(start.block) + 1,
                  blocks_.begin() + static_cast<std::ptrdiff_t>(end.block) + 1);
    block_revisions_.resize(blocks_.size());
  }
  // The caret lands at the selection's start; touched_all because block indices after it may have
  // shifted.
  caret_ = start;
  anchor_.reset();
  touched_all();
  return true;
}

// Inserts one character at the caret with the pending typing style and no link; it does not remove
// a selection.
void RichDocument::insert_char(char32_t ch) {
  RichBlock& block = blocks_[caret_.block];
  StyledChar c;
  c.ch = ch;
  c.bold = typing_.bold;
  c.italic = typing_.italic;
  c.underline = typing_.underline;
  block.chars.insert(block.chars.begin() + static_cast<std::ptrdiff_t>(caret_.index), c);
  ++caret_.index;
  touched(caret_.block);
}

// Returns at once for text with no characters, so an empty paste does not remove the selection.
void RichDocument::insert_text(std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  if (chars.empty()) return;
  delete_selection();
  // Built aside and spliced in once, so that pasting many lines costs as much as the text and not
  // lines × blocks. Each line break acts like Enter at the caret: it splits the block (a list item
  // continues the list) or, on an empty list item, turns it into a paragraph.
  RichBlock tail;
  {
    // `tail` is the caret block's text after the caret, with a copy of the block's links so
    // append_chars can re-index them when it is re-attached.
    RichBlock& block = blocks_[caret_.block];
    tail.links = block.links;
    tail.chars.assign(block.chars.begin() + static_cast<std::ptrdiff_t>(caret_.index), block.chars.end());
    block.chars.resize(caret_.index);
  }
  std::vector<RichBlock> made;
  // `current` starts as the caret block's head, keeping its kind, level and links.
  RichBlock current = std::move(blocks_[caret_.block]);
  StyledChar typed;
  typed.bold = typing_.bold;
  typed.italic = typing_.italic;
  typed.underline = typing_.underline;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t ch = chars[i];
    if (ch == U'\r' || ch == U'\n') {
      // "\r\n" and a lone "\r" are one line break.
      if (ch == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
      // On an empty list item with nothing after the caret, a break only turns the item into a
      // paragraph: on an empty bullet at the end, "\n\n" gives that paragraph, then one new empty
      // paragraph.
      if (current.is_list() && current.chars.empty() && tail.chars.empty()) {
        current.kind = 0;
        continue;
      }
      RichBlock next;
      // A new block continues a list's kind and level; after a heading or quote it is a paragraph.
      next.kind = current.is_list() ? current.kind : 0;
      next.level = current.is_list() ? current.level : 0;
      made.push_back(std::move(current));
      current = std::move(next);
      continue;
    }
    // Other control characters have no place in a message body (tab excepted).
    if ((ch < 0x20 && ch != U'\t') || (ch >= 0x7f && ch <= 0x9f)) continue;
    typed.ch = ch;
    current.chars.push_back(typed);
  }
  // The caret ends after the last inserted character, in front of the re-attached tail.
  const std::size_t caret_index = current.chars.size();
  append_chars(current, tail, 0);
  made.push_back(std::move(current));
  const std::size_t first = caret_.block;
  // Blocks [A, B] with the caret in A and "x\ny" pasted: A is replaced by the first made block,
  // one block is inserted after it, and the caret becomes {1, 1}.
  blocks_[first] = std::move(made.front());
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(first) + 1, std::make_move_iterator(made.begin() + 1),
                 std::make_move_iterator(made.end()));
  caret_ = {first + made.size() - 1, caret_index};
  // With no line break only the caret's block changed.
  if (made.size() > 1) {
    touched_all();
  } else {
    touched(first);
  }
}

// Clears the pending typing style; Enter on an empty list item leaves the list instead of adding
// another item.
void RichDocument::enter() {
  delete_selection();
  RichBlock& block = blocks_[caret_.block];
  typing_ = {};
  if (block.is_list() && block.chars.empty()) {
    block.kind = 0;
    touched(caret_.block);
    return;
  }
  RichBlock next;
  next.kind = block.is_list() ? block.kind : 0;
  next.level = block.is_list() ? block.level : 0;
  // The characters after the caret move into the new block with their links; the new block is a
  // list item of the same kind when the current one is.
  append_chars(next, block, caret_.index);
  block.chars.resize(caret_.index);
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(caret_.block) + 1, std::move(next));
  caret_ = {caret_.block + 1, 0};
  touched_all();
}

// Order: a selection is deleted first, then one boundary step within the block, then a join with
// the previous block, which keeps the previous block's kind.
void RichDocument::backspace() {
  if (delete_selection()) return;
  if (caret_.index > 0) {
    RichBlock& block = blocks_[caret_.block];
    const std::size_t from = prev_boundary(block, caret_.index);
    block.chars.erase(block.chars.begin() + static_cast<std::ptrdiff_t>(from),
                      block.chars.begin() + static_cast<std::ptrdiff_t>(caret_.index));
    caret_.index = from;
    touched(caret_.block);
    return;
  }
  // At the very start of the document there is nothing to join.
  if (caret_.block == 0) return;
  RichBlock& previous = blocks_[caret_.block - 1];
  const std::size_t join = previous.chars.size();
  append_chars(previous, blocks_[caret_.block], 0);
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(caret_.block));
  caret_ = {caret_.block - 1, join};
  touched_all();
}

// Turns the next step into a one-step selection and removes it through delete_selection, so joins
// and revision handling are shared; at the document's end anchor and caret coincide and nothing is
// removed.
void RichDocument::delete_forward() {
  if (!has_selection()) {
    anchor_ = caret_;
    const RichBlock& block = blocks_[caret_.block];
    if (caret_.index < block.chars.size()) {
      caret_.index = next_boundary(block, caret_.index);
    } else if (caret_.block + 1 < blocks_.size()) {
      caret_ = {caret_.block + 1, 0};
    }
  }
  delete_selection();
}

// Extending keeps an existing anchor so the selection grows from where it began; every move clears
// the pending typing style.
void RichDocument::move_caret(RichPosition to, bool extend) {
  if (extend) {
    if (!anchor_) anchor_ = caret_;
  } else {
    anchor_.reset();
  }
  caret_ = clamp(to);
  typing_ = {};
}

void RichDocument::move_left(bool extend) {
  RichPosition to = caret_;
  // Left without Shift collapses a selection to its start and moves no further; Right below does
  // the same towards its end.
  if (!extend && has_selection()) {
    to = selection()->first;
  } else if (caret_.index > 0) {
    to.index = prev_boundary(blocks_[caret_.block], caret_.index);
  } else if (caret_.block > 0) {
    to = {caret_.block - 1, blocks_[caret_.block - 1].chars.size()};
  }
  move_caret(to, extend);
}

void RichDocument::move_right(bool extend) {
  RichPosition to = caret_;
  if (!extend && has_selection()) {
    to = selection()->second;
  } else if (caret_.index < blocks_[caret_.block].chars.size()) {
    to.index = next_boundary(blocks_[caret_.block], caret_.index);
  } else if (caret_.block + 1 < blocks_.size()) {
    to = {caret_.block + 1, 0};
  }
  move_caret(to, extend);
}

// `document` chooses the document's start rather than the start of the caret's block; move_end
// mirrors it.
void RichDocument::move_home(bool extend, bool document) {
  move_caret(document ? RichPosition{0, 0} : RichPosition{caret_.block, 0}, extend);
}

void RichDocument::move_end(bool extend, bool document) {
  move_caret(document ? end_position() : RichPosition{caret_.block, blocks_[caret_.block].chars.size()}, extend);
}

void RichDocument::set_caret(RichPosition position, bool extend) { move_caret(position, extend); }

// Selects everything without changing any revision, since no text changes.
void RichDocument::select_all() {
  if (blocks_.empty()) return;
  anchor_ = RichPosition{0, 0};
  caret_ = end_position();
}

}  // namespace vemo::mail
