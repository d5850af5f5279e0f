// Building IMAP command lines safely. Every piece of outside text goes through astring(): an atom
// when that is unambiguous, a quoted string when it is printable 7-bit text, otherwise a literal.
// A literal is a separate part, so a CR, LF or NUL can never end the command early; NUL, which an
// IMAP4rev1 literal cannot carry, is refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::imap {

// A command after the tag: text parts are sent as they are; each literal part is announced as
// {n}, waits for the server's continuation, then is sent raw. A non-synchronising literal
// (announced {n+}, RFC 7888) follows its announcement at once.
struct CommandPart {
  std::string bytes;
  bool literal = false;
  bool synchronizing = true;
};

// How a literal may be sent: wait for the server each time (RFC 3501), never (LITERAL+), or only
// up to 4096 bytes (LITERAL-).
enum class LiteralMode { synchronizing, plus, minus };
inline constexpr std::size_t kLiteralMinusMax = 4096;

class Command {
 public:
  explicit Command(std::string_view verb) { text(verb); }
  Command& text(std::string_view protocol_text);  // trusted protocol syntax only
  Command& space() { return text(" "); }
  Result<void> astring(std::string_view value);   // outside text
  Result<void> string(std::string_view value);    // outside text, never as an atom (quoted or literal)
  Command& number_set(std::span<const std::uint32_t> numbers);  // "5,3,9"
  // Outside bytes always as a literal (a message for APPEND); NUL is refused (RFC 3501 CHAR8).
  Result<void> literal(std::string bytes, LiteralMode mode = LiteralMode::synchronizing);
  const std::vector<CommandPart>& parts() const { return parts_; }
  // The command as it would appear on the wire after "tag ", literals included (tests, logging).
  std::string wire_preview() const;

 private:
  std::vector<CommandPart> parts_;
};

bool is_atom(std::string_view value);
bool is_quotable(std::string_view value);
std::string quote(std::string_view value);

}  // namespace vemo::imap
