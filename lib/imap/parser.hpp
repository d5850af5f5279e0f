// The IMAP response parser: bytes in, Responses out. Pure: it never touches a socket.
//
// feed() appends bytes; next() returns one complete response, or NeedMore when the buffered bytes
// end inside a response (the parser understands {n} literals, so it knows), or a ParseError.
// Framing is incremental: bytes are scanned once however they are split, and a literal
// announced larger than the limit is refused before its bytes arrive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "imap/types.hpp"

namespace vemo::imap {

struct NeedMore {};
struct ParseError {
  std::string message;
};
using ParseOutcome = std::variant<Response, NeedMore, ParseError>;

class Parser {
 public:
  explicit Parser(Limits limits = {});

  void feed(std::string_view bytes);
  // After a ParseError the stream cannot be resynchronised: every later call repeats the error.
  ParseOutcome next();
  std::size_t buffered() const { return buffer_.size() - head_; }
  // Bytes on the wire of the response next() returned last, literals included.
  std::size_t last_size() const { return last_size_; }

 private:
  ParseOutcome fail(std::string message);

  Limits limits_;
  std::string buffer_;
  std::size_t head_ = 0;          // start of the response being framed
  std::size_t scan_ = 0;          // framing progress, relative to head_
  std::size_t literal_left_ = 0;  // bytes of a literal still to skip while framing
  std::size_t line_start_ = 0;    // start of the current line, relative to head_
  std::size_t last_size_ = 0;
  std::optional<std::string> error_;
};

// Parses exactly one complete response (CRLF-terminated, literals included) from `bytes`.
Result<Response> parse_response(std::string_view bytes, const Limits& limits = {});

// "dd-Mon-yyyy hh:mm:ss +zzzz" (RFC 3501 date-time) to seconds since 1970 UTC.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

}  // namespace vemo::imap
