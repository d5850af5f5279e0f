// IMAP response framing and parsing (RFC 3501 §7, §9 formal syntax).
//
// Framing finds where one response ends: a line ends at CRLF unless the line ends with a literal
// announcement {n}, in which case n bytes follow and the line continues after them. Parsing then
// reads the complete response with one method per grammar rule.
#include "imap/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vemo::imap {
namespace {

// Control characters as the IMAP grammar defines CTL: 0x00 to 0x1F and DEL.
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// ATOM-CHAR: any CHAR except atom-specials ( ) { SP CTL % * " \ ] (RFC 3501 §9).
bool is_atom_char(unsigned char c) {
  // Bytes at or above 0x80 are not CHAR (7-bit), so they never belong to an atom.
  if (c >= 0x80 || is_ctl(c)) return false;
  switch (c) {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\': case ']':
      return false;
    default:
      return true;
  }
}
// ASTRING-CHAR is ATOM-CHAR plus ']', which resp-specials had excluded.
bool is_astring_char(unsigned char c) { return is_atom_char(c) || c == ']'; }

// ASCII-only upper-casing, independent of locale. Keywords are compared against upper-case
// literals.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ASCII case-insensitive equality; strings of different lengths are never equal.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x - 'A' + 'a' : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y - 'A' + 'a' : y;
           return lx == ly;
         });
}

// Reads one complete response. Every parse_* method either consumes its rule and returns a
// value or records an error; once an error is recorded every later call fails too.
class ResponseReader {
 public:
  // Holds a view and a reference only, so the bytes and limits must outlive the reader. Both
  // callers use it as a temporary.
  ResponseReader(std::string_view bytes, const Limits& limits) : s_(bytes), limits_(limits) {}

  // The error text is the bare reason; callers add their context.
  Result<Response> parse_response() {
    // Methods record errors instead of returning them, so the error is checked once at the end and
    // the partly built Response is dropped.
    Response out = read_response();
    if (!error_.empty()) return fail("imap.protocol", error_);
    return out;
  }

 private:
  // --- primitives -------------------------------------------------------------------------
  bool ok() const { return error_.empty(); }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  // Only the first reason is kept. Moving pos_ to the end makes at_end() true and peek() return
  // '\0', so every loop stops.
  bool failed(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    pos_ = s_.size();
    return false;
  }
  // Consumes `c` if it is next.
  bool consume_if(char c) {
    // Returns false once an error is recorded, which ends loops such as `while (ok() &&
    // !consume_if(')'))`.
    if (ok() && !at_end() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Consumes `c` or fails.
  bool expect(char c) {
    if (consume_if(c)) return true;
    return failed(std::string("expected '") + (c == '\r' ? std::string("CR") : std::string(1, c)) + "'");
  }
  bool expect_sp() { return expect(' '); }
  bool expect_crlf() { return expect('\r') && expect('\n'); }

  // Never fails; returns a possibly empty view into s_ of the matching bytes.
  std::string_view take_while(bool (*pred)(unsigned char)) {
    std::size_t start = pos_;
    while (!at_end() && pred(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // --- grammar rules ------------------------------------------------------------------------
  std::string parse_atom() {
    auto a = take_while(is_atom_char);
    if (a.empty()) failed("expected an atom");
    return std::string(a);
  }

  // The digits are consumed even when they overflow. For example, twenty 9s exceed 64 bits and
  // from_chars reports out of range.
  std::uint64_t parse_number64() {
    auto digits = take_while([](unsigned char c) { return c >= '0' && c <= '9'; });
    std::uint64_t value = 0;
    if (digits.empty()) {
      failed("expected a number");
      return 0;
    }
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) failed("number out of range");
    return value;
  }

  // Narrows to 32 bits: 4294967295 passes, while 4294967296 fails.
  std::uint32_t parse_number() {
    auto v = parse_number64();
    if (v > std::numeric_limits<std::uint32_t>::max()) {
      failed("number out of range");
      return 0;
    }
    return static_cast<std::uint32_t>(v);
  }

  std::string parse_quoted() {
    std::string out;
    if (!expect('"')) return out;
    while (ok()) {
      if (at_end()) {
        failed("unterminated quoted string");
        break;
      }
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') {
        failed("line break inside a quoted string");
        break;
      }
      if (c == '\\') {
        if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\\')) {
          failed("bad escape in a quoted string");
          break;
        }
        c = s_[pos_++];
      }
      out.push_back(c);
    }
    return out;
  }

  // literal = "{" number "}" CRLF *CHAR8
  std::string parse_literal() {
    std::string out;
    if (!expect('{')) return out;
    auto n = parse_number64();
    if (!expect('}') || !expect_crlf()) return out;
    // The reader sees one whole framed response, so both the limit and the remaining bytes can be
    // checked before copying.
    if (n > limits_.max_literal) {
      failed("literal too large");
      return out;
    }
    // pos_ never exceeds s_.size(), so the subtraction cannot wrap.
    if (n > s_.size() - pos_) {
      failed("literal longer than the response");
      return out;
    }
    out.assign(s_.substr(pos_, static_cast<std::size_t>(n)));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::string parse_string() {
    if (peek() == '"') return parse_quoted();
    if (peek() == '{') return parse_literal();
    failed("expected a string");
    return {};
  }

  // Case-insensitive "NIL" that must not be followed by an atom character. "NILS" is therefore an
  // atom, not NIL.
  bool at_nil() const {
    return s_.size() - pos_ >= 3 && iequals(s_.substr(pos_, 3), "NIL") &&
           (pos_ + 3 == s_.size() || !is_atom_char(static_cast<unsigned char>(s_[pos_ + 3])));
  }

  std::optional<std::string> parse_nstring() {
    if (at_nil()) {
      pos_ += 3;
      return std::nullopt;
    }
    return parse_string();
  }

  std::string parse_astring() {
    if (peek() == '"' || peek() == '{') return parse_string();
    // Unquoted form: a run of ASTRING-CHARs, which may include ']'.
    auto a = take_while(is_astring_char);
    if (a.empty()) failed("expected an astring");
    return std::string(a);
  }

  // flag = "\" atom / atom / "\*"
  std::string parse_flag() {
    std::size_t start = pos_;
    consume_if('\\');
    if (!consume_if('*')) take_while(is_atom_char);
    // Rejects an empty flag and a lone backslash. "\*", "\Seen" and "Seen" are accepted.
    if (pos_ == start || (pos_ == start + 1 && s_[start] == '\\')) failed("expected a flag");
    return std::string(s_.substr(start, pos_ - start));
  }

  // At most limits_.max_flags are kept: a list of millions of tiny flags would otherwise take
  // many times its wire size.
  std::vector<std::string> parse_flag_list() {
    std::vector<std::string> flags;
    if (!expect('(')) return flags;
    // Counts every flag parsed, so a space is still required between flags after storage stops.
    std::size_t seen = 0;
    while (ok() && !consume_if(')')) {
      if (seen > 0 && !expect_sp()) break;
      ++seen;
      // Flags beyond max_flags are still parsed to keep the position, but are discarded.
      if (flags.size() < limits_.max_flags) {
        flags.push_back(parse_flag());
      } else {
        (void)parse_flag();
      }
    }
    return flags;
  }

  // mod-sequence-value: a positive 63-bit number (RFC 7162 §7).
  std::uint64_t parse_modseq() {
    auto v = parse_number64();
    // The range is checked only when the number parsed, so the first error reason is kept.
    if (ok() && v > kMaxModseq) failed("mod-sequence out of range");
    return v;
  }

  // Skips any value: atom, number, string, NIL or a parenthesised list (bounded nesting).
  void skip_value(std::size_t depth) {
    // Depth counts nested parentheses and sections. The bound keeps recursion, and so stack use,
    // proportional to max_depth rather than to the input.
    if (depth > limits_.max_depth) {
      failed("nesting too deep");
      return;
    }
    char c = peek();
    if (c == '(') {
      ++pos_;
      bool first = true;
      while (ok() && !consume_if(')')) {
        if (!first && !expect_sp()) return;
        first = false;
        skip_value(depth + 1);
      }
    } else if (c == '"' || c == '{') {
      parse_string();
    } else if (c == '\\') {
      parse_flag();
    } else {
      // atoms may carry a [section] (BODY[HEADER]) and <partial>
      std::size_t start = pos_;
      // Stops at '[' so that a section after an atom name is handled by skip_section.
      take_while([](unsigned char ch) { return is_atom_char(ch) && ch != '['; });
      if (peek() == '[') skip_section(depth);
      // Nothing consumed means no value was here, for example ')' or the end of input.
      if (pos_ == start) failed("expected a value");
    }
  }

  // RFC 3501 section: "[" then an optional part or header list, which may be parenthesised, then "]".
  void skip_section(std::size_t depth) {
    if (!expect('[')) return;
    while (ok() && !consume_if(']')) {
      // Stopping at CR keeps a missing ']' from running into the line terminator.
      if (at_end() || peek() == '\r') {
        failed("unterminated section");
        return;
      }
      if (peek() == '(') {
        skip_value(depth + 1);
      } else if (peek() == '"' || peek() == '{') {
        parse_string();
      } else {
        // Other section bytes (part numbers, dots, spaces, header names) are skipped one at a
        // time.
        ++pos_;
      }
    }
    // Optional partial suffix after the section, as in BODY[]<0>.
    if (consume_if('<')) {
      parse_number64();
      expect('>');
    }
  }

  // resp-text = ["[" resp-text-code "]" SP] text
  StatusResponse parse_resp_text(Status status) {
    StatusResponse r;
    r.status = status;
    // The text part is optional: "OK\r\n" yields a result with empty text and no code.
    if (consume_if(' ')) {
      if (consume_if('[')) {
        ResponseCode code;
        code.name = upper(take_while([](unsigned char c) { return is_atom_char(c); }));
        if (code.name.empty()) failed("empty response code");
        if (consume_if(' ')) {
          std::size_t start = pos_;
          int depth = 0;
          // The argument runs to a ']' at parenthesis depth 0. For example, "[PERMANENTFLAGS
          // (\Seen \*)]" gives the argument "(\Seen \*)".
          while (!at_end() && peek() != '\r' && (peek() != ']' || depth > 0)) {
            if (peek() == '(') ++depth;
            if (peek() == ')') --depth;
            ++pos_;
          }
          code.argument.assign(s_.substr(start, pos_ - start));
        }
        // Without a closing ']' the code is dropped and the reader fails.
        if (!expect(']')) return r;
        r.code = std::move(code);
        consume_if(' ');
      }
      r.text = parse_text();
    }
    // Both branches end here, so every status response must end in CRLF.
    expect_crlf();
    return r;
  }

  std::string parse_text() {
    std::size_t start = pos_;
    while (!at_end() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<Status> status_word(std::string_view word) {
    auto w = upper(word);
    if (w == "OK") return Status::ok;
    if (w == "NO") return Status::no;
    if (w == "BAD") return Status::bad;
    if (w == "PREAUTH") return Status::preauth;
    if (w == "BYE") return Status::bye;
    return std::nullopt;
  }

  Response read_response() {
    // Continuation request "+ text"; the space after '+' is optional.
    if (consume_if('+')) {
      consume_if(' ');
      Continuation c{parse_text()};
      expect_crlf();
      return c;
    }
    if (consume_if('*')) {
      expect_sp();
      return Untagged{parse_response_data()};
    }
    // A tag cannot contain '+', and a leading '+' was already taken as a continuation.
    auto tag = take_while([](unsigned char c) { return is_astring_char(c) && c != '+'; });
    if (tag.empty()) failed("expected a tag");
    expect_sp();
    auto word = parse_atom();
    auto st = status_word(word);
    // PREAUTH and BYE are valid only untagged, so a tagged response must be OK, NO or BAD.
    if (!st || *st == Status::preauth || *st == Status::bye) failed("expected OK, NO or BAD after the tag");
    Tagged t;
    t.tag = std::string(tag);
    // Guarded by ok() because *st would otherwise dereference an empty optional.
    if (ok()) t.result = parse_resp_text(*st);
    return t;
  }

  UntaggedData parse_response_data() {
    // A leading number means message data such as "* 23 EXISTS" or "* 5 FETCH (...)".
    if (peek() >= '0' && peek() <= '9') {
      auto n = parse_number();
      expect_sp();
      auto kind = upper(parse_atom());
      if (kind == "FETCH") return parse_fetch(n);
      CountData d{kind, n};
      // Anything after the keyword, such as the tail of EXPUNGE or EXISTS, is skipped, literals
      // included.
      skip_to_end();
      return d;
    }
    auto keyword = upper(parse_atom());
    if (auto st = status_word(keyword)) return parse_resp_text(*st);
    if (keyword == "CAPABILITY" || keyword == "ENABLED") {
      CapabilityData d;
      d.enabled = keyword == "ENABLED";
      while (ok() && consume_if(' ')) d.capabilities.push_back(upper(parse_atom()));
      expect_crlf();
      return d;
    }
    if (keyword == "LIST" || keyword == "LSUB") return parse_mailbox_list();
    if (keyword == "SEARCH") {
      SearchData d;
      while (ok() && consume_if(' ')) {
        if (peek() == '(') {  // RFC 4731/7162 (MODSEQ n) tail
          // Depth starts at 1, as for values nested in a response.
          skip_value(1);
          continue;
        }
        d.numbers.push_back(parse_number());
      }
      expect_crlf();
      return d;
    }
    if (keyword == "VANISHED") {
      VanishedData d;
      expect_sp();
      // The optional "(EARLIER)" comes before the UID set, followed by a space.
      if (consume_if('(')) {
        d.earlier = upper(parse_atom()) == "EARLIER";
        expect(')');
        expect_sp();
      }
      d.uids = parse_uid_set();
      expect_crlf();
      return d;
    }
    if (keyword == "FLAGS") {
      expect_sp();
      FlagsData d{parse_flag_list()};
      expect_crlf();
      return d;
    }
    skip_to_end();
    return OtherData{keyword};
  }

  // sequence-set of UIDs: "1:3,7,9:12" ("*" is not valid in a server's answer).
  UidRanges parse_uid_set() {
    UidRanges out;
    do {
      std::uint32_t first = parse_number();
      std::uint32_t last = first;
      if (consume_if(':')) last = parse_number();
      // Stops before storing a range that did not fully parse.
      if (!ok()) break;
      // Normalises reversed ranges: "9:3" is stored as (3, 9).
      if (last < first) std::swap(first, last);
      out.emplace_back(first, last);
    } while (consume_if(','));
    return out;
  }

  // Skips the rest of a response we do not interpret, values (and so literals) included.
  void skip_to_end() {
    while (ok() && consume_if(' ')) skip_value(0);
    // Also reached when the response has nothing after the keyword.
    expect_crlf();
  }

  // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
  ListData parse_mailbox_list() {
    ListData d;
    expect_sp();
    d.attributes = parse_flag_list();
    expect_sp();
    // NIL means no hierarchy, so the delimiter is left as it was default-constructed.
    if (at_nil()) {
      pos_ += 3;
    } else {
      auto delim = parse_quoted();
      // The check applies after unescaping, so the quoted "\\" gives a single backslash and is
      // accepted.
      if (delim.size() != 1) failed("bad hierarchy delimiter");
      else d.delimiter = delim[0];
    }
    expect_sp();
    d.mailbox = parse_astring();
    // Extended LIST data after the mailbox name is skipped value by value.
    skip_to_end();  // LIST-EXTENDED data
    return d;
  }

  // msg-att = "(" (msg-att-dynamic / msg-att-static) *(SP ...) ")"
  FetchData parse_fetch(std::uint32_t sequence) {
    FetchData f;
    f.sequence = sequence;
    expect_sp();
    expect('(');
    bool first = true;
    while (ok() && !consume_if(')')) {
      if (!first && !expect_sp()) break;
      first = false;
      std::size_t name_start = pos_;
      // The name stops at '[' so that BODY[...] splits into a name and a section.
      auto name = upper(take_while([](unsigned char c) { return is_atom_char(c) && c != '['; }));
      if (peek() == '[') {
        std::size_t section_start = pos_;
        skip_section(1);
        // The section text includes the brackets and any partial suffix, for example "[]<100>".
        std::string section(s_.substr(section_start, pos_ - section_start));
        expect_sp();
        // Only the whole-message body (or a partial piece of it) is stored; other sections are
        // skipped.
        if (name == "BODY" && section.starts_with("[]")) {
          // "[]" or a piece "[]<origin>"
          if (section.size() > 2) {
            std::uint64_t origin = 0;
            // A size above 2 means skip_section consumed "<" after "[]". substr(3) skips "[]<",
            // and digits are read up to '>'. For example, "[]<100>" gives origin 100.
            for (char c : std::string_view(section).substr(3)) {
              if (c < '0' || c > '9') break;
              // Saturates at UINT64_MAX instead of wrapping once another digit could overflow.
              origin = origin > (UINT64_MAX - 9) / 10 ? UINT64_MAX : origin * 10 + static_cast<std::uint64_t>(c - '0');
            }
            f.body_origin = origin;
          }
          f.body = parse_nstring();
        } else {
          skip_value(1);
        }
        // Skips the empty-name check and the space expected below, since the section path already
        // handled both.
        continue;
      }
      // The offset is relative to the start of this response.
      if (name.empty()) {
        failed("expected a FETCH item at offset " + std::to_string(name_start));
        break;
      }
      expect_sp();
      if (name == "UID") {
        f.uid = parse_number();
      } else if (name == "FLAGS") {
        f.flags = parse_flag_list();
      } else if (name == "INTERNALDATE") {
        auto text = parse_quoted();
        // A malformed date leaves the seconds empty but keeps the raw text.
        f.internal_date_seconds = parse_internal_date(text);
        f.internal_date = std::move(text);
      } else if (name == "MODSEQ") {
        expect('(');
        f.modseq = parse_modseq();
        expect(')');
      } else if (name == "RFC822.SIZE") {
        f.size = parse_number64();
      } else if (name == "RFC822") {
        f.body = parse_nstring();
      } else {
        // Unknown items are skipped by the shape of their value.
        skip_value(1);
      }
    }
    expect_crlf();
    return f;
  }

  // View of exactly one response; it is not owned.
  std::string_view s_;
  const Limits& limits_;
  // Read cursor into s_; failed() moves it to the end.
  std::size_t pos_ = 0;
  // The first recorded error; empty means parsing is still fine.
  std::string error_;
};

// If the line segment [begin, end) ends with a literal announcement "{n}", its n.
std::optional<std::uint64_t> trailing_literal(std::string_view segment) {
  // The shortest announcement is "{n}", three characters.
  if (segment.size() < 3 || segment.back() != '}') return std::nullopt;
  std::size_t i = segment.size() - 1;
  std::size_t digits_end = i;
  while (i > 0 && segment[i - 1] >= '0' && segment[i - 1] <= '9') --i;
  // At least one digit is required, and it must be preceded by '{'.
  if (i == digits_end || i == 0 || segment[i - 1] != '{') return std::nullopt;
  // Twenty or more digits may exceed 64 bits. Returning the maximum makes the caller's limit check
  // refuse it.
  if (digits_end - i > 19) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  // At most 19 digits always fit in 64 bits, so from_chars cannot overflow here.
  std::from_chars(segment.data() + i, segment.data() + digits_end, n);
  return n;
}

}  // namespace

Parser::Parser(Limits limits) : limits_(limits) {}

void Parser::feed(std::string_view bytes) {
  // After an error, input is ignored, since the stream cannot be resynchronised.
  if (error_) return;
  // Drop what was already parsed before growing, so the buffer holds one response at most.
  if (head_ > 0 && (head_ >= buffer_.size() / 2 || head_ > (1u << 20))) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  buffer_.append(bytes);
}

// Keeps the message so later next() calls repeat it, and releases the buffer's memory.
ParseOutcome Parser::fail(std::string message) {
  error_ = message;
  buffer_.clear();
  buffer_.shrink_to_fit();
  head_ = 0;
  return ParseError{std::move(message)};
}

ParseOutcome Parser::next() {
  if (error_) return ParseError{*error_};
  for (;;) {
    std::size_t available = buffer_.size() - head_;
    // Resumes skipping a literal. Its bytes are counted, not searched, so a literal containing
    // CRLF does not end the line.
    if (literal_left_ > 0) {
      // available - scan_ is the number of bytes not yet framed.
      std::size_t take = std::min(available - scan_, literal_left_);
      scan_ += take;
      literal_left_ -= take;
      if (literal_left_ > 0) return NeedMore{};
      // The line continues after the literal, and the max_line check counts from here.
      line_start_ = scan_;
    }
    std::string_view rest(buffer_.data() + head_, available);
    // Searching from scan_ means bytes already framed are not rescanned on later calls.
    std::size_t lf = rest.find('\n', scan_);
    if (lf == std::string_view::npos) {
      // Everything buffered has been scanned. Checking max_line now stops a line without LF from
      // growing without bound.
      scan_ = available;
      if (scan_ - line_start_ > limits_.max_line) return fail("response line too long");
      return NeedMore{};
    }
    if (lf - line_start_ > limits_.max_line) return fail("response line too long");
    // lf == line_start_ means a bare LF at the line's start. Otherwise rest[lf - 1] is within the
    // line.
    if (lf == line_start_ || rest[lf - 1] != '\r') return fail("response line not terminated by CRLF");
    std::string_view segment = rest.substr(line_start_, lf - 1 - line_start_);
    if (auto n = trailing_literal(segment)) {
      if (*n > limits_.max_literal) return fail("literal of " + std::to_string(*n) + " bytes exceeds the limit");
      // Compares without adding lf + 1 and n, so no overflow occurs. Example: max_response 131072,
      // lf + 1 = 100, n = 131000 gives 100 > 72, so it fails.
      if (*n > limits_.max_response || lf + 1 > limits_.max_response - *n)
        return fail("response exceeds the size limit");
      scan_ = lf + 1;
      line_start_ = scan_;
      // n is at most max_literal here, so the cast keeps its value whenever that limit fits in
      // size_t.
      literal_left_ = static_cast<std::size_t>(*n);
      continue;
    }
    // The response ends after this LF and includes every literal and line before it.
    std::size_t end = lf + 1;
    auto parsed = ResponseReader(rest.substr(0, end), limits_).parse_response();
    head_ += end;
    last_size_ = end;
    scan_ = 0;
    line_start_ = 0;
    // A fully consumed buffer is reset without moving any bytes.
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    // A grammar error also poisons the parser, like a framing error.
    if (!parsed) return fail(parsed.error().message);
    return std::move(parsed).value();
  }
}

// Bytes after the first response's final CRLF are not examined.
Result<Response> parse_response(std::string_view bytes, const Limits& limits) {
  auto r = ResponseReader(bytes, limits).parse_response();
  if (!r) return fail("imap.protocol", "malformed IMAP response: " + r.error().message);
  return r;
}

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  // date-day-fixed "-" date-month "-" date-year SP time SP zone ; day may be " 7" or "07"
  if (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  // Only all-digit, non-empty fields are accepted; at most four digits, so no overflow.
  auto num = [](std::string_view s, int& out) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    out = 0;
    for (char c : s) out = out * 10 + (c - '0');
    return true;
  };
  std::size_t d1 = t.find('-');
  // The day must have one or two digits before the first '-'.
  if (d1 == std::string_view::npos || d1 == 0 || d1 > 2) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (!num(t.substr(0, d1), day)) return std::nullopt;
  t.remove_prefix(d1 + 1);
  // The rest, "Mon-yyyy hh:mm:ss +zzzz", has 23 characters. This guard makes t[3] and the month
  // slice safe.
  if (t.size() < 26 - 3 - 0) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (iequals(t.substr(0, 3), kMonths[i])) month = i + 1;
  if (month == 0 || t[3] != '-') return std::nullopt;
  t.remove_prefix(4);
  // "yyyy hh:mm:ss +zzzz"
  if (t.size() != 19 || t[4] != ' ' || t[7] != ':' || t[10] != ':' || t[13] != ' ') return std::nullopt;
  if (!num(t.substr(0, 4), year) || !num(t.substr(5, 2), hh) || !num(t.substr(8, 2), mm) ||
      !num(t.substr(11, 2), ss) || !num(t.substr(15, 2), zh) || !num(t.substr(17, 2), zm))
    return std::nullopt;
  char sign = t[14];
  // Range checks: day 1 to 31, hour up to 23, minute up to 59, and second up to 60 to allow a leap
  // second. The zone minutes are also checked.
  if ((sign != '+' && sign != '-') || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || zm > 59)
    return std::nullopt;
  // days from civil (Howard Hinnant's algorithm)
  int y = year - (month <= 2);
  // Rounds the era down for negative years.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Day of a year that starts on 1 March. For January, (153 * 10 + 2) / 5 = 306, so 1 January is
  // day 306.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Tracing 01-Jan-1970 gives era 4, doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  // The zone offset is subtracted to reach UTC. For example, "01-Jan-1970 02:00:00 +0200" gives
  // 7200 - 7200 = 0.
  std::int64_t offset = (zh * 3600 + zm * 60) * (sign == '+' ? 1 : -1);
  return days * 86400 + hh * 3600 + mm * 60 + ss - offset;
}

}  // namespace vemo::imap
