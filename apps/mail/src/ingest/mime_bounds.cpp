// The pre-parse scan of mime_bounds.hpp. It follows RFC 2046's structure closely enough to count
// levels and parts the way a MIME parser does: header blocks end at the first empty line, a
// multipart's body is split at lines beginning "--" + boundary (of this or any enclosing
// multipart), and a message/rfc822 body starts another header block. It never allocates per line
// and compares each "--" line against at most `max_depth` open boundaries.
#include "ingest/mime_bounds.hpp"

#include "ingest/header_cap.hpp"

#include <string>
#include <vector>

namespace vemo::mail::detail {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (!is_space(c)) return false;
  }
  return true;
}

// One line of `raw` starting at `pos`: its content without the line end, and where the next begins.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

Line line_at(std::string_view raw, std::size_t pos) {
  std::size_t end = raw.find('\n', pos);
  std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
  if (end == std::string_view::npos) end = raw.size();
  std::size_t stop = end;
  if (stop > pos && raw[stop - 1] == '\r') --stop;
  return {raw.substr(pos, stop - pos), next};
}

enum class EntityKind { Leaf, Multipart, Message };

struct EntityHeader {
  EntityKind kind = EntityKind::Leaf;
  std::string boundary;
  std::size_t body = 0;   // where the body starts
  std::size_t lines = 0;  // lines of the header block
};

// The boundary parameter of an unfolded Content-Type value (quoted or plain), or empty.
std::string boundary_param(std::string_view value) {
  std::size_t pos = 0;
  while (true) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return {};
    pos = semi + 1;
    std::size_t p = pos;
    while (p < value.size() && is_space(value[p])) ++p;
    if (!starts_with_ci(value.substr(p), "boundary")) continue;
    p += 8;
    while (p < value.size() && is_space(value[p])) ++p;
    if (p >= value.size() || value[p] != '=') continue;
    ++p;
    while (p < value.size() && is_space(value[p])) ++p;
    std::string out;
    if (p < value.size() && value[p] == '"') {
      for (++p; p < value.size() && value[p] != '"'; ++p) {
        if (value[p] == '\\' && p + 1 < value.size()) ++p;
        out += value[p];
      }
    } else {
      while (p < value.size() && value[p] != ';' && !is_space(value[p])) out += value[p++];
    }
    return out;
  }
}

// Reads the header block at `pos` and classifies the entity by its Content-Type. The block ends at
// its empty line or at `limit`.
EntityHeader read_header(std::string_view raw, std::size_t pos, std::size_t limit) {
  std::string content_type;
  bool in_content_type = false;
  std::size_t lines = 0;
  while (pos < raw.size() && pos < limit) {
    Line line = line_at(raw, pos);
    pos = line.next;
    if (line.text.empty()) break;
    ++lines;
    if (line.text[0] == ' ' || line.text[0] == '\t') {
      if (in_content_type && content_type.size() < 4096) content_type.append(line.text);
      continue;
    }
    in_content_type = starts_with_ci(line.text, "content-type:");
    if (in_content_type) content_type.assign(line.text.substr(13).substr(0, 4096));
  }
  EntityHeader header;
  header.body = pos < limit ? pos : limit;
  header.lines = lines;
  std::string_view type = content_type;
  while (!type.empty() && is_space(type.front())) type.remove_prefix(1);
  if (starts_with_ci(type, "multipart/")) {
    header.boundary = boundary_param(type);
    if (!header.boundary.empty()) header.kind = EntityKind::Multipart;
  } else if (starts_with_ci(type, "message/rfc822") || starts_with_ci(type, "message/global") ||
             starts_with_ci(type, "message/news")) {
    header.kind = EntityKind::Message;
  }
  return header;
}

// A header field line: a name of printable ASCII (white space allowed only between the name and
// the colon), then a colon.
bool is_field_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::size_t name_end = colon;
  while (name_end > 0 && (line[name_end - 1] == ' ' || line[name_end - 1] == '\t')) --name_end;
  if (name_end == 0) return false;
  for (std::size_t i = 0; i < name_end; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

// The offset of the first line of the top-level header block that is neither a field, nor a
// continuation, nor an mbox "From " separator at the very start; npos when there is none.
std::size_t find_missing_separator(std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    Line line = line_at(raw, pos);
    if (line.text.empty()) return std::string_view::npos;
    bool continuation = line.text[0] == ' ' || line.text[0] == '\t';
    bool mbox_from = pos == 0 && line.text.substr(0, 5) == "From ";
    if (!continuation && !mbox_from && !is_field_line(line.text)) return pos;
    pos = line.next;
  }
  return std::string_view::npos;
}

}  // namespace

MimeBounds find_mime_bounds(std::string_view raw, int max_depth, int max_parts) {
  MimeBounds bounds;
  bounds.length = raw.size();
  bounds.missing_separator_at = find_missing_separator(raw);
  // Open containers, innermost last; an embedded message has no boundary of its own.
  std::vector<std::string> open;

  // Starts the entity whose header block begins at `pos`; false when a limit cuts it off.
  std::size_t pos = 0;
  auto start_entity = [&](std::size_t at) -> bool {
    while (true) {
      if (bounds.parts_seen >= max_parts) return false;
      ++bounds.parts_seen;
      std::size_t limit = at == 0 ? bounds.missing_separator_at : std::string_view::npos;
      EntityHeader header = read_header(raw, at, limit);
      pos = header.body;
      // A part's header block is bounded like the message's own (header_cap.hpp), which is cut
      // before this scan: a part with megabytes of header lines ends what is parsed.
      if (at != 0 && (header.body - at > kMaxPartHeaderBytes || header.lines > kMaxHeaderLines)) return false;
      if (header.kind == EntityKind::Leaf) return true;
      if (static_cast<int>(open.size()) >= max_depth) return false;
      open.push_back(header.kind == EntityKind::Multipart ? header.boundary : std::string());
      if (static_cast<int>(open.size()) > bounds.max_depth_seen) bounds.max_depth_seen = static_cast<int>(open.size());
      if (header.kind == EntityKind::Multipart) return true;
      at = pos;  // an embedded message: its own header block follows at once
    }
  };

  if (!start_entity(0)) {
    // Even the top level is too deep: keep the outer header block only.
    bounds.cut = true;
    bounds.length = pos;
    return bounds;
  }
  while (pos < raw.size()) {
    std::size_t line_start = pos;
    Line line = line_at(raw, pos);
    pos = line.next;
    if (line.text.size() < 2 || line.text[0] != '-' || line.text[1] != '-') continue;
    std::string_view rest = line.text.substr(2);
    for (std::size_t i = open.size(); i-- > 0;) {
      const std::string& boundary = open[i];
      if (boundary.empty() || rest.substr(0, boundary.size()) != boundary) continue;
      std::string_view tail = rest.substr(boundary.size());
      bool closing = tail.substr(0, 2) == "--";
      if (!closing && !is_blank(tail)) continue;  // a longer boundary that merely starts alike
      open.resize(closing ? i : i + 1);
      if (!closing && !start_entity(pos)) {
        bounds.cut = true;
        bounds.length = line_start;
        return bounds;
      }
      break;
    }
  }
  return bounds;
}

}  // namespace vemo::mail::detail
