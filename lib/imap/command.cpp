// Safe construction of IMAP commands (RFC 3501 §4.3 strings, §9 atoms).
#include "imap/command.hpp"

namespace vemo::imap {

// True only for a non-empty run of printable ASCII without the listed specials, so astring() can
// send it bare: "INBOX" passes, "my box" fails on the space.
bool is_atom(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    if (c < 0x21 || c >= 0x7f) return false;
    switch (c) {
      case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
      default:
        break;
    }
  }
  // "NIL" as an atom would be read as nil by a server in some positions.
  return !(value.size() == 3 && (value[0] | 0x20) == 'n' && (value[1] | 0x20) == 'i' && (value[2] | 0x20) == 'l');
}

// An empty value counts as quotable and goes out as "", not as a literal.
bool is_quotable(std::string_view value) {
  for (unsigned char c : value) {
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

// Callers check is_quotable() first; only a double quote and a backslash are escaped, so a"b
// becomes "a\"b".
std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Command& Command::text(std::string_view protocol_text) {
  // A new part starts after a literal, so later text is sent after the literal's bytes instead of
  // joining the text before them.
  if (parts_.empty() || parts_.back().literal) parts_.push_back({});
  parts_.back().bytes.append(protocol_text);
  return *this;
}

Result<void> Command::astring(std::string_view value) {
  if (is_atom(value)) {
    text(value);
    return {};
  }
  return string(value);
}

Result<void> Command::string(std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return fail("imap.argument", "cannot send a value containing a NUL byte");
  if (is_quotable(value)) {
    text(quote(value));
  } else {
    // Announce the literal at the end of the current text part; the bytes follow the server's
    // continuation as their own part.
    text("{" + std::to_string(value.size()) + "}");
    parts_.push_back({std::string(value), true});
  }
  return {};
}

Result<void> Command::literal(std::string bytes, LiteralMode mode) {
  if (bytes.find('\0') != std::string::npos) return fail("imap.argument", "cannot send a value containing a NUL byte");
  // With minus, 4096 bytes go as {4096+} at once, while 4097 go as {4097} and wait for the
  // continuation.
  const bool plus = mode == LiteralMode::plus || (mode == LiteralMode::minus && bytes.size() <= kLiteralMinusMax);
  text("{" + std::to_string(bytes.size()) + (plus ? "+}" : "}"));
  parts_.push_back({std::move(bytes), true, !plus});
  return {};
}

Command& Command::number_set(std::span<const std::uint32_t> numbers) {
  std::string set;
  // Numbers keep the given order and duplicates, unlike uid_set_text(); an empty span adds empty
  // text.
  for (auto n : numbers) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(n);
  }
  return text(set);
}

std::string Command::wire_preview() const {
  std::string out;
  for (const auto& p : parts_) {
    out += p.bytes;
    // The CRLF closes the line that announces a literal; the literal's bytes need none, since the
    // command line carries on after them.
    if (!p.literal && &p != &parts_.back()) out += "\r\n";
  }
  return out + "\r\n";
}

}  // namespace vemo::imap
