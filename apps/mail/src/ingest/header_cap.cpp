// The header block bound of header_cap.hpp.
#include "ingest/header_cap.hpp"

#include <algorithm>
#include <array>

namespace vemo::mail::detail {

namespace {

constexpr std::array<std::string_view, 12> kKeptFields = {
    "from", "to", "cc", "subject", "date", "message-id", "in-reply-to", "references", "mime-version",
    "content-type", "content-transfer-encoding", "content-disposition"};
// The fields kept from beyond the bound bring at most this much, all together.
constexpr std::size_t kMaxKeptBeyondBytes = 64 * 1024;

bool is_kept_field(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon > 40) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view kept : kKeptFields) {
    if (kept.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kept.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kept[i];
    }
    if (same) return true;
  }
  return false;
}

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

}  // namespace

std::optional<std::string> cap_header_block(std::string_view raw, std::size_t max_bytes, std::size_t max_lines) {
  // Finds the end of the block (the empty line, or the end of the input) and whether it is too big.
  std::size_t pos = 0, lines = 0;
  bool over = false;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    end = end == std::string_view::npos ? raw.size() : end + 1;
    if (is_blank_line(raw.substr(pos, end - pos))) break;
    pos = end;
    if (++lines > max_lines || pos > max_bytes) over = true;
  }
  if (!over) return std::nullopt;
  const std::size_t block_end = pos;

  std::string out;
  out.reserve(max_bytes + kMaxKeptBeyondBytes + (raw.size() - block_end));
  std::size_t kept_lines = 0;
  bool keeping = true;  // the current field (with its continuation lines) is kept
  std::size_t beyond = 0;
  for (pos = 0; pos < block_end;) {
    std::size_t end = raw.find('\n', pos);
    end = end == std::string_view::npos ? block_end : std::min(end + 1, block_end);
    std::string_view line = raw.substr(pos, end - pos);
    pos = end;
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const bool within = out.size() + line.size() <= max_bytes && kept_lines < max_lines;
    if (!continuation) keeping = within || is_kept_field(line);
    if (!keeping) continue;
    if (!within) {
      if (beyond + line.size() > kMaxKeptBeyondBytes) continue;
      beyond += line.size();
    }
    out.append(line);
    if (out.back() != '\n') out.push_back('\n');
    ++kept_lines;
  }
  out.append(raw.substr(block_end));
  return out;
}

}  // namespace vemo::mail::detail
